"""scripts/check-includes on a copy of the repository's sources: it passes on
the tree as it is and fails on an include or a library listing against the
layer order of src/CMakeLists.txt and wrappers/calibration/CMakeLists.txt, on
a folder whose libraries are listed apart and on a header kept outside the
folder of the library that owns it, on two files by one name under include/,
src/ and wrappers/, and on a test source in a folder of tests/ that mirrors
no source folder."""
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]


@pytest.fixture()
def tree(tmp_path):
    """The script and every folder it reads, copied without data files."""
    (tmp_path / "scripts").mkdir()
    shutil.copy2(ROOT / "scripts" / "check-includes", tmp_path / "scripts" / "check-includes")
    shutil.copy2(ROOT / "CMakeLists.txt", tmp_path / "CMakeLists.txt")
    keep = shutil.ignore_patterns("corpus", "crashes", "*.png", "*.jpg", "__pycache__")
    for folder in ("apps", "benchmarks", "include", "src", "tests", "wrappers"):
        shutil.copytree(ROOT / folder, tmp_path / folder, ignore=keep)
    return tmp_path


def check(tree):
    return subprocess.run([sys.executable, str(tree / "scripts" / "check-includes")], capture_output=True, text=True)


def add_include(path, spec):
    text = path.read_text()
    first = text.index("#include")
    path.write_text(text[:first] + f'#include "{spec}"\n' + text[first:])


def test_the_tree_as_it_is_passes(tree):
    result = check(tree)
    assert result.returncode == 0, result.stderr


@pytest.mark.parametrize(
    "including, spec, library, target",
    [
        # A stage reaching up to a later stage.
        ("src/odometry/filter/ekf.cpp", "odometry/session/session.hpp", "odometry_session", "odometry_filter"),
        ("src/odometry/geometry/track_geometry.hpp", "odometry/tracks/track_store.hpp", "odometry_tracks",
         "odometry_geometry"),
        # A library below the odometry reaching into it.
        ("src/tracker/tracker.cpp", "odometry/filter/ekf.hpp", "odometry_filter", "tracker"),
        # A calibration stage's header (apart from its sources) reaching up.
        ("wrappers/calibration/calibcore/include/calibcore/camera/pinhole_camera.hpp",
         "calibcore/records/calibration_records.hpp", "calibcore_records", "calibcore_camera"),
    ],
)
def test_an_include_against_the_order_fails(tree, including, spec, library, target):
    add_include(tree / including, spec)
    result = check(tree)
    assert result.returncode == 1
    assert f"{including}: includes {spec} of library `{library}`, which library `{target}` does not declare" in (
        result.stderr)


def test_a_private_dependency_in_a_header_fails(tree):
    # The output library reads the track store in its .cpp files only.
    add_include(tree / "src/odometry/output/odometry_output.hpp", "odometry/tracks/track_store.hpp")
    result = check(tree)
    assert result.returncode == 1
    assert "which library `odometry_output` does not pass on (DEPS)" in result.stderr


def test_a_library_listed_before_one_it_uses_fails(tree):
    listing = tree / "src" / "CMakeLists.txt"
    text = listing.read_text()
    geometry = "add_subdirectory(odometry/geometry)"
    tracks = "add_subdirectory(odometry/tracks)"
    assert geometry in text and tracks in text
    swapped = text.replace(geometry, "@@").replace(tracks, geometry).replace("@@", tracks)
    listing.write_text(swapped)
    result = check(tree)
    assert result.returncode == 1
    assert "src/CMakeLists.txt: `odometry_tracks` is listed before `odometry_geometry`, which it uses" in result.stderr


def test_a_calibration_stage_listed_before_one_it_uses_fails(tree):
    listing = tree / "wrappers" / "calibration" / "CMakeLists.txt"
    text = listing.read_text()
    camera = "add_subdirectory(calibcore/src/camera)"
    records = "add_subdirectory(calibcore/src/records)"
    assert camera in text and records in text
    listing.write_text(text.replace(camera, "@@").replace(records, camera).replace("@@", records))
    result = check(tree)
    assert result.returncode == 1
    assert ("wrappers/calibration/CMakeLists.txt: `calibcore_records` is listed before `calibcore_camera`, "
            "which it uses") in result.stderr


def test_a_folder_listed_apart_fails(tree):
    # The replay's input side after the SLAM front but before the SLAM's other
    # libraries: in layer order, but it splits src/slam/ in two.
    listing = tree / "src" / "CMakeLists.txt"
    text = listing.read_text()
    replay = "add_subdirectory(replay)"
    slam = "add_subdirectory(slam)"
    assert replay in text and slam in text
    listing.write_text(text.replace(replay, "").replace(slam, slam + "\n" + replay))
    result = check(tree)
    assert result.returncode == 1
    assert "src/CMakeLists.txt: slam/records is listed apart from the other libraries of src/slam/ (after replay)" in (
        result.stderr)


def test_a_header_outside_its_library_folder_fails(tree):
    # The auto-exposure library keeping a header in the utilities' folder: the
    # include names util/ while the header belongs to auto_exposure.
    header = tree / "src" / "util" / "exposure" / "exposure_table.hpp"
    header.parent.mkdir()
    guard = "QUORVANE_UTIL_EXPOSURE_EXPOSURE_TABLE_HPP"
    header.write_text(f"#ifndef {guard}\n#define {guard}\n#endif\n")
    cmake = tree / "src" / "auto_exposure" / "CMakeLists.txt"
    call = "quorvane_add_library(auto_exposure"
    assert call in cmake.read_text()
    cmake.write_text(cmake.read_text().replace(call, call + " HEADERS ../util/exposure"))
    add_include(tree / "src" / "auto_exposure" / "auto_exposure_controller.cpp", "util/exposure/exposure_table.hpp")
    result = check(tree)
    assert result.returncode == 1
    assert ("src/auto_exposure/auto_exposure_controller.cpp: includes util/exposure/exposure_table.hpp of library "
            "`auto_exposure`, whose headers live in its folder auto_exposure/") in result.stderr


@pytest.mark.parametrize(
    "added, existing",
    [
        # A second header by a name another library's header has.
        ("src/slam/map/image_pyramid.hpp", "src/tracker/kernels/image_pyramid.hpp"),
        # A second source file by one name, in sub-folders of one library.
        ("src/odometry/session/window/session.cpp", "src/odometry/session/session.cpp"),
        # An engine header by the name of a public header.
        ("src/util/vio.hpp", "include/quorvane/vio.hpp"),
        # A wrapper's source file by the name of an engine source file.
        ("wrappers/oak/src/frame.cpp", "src/tracker/frames/frame.cpp"),
    ],
)
def test_two_files_by_one_name_fail(tree, added, existing):
    path = tree / added
    path.parent.mkdir(parents=True, exist_ok=True)
    if path.suffix == ".hpp":
        below = added[len("src/"):] if added.startswith("src/") else added
        guard = "QUORVANE_" + below.upper().replace("/", "_").replace(".", "_")
        path.write_text(f"#ifndef {guard}\n#define {guard}\n#endif\n")
    else:
        path.write_text("namespace odometry {}\n")
    result = check(tree)
    assert result.returncode == 1
    first, second = sorted([added, existing])
    name = path.name
    assert f"{first}: {name} is also the name of {second}; name each file after what it holds" in result.stderr


@pytest.mark.parametrize(
    "moved, folder",
    [
        # A stage's suite named after its library instead of its folder.
        ("tests/slam/map/map_store_test.cpp", "tests/slam_map"),
        # A calibration stage's suite with the wrappers' src/ level kept.
        ("tests/calibration/calibcore/camera/camera_validity_test.cpp", "tests/calibration/calibcore/src/camera"),
        # A test at the top of tests/, in no folder at all.
        ("tests/util/strings_test.cpp", "tests"),
    ],
)
def test_a_test_outside_the_mirror_of_its_sources_fails(tree, moved, folder):
    source = tree / moved
    (tree / folder).mkdir(parents=True, exist_ok=True)
    source.rename(tree / folder / source.name)
    result = check(tree)
    assert result.returncode == 1
    assert f"{folder}/: mirrors no folder of src/ or wrappers/" in result.stderr
