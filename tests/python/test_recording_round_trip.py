"""A recording read back with Python's json and struct.

build/tests/recorder/recording_script records a scripted list of inputs
(IMU, barometer, GNSS, external pose, trigger, monocular, stereo, RGB-D frames
and frame sets), either through the engine's input operations in
recording-only mode or straight through the recorder, and destroys the engine
or recorder right after the last input. data.jsonl must hold the header, then
every input exactly once, in call order, with exact values; a refused image
gives a dropped-frame line before its frame line. The expected lines are
worked out here from the script alone.
"""
import json
import os
import struct
import subprocess
from pathlib import Path

import pytest

HEADER = {"sdkVersion": "1.53.1", "version": "1.0.0"}
GRAY, RGB = "gray", "rgb"


def f32(x):
    """The double a float32 value is written as."""
    return struct.unpack("<f", struct.pack("<f", x))[0]


def make_script(engine):
    """The engine takes stereo frames with both images only; the recorder also
    gets one without its right image."""
    script = []
    t = 0.0

    def add(kind, **values):
        nonlocal t
        t += 0.005
        script.append(dict(kind=kind, t=round(t, 6), **values))

    cov = [[0.5, 0.01, 0.0], [0.01, 0.5, 0.0], [0.0, 0.0, 2.25]]
    for i in range(40):
        add("gyro", v=[0.1 * i, -0.02, 1e-05 * i])
        add("acc", v=[0.01, 9.81 + 1e-9 * i, -0.3])
        if i % 10 == 0:
            add("barometer", pressure=1013.25 - 0.01 * i, **({"temperature": 293.15} if i % 20 == 0 else {}))
            add("gnss", lat=60.1 + 1e-7 * i, lon=24.9, alt=12.5, cov=cov, q=[0.0, 0.0, 0.0, 0.0], var=-1.0, type=0)
            add("externalPose", p=[1.0, 2.0, 0.1 * i], q=[0.0, 0.0, 0.38268343236508984, 0.9238795325112867],
                cov=cov, var=0.001)
            add("trigger", tag=i)
        if i % 4 == 0:
            add("mono", width=8, height=4)
        if i % 4 == 2:
            add("stereo", width=8, height=4, left=True, right=engine or i != 14)
        if i == 21:
            add("mono", width=6, height=4)  # another size than stream 0's first image: refused
        if i == 23:
            add("rgbd", width=8, height=4, depthWidth=4, depthHeight=2, depthScale=0.001, aligned=True)
    return script


def descriptor(k):
    return {"bits": [(7 * j + k) % 256 for j in range(64)], "x": 10.25 + k, "y": 0.1 * k, "response": 1.0 / 3.0,
            "value": 200 + k, "id": 0x12345600 + k}


def frame_set_input(t):
    """The descriptor example: three records at set position 1."""
    return {"kind": "frameSet", "t": t, "frames": [
        {"width": 8, "height": 4, "hasDepth": False, "depthScale": 1.0, "features": [[1, 1.5, 2.5], [2, 0.1, 3.0]],
         "descriptors": []},
        {"width": 4, "height": 2, "hasDepth": True, "depthScale": 0.001, "features": [],
         "descriptors": [descriptor(k) for k in range(3)]},
    ]}


def script_with_frame_set(engine):
    """The frame set goes in as frame line number 12."""
    script = make_script(engine)
    frames = 0
    for position, item in enumerate(script):
        if item["kind"] in ("mono", "stereo", "rgbd"):
            frames += 1
        if frames == 12:
            t = item["t"] + 0.001
            script.insert(position + 1, frame_set_input(t))
            return script
    raise AssertionError("the script has fewer than 12 frame lines")


class Expected:
    """The lines after the header, in order, and the images each raw stream holds.

    A raw stream takes images of its first image's size and format only and
    refuses others, so refusals follow from the script too."""

    def __init__(self, script):
        self.lines, self.streams = [], {}
        self._first, self._number, self._per_camera = {}, 0, {}
        for position, item in enumerate(script):
            self._value = bytes([position % 256])
            getattr(self, "_" + item["kind"])(item["t"], item)

    def _write(self, stream, width, height, format_name, bytes_per_pixel):
        if self._first.setdefault(stream, (width, height, format_name)) != (width, height, format_name):
            return False
        self.streams.setdefault(stream, []).append(self._value * (width * height * bytes_per_pixel))
        return True

    def _camera_number(self, camera):
        self._per_camera[camera] = self._per_camera.get(camera, -1) + 1
        return self._per_camera[camera]

    def _frame_line(self, t, frames, dropped):
        self.lines.extend({"droppedFrame": True, "time": t} for _ in range(dropped))
        self.lines.append({"frames": frames, "number": self._number, "time": t})
        self._number += 1

    def _gyro(self, t, item):
        self.lines.append({"sensor": {"type": "gyroscope", "values": item["v"]}, "time": t})

    def _acc(self, t, item):
        self.lines.append({"sensor": {"type": "accelerometer", "values": item["v"]}, "time": t})

    def _barometer(self, t, item):
        barometer = {"pressureHectopascals": item["pressure"]}
        if "temperature" in item:
            barometer["temperatureKelvins"] = item["temperature"]
        self.lines.append({"barometer": barometer, "time": t})

    def _gnss(self, t, item):
        self.lines.append({"pose": {"altitude": item["alt"], "enuPositionCovariance": item["cov"],
                                    "latitude": item["lat"], "longitude": item["lon"], "name": "gps"}, "time": t})

    def _externalPose(self, t, item):
        x, y, z, w = item["q"]
        px, py, pz = item["p"]
        self.lines.append({"externalPose": {"orientation": {"w": w, "x": x, "y": y, "z": z},
                                            "orientationVariance": item["var"],
                                            "position": {"x": px, "y": py, "z": pz},
                                            "positionCovariance": item["cov"]}, "time": t})

    def _trigger(self, t, item):
        self.lines.append({"time": t, "trigger": {"tag": item["tag"]}})

    def _mono(self, t, item):
        entry = {"cameraInd": 0, "height": item["height"], "width": item["width"]}
        recorded = self._write(0, item["width"], item["height"], GRAY, 1)
        entry.update({"colorFormat": GRAY} if recorded else {"missingBitmap": True})
        self._frame_line(t, [entry], 0 if recorded else 1)

    def _stereo(self, t, item):
        w, h = item["width"], item["height"]
        # Both images go to the videos; a missing one counts as refused.
        recorded = [self._write(0, w, h, GRAY, 1) if item["left"] else False,
                    self._write(1, w, h, GRAY, 1) if item["right"] else False]
        entries = []
        for camera in (0, 1):
            entry = {"cameraInd": camera, "height": h, "number": self._camera_number(camera), "width": w}
            entry.update({"colorFormat": GRAY} if recorded[camera] else {"missingBitmap": True})
            entries.append(entry)
        self._frame_line(t, entries, 0 if all(recorded) else 1)

    def _rgbd(self, t, item):
        depth = self._write(1, item["depthWidth"], item["depthHeight"], "gray16", 2)  # depth first
        color = self._write(0, item["width"], item["height"], RGB, 3)
        color_entry = {"cameraInd": 0, "colorFormat": RGB, "height": item["height"], "width": item["width"]}
        depth_entry = {"aligned": item["aligned"], "cameraInd": 1, "colorFormat": "gray16",
                       "depthScale": item["depthScale"], "features": [], "hasDepth": True,
                       "height": item["depthHeight"], "number": self._number, "type": "depth",
                       "width": item["depthWidth"]}
        if not color:
            color_entry["missingBitmap"] = True
        if not depth:
            depth_entry["missingBitmap"] = True
        self._frame_line(t, [color_entry, depth_entry], 0 if color and depth else 1)

    def _frameSet(self, t, item):
        missing = []
        for i, f in enumerate(item["frames"]):
            format_name, size = ("gray16", 2) if f["hasDepth"] else (GRAY, 1)
            missing.append(not self._write(i, f["width"], f["height"], format_name, size))
        entries = []
        for i, f in enumerate(item["frames"]):
            entry = {"cameraInd": i, "height": f["height"], "width": f["width"]}
            if f["hasDepth"]:
                entry["hasDepth"] = True
            if f32(f["depthScale"]) != 1.0:
                entry["depthScale"] = f32(f["depthScale"])
            if any(missing):
                entry["missingBitmap"] = missing[i]
            if f["features"]:
                entry["features"] = [{"id": k, "point": [f32(x), f32(y)]} for k, x, y in f["features"]]
            if f["descriptors"]:
                entry["descriptorPath"] = f"freak{i + 1}/{self._number:08d}.bin"
            entries.append(entry)
        # One dropped-frame line per refused frame of the set.
        self._frame_line(t, entries, sum(missing))


def camera(x_offset):
    return {"model": "pinhole", "focalLengthX": 10.0, "focalLengthY": 10.0, "principalPointX": 4.0,
            "principalPointY": 2.0, "imageWidth": 8, "imageHeight": 4,
            "imuToCamera": [[1.0, 0.0, 0.0, x_offset], [0.0, 1.0, 0.0, 0.0], [0.0, 0.0, 1.0, 0.0],
                            [0.0, 0.0, 0.0, 1.0]]}


CALIBRATION = json.dumps({"cameras": [camera(0.0), camera(-0.1)]})
CONFIGURATION = "rawRecording: true\nuseStereo: true"


@pytest.fixture(scope="module", params=["engine", "recorder"])
def recording(request, tmp_path_factory):
    build = Path(os.environ.get("QUORVANE_BUILD_DIR", "build"))
    program = build / "tests" / "recorder" / "recording_script"
    assert program.exists(), f"{program} is missing: build the project first"
    work = tmp_path_factory.mktemp(request.param)
    folder = work / "recording"
    script = script_with_frame_set(request.param == "engine")
    (work / "script.json").write_text(json.dumps(script))
    if request.param == "engine":
        (work / "calibration.json").write_text(CALIBRATION)
        (work / "configuration.yaml").write_text(CONFIGURATION)
        arguments = ["--engine", str(work / "calibration.json"), str(work / "configuration.yaml")]
    else:
        arguments = []
    subprocess.run([str(program), *arguments, str(work / "script.json"), str(folder)], check=True)
    return folder, script, request.param


def test_every_input_once_in_call_order_with_exact_values(recording):
    folder, script, _ = recording
    text = (folder / "data.jsonl").read_text(encoding="utf-8")
    assert text.endswith("\n")
    lines = [json.loads(line) for line in text.split("\n")[:-1]]
    assert lines[0] == HEADER
    assert {item["kind"] for item in script} == {"gyro", "acc", "barometer", "gnss", "externalPose", "trigger",
                                                 "mono", "stereo", "rgbd", "frameSet"}
    expected = Expected(script).lines
    assert sum("droppedFrame" in line for line in expected) >= 3, "the script has refused images"
    assert len(lines) - 1 == len(expected)
    for k, (got, want) in enumerate(zip(lines[1:], expected)):
        assert got == want, f"line {k + 1}"


def test_lines_are_compact_with_keys_in_byte_order(recording):
    """Python writes the same text: its float repr is also the shortest exact form."""
    folder, _, _ = recording
    for line in (folder / "data.jsonl").read_text(encoding="utf-8").split("\n")[:-1]:
        assert line == json.dumps(json.loads(line), separators=(",", ":"), sort_keys=True, ensure_ascii=False)


def test_descriptor_file_of_frame_line_twelve(recording):
    folder, script, _ = recording
    frame_set = next(item for item in script if item["kind"] == "frameSet")
    data = (folder / "freak2" / "00000012.bin").read_bytes()
    assert len(data) == 234
    for k, want in enumerate(frame_set["frames"][1]["descriptors"]):
        record = struct.unpack("<64B3fBB", data[78 * k: 78 * (k + 1)])
        assert list(record[:64]) == want["bits"]
        assert record[64:67] == (f32(want["x"]), f32(want["y"]), f32(want["response"]))
        assert record[67] == want["value"]
        assert record[68] == want["id"] & 0xFF
    assert not (folder / "freak1").exists()


def test_recorded_images_are_in_their_streams(recording):
    """Raw streams hold exactly the images whose frame lines say recorded, in call order."""
    folder, script, _ = recording
    streams = Expected(script).streams
    assert set(streams) == {0, 1}
    for stream, images in streams.items():
        name = "data.bin" if stream == 0 else f"data{stream + 1}.bin"
        assert (folder / name).read_bytes() == b"".join(images), name


def test_configuration_copies(recording):
    """The engine's build copies its calibration and configuration texts."""
    folder, _, mode = recording
    if mode == "engine":
        assert (folder / "calibration.json").read_text() == CALIBRATION + "\n"
        assert (folder / "vio_config.yaml").read_text() == CONFIGURATION + "\n"
    else:
        assert not (folder / "calibration.json").exists()
