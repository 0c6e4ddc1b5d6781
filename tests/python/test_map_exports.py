"""SLAM map exports read back by independent readers.

build/tests/slam_map/map_export_dump writes the PLY, PCD and CSV exports
(dense and sparse) and the pose trail of a fixed map, with the map's inputs
(key-frame poses, clouds in key-frame coordinates, map points, edges, the
trail's transforms) in inputs.json. The readers below parse the files with
numpy only, and the expected values come from the inputs through SciPy's
rotations.
"""
import json
import os
import subprocess
from pathlib import Path

import numpy as np
import pytest
from scipy.spatial.transform import Rotation

FIXED_4 = 5.01e-5  # half a unit in the fourth decimal, and float32 rounding


@pytest.fixture(scope="module")
def exports(tmp_path_factory):
    build = Path(os.environ.get("QUORVANE_BUILD_DIR", "build"))
    program = build / "tests" / "slam_map" / "map_export_dump"
    assert program.exists(), f"{program} is missing: build the project first"
    folder = tmp_path_factory.mktemp("map_exports")
    subprocess.run([str(program), str(folder)], check=True)
    inputs = json.loads((folder / "inputs.json").read_text())
    return folder, inputs


def read_ply(path):
    """ASCII PLY: the vertex element's properties as arrays, in file order."""
    lines = path.read_text().split("\n")
    assert lines[0] == "ply" and lines[1] == "format ascii 1.0"
    count, names, i = None, [], 2
    while lines[i] != "end_header":
        words = lines[i].split()
        if words[:2] == ["element", "vertex"]:
            count = int(words[2])
        elif words[0] == "property":
            assert words[1] in ("float", "uint8"), words
            names.append(words[2])
        i += 1
    rows = [line.split() for line in lines[i + 1 : i + 1 + count]]
    assert all(len(row) == len(names) for row in rows)
    assert lines[i + 1 + count :] == [""], "nothing after the vertices"
    table = np.array(rows, dtype=float).reshape(count, len(names))
    return {name: table[:, k] for k, name in enumerate(names)}, lines[i + 1 : i + 1 + count]


def read_pcd(path):
    """ASCII PCD 0.7: header values and the fields as arrays; an rgb field is
    unpacked from the float's bits into r, g, b."""
    lines = path.read_text().split("\n")
    header, i = {}, 0
    while not lines[i].startswith("DATA"):
        if not lines[i].startswith("#"):
            key, *values = lines[i].split()
            header[key] = values
        i += 1
    assert lines[i] == "DATA ascii"
    fields = header["FIELDS"]
    assert header["SIZE"] == ["4"] * len(fields) and header["TYPE"] == ["F"] * len(fields)
    assert header["COUNT"] == ["1"] * len(fields)
    n = int(header["POINTS"][0])
    assert int(header["WIDTH"][0]) == n and header["HEIGHT"] == ["1"]
    rows = [line.split() for line in lines[i + 1 : i + 1 + n]]
    assert lines[i + 1 + n :] == [""]
    data = {name: np.array([float(row[k]) for row in rows]) for k, name in enumerate(fields)}
    if "rgb" in data:
        bits = data.pop("rgb").astype(np.float32).view(np.uint32)
        data["r"], data["g"], data["b"] = (bits >> 16) & 255, (bits >> 8) & 255, bits & 255
        assert np.all(bits >> 24 == 0)
    return header, data


def read_csv(path):
    lines = path.read_text().split("\n")
    assert lines[-1] == ""
    names = lines[0].split(",")
    table = np.array([line.split(",") for line in lines[1:-1]], dtype=float)
    return {name: table[:, k] for k, name in enumerate(names)}


def expected_cloud(inputs):
    """Cloud points and normals in the map frame and colours (black for a cloud
    without colours), key frames in ascending id order."""
    points, normals, colours = [], [], []
    for frame in sorted(inputs["keyFrames"], key=lambda f: f["id"]):
        if "points" not in frame:
            continue
        rotation = Rotation.from_quat(frame["quaternion_xyzw"])
        points.append(rotation.apply(np.array(frame["points"])) + np.array(frame["translation"]))
        normals.append(rotation.apply(np.array(frame["normals"])))
        colours.append(np.array(frame.get("colours", [[0, 0, 0]] * len(frame["points"]))))
    return np.vstack(points), np.vstack(normals), np.vstack(colours)


def columns(data, names):
    return np.column_stack([data[name] for name in names])


def test_dense_ply(exports):
    folder, inputs = exports
    data, lines = read_ply(folder / "map.ply")
    points, normals, colours = expected_cloud(inputs)
    assert list(data) == ["x", "y", "z", "red", "green", "blue", "nx", "ny", "nz"]
    np.testing.assert_allclose(columns(data, "xyz"), points, atol=FIXED_4)
    np.testing.assert_allclose(columns(data, ["nx", "ny", "nz"]), normals, atol=FIXED_4)
    np.testing.assert_array_equal(columns(data, ["red", "green", "blue"]), colours)
    assert all(line.endswith(" ") for line in lines), "every vertex line ends with a blank"


def test_dense_pcd(exports):
    folder, inputs = exports
    header, data = read_pcd(folder / "map.pcd")
    points, _, colours = expected_cloud(inputs)
    assert header["FIELDS"] == ["x", "y", "z", "rgb"]
    assert header["VIEWPOINT"] == ["0", "0", "0", "1", "0", "0", "0"]
    np.testing.assert_allclose(columns(data, "xyz"), points, atol=FIXED_4)
    np.testing.assert_array_equal(columns(data, "rgb"), colours)


def test_dense_csv(exports):
    folder, inputs = exports
    data = read_csv(folder / "map.csv")
    points, normals, colours = expected_cloud(inputs)
    # The first cloud has colours and normals, so the columns have both.
    assert list(data) == ["x", "y", "z", "r", "g", "b", "nx", "ny", "nz"]
    # Six significant digits.
    np.testing.assert_allclose(columns(data, "xyz"), points, rtol=5e-6, atol=1e-12)
    np.testing.assert_allclose(columns(data, ["nx", "ny", "nz"]), normals, rtol=5e-6, atol=1e-6)
    np.testing.assert_array_equal(columns(data, "rgb"), colours)


def test_sparse_exports_hold_the_map_points(exports):
    folder, inputs = exports
    expected = np.array(inputs["mapPoints"])
    ply, _ = read_ply(folder / "map.sparse.ply")
    header, pcd = read_pcd(folder / "map.sparse.pcd")
    csv = read_csv(folder / "map.sparse.csv")
    assert list(ply) == ["x", "y", "z"] and header["FIELDS"] == ["x", "y", "z"] and list(csv) == ["x", "y", "z"]
    for data in (ply, pcd, csv):
        np.testing.assert_allclose(columns(data, "xyz"), expected, rtol=5e-6, atol=1e-12)


def link_colour(weight):
    w = 0.0 if weight is None else min(max(weight, 0.0), 1.0)
    return "#%02x%02x00" % (int((1 - w) * 255), int(w * 255))


def test_pose_trail(exports):
    folder, inputs = exports
    lines = (folder / "trail.jsonl").read_text().split("\n")
    assert lines[-1] == ""
    trail = [json.loads(line) for line in lines[:-1]]
    A, B = np.array(inputs["A"]), np.array(inputs["B"])
    frames = sorted(inputs["keyFrames"], key=lambda f: f["id"])
    assert [entry["id"] for entry in trail] == [frame["id"] for frame in frames]
    for entry, frame, line in zip(trail, frames, lines):
        assert " " not in line, "compact JSON"
        assert list(entry) == sorted(entry) and list(entry["orientation"]) == ["w", "x", "y", "z"]
        pose = np.eye(4)
        pose[:3, :3] = Rotation.from_quat(frame["quaternion_xyzw"]).as_matrix()
        pose[:3, 3] = frame["translation"]
        P = pose @ B @ np.linalg.inv(A)
        q = entry["orientation"]
        np.testing.assert_allclose([entry["position"][k] for k in "xyz"], P[:3, 3], atol=1e-12)
        np.testing.assert_allclose(
            Rotation.from_quat([q["x"], q["y"], q["z"], q["w"]]).as_matrix(), P[:3, :3], atol=1e-12
        )
        assert entry["time"] == frame["time"]
        edges = sorted(frame.get("edges", []), key=lambda e: e["to"])
        if not edges:
            assert "loopClosureIds" not in entry and "loopClosureLinkColors" not in entry
            continue
        assert entry["loopClosureIds"] == [e["to"] for e in edges]
        assert entry["loopClosureLinkColors"] == [link_colour(e["weight"]) for e in edges]
    assert trail[1]["loopClosureLinkColors"] == ["#00ff00", "#ff0000", "#bf3f00"]


def test_the_formats_reference_names_what_the_exports_hold(exports):
    """docs/formats.md describes every field of the pose trail and every
    column of the point clouds that the writers write."""
    folder, _ = exports
    reference = (Path(__file__).resolve().parents[2] / "docs" / "formats.md").read_text()
    trail_section = reference.split("### pose_trail.jsonl")[1].split("### Map files")[0]
    map_section = reference.split("### Map files")[1].split("\n## ")[0]
    keys = {key for line in (folder / "trail.jsonl").read_text().splitlines() for key in json.loads(line)}
    assert keys == {"id", "time", "position", "orientation", "loopClosureIds", "loopClosureLinkColors"}
    for key in keys:
        assert "| `%s` |" % key in trail_section, key
    assert '`{"w", "x", "y", "z"}`' in trail_section and '`{"x", "y", "z"}`' in trail_section
    ply, _ = read_ply(folder / "map.ply")
    header, _ = read_pcd(folder / "map.pcd")
    csv = read_csv(folder / "map.csv")
    assert "`format ascii 1.0`" in map_section and "`FIELDS %s`" % " ".join(header["FIELDS"]) in map_section
    assert "`%s`" % ",".join(list(csv)[:3]) in map_section and "`,%s`" % ",".join(list(csv)[3:6]) in map_section
    for name in ply:
        assert "`%s`" % name in map_section or ", `%s`" % name in map_section, name
