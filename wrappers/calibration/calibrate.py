#!/usr/bin/env python3
"""Calibrates a recording's cameras: intrinsics and camera-to-camera
extrinsics (and, where available, the camera-IMU transform), writing
calibration.json and, with --report_path, the report.

    python3 wrappers/calibration/calibrate.py <recording> --tag_size 0.05 \
        --output calibration.json --report_path report.json
"""
import argparse
import sys

import quorvane


def main(argv=None):
    parser = argparse.ArgumentParser(description="Quorvane camera calibration")
    quorvane.calibration.define_args(parser)
    args = quorvane.calibration.convert_args(parser.parse_args(argv))
    try:
        return 0 if quorvane.calibration.run(args) else 1
    except (RuntimeError, ValueError) as e:
        # The tool's own errors were printed as "Quorvane ERROR: ..."; a
        # traceback would add nothing a user can act on.
        if not str(e).startswith("Quorvane "):
            raise
        return 1


if __name__ == "__main__":
    sys.exit(main())
