"""Quorvane: visual-inertial odometry and SLAM.

The classes live in the extension module ``quorvane_native``, which names
this package as their module; the submodules ``mapping``, ``calibration`` and
``depthai`` are importable as ``quorvane.mapping`` and so on. ``__version__``
is the engine's version, which is also the package's.
"""
from quorvane_native import *  # noqa: F401,F403
from quorvane_native import __version__, calibration, depthai, mapping  # noqa: F401
