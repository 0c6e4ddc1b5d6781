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
