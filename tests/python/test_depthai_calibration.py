"""The device calibration that a session reads from an OAK-D device, written
as calibration.json: the text against an independent writer of the format
(numpy products, printf's %g), for the camera arrangements and boards, and
read back by the engine's own calibration reader."""
import json
import re

import numpy as np
import pytest

import quorvane

dai = pytest.importorskip("depthai")
support = pytest.importorskip("quorvane_test_support")

from depthai_stand_in import StandInCalibration, StandInDevice  # noqa: E402

Configuration = quorvane.depthai.Configuration

BOARDS = {
    "BW": [[0, -1, 0, 0.052], [1, 0, 0, 0.013662], [0, 0, 1, 0.0025]],
    "SR": [[-1, 0, 0, 0], [0, -1, 0, 0], [0, 0, 1, 0]],
    "DM9095": [[1, 0, 0, 0], [0, -1, 0, 0], [0, 0, -1, 0]],
    "DM": [[0, 1, 0, 0.052], [1, 0, 0, 0.013662], [0, 0, -1, 0.0025]],
    "BC": [[0.9999125272304522, 0.010438409104181293, -0.008122653691001415, 0.11777870333665189],
           [-0.010417878562420177, 0.999942440616761, 0.002565786361769694, 0.014407768632791938],
           [0.008148968883782777, -0.0024809411055731153, 0.999963718960524, -0.021965572651229604]],
    "RAE": [[-0.026782301252137763, 0.9996169846558838, -0.006970819687709129, 0.021948639715667087],
            [0.49301449762079336, 0.01927471696901628, 0.8698075594184504, -0.024889825829214833],
            [0.8696087703532873, 0.019858732921390454, -0.4933418867797468, -0.049834371192552886]],
}
UNKNOWN_BOARD = "Quorvane WARN: unrecoginzed OAK board name '{}'\nyou may need to manually set IMU-to-camera " \
                "extrinsics (configuration.imuToCameraLeft)\n"


def board(rows):
    return np.vstack([np.array(rows, float), [0, 0, 0, 1]])


def f32(matrix, scale, n):
    """The device matrix rule: n x n block as 32-bit floats, the last column
    of the first n-1 rows scaled, the rest identity."""
    m = np.eye(4)
    block = np.array(matrix, dtype=np.float32).astype(float)[:n, :n]
    block[: n - 1, n - 1] *= float(np.float32(scale))
    m[:n, :n] = block
    return m


def g(x):
    return "%g" % x


def matrix_text(m):
    return "[" + ",".join("[" + ",".join(g(v) for v in row) + "]" for row in m) + "]"


def coefficients_text(values):
    values = [float(np.float32(v)) for v in values][:14]
    return "[" + ",".join(g(v) for v in values + [0.0] * (14 - len(values))) + "]"


def entry_text(k, width, height, transform_key, transform, model, coefficients=None):
    text = ('{"focalLengthX":%s,"focalLengthY":%s,"principalPointX":%s,"principalPointY":%s,'
            '"imageWidth":%d,"imageHeight":%d,"%s":%s,"model":"%s"'
            % (g(k[0][0]), g(k[1][1]), g(k[0][2]), g(k[1][2]), width, height, transform_key, matrix_text(transform),
               model))
    if model == "brown-conrady":
        text += ',"distortionCoefficients":' + coefficients_text(coefficients)
    return text + "}"


def expected(calibration, *, left="CAM_B", right="CAM_C", primary_left=True, rectified=True, size=(640, 400),
             color=None, color_present=True, aux_size=(1920, 1080), imu_to_left=None, imu_to_gnss=None):
    """The calibration text as the format defines it. `color` is None when the
    colour camera is auxiliary, else the colour image size (it is camera 0)."""
    def intrinsics(socket, w, h):
        return f32(calibration.getCameraIntrinsics(getattr(dai.CameraBoardSocket, socket), w, h), 1, 3)

    def extrinsics(a, b):
        sockets = dai.CameraBoardSocket
        return f32(calibration.getCameraExtrinsics(getattr(sockets, a), getattr(sockets, b)), 0.01, 4)

    imu_to_left = board(BOARDS["DM"]) if imu_to_left is None else imu_to_left
    imu_to_right = extrinsics(left, right) @ imu_to_left
    rl = f32(calibration.getStereoLeftRectificationRotation(), 1, 3)
    rr = f32(calibration.getStereoRightRectificationRotation(), 1, 3)
    a, b = (rl @ imu_to_left, rr @ imu_to_right) if rectified else (imu_to_left, imu_to_right)
    p, s = (a, b) if primary_left else (b, a)
    primary_socket, secondary_socket = (left, right) if primary_left else (right, left)
    rgb_to_primary = extrinsics("CAM_A", primary_socket) if color_present else np.eye(4)
    if rectified:
        rgb_to_primary = (rl if primary_left else rr) @ rgb_to_primary
    model = "pinhole" if rectified else "brown-conrady"
    w, h = size

    def camera(transform, socket, cw, ch, camera_model):
        return entry_text(intrinsics(socket, cw, ch), cw, ch, "imuToCamera", transform, camera_model,
                          calibration.getDistortionCoefficients(getattr(dai.CameraBoardSocket, socket)))

    first = camera(p, right if rectified else primary_socket, w, h, model)
    if color is None:
        cameras = [first, camera(s, right if rectified else secondary_socket, w, h, model)]
    else:
        to_rgb = np.linalg.inv(rgb_to_primary)
        cameras = [camera(to_rgb @ p, "CAM_A", color[0], color[1], "brown-conrady"), first]
    text = '{"cameras":[' + ",".join(cameras) + "]"
    if color is None:
        cw, ch = aux_size
        k = intrinsics("CAM_A", cw, ch) if color_present else np.eye(4)
        dist = calibration.getDistortionCoefficients(dai.CameraBoardSocket.CAM_A) if color_present else []
        text += ',"auxiliary":[' + entry_text(k, cw, ch, "rgbToPrimary", rgb_to_primary, "brown-conrady", dist) + "]"
    if imu_to_gnss is not None:
        text += ',"imuToGnss":[' + ",".join(g(v) for v in imu_to_gnss) + "]"
    return text + "}"


def read(configuration, device=None, imu_to_left=None):
    device = device or StandInDevice()
    user = np.zeros((4, 4)) if imu_to_left is None else imu_to_left
    return support.device_calibration(configuration, user.tolist(), device)



NUMBER = re.compile(r"-?[0-9][0-9.e+-]*")


def same(a, b):
    """Equal JSON values read with objects as (key, value) lists, so that key
    order counts; numbers to the six digits written."""
    if isinstance(a, (list, tuple)):
        assert type(a) is type(b) and len(a) == len(b), (a, b)
        for x, y in zip(a, b):
            same(x, y)
    elif isinstance(a, str):
        assert a == b
    else:
        assert a == pytest.approx(b, rel=2e-6, abs=1e-12)


def assert_same_calibration(text, reference):
    assert " " not in text and "\n" not in text
    for token in NUMBER.findall(text):
        assert g(float(token)) == token, token  # %g: six significant digits
    same(json.loads(text, object_pairs_hook=list), json.loads(reference, object_pairs_hook=list))


RAE = {"isRae": "true"}
RAE_BACK = {"isRae": "True", "useRaeBackCameras": "true"}

# (configuration keywords, arrangement of the expected text)
ARRANGEMENTS = {
    "stereo rectified": ({}, {}),
    "stereo unrectified": ({"forceUnrectified": True}, {"rectified": False}),
    "mono": ({"useStereo": False}, {"rectified": False, "primary_left": False}),
    "mono rectified": ({"useStereo": False, "forceRectified": True}, {"primary_left": False}),
    "800p": ({"inputResolution": "800p"}, {"size": (1280, 800)}),
    "colour": ({"useStereo": False, "useColor": True}, {"rectified": False, "primary_left": False,
                                                          "color": (640, 360)}),
    "colour over depth": ({"useColor": True}, {"color": (640, 360)}),
    "colour 800p": ({"useColor": True, "inputResolution": "800p"}, {"size": (1280, 800), "color": (1280, 720)}),
    "colour stereo cameras": ({"useColorStereoCameras": True, "inputResolution": "1200p"}, {"size": (1280, 800)}),
    "RAE front": ({"internalParameters": RAE}, {"color_present": False, "aux_size": (1280, 720)}),
    "RAE back": ({"internalParameters": RAE_BACK}, {"left": "CAM_D", "right": "CAM_E", "color_present": False,
                                                    "aux_size": (1280, 720)}),
}


@pytest.mark.parametrize("name", ARRANGEMENTS)
def test_calibration_text_of_each_arrangement(name, capfd):
    keywords, arrangement = ARRANGEMENTS[name]
    device = StandInDevice()
    result = read(Configuration(**keywords), device)
    assert_same_calibration(result["calibrationJson"], expected(device.calibration, **arrangement))
    warnings = capfd.readouterr().err
    if arrangement.get("color_present", True):
        assert warnings == ""
    else:
        assert "Quorvane WARN: Setting color->primary calibration to identity matrix!\n" in warnings
        assert "Quorvane WARN: Expected 14 distortion coefficients, but got 0. Appending 0s...\n" in warnings


def test_default_arrangement_as_the_engine_reads_it():
    device = StandInDevice()
    result = read(Configuration(), device)
    document = json.loads(result["calibrationJson"])
    first, second = document["cameras"]
    assert first["model"] == second["model"] == "pinhole"
    assert "distortionCoefficients" not in first
    right = device.calibration.getCameraIntrinsics(dai.CameraBoardSocket.CAM_C, 640, 400)
    aux = document["auxiliary"][0]
    assert (aux["imageWidth"], aux["imageHeight"], len(aux["distortionCoefficients"])) == (1920, 1080, 14)

    loaded = support.load_calibration(result["calibrationJson"])
    assert len(loaded["cameras"]) == 2
    for camera, text in zip(loaded["cameras"], (first, second)):
        assert (camera["imageWidth"], camera["imageHeight"]) == (640, 400)
        assert camera["focalLengthX"] == pytest.approx(right[0][0], rel=1e-6)
        assert camera["principalPointY"] == pytest.approx(right[1][2], rel=1e-6)
        assert np.allclose(camera["imuToCamera"], text["imuToCamera"], atol=1e-5)
        assert camera["distortionCoefficients"] == []
    assert loaded["imuToGnss"] == (0, 0, 0)

    assert result["imageSize"] == (640, 400) and result["rgbImageSize"] == (1920, 1080)
    assert result["depthScale"] == 0.001
    k = device.calibration.getCameraIntrinsics(dai.CameraBoardSocket.CAM_A, 1920, 1080)
    assert np.allclose(result["rgbIntrinsics"], k, rtol=1e-6)
    assert np.allclose(result["rgbDistortion"], device.calibration.distortion["CAM_A"], rtol=1e-6)


def test_unrectified_cameras_keep_their_own_lenses_through_the_engine():
    device = StandInDevice()
    text = read(Configuration(forceUnrectified=True), device)["calibrationJson"]
    loaded = support.load_calibration(text)
    for camera, socket in zip(loaded["cameras"], ("CAM_B", "CAM_C")):
        assert len(camera["distortionCoefficients"]) == 14
        assert np.allclose(camera["distortionCoefficients"], device.calibration.distortion[socket], rtol=1e-6)
    # Left camera: the board's IMU transform as it stands.
    assert np.allclose(loaded["cameras"][0]["imuToCamera"], board(BOARDS["DM"]), atol=1e-6)


def test_colour_camera_first_and_its_pose_in_the_result():
    device = StandInDevice()
    result = read(Configuration(useColor=True), device)
    document = json.loads(result["calibrationJson"])
    assert "auxiliary" not in document
    assert [c["model"] for c in document["cameras"]] == ["brown-conrady", "pinhole"]
    assert (document["cameras"][0]["imageWidth"], document["cameras"][0]["imageHeight"]) == (640, 360)
    assert np.allclose(result["rgbToPrimary"], np.eye(4))
    assert result["rgbImageSize"] == (640, 360)
    loaded = support.load_calibration(result["calibrationJson"])
    assert [(c["imageWidth"], c["imageHeight"]) for c in loaded["cameras"]] == [(640, 360), (640, 400)]


@pytest.mark.parametrize("name, family, warned", [
    ("BW1098OAK", "BW", False), ("BW-OAK-D-SR", "BW", False), ("OAK-D-SR", "SR", False),
    ("xOAK_D_SRy", "SR", False), ("pre OAK-D-SR post", "SR", False), ("DM9095", "DM9095", False),
    ("XDM9095", "DM9095", False), ("DM9098", "DM", False), ("OAK-D-S2", "DM", False), ("BC2087", "BC", False),
    ("RAE-1", "RAE", False), ("bw1098", "BW", True), ("OAK-D", "BW", True), ("", "BW", True)])
def test_board_table(name, family, warned, capfd):
    assert np.array_equal(support.board_imu_to_camera_left(name), board(BOARDS[family]))
    assert capfd.readouterr().err == (UNKNOWN_BOARD.format(name) if warned else "")


def test_user_imu_transform_only_with_a_set_corner(capfd):
    device = StandInDevice(StandInCalibration(board="mystery"))
    user = np.arange(16, dtype=float).reshape(4, 4) / 10
    user[3] = [0, 0, 0, 0]
    ignored = read(Configuration(forceUnrectified=True), device, user)["calibrationJson"]
    assert capfd.readouterr().err == UNKNOWN_BOARD.format("mystery")
    assert_same_calibration(ignored, expected(device.calibration, rectified=False, imu_to_left=board(BOARDS["BW"])))
    user[3] = [0, 0, 0, 1]
    used = read(Configuration(forceUnrectified=True), device, user)["calibrationJson"]
    assert capfd.readouterr().err == ""
    assert_same_calibration(used, expected(device.calibration, rectified=False, imu_to_left=user))


def test_imu_to_gnss_ends_the_object():
    text = read(Configuration(imuToGnss=quorvane.Vector3d(1, 2.5, -3)))["calibrationJson"]
    assert text.endswith(',"imuToGnss":[1,2.5,-3]}')
    assert support.load_calibration(text)["imuToGnss"] == (1, 2.5, -3)
    assert "imuToGnss" not in read(Configuration())["calibrationJson"]


@pytest.mark.parametrize("count, warning", [
    (5, "Quorvane WARN: Expected 14 distortion coefficients, but got 5. Appending 0s...\n"),
    (16, "Quorvane WARN: Expected 14 distortion coefficients, but got 16. Tracking quality is impaired!\n")])
def test_coefficient_count_other_than_fourteen(count, warning, capfd):
    calibration = StandInCalibration()
    calibration.distortion = {name: [0.5 + i for i in range(count)] for name in calibration.distortion}
    text = read(Configuration(forceUnrectified=True), StandInDevice(calibration))["calibrationJson"]
    assert capfd.readouterr().err == warning * 3  # two cameras and the auxiliary
    for camera in json.loads(text)["cameras"]:
        written = camera["distortionCoefficients"]
        assert written == ([0.5 + i for i in range(count)] + [0] * 14)[:14]


def test_missing_colour_camera(capfd):
    result = read(Configuration(), StandInDevice(cameras=("CAM_B", "CAM_C")))
    assert np.array_equal(result["rgbIntrinsics"], np.eye(3)) and result["rgbDistortion"] == []
    err = capfd.readouterr().err
    assert err.startswith("Quorvane WARN: Setting color->primary calibration to identity matrix!\n")
    aux = json.loads(result["calibrationJson"])["auxiliary"][0]
    assert (aux["focalLengthX"], aux["principalPointX"], aux["distortionCoefficients"]) == (1, 0, [0] * 14)


def test_tracking_height_without_colour_preview_fails(capfd):
    configuration = Configuration(useColorStereoCameras=True, useStereo=False, inputResolution="1080p")
    with pytest.raises(ValueError, match="^Quorvane cannot find suitable color resolution$"):
        read(configuration)
    assert "Quorvane ERROR: cannot find suitable color resolution\n" in capfd.readouterr().err


def test_device_error_passes_through():
    class Broken(StandInCalibration):
        def getStereoLeftRectificationRotation(self):
            raise KeyError("no rectification stored")

    with pytest.raises(KeyError, match="no rectification stored"):
        read(Configuration(), StandInDevice(Broken()))


@pytest.mark.parametrize("spoil, field", [
    (lambda c: c.intrinsics.update({n: (float("nan"),) + v[1:] for n, v in c.intrinsics.items()}), "focalLengthX"),
    (lambda c: c.intrinsics.update({n: v[:2] + (float("inf"),) + v[3:] for n, v in c.intrinsics.items()}),
     "principalPointX"),
    (lambda c: c.distortion.update({n: [float("nan")] * 14 for n in c.distortion}), "distortionCoefficients"),
])
def test_a_calibration_value_that_is_not_finite_is_refused_where_written(spoil, field, capfd):
    """A damaged device calibration is refused naming the field, not written
    as "nan" for the reader to refuse as malformed text."""
    calibration = StandInCalibration()
    spoil(calibration)
    with pytest.raises(RuntimeError, match=r"^Quorvane the device calibration's (colour )?camera (CAM_\w )?%s is "
                                           r"(nan|inf), not a number a calibration can hold: .*calibrate the device"
                                           % field):
        read(Configuration(), StandInDevice(calibration))
    assert "Quorvane ERROR: the device calibration's " in capfd.readouterr().err
