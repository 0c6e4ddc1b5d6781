"""Public value types against independent references: the Euler conversions
against SciPy's Rotation, the output JSON against Python's json and a
serialiser written from the output JSON's rules."""
import json
import math
import os
import subprocess
from pathlib import Path

import numpy as np
import pytest
from scipy.spatial.transform import Rotation


def _dump(mode):
    build = Path(os.environ.get("QUORVANE_BUILD_DIR", "build"))
    program = build / "tests" / "api" / "api_types_dump"
    assert program.exists(), f"{program} is missing: build the project first"
    return subprocess.run([str(program), mode], check=True, capture_output=True, text=True).stdout


def _euler_table():
    rows = np.array([[float(v) for v in line.split()] for line in _dump("euler").splitlines()])
    assert rows.shape[1] == 10
    return rows[:, 0:3], rows[:, 3:7], rows[:, 7:10]


def _wrap(degrees):
    """Into (-180, 180]."""
    wrapped = np.mod(degrees + 180.0, 360.0) - 180.0
    return np.where(wrapped == -180.0, 180.0, wrapped)


def test_euler_to_quaternion_matches_scipy():
    angles, quaternions, _ = _euler_table()
    reference = Rotation.from_euler("ZYX", angles, degrees=True).as_quat()  # x, y, z, w
    # The same rotation: equal up to the sign of the whole quaternion.
    sign = np.sign(np.sum(reference * quaternions, axis=1))[:, None]
    np.testing.assert_allclose(quaternions, sign * reference, rtol=0, atol=1e-15)
    np.testing.assert_allclose(np.linalg.norm(quaternions, axis=1), 1.0, rtol=0, atol=1e-15)


def test_quaternion_angles_match_scipy_on_the_folded_branch():
    angles, quaternions, decomposed = _euler_table()
    # Every decomposition describes the quaternion's rotation, with yaw in [0, 180].
    back = Rotation.from_euler("ZYX", decomposed, degrees=True)
    original = Rotation.from_quat(quaternions)
    assert np.all((back.inv() * original).magnitude() < 1e-12)
    assert np.all((decomposed[:, 0] >= 0) & (decomposed[:, 0] <= 180))

    # SciPy gives yaw in (-180, 180] and |pitch| <= 90. Where its yaw is
    # negative, ours is yaw + 180 with pitch 180 - pitch and roll + 180.
    yaw, pitch, roll = Rotation.from_quat(quaternions).as_euler("ZYX", degrees=True).T
    folded = yaw < 0
    expected = np.column_stack([
        np.where(folded, yaw + 180, yaw),
        np.where(folded, _wrap(180 - pitch), pitch),
        np.where(folded, _wrap(roll + 180), roll),
    ])
    difference = _wrap(decomposed - expected)
    assert np.abs(difference).max() < 1e-9


def test_documented_euler_examples():
    angles, quaternions, decomposed = _euler_table()
    by_input = {tuple(a): (q, d) for a, q, d in zip(angles, quaternions, decomposed)}
    q, d = by_input[(10.0, 20.0, 30.0)]
    np.testing.assert_allclose(q, [0.239298, 0.189308, 0.038135, 0.951549], atol=5e-7)
    np.testing.assert_allclose(d, [10, 20, 30], atol=1e-12)
    _, d = by_input[(-30.0, 20.0, 10.0)]
    np.testing.assert_allclose(d, [150, 160, -170], atol=1e-12)


def _number(value):
    """A double as the output JSON writes it: shortest round-trip digits, plain
    from 1e-4 up to 1e15 (with .0 for whole numbers), else d[.ddd]e±XX."""
    if value is None or math.isnan(value) or math.isinf(value):
        return "null"
    if value == 0 or 1e-4 <= abs(value) < 1e15:
        text = repr(float(value))
        assert "e" not in text, text  # repr stays plain in this range
        return text
    return np.format_float_scientific(value, unique=True, trim="-", exp_digits=2)


def _serialise(value):
    if isinstance(value, dict):
        items = sorted(value.items(), key=lambda item: item[0].encode())
        return "{" + ",".join(json.dumps(k) + ":" + _serialise(v) for k, v in items) + "}"
    if isinstance(value, list):
        return "[" + ",".join(_serialise(v) for v in value) + "]"
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, str):
        return json.dumps(value)
    if value is None:
        return "null"
    return _number(float(value))


@pytest.fixture(scope="module")
def outputs():
    lines = _dump("json").splitlines()
    assert len(lines) == 2
    return lines


def test_output_json_follows_the_serialisation_rules(outputs):
    for text in outputs:
        assert _serialise(json.loads(text)) == text


def test_output_json_values_read_back(outputs):
    plain, extras = (json.loads(text) for text in outputs)
    assert plain["position"] == {"x": 1.0, "y": -2.25, "z": 1e-05}
    assert plain["velocity"]["x"] == 0.0001 and plain["velocity"]["y"] == 1.5e20
    assert math.copysign(1.0, plain["velocity"]["z"]) == -1.0
    assert plain["acceleration"] == {"x": None, "y": 0.1, "z": 1.0 / 3}
    assert plain["positionCovariance"] == [[1, 2, 3], [4, 5, 6], [7, 8, 9]]
    assert plain["status"] == "TRACKING"
    assert plain["globalPose"]["status"] == "GNSS"
    assert "angularVelocity" not in plain["globalPose"]
    assert list(plain["globalPose"]) == [
        "coordinates", "enuPositionCovariance", "orientation", "status", "velocity", "velocityCovariance"]

    assert extras["trackingQuality"] == float(np.float32(0.1))
    assert extras["travelledDistanceXY"] == 1e15
    assert extras["aboveGroundLevelMeters"] == 2e-07
    assert extras["stationary"] is False
    assert extras["poseTrail"] == [
        {"orientation": {"w": 1.0, "x": 0.0, "y": 0.0, "z": 0.0}, "position": {"x": 1.0, "y": 2.0, "z": 3.0},
         "time": 1234.0}]
    # Python's own compact, sorted writer agrees wherever its float form does
    # (it writes 1e15 in plain notation).
    for text in outputs:
        redump = json.dumps(json.loads(text), separators=(",", ":"), sort_keys=True)
        assert redump == text.replace("1e+15", "1000000000000000.0")
