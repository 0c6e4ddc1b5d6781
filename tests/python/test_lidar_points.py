"""Lidar point files decoded by the recording reader, checked against Python's struct.

Generated packets of every lidar layout (files of little-endian records in a
recording folder, named by its "lidar" lines) are read through
build/tests/replay/replay_dump, which prints each sample's points; the
expected points are unpacked here with struct and the layout rules
(kept records, point times, Hesai ring filling, RoboSense rebasing and
shifting) applied independently.
"""
import json
import math
import os
import random
import struct
import subprocess
from pathlib import Path

import pytest

LAYOUTS = {
    # model: (name, struct format of one record)
    0: ("Livox MID-70", "<fffIBBB"),
    1: ("Ouster OS0-64", "<fff4xfIH22x"),
    2: ("Hesai PandarXT-32", "<fff4xf4xdH14x"),
    3: ("RoboSense M1", "<fff4xf4xd"),
    4: ("RoboSense M1 XYZIRT", "<fffBHd"),
}
SIZES = {0: 19, 1: 48, 2: 48, 3: 32, 4: 23}


def f32(x):
    return struct.unpack("<f", struct.pack("<f", x))[0]


def random_record(model, rng, sample_time, ring):
    xyz = [f32(rng.uniform(-50, 50)) for _ in range(3)]
    if rng.random() < 0.15:
        xyz = [0.0, 0.0, 0.0]
    if model == 0:
        return struct.pack(LAYOUTS[0][1], *xyz, rng.randrange(2**32), rng.randrange(256), 0, 0)
    if model == 1:
        return struct.pack(LAYOUTS[1][1], *xyz, rng.uniform(0, 1000), rng.randrange(2**32), rng.randrange(2**16))
    if model == 2:
        return struct.pack(LAYOUTS[2][1], *xyz, rng.uniform(0, 255), sample_time + rng.uniform(0, 0.1), ring)
    if model == 3:
        intensity = 0.0 if rng.random() < 0.2 else rng.uniform(1, 255)
        return struct.pack(LAYOUTS[3][1], *xyz, intensity, 1000 + rng.uniform(0, 0.1))
    intensity = 0 if rng.random() < 0.2 else rng.randrange(1, 256)
    return struct.pack(LAYOUTS[4][1], *xyz, intensity, rng.randrange(2**16), sample_time + rng.uniform(-0.05, 0.05))


def expected_points(model, data, sample_time, time_offset):
    """(points, sample time, end time) by the layout rules, from struct alone."""
    size = SIZES[model]
    points = []  # [x, y, z, time, reflectivity, intensity, valid]
    ring_counter, previous_time = 0, sample_time
    for k in range(len(data) // size):
        fields = struct.unpack(LAYOUTS[model][1], data[k * size:(k + 1) * size])
        x, y, z = fields[:3]
        if model == 0:
            points.append([x, y, z, sample_time + fields[3] / 1e9, float(fields[4]), 0.0, True])
        elif model == 1:
            if x == 0 and y == 0 and z == 0:
                continue
            points.append([x, y, z, sample_time + fields[4] / 1e9, float(fields[5]), fields[3], True])
        elif model == 2:
            intensity, timestamp, ring = fields[3:6]
            while ring_counter != ring:
                points.append([0.0, 0.0, 0.0, previous_time, 0.0, 0.0, False])
                ring_counter = (ring_counter + 1) % 32
            points.append([x, y, z, timestamp, 0.0, intensity, True])
            ring_counter = (ring_counter + 1) % 32
            previous_time = timestamp
        elif model == 3:
            if fields[3] != 0:
                points.append([x, y, z, fields[4], 0.0, fields[3], True])
        else:
            if fields[3] != 0:
                points.append([x, y, z, fields[5], 0.0, float(fields[3]), True])
    end_time = max([0.0] + [p[3] for p in points])
    if model == 3 and points:
        d = sample_time - points[0][3]
        for p in points:
            p[3] += d
        end_time += d
    if model == 4 and points:
        sample_time = min(p[3] for p in points)
        if time_offset != 0:
            sample_time += time_offset
            end_time += time_offset
            for p in points:
                p[3] += time_offset
    return points, sample_time, end_time


@pytest.fixture(scope="module")
def program():
    build = Path(os.environ.get("QUORVANE_BUILD_DIR", "build"))
    path = build / "tests" / "replay" / "replay_dump"
    assert path.exists(), f"{path} is missing: build the project first"
    return path


def write_recording(folder, rng):
    """One lidar line per layout and packet size; returns the expected samples in line order."""
    lines, expected = [], []
    for model in sorted(LAYOUTS):
        for count in (0, 1, 37, 300):
            sample_time = 100.0 + len(lines)
            ring_sequence = [rng.randrange(32) for _ in range(count)]
            data = b"".join(random_record(model, rng, sample_time, ring) for ring in ring_sequence)
            data += bytes(rng.randrange(SIZES[model]))  # a partial record at the end is ignored
            name = f"lidar/{model}_{count}.bin"
            (folder / name).parent.mkdir(exist_ok=True)
            (folder / name).write_bytes(data)
            lines.append(json.dumps({"lidar": {"dataFile": name, "model": LAYOUTS[model][0]}, "time": sample_time}))
            expected.append((model, sample_time, data))
    (folder / "data.jsonl").write_text("\n".join(lines) + "\n")
    return expected


@pytest.mark.parametrize("time_offset", [0.0, 0.25])
def test_every_layout_decodes_as_struct_reads_it(program, tmp_path, time_offset):
    rng = random.Random(12)
    expected = write_recording(tmp_path, rng)
    out = subprocess.run([str(program), str(tmp_path), f"-lidarTimeOffsetSeconds={time_offset}"], check=True,
                         capture_output=True, text=True).stdout
    samples = [json.loads(line) for line in out.splitlines()]
    assert len(samples) == len(expected)
    for sample, (model, sample_time, data) in zip(samples, expected):
        points, want_time, want_end = expected_points(model, data, sample_time, time_offset)
        lidar = sample["lidar"]
        assert lidar["model"] == model
        assert lidar["time"] == want_time
        assert lidar["endTime"] == want_end
        assert len(lidar["points"]) == len(points), (model, len(data))
        for got, want in zip(lidar["points"], points):
            assert got[:3] == want[:3]
            assert got[3] == want[3]
            assert got[4:] == want[4:]
            assert all(math.isfinite(v) for v in got[:6])
