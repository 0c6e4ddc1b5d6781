"""Cameras, camera poses, feature points and odometry outputs from Python,
checked against the pinhole model and the matrix products written out in
numpy. Camera poses and outputs come from the tests' helper module, which
makes them the way the engine does."""
import json

import numpy as np
import pytest

import quorvane
import quorvane_test_support as support

K = [[500, 0, 320], [0, 500, 240], [0, 0, 1]]


@pytest.fixture
def camera():
    return quorvane.Camera(K, 640, 480)


def test_camera_matrices(camera):
    k = camera.getIntrinsicMatrix()
    assert k.dtype == np.float64 and k.shape == (3, 3)
    np.testing.assert_array_equal(k, K)
    # Only fx, fy, cx, cy are read.
    other = quorvane.Camera([[500, 7, 320], [8, 500, 240], [1, 2, 3]], 640, 480)
    np.testing.assert_array_equal(other.getIntrinsicMatrix(), K)

    gl = camera.getProjectionMatrixOpenGL(0.1, 100)
    assert gl.shape == (4, 4) and gl.dtype == np.float64
    near = float(np.float32(0.1))  # the clip distances carry single precision
    expected = [[1.5625, 0, 0, 0], [0, -2.0833333333333335, 0, 0],
                [0, 0, (100 + near) / (100 - near), -2 * 100 * near / (100 - near)], [0, 0, 1, 0]]
    np.testing.assert_allclose(gl, expected, rtol=1e-15, atol=0)
    assert gl[2, 2] == pytest.approx(1.002002002031864, abs=1e-15)
    assert gl[2, 3] == pytest.approx(-0.20020020318640186, abs=1e-15)
    for bad in ([[500, 0, 320], [0, 500, 240]], [[500, 0], [0, 500], [0, 0]], "abc"):
        with pytest.raises(TypeError):
            quorvane.Camera(bad, 640, 480)


def test_pixel_rays(camera):
    ray = camera.pixelToRay(quorvane.PixelCoordinates(320, 240))
    assert (ray.x, ray.y, ray.z) == (0, 0, 1)
    for u, v in [(0, 0), (639.5, 479.5), (-3000, 5000), (1e6, -1e6)]:
        ray = camera.pixelToRay(quorvane.PixelCoordinates(u, v))
        expected = np.array([(u - 320) / 500, (v - 240) / 500, 1.0])
        np.testing.assert_allclose([ray.x, ray.y, ray.z], expected / np.linalg.norm(expected), rtol=1e-6, atol=1e-12)
    pixel = camera.rayToPixel(quorvane.Vector3d(0, 0, 1))
    assert (pixel.x, pixel.y) == (320, 240)
    pixel = camera.rayToPixel(quorvane.Vector3d(0.3, -0.1, 0.5))
    assert (pixel.x, pixel.y) == pytest.approx((320 + 500 * 0.6, 240 - 500 * 0.2), abs=1e-4)
    far = camera.rayToPixel(quorvane.Vector3d(10, 0, 1))  # outside the image, still a pixel
    assert far.x > 640
    for z in (0.0, -1.0):
        assert camera.rayToPixel(quorvane.Vector3d(0.1, 0.1, z)) is None


def rotation_z(angle):
    c, s = np.cos(angle), np.sin(angle)
    return np.array([[c, -s, 0], [s, c, 0], [0, 0, 1]])


def camera_to_world():
    m = np.eye(4)
    m[:3, :3] = rotation_z(0.3) @ np.array([[1, 0, 0], [0, 0, 1], [0, -1, 0]])
    m[:3, 3] = (1.0, -2.0, 0.5)
    return m


def test_camera_pose():
    m = camera_to_world()
    pose = support.camera_pose(3.0, m, K, 640, 480, True)
    np.testing.assert_allclose(pose.getCameraToWorldMatrix(), m, atol=1e-12)
    np.testing.assert_allclose(pose.getWorldToCameraMatrix() @ pose.getCameraToWorldMatrix(), np.eye(4), atol=1e-12)
    position = pose.getPosition()
    assert (position.x, position.y, position.z) == (1.0, -2.0, 0.5)
    np.testing.assert_array_equal(pose.camera.getIntrinsicMatrix(), K)

    origin, direction = pose.pixelToWorld(quorvane.PixelCoordinates(100, 400))
    assert (origin.x, origin.y, origin.z) == (pose.pose.position.x, pose.pose.position.y, pose.pose.position.z)
    ray = np.array([(100 - 320) / 500, (400 - 240) / 500, 1.0])
    np.testing.assert_allclose([direction.x, direction.y, direction.z], m[:3, :3] @ ray / np.linalg.norm(ray),
                               atol=1e-12)

    point = m[:3, :3] @ np.array([0.2, -0.1, 2.0]) + m[:3, 3]
    pixel = pose.worldToPixel(quorvane.Vector3d(*point))
    assert (pixel.x, pixel.y) == pytest.approx((320 + 500 * 0.1, 240 - 500 * 0.05), abs=1e-4)
    behind = m[:3, :3] @ np.array([0.2, -0.1, -2.0]) + m[:3, 3]
    assert pose.worldToPixel(quorvane.Vector3d(*behind)) is None

    # Copy and set properties.
    pose.velocity.x = 100
    assert pose.velocity.x == 0.5
    p = pose.pose
    p.time = 9.0
    assert pose.pose.time == 3.0
    pose.pose = p
    assert pose.pose.time == 9.0
    with pytest.raises(AttributeError):
        pose.camera = None


def test_camera_pose_without_camera():
    pose = support.camera_pose(0.0, np.eye(4), K, 640, 480, False)
    assert pose.camera is None
    assert pose.pixelToWorld(quorvane.PixelCoordinates(1, 2)) is None
    assert pose.worldToPixel(quorvane.Vector3d(0, 0, 1)) is None


def test_feature_points():
    point = quorvane.FeaturePoint()
    assert point.id == 0 and point.pixelCoordinates.x == 0 and point.position.z == 0
    with pytest.raises(AttributeError):
        point.id = 3
    empty = quorvane.FeaturePointVector([])
    assert len(empty) == 0 and not empty
    with pytest.raises(IndexError):
        empty.pop()
    points = quorvane.FeaturePointVector([quorvane.FeaturePoint(), quorvane.FeaturePoint()])
    points.append(quorvane.FeaturePoint())
    assert len(points) == 3 and bool(points) and len(points[1:]) == 2
    for missing in ("count", "remove", "__contains__"):
        assert not hasattr(points, missing)
    with pytest.raises(IndexError):
        points[3]


def output_with_cameras(global_pose=False):
    c2o = [np.eye(4), np.eye(4)]
    c2o[1][:3, 3] = (0.1, 0, 0)
    return support.vio_output(2.5, quorvane.Vector3d(1, 2, 3), c2o, [2.4, 2.45], global_pose)


def test_vio_output():
    out = output_with_cameras()
    assert out.status == quorvane.TrackingStatus.TRACKING and out.tag == 7
    assert out.globalPose is None
    cov = out.positionCovariance
    assert isinstance(cov, np.ndarray) and cov.shape == (3, 3)
    np.testing.assert_array_equal(cov, [[1.0, 0.1, 0.2], [0.1, 2.0, 0.3], [0.2, 0.3, 3.0]])
    cov[0, 0] = 50  # a copy
    assert out.positionCovariance[0, 0] == 1.0
    assert out.velocityCovariance[2, 2] == 0.5

    # The output is shared and read-only: what Python reads are copies.
    out.pose.time = 100
    assert out.pose.time == 2.5
    trail = out.poseTrail
    assert isinstance(trail, list) and [p.time for p in trail] == [2.4, 2.45]
    trail[0].time = 100
    assert out.poseTrail[0].time == 2.4
    for name in ("pose", "status", "poseTrail", "tag"):
        with pytest.raises(AttributeError):
            setattr(out, name, None)

    # Camera 1 sits 0.1 m along x of the output frame, which turns at 0.5 rad/s about z.
    pose = out.getCameraPose(1)
    assert pose.pose.time == 2.5
    np.testing.assert_allclose(pose.getCameraToWorldMatrix()[:3, 3], [1.1, 2, 3], atol=1e-12)
    np.testing.assert_allclose([pose.velocity.x, pose.velocity.y, pose.velocity.z], [1, 2 + 0.05, 3], atol=1e-12)
    assert pose.camera.getIntrinsicMatrix()[0, 0] == 500
    for index in (-1, 2):
        with pytest.raises(IndexError):
            out.getCameraPose(index)

    document = json.loads(out.asJson())
    assert document["status"] == "TRACKING" and document["time"] == 2.5


def test_global_pose():
    out = output_with_cameras(global_pose=True)
    g = out.globalPose
    assert g.status == quorvane.GnssVioOutputStatus.GNSS
    assert (g.coordinates.latitude, g.coordinates.longitude, g.coordinates.altitude) == (60.1, 24.9, 12.5)
    cov = g.enuPositionCovariance
    assert isinstance(cov, list) and all(isinstance(r, list) and len(r) == 3 for r in cov) and len(cov) == 3
    assert cov == [[1.0, 0.1, 0.2], [0.1, 2.0, 0.3], [0.2, 0.3, 3.0]]
    g.coordinates.latitude = 0  # a copy
    assert g.coordinates.latitude == 60.1
    # The global pose keeps its own data once the output is gone.
    del out
    origin = quorvane.WgsCoordinates()
    origin.latitude, origin.longitude, origin.altitude = 60.1, 24.9, 2.5
    pose = g.getEnuCameraPose(0, origin)
    np.testing.assert_allclose(pose.getCameraToWorldMatrix()[:3, 3], [0, 0, 10], atol=1e-6)
    with pytest.raises(IndexError):
        g.getEnuCameraPose(5, origin)
