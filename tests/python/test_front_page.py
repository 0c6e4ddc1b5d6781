"""The README is a front page: its heading comes first and it stays short;
its C++ program is a piece of the example that the package tests build and
run, its Python program replays a recording to the trajectory the main
program's replay wrote, and its limit on ICP is what the main program
does."""
import contextlib
import io
import os
import re
import subprocess
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parents[2]
README = ROOT / "README.md"
CPP_EXAMPLE = ROOT / "examples" / "cpp" / "sequence_poses.cpp"
# Lines of a quoted program or printout that stand for lines left out.
ELISION = re.compile(r"\s*((//|#) )?\.\.\..*")


def code_blocks(language, text=None):
    """The fenced code blocks of the README in `language`, as texts."""
    text = README.read_text() if text is None else text
    return re.findall(rf"^```{language}\n(.*?)^```", text, re.MULTILINE | re.DOTALL)


def excerpt_missing(excerpt, source):
    """The first line of `excerpt` (a program with elided parts) that does not
    follow the lines before it in `source`, ignoring indentation; None when
    every line does."""
    lines = [line.strip() for line in source.splitlines()]
    position = 0
    for line in excerpt.splitlines():
        if not line.strip() or ELISION.fullmatch(line):
            continue
        try:
            position = lines.index(line.strip(), position) + 1
        except ValueError:
            return line
    return None


def test_the_readme_opens_with_its_heading_and_stays_a_front_page():
    lines = README.read_text().splitlines()
    first_heading = next(k for k, line in enumerate(lines) if line.startswith("#"))
    assert first_heading < 20 and len(lines) <= 160, (first_heading, len(lines))


def test_the_cpp_program_is_a_piece_of_the_example_the_package_tests_build():
    blocks = code_blocks("cpp")
    assert len(blocks) == 1
    assert excerpt_missing(blocks[0], CPP_EXAMPLE.read_text()) is None


def test_an_excerpt_is_judged_line_by_line_in_order():
    source = "int a;\n    int b;\nint c;\n"
    assert excerpt_missing("int a;\n// ...\nint c;\n", source) is None
    assert excerpt_missing("  int b;\nint c;\n", source) is None
    assert excerpt_missing("int c;\nint a;\n", source) == "int a;"
    assert excerpt_missing("int d;\n", source) == "int d;"
    assert excerpt_missing("int a;\n  ...\nint c;\n", source) is None


def test_the_python_program_replays_a_recording_to_the_main_programs_trajectory(main_program_run):
    folder, _ = main_program_run
    blocks = code_blocks("python")
    assert len(blocks) == 1 and '"build/recording"' in blocks[0]
    program = blocks[0].replace('"build/recording"', repr(str(folder / "recording")))
    printed = io.StringIO()
    with contextlib.redirect_stdout(printed):
        exec(compile(program, "README.md", "exec"), {})
    rows = [line.split() for line in printed.getvalue().splitlines()]
    replayed = np.loadtxt(folder / "run" / "trajectory_replay.txt")
    assert len(rows) == len(replayed)
    np.testing.assert_allclose([float(row[0]) for row in rows], replayed[:, 0], atol=0.005)
    np.testing.assert_allclose([[float(value) for value in row[2:5]] for row in rows], replayed[:, 1:4], atol=0.0005)
    assert rows[-1][1] == "TRACKING"


def limits():
    """The items of the README's "What it does not do", each as one line."""
    section = README.read_text().split("## What it does not do\n", 1)[1].split("\n## ", 1)[0]
    return [" ".join(item.split()) for item in re.split(r"^- ", section, flags=re.MULTILINE)[1:]]


def test_the_readme_says_which_back_end_refuses_icp_as_the_main_program_does(main_program_run, tmp_path):
    """ICP behind the filter's SLAM runs (a run to the end with
    `icpEnabled: true`); the sliding window refuses it when it is built."""
    item = next(item for item in limits() if "icpEnabled" in item)
    assert item.startswith("**No ICP behind the sliding window.**")
    assert "refines the filter's SLAM" in item
    assert "(`aftBackEndEnabled: true`) refuses `icpEnabled: true` when it is built" in item
    folder, _ = main_program_run
    program = ROOT / os.environ.get("QUORVANE_BUILD_DIR", "build") / "quorvane_run"
    # The fixture's duration, so that its sequence is run as it is (not
    # written anew), and no recording.
    command = [str(program), "--sequence", str(folder / "sequence"), "--duration", "6", "--no-record", "--slowest",
               "0", "--slam", "--config", "icpEnabled: true"]
    filter_run = subprocess.run(command + ["--output", str(tmp_path / "filter")], capture_output=True, text=True)
    assert filter_run.returncode == 0, filter_run.stderr
    window_run = subprocess.run(command + ["--window", "--output", str(tmp_path / "window")],
                                capture_output=True, text=True)
    assert window_run.returncode != 0 and "Quorvane error: x:85" in window_run.stderr, window_run.stderr
