"""The extension module quorvane_native: its names after import, the
enumerations, the text containers and the small value classes, checked
against plain Python and numpy."""
import pickle
import re
import struct
import sys
import sysconfig
from pathlib import Path

import numpy as np
import pytest

import quorvane
import quorvane_native


def test_module_names():
    # Built for this interpreter: pybind11's import check passed and the
    # file carries this interpreter's extension suffix.
    assert quorvane_native.__file__.endswith(sysconfig.get_config_var("EXT_SUFFIX"))
    assert quorvane_native.__name__ == "quorvane_native"
    assert quorvane_native.__doc__ is None
    assert quorvane_native.Vector3d.__module__ == "quorvane"
    assert quorvane_native.mapping.__name__ == "quorvane.mapping"
    for name in ("mapping", "calibration", "depthai"):
        assert sys.modules["quorvane." + name] is getattr(quorvane_native, name)
        assert getattr(quorvane, name) is getattr(quorvane_native, name)
    assert hasattr(quorvane_native, "StringVector") and hasattr(quorvane_native, "StringStringMap")
    assert not hasattr(quorvane_native.depthai, "StringStringMap")
    # The package re-exports the module's classes themselves.
    assert quorvane.Pose is quorvane_native.Pose
    assert not any(callable(v) and not isinstance(v, type) for k, v in vars(quorvane_native).items()
                   if not k.startswith("_"))


def test_classes_without_constructor():
    for cls in (quorvane.Bitmap, quorvane.Quaternion, quorvane.Pose, quorvane.GnssVioOutput,
                quorvane.CameraPose, quorvane.VioOutput):
        with pytest.raises(TypeError, match=f"quorvane.{cls.__name__}: No constructor defined"):
            cls()


def test_enumerations():
    E = quorvane.ColorFormat
    assert E(7) == E.GRAY16 and E.GRAY16.value == 7
    assert E.GRAY != 1 and E.GRAY != quorvane.TrackingStatus.TRACKING
    assert int(quorvane.TrackingStatus.LOST_TRACKING) == 2
    assert [10, 20, 30][quorvane.TrackingStatus.LOST_TRACKING] == 30
    assert quorvane.GnssVioOutputStatus.VPS.name == "VPS"
    assert list(E.__members__) == ["NONE", "GRAY", "RGB", "RGBA", "GRAY16"]
    assert [m.value for m in quorvane.TrackingStatus.__members__.values()] == [0, 1, 2]
    assert not hasattr(quorvane_native, "INIT")
    assert E(8).name == "???" and E(8).value == 8
    assert hash(E.RGB) == hash(E(2))
    for member in (E.RGBA, quorvane.TrackingStatus.INIT, quorvane.GnssVioOutputStatus.GNSS):
        assert pickle.loads(pickle.dumps(member)) == member


def test_string_containers():
    m = quorvane.StringStringMap({"a": 1, "b": True, "c": None, "d": 0.5, b"e": "text"})
    assert dict(m.items()) == {"a": "1", "b": "True", "c": "None", "d": "0.5", "e": "text"}
    assert len(quorvane.StringStringMap({})) == 0
    with pytest.raises(RuntimeError):
        quorvane.StringStringMap({1: "x"})

    class Unprintable:
        def __str__(self):
            raise ZeroDivisionError("no text")

    with pytest.raises(ZeroDivisionError, match="no text"):
        quorvane.StringStringMap({"a": Unprintable()})

    v = quorvane.StringVector(["x", "y"])
    v.append("z")
    assert list(v) == ["x", "y", "z"] and v.count("y") == 1 and "z" in v


def f32(x):
    return struct.unpack("f", struct.pack("f", x))[0]


@pytest.mark.parametrize("cls, n", [(quorvane.Vector3d, 3), (quorvane.Vector3f, 3), (quorvane.PixelCoordinates, 2)])
def test_vectors(cls, n):
    names = "xyz"[:n]
    zero = cls()
    assert [getattr(zero, a) for a in names] == [0.0] * n
    v = cls(*range(1, n + 1))
    assert [getattr(v, a) for a in names] == [float(i) for i in range(1, n + 1)]
    assert all(type(getattr(v, a)) is float for a in names)
    with pytest.raises(TypeError):
        cls(**{a: 1 for a in names})
    with pytest.raises(TypeError):
        cls(1)
    v.x = 3  # an int is accepted
    assert v.x == 3.0


def test_single_precision_fields():
    assert quorvane.Vector3f(0.1, 0, 0).x == 0.10000000149011612 == f32(0.1)
    p = quorvane.PixelCoordinates(0.1, 0.2)
    assert (p.x, p.y) == (f32(0.1), f32(0.2))
    v = quorvane.Vector3d(0.1, 0, 0)
    assert v.x == 0.1


def identity_pose(position=(1, 2, 3), time=4.5):
    m = np.eye(4)
    m[:3, 3] = position
    return quorvane.Pose.fromMatrix(time, m)


def test_pose_matrix():
    p = identity_pose()
    q = p.orientation
    assert (q.w, q.x, q.y, q.z) == (1, 0, 0, 0)
    m = p.asMatrix()
    assert m.dtype == np.float64 and m.shape == (4, 4)
    np.testing.assert_array_equal(m, [[1, 0, 0, 1], [0, 1, 0, 2], [0, 0, 1, 3], [0, 0, 0, 1]])
    # A new array each time, owning its data.
    m[0, 3] = 99
    assert p.asMatrix()[0, 3] == 1 and p.asMatrix() is not p.asMatrix()


def random_rotations(n, seed=4):
    q = np.random.default_rng(seed).normal(size=(n, 4))
    return q / np.linalg.norm(q, axis=1)[:, None]  # w, x, y, z


def rotation_matrix(w, x, y, z):
    """Hamilton rotation matrix of a unit quaternion."""
    return np.array([
        [1 - 2 * (y * y + z * z), 2 * (x * y - w * z), 2 * (x * z + w * y)],
        [2 * (x * y + w * z), 1 - 2 * (x * x + z * z), 2 * (y * z - w * x)],
        [2 * (x * z - w * y), 2 * (y * z + w * x), 1 - 2 * (x * x + y * y)],
    ])


def test_pose_from_matrix_round_trip():
    for w, x, y, z in random_rotations(50):
        m = np.eye(4)
        m[:3, :3] = rotation_matrix(w, x, y, z)
        m[:3, 3] = (0.5, -2.0, 7.25)
        m[3] = (5, 6, 7, 8)  # the bottom row is not read
        p = quorvane.Pose.fromMatrix(12.5, m)
        assert p.time == 12.5
        assert (p.position.x, p.position.y, p.position.z) == (0.5, -2.0, 7.25)
        got = np.array([p.orientation.w, p.orientation.x, p.orientation.y, p.orientation.z])
        got *= np.sign(got @ np.array([w, x, y, z]))  # q and -q are one rotation
        np.testing.assert_allclose(got, [w, x, y, z], atol=1e-12)
        back = p.asMatrix()
        np.testing.assert_allclose(back[:3], m[:3], atol=1e-12)
        np.testing.assert_array_equal(back[3], [0, 0, 0, 1])


def test_pose_from_matrix_argument_forms():
    rows = [[1, 0, 0, 1], [0, 1, 0, 2], [0, 0, 1, 3], [0, 0, 0, 1]]
    for matrix in (rows, tuple(map(tuple, rows)), np.array(rows, dtype=np.float64), np.array(rows)):
        assert quorvane.Pose.fromMatrix(1, matrix).position.z == 3.0
    for bad in (rows[:3], [r[:3] for r in rows], "abcd", [[1, 0, 0, "x"]] * 4):
        with pytest.raises(TypeError):
            quorvane.Pose.fromMatrix(1.0, bad)


def test_pose_copy_and_set_properties():
    p = identity_pose()
    p.position.x = 42  # a copy: p is unchanged
    assert p.position.x == 1.0
    v = p.position
    v.x = 5.0
    p.position = v
    assert p.position.x == 5.0
    v.x = 6.0  # the assigned record was copied in
    assert p.position.x == 5.0
    q = p.orientation
    q.w, q.z = 0.0, 1.0
    p.orientation = q
    assert (p.orientation.w, p.orientation.z) == (0.0, 1.0)
    p.time = 3  # an int is accepted
    assert p.time == 3.0
    # Refused either way (pybind11 3 refuses None for a record by overload
    # resolution, TypeError; older versions after it, RuntimeError).
    with pytest.raises((TypeError, RuntimeError)):
        p.position = None
    with pytest.raises(TypeError):
        p.position = quorvane.Vector3f(1, 2, 3)
    assert p.position.x == 5.0


def test_wgs_coordinates():
    c = quorvane.WgsCoordinates()
    assert (c.latitude, c.longitude, c.altitude) == (0.0, 0.0, 0.0)
    c.latitude, c.longitude, c.altitude = 60.1, 24.9, 12
    assert (c.latitude, c.longitude, c.altitude) == (60.1, 24.9, 12.0)
    with pytest.raises(TypeError):
        quorvane.WgsCoordinates(1, 2, 3)


def test_one_version_for_the_package_and_the_engine():
    header = (Path(__file__).resolve().parents[2] / "src" / "util" / "version.hpp").read_text()
    engine = re.search(r'kSdkVersion = "([^"]+)"', header).group(1)
    assert quorvane.__version__ == quorvane_native.__version__ == engine
