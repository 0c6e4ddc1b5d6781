"""Mesh exports (OBJ, MTL, PNG) read back by independent readers.

build/tests/reconstruction/mesh_export_dump writes a small mesh untextured and
with each texture type (<kind>/mesh.obj with mesh.mtl and mesh.png beside
it) and what the mesh holds in inputs.json. The OBJ and MTL files are parsed
with plain Python, the PNG with zlib and numpy (chunks, CRCs, scanline
filters), and compared with the inputs.
"""
import json
import os
import subprocess
from pathlib import Path

import numpy as np
import pytest

from mesh_files import read_mtl, read_obj, read_png

KINDS = ["plain", "grey8", "grey16", "bgr", "bgra"]


@pytest.fixture(scope="module")
def exports(tmp_path_factory):
    build = Path(os.environ.get("QUORVANE_BUILD_DIR", "build"))
    program = build / "tests" / "reconstruction" / "mesh_export_dump"
    assert program.exists(), f"{program} is missing: build the project first"
    folder = tmp_path_factory.mktemp("mesh_exports")
    subprocess.run([str(program), str(folder)], check=True)
    return folder, json.loads((folder / "inputs.json").read_text())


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
            "d": "1.000000",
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
