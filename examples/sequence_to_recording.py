#!/usr/bin/env python3
"""Writes a recording folder that the replay plays back, from data of one's
own: here the text files and images of a sequence folder (docs/formats.md
gives both formats). The recording holds

  data.jsonl        a header line, then the IMU samples and one frame line per
                    stereo frame set, in time order (a frame line before the
                    IMU sample of the same time);
  frames1/, frames2/
                    the images of camera 0 and camera 1 as PNG files
                    00000000.png, 00000001.png, ... in the order of the frame
                    lines;
  calibration.json  the cameras, copied.

Usage: python3 examples/sequence_to_recording.py SEQUENCE RECORDING
(RECORDING must not exist yet), then
  build/quorvane_run --replay RECORDING --sequence SEQUENCE

The recording is written into a temporary folder beside RECORDING and moved
to its name only when complete: a failed run leaves nothing behind, and can
be run again as it was.
"""
import json
import os
import shutil
import sys
import tempfile

import numpy as np


def line(out, entry):
    out.write(json.dumps(entry, separators=(",", ":")) + "\n")


def sequence_problem(sequence):
    """Why `sequence` is no sequence folder to convert, or None."""
    if not os.path.isdir(sequence):
        return f"{sequence} is not a sequence folder: " + ("it is a file" if os.path.exists(sequence) else
                                                            "it does not exist")
    missing = [name for name in ("calibration.json", "imu.txt", "frames.txt")
               if not os.path.isfile(os.path.join(sequence, name))]
    if not missing:
        try:
            with open(os.path.join(sequence, "calibration.json")) as file:
                cameras = json.load(file)["cameras"]
        except (ValueError, KeyError, TypeError) as error:
            return f"{sequence}/calibration.json has no camera list: {error!r}"
        missing = [f"cam{c}/" for c in range(len(cameras)) if not os.path.isdir(os.path.join(sequence, f"cam{c}"))]
    if missing:
        return f"{sequence} is not a sequence folder: it lacks {', '.join(missing)} (docs/formats.md, Sequence folder)"
    return None


def main(sequence, recording):
    recording = os.path.normpath(recording)
    problem = sequence_problem(sequence)
    if problem:
        sys.exit(problem)
    if os.path.lexists(recording):
        sys.exit(f"{recording} exists already: give a new folder")
    if not os.path.isdir(os.path.dirname(recording) or "."):
        sys.exit(f"{recording}: its folder {os.path.dirname(recording)} does not exist")
    partial = tempfile.mkdtemp(prefix=os.path.basename(recording) + ".partial-",
                               dir=os.path.dirname(recording) or ".")
    try:
        written = convert(sequence, partial)
        os.rename(partial, recording)
    except BaseException as error:
        shutil.rmtree(partial, ignore_errors=True)
        if isinstance(error, OSError):
            sys.exit(f"Writing {recording} failed, nothing was kept: {error}")
        raise
    print(f"Wrote {recording}: {written[0]} IMU samples, {written[1]} frame sets")


def convert(sequence, recording):
    """Writes the recording into the existing empty folder `recording`; the
    numbers of IMU samples and frame sets written."""
    shutil.copyfile(os.path.join(sequence, "calibration.json"), os.path.join(recording, "calibration.json"))
    with open(os.path.join(sequence, "calibration.json")) as file:
        cameras = json.load(file)["cameras"]
    for c in range(len(cameras)):
        os.makedirs(os.path.join(recording, f"frames{c + 1}"))

    imu = np.loadtxt(os.path.join(sequence, "imu.txt"), ndmin=2)  # t gx gy gz ax ay az
    frames = np.loadtxt(os.path.join(sequence, "frames.txt"), ndmin=2)  # index t
    with open(os.path.join(recording, "data.jsonl"), "w") as out:
        line(out, {"version": "1.0.0"})
        k = 0
        for t, gx, gy, gz, ax, ay, az in imu:
            # Frame sets up to this IMU sample's time come first.
            while k < len(frames) and frames[k, 1] <= t:
                entries = [{"cameraInd": c, "width": camera["imageWidth"], "height": camera["imageHeight"],
                            "colorFormat": "gray"} for c, camera in enumerate(cameras)]
                line(out, {"frames": entries, "number": k, "time": float(frames[k, 1])})
                for c in range(len(cameras)):
                    shutil.copyfile(os.path.join(sequence, f"cam{c}", f"{k:06d}.png"),
                                    os.path.join(recording, f"frames{c + 1}", f"{k:08d}.png"))
                k += 1
            line(out, {"sensor": {"type": "gyroscope", "values": [float(gx), float(gy), float(gz)]}, "time": float(t)})
            line(out, {"sensor": {"type": "accelerometer", "values": [float(ax), float(ay), float(az)]},
                       "time": float(t)})
    return len(imu), k


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    main(sys.argv[1], sys.argv[2])
