"""Mesh exports (OBJ, MTL, PNG) read back by independent readers.

build/tests/reconstruction/mesh_export_dump writes a small mesh untextured and
with each texture type (<kind>/mesh.obj with mesh.mtl and mesh.png beside
it) and what the mesh holds in inputs.json. The OBJ and MTL files are parsed
with plain Python, the PNG with zlib and numpy (chunks, CRCs, scanline
filters), and compared with the inputs.
"""
import json
import os
import struct
import subprocess
import zlib
from pathlib import Path

import numpy as np
import pytest

KINDS = ["plain", "grey8", "grey16", "bgr", "bgra"]


@pytest.fixture(scope="module")
def exports(tmp_path_factory):
    build = Path(os.environ.get("QUORVANE_BUILD_DIR", "build"))
    program = build / "tests" / "reconstruction" / "mesh_export_dump"
    assert program.exists(), f"{program} is missing: build the project first"
    folder = tmp_path_factory.mktemp("mesh_exports")
    subprocess.run([str(program), str(folder)], check=True)
    return folder, json.loads((folder / "inputs.json").read_text())


def read_obj(path):
    """Vertices, texture coordinates, normals, material library, and the faces
    as (material, [(v, t, n) per corner]) with 0-based indices (None when a
    slot is empty)."""
    data = {"v": [], "vt": [], "vn": [], "faces": [], "mtllib": None}
    material = None
    text = path.read_text()
    assert text.endswith("\n") and "\r" not in text
    for line in text.splitlines():
        words = line.split(" ")
        if words[0] in ("v", "vt", "vn"):
            data[words[0]].append([float(w) for w in words[1:]])
        elif words[0] == "f":
            corners = []
            for corner in words[1:]:
                slots = corner.split("/") + ["", ""]
                corners.append(tuple(int(s) - 1 if s else None for s in slots[:3]))
            data["faces"].append((material, corners))
        elif words[0] == "usemtl":
            material = " ".join(words[1:])
        elif words[0] == "mtllib":
            data["mtllib"] = " ".join(words[1:])
        else:
            raise AssertionError(f"unexpected line {line!r}")
    return data


def read_mtl(path):
    """Materials by name, each a dict of statement -> argument text."""
    materials, current = {}, None
    for line in path.read_text().splitlines():
        key, _, value = line.partition(" ")
        if key == "newmtl":
            current = materials.setdefault(value, {})
        else:
            current[key] = value
    return materials


def paeth(a, b, c):
    p = a + b - c
    pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
    if pa <= pb and pa <= pc:
        return a
    return b if pb <= pc else c


def read_png(path):
    """The image as an array (rows, columns, channels) and its bit depth."""
    raw = path.read_bytes()
    assert raw[:8] == b"\x89PNG\r\n\x1a\n"
    position, chunks = 8, []
    while position < len(raw):
        (length,) = struct.unpack(">I", raw[position : position + 4])
        kind = raw[position + 4 : position + 8]
        body = raw[position + 8 : position + 8 + length]
        (crc,) = struct.unpack(">I", raw[position + 8 + length : position + 12 + length])
        assert zlib.crc32(kind + body) == crc, kind
        chunks.append((kind, body))
        position += 12 + length
    assert chunks[0][0] == b"IHDR" and chunks[-1][0] == b"IEND"
    width, height, depth, color, _, _, interlace = struct.unpack(">IIBBBBB", chunks[0][1])
    assert interlace == 0
    channels = {0: 1, 2: 3, 4: 2, 6: 4}[color]
    stride = channels * depth // 8  # bytes per pixel
    data = zlib.decompress(b"".join(body for kind, body in chunks if kind == b"IDAT"))
    rows, previous = [], bytearray(width * stride)
    for y in range(height):
        start = y * (width * stride + 1)
        kind, line = data[start], bytearray(data[start + 1 : start + 1 + width * stride])
        for i in range(len(line)):
            a = line[i - stride] if i >= stride else 0
            b, c = previous[i], previous[i - stride] if i >= stride else 0
            line[i] = (line[i] + [0, a, b, (a + b) // 2, paeth(a, b, c)][kind]) & 0xFF
        rows.append(bytes(line))
        previous = line
    dtype = ">u2" if depth == 16 else np.uint8
    image = np.frombuffer(b"".join(rows), dtype=dtype).reshape(height, width, channels)
    return image.astype(np.int64), depth


@pytest.mark.parametrize("kind", KINDS)
def test_obj_holds_the_mesh(exports, kind):
    folder, inputs = exports
    mesh, obj = inputs[kind], read_obj(folder / kind / "mesh.obj")
    textured = mesh["texture"] is not None
    digits = 8 if textured else 6
    # Each written number is the value rounded to 6 or 8 significant digits.
    for name, key in (("vertices", "v"), ("normals", "vn"), ("texCoords", "vt")):
        expected = np.array(mesh[name], dtype=np.float64).reshape(-1, 3 if key != "vt" else 2)
        got = np.array(obj[key], dtype=np.float64).reshape(expected.shape)
        rounded = np.vectorize(lambda x: float(f"{x:.{digits}g}"))(expected) if expected.size else expected
        np.testing.assert_array_equal(got, rounded)
    faces = [
        (
            "texture 1" if textured and mesh["faceTextured"][i] else None,
            [
                (
                    mesh["faces"][i][k],
                    mesh["texCoordIndices"][i][k] if mesh["texCoordIndices"] else None,
                    mesh["normalIndices"][i][k],
                )
                for k in range(3)
            ],
        )
        for i in range(len(mesh["faces"]))
    ]
    # Untextured faces first, then the textured ones, each in index order.
    expected_order = [f for f in faces if f[0] is None] + [f for f in faces if f[0] is not None]
    assert obj["faces"] == expected_order
    assert obj["mtllib"] == ("mesh.mtl" if textured else None)


@pytest.mark.parametrize("kind", KINDS[1:])
def test_material_and_texture(exports, kind):
    folder, inputs = exports
    mesh = inputs[kind]
    material = read_mtl(folder / kind / "mesh.mtl")
    assert material == {
        "texture 1": {
            "Ka": "1.000 1.000 1.000",
            "Kd": "1.000000 1.000000 1.000000",
            "Tr": "1.000000",
            "illum": "1",
            "Ns": "0.000000",
            "map_Kd": "mesh.png",
        }
    }
    image, depth = read_png(folder / kind / material["texture 1"]["map_Kd"])
    assert depth == mesh["bitDepth"]
    assert image.shape[2] == mesh["channels"]
    expected = np.array(mesh["texture"], dtype=np.int64).reshape(image.shape)
    np.testing.assert_array_equal(image, expected)


def test_untextured_mesh_is_one_file(exports):
    folder, _ = exports
    assert sorted(p.name for p in (folder / "plain").iterdir()) == ["mesh.obj"]
