"""Run by scripts/test with the interpreter of a clean virtual environment
into which `pip install .` put the package: the installed module imports
under its names and works without the build tree."""
import sys
from importlib import metadata

import quorvane
import quorvane_native

# The environment's own install, not one the machine's site packages hold.
assert quorvane_native.__file__.startswith(sys.prefix) and "site-packages" in quorvane_native.__file__, \
    quorvane_native.__file__
assert quorvane.Vector3d is quorvane_native.Vector3d and quorvane.Vector3d.__module__ == "quorvane"
assert quorvane.mapping is sys.modules["quorvane.mapping"]
camera = quorvane.Camera([[500, 0, 320], [0, 500, 240], [0, 0, 1]], 640, 480)
assert camera.getIntrinsicMatrix().shape == (3, 3)
# One version for the package and the engine.
assert metadata.version("quorvane") == quorvane.__version__ == quorvane_native.__version__, quorvane.__version__
print("installed quorvane works:", quorvane_native.__file__)
