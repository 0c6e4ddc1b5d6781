"""The Python module as built in the build tree: build/python (quorvane_native
and the tests' helper module quorvane_test_support) and the package source
wrappers/oak/python go ahead of any installed copy on the path."""
import os
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
BUILD = ROOT / os.environ.get("QUORVANE_BUILD_DIR", "build")

for folder in (ROOT / "wrappers" / "oak" / "python", BUILD / "python"):
    sys.path.insert(0, str(folder))

# The device library logs a USB warning to standard output when it is
# imported on a machine without USB access; its errors still show.
os.environ.setdefault("DEPTHAI_LEVEL", "error")

import shutil  # noqa: E402
import subprocess  # noqa: E402

import pytest  # noqa: E402

# The room of the synthetic sequence is textured with OpenCV's sample photos.
PHOTOS = Path("/usr/share/doc/opencv-doc/examples/data/graf1.png")


@pytest.fixture(scope="session")
def main_program_run(tmp_path_factory):
    """The main program on a generated 6 s sequence (120 frame sets, more
    outputs than the engine's pool of 100), recording the live run and
    replaying the recording: (folder, printed text), with folder holding
    sequence/, recording/ and run/ (trajectory.txt, trajectory_replay.txt)."""
    program = BUILD / "quorvane_run"
    if not program.exists():
        pytest.skip("quorvane_run is not built")
    if not PHOTOS.exists() and os.environ.get("QUORVANE_REQUIRE_TEST_DATA") != "1":
        pytest.skip("OpenCV's sample photos are not installed")
    folder = tmp_path_factory.mktemp("main_program")
    run = subprocess.run([str(program), "--sequence", str(folder / "sequence"), "--duration", "6", "--record",
                          str(folder / "recording"), "--output", str(folder / "run"), "--slowest", "0"],
                         check=True, capture_output=True, text=True)
    yield folder, run.stdout
    shutil.rmtree(folder, ignore_errors=True)
