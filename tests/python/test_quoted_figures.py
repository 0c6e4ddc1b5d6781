"""The figures the documentation quotes from the main program are the ones it
prints. A quoted figure is marked in the Markdown with an HTML comment naming
it, followed by the value as printed: <!-- figure: filter.statuses -->`none
x1, INIT x1, TRACKING x398` or <!-- figure: slam.key_frames -->61. Each name
belongs to one of the runs of scripts/main (on its 20 s sequence,
build/sequence, and the depth sequence, build/sequence-depth, both generated
when missing); a run is made only when one of its figures is quoted."""
import os
import re
import subprocess
from decimal import Decimal
from pathlib import Path

import pytest

from mesh_files import MESHING
from test_front_page import code_blocks, excerpt_missing

ROOT = Path(__file__).resolve().parents[2]
BUILD = ROOT / os.environ.get("QUORVANE_BUILD_DIR", "build")
PHOTOS = Path("/usr/share/doc/opencv-doc/examples/data/graf1.png")
PAGES = [ROOT / "README.md"] + sorted((ROOT / "docs").glob("*.md"))

MARKER = re.compile(r"<!-- figure: ([\w.]+) -->[ \t]*(`[^`\n]*`|\d[\d,]*(?:\.\d+)?)")

ERRORS = {
    "statuses": r"Status sequence: (.*)",
    "first_tracking": r"First TRACKING output at t = ([0-9.]+) s",
    "rms": r"Aligned trajectory error \(Umeyama, \d+ poses\): RMS ([0-9.]+) m",
    "max": r"Aligned trajectory error \(Umeyama, \d+ poses\): RMS [0-9.]+ m, max ([0-9.]+) m",
    "travelled": r"Aligned trajectory error .* of the ([0-9.]+) m travelled",
    "orientation_rms": r"Orientation error after the alignment: RMS ([0-9.]+) deg",
    "relative": r"Relative error over 1 m stretches of the path: RMS ([0-9.]+) %",
}
MAP = {
    "key_frames": r"SLAM map at shutdown \(.*\): (\d+) key frames?,",
    "loop_links": r"SLAM map at shutdown \(.*\): \d+ key frames?, (\d+) loop-closure links?",
    "map_points": r"Final mapper output: \d+ key frames? of this run, (\d+) map points?",
}
# Figure name: (run, pattern of the printed line whose group is the figure).
FIGURES = {
    **{f"filter.{name}": ("filter_run", pattern) for name, pattern in ERRORS.items()},
    **{f"slam.{name}": ("slam_run", pattern) for name, pattern in {**ERRORS, **MAP}.items()},
    **{f"reload.{name}": ("reload_run", pattern) for name, pattern in ERRORS.items()},
    "reload.relocalised": ("reload_run", r"Relocalised in the loaded map after ([0-9.]+) s of data"),
    **{f"mesh.{name}": ("mesh_run", pattern) for name, pattern in {**ERRORS, **MAP}.items()},
    "mesh.vertices": ("mesh_run", None),
}
# The mesh's vertex count is quoted rounded ("about"): a quoted count is to
# be within this share of the printed one.
MESH_VERTICES_SHARE = 0.05
# Quoted in the docs at least once each: the figures a reader checks first.
REQUIRED = ("filter.statuses", "slam.key_frames", "mesh.vertices")

SLAM_FILES = "mapSavePath: {folder}/map._\nposeTrailPath: {folder}/pose_trail.jsonl"


def quoted_figures():
    """(page, name, quoted text) of every marked figure in the pages; the
    quoted text is None where no value follows the marker."""
    found = []
    for page in PAGES:
        text = page.read_text()
        for start in re.finditer(r"<!-- figure:", text):
            match = MARKER.match(text, start.start())
            name = match.group(1) if match else text[start.end():].split("-->")[0].strip()
            found.append((page.relative_to(ROOT).as_posix(), name, match.group(2).strip("`") if match else None))
    return found


def main_program(folder, *arguments, sequence="sequence"):
    """The printed text of build/quorvane_run on the sequence scripts/main
    runs, its other outputs into `folder`."""
    program = BUILD / "quorvane_run"
    if not program.exists():
        pytest.skip("quorvane_run is not built")
    sequence = BUILD / sequence
    if not (sequence / "settings.txt").exists() and not PHOTOS.exists() and \
            os.environ.get("QUORVANE_REQUIRE_TEST_DATA") != "1":
        pytest.skip("OpenCV's sample photos are not installed")
    run = subprocess.run([str(program), "--sequence", str(sequence), "--output", str(folder), "--no-record",
                          "--slowest", "0", *arguments], check=True, capture_output=True, text=True)
    return run.stdout


@pytest.fixture(scope="module")
def filter_run(tmp_path_factory):
    return {"printed": main_program(tmp_path_factory.mktemp("filter"))}


@pytest.fixture(scope="module")
def slam_run(tmp_path_factory):
    folder = tmp_path_factory.mktemp("slam")
    return {"printed": main_program(folder, "--slam", "--config", SLAM_FILES.format(folder=folder)),
            "folder": folder}


@pytest.fixture(scope="module")
def reload_run(tmp_path_factory, slam_run):
    folder = tmp_path_factory.mktemp("reload")
    configuration = f"fixedMap: true\nmapLoadPath: {slam_run['folder']}/map.bin\n" \
                    f"poseTrailPath: {folder}/pose_trail.jsonl"
    return {"printed": main_program(folder, "--slam", "--map-run", str(slam_run["folder"]), "--config",
                                    configuration)}


@pytest.fixture(scope="module")
def mesh_run(tmp_path_factory):
    folder = tmp_path_factory.mktemp("mesh")
    configuration = MESHING + f"meshOutputPath: {folder}/mesh.obj\nposeTrailPath: {folder}/pose_trail.jsonl"
    printed = main_program(folder, "--depth", "--config", configuration, sequence="sequence-depth")
    # What scripts/mesh-view prints as the mesh's vertices: the OBJ's vertex lines.
    vertices = sum(1 for line in (folder / "mesh.obj").read_text().splitlines() if line.startswith("v "))
    return {"printed": printed, "vertices": str(vertices)}


def printed_figure(run, name):
    """The figure as the run printed it."""
    pattern = FIGURES[name][1]
    if pattern is None:
        return run[name.split(".")[1]]
    match = re.search(pattern, run["printed"])
    assert match, f"the main program printed no line for {name} ({pattern}):\n{run['printed']}"
    return match.group(1).strip()


def number(text):
    return Decimal(text.replace(",", ""))


def agrees(name, quoted, printed):
    if name == "mesh.vertices":
        return abs(number(quoted) - number(printed)) <= Decimal(str(MESH_VERTICES_SHARE)) * number(printed)
    if re.fullmatch(r"\d[\d,]*(?:\.\d+)?", quoted) and re.fullmatch(r"[0-9.]+", printed):
        return number(quoted) == number(printed)
    return quoted == printed


@pytest.mark.parametrize("page, name, quoted", quoted_figures(),
                         ids=[f"{page}:{name}" for page, name, _ in quoted_figures()])
def test_a_quoted_figure_is_what_the_main_program_prints(request, page, name, quoted):
    assert quoted is not None, f"{page}: the figure {name} has no value after its marker"
    assert name in FIGURES, f"{page}: no figure named {name}; known: {', '.join(sorted(FIGURES))}"
    run = request.getfixturevalue(FIGURES[name][0])
    printed = printed_figure(run, name)
    assert agrees(name, quoted, printed), f"{page} quotes {name} as {quoted!r}; the main program prints {printed!r}"


def test_the_main_figures_are_quoted():
    names = {name for _, name, _ in quoted_figures()}
    assert not set(REQUIRED) - names, f"figures quoted nowhere: {sorted(set(REQUIRED) - names)}"


def test_the_readme_quotes_the_live_run_as_it_prints(filter_run):
    """The README's excerpt of the main program's printout (lines left out
    marked "..."): its lines in the order the live run prints them."""
    blocks = code_blocks("text")
    assert len(blocks) == 1
    assert excerpt_missing(blocks[0], filter_run["printed"]) is None


@pytest.mark.parametrize("name, quoted, printed, expected", [
    ("filter.statuses", "none x1, INIT x1, TRACKING x398", "none x1, INIT x1, TRACKING x398", True),
    ("filter.statuses", "none x1, INIT x1, TRACKING x398", "none x1, INIT x2, TRACKING x397", False),
    ("filter.first_tracking", "0.10", "0.10", True),
    ("filter.rms", "0.022", "0.024", False),
    ("slam.key_frames", "61", "36", False),
    ("slam.map_points", "4,214", "4214", True),
    ("mesh.vertices", "26,300", "26344", True),
    ("mesh.vertices", "47,010", "26344", False),
])
def test_figures_agree_as_printed(name, quoted, printed, expected):
    assert agrees(name, quoted, printed) == expected
