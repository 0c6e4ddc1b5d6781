"""The mapping submodule over outputs of the engine's mapper (a hand-made
stereo map: three key frames, then key frame 2 and map point 7 removed with
a mesh added, then the final output)."""

import importlib.util
import os
import shutil
import struct
import subprocess
import zlib
from pathlib import Path

import numpy as np
import pytest

import quorvane
import quorvane_test_support as support

BUILD = Path(__file__).resolve().parents[2] / os.environ.get("QUORVANE_BUILD_DIR", "build")


@pytest.fixture(scope="module")
def outputs():
    return support.mapper_outputs()


def test_outputs_lists_and_removals(outputs):
    first, second, final = outputs
    assert isinstance(first, quorvane.mapping.MapperOutput)
    assert first.updatedKeyFrames == [3, 2, 1]
    assert first.updatedMapPoints == [4, 5, 6, 7]
    assert list(first.map.keyFrames) == [1, 2, 3]
    assert first.mesh is None and not first.finalMap
    # Key frame 3 saw map point 7: its view is computed again and shows 6.
    assert second.updatedKeyFrames == [3, 2]
    assert second.updatedMapPoints == [6, 7]
    assert list(second.map.keyFrames) == [1, 3]
    assert 7 not in second.map.mapPoints
    assert final.finalMap and final.updatedKeyFrames == [] and final.updatedMapPoints == []
    # Each read makes a new dict; positions are copies.
    assert first.map.keyFrames is not first.map.keyFrames
    point = first.map.mapPoints[6]
    assert (point.x, point.y, point.z) == (6.0, pytest.approx(0.6), 2.0)
    with pytest.raises(AttributeError):
        first.finalMap = True
    with pytest.raises(TypeError):
        quorvane.mapping.Map()


def test_key_frame_poses_and_clouds_as_numpy(outputs):
    keyFrames = outputs[0].map.keyFrames
    poses = np.array([k.frameSet.primaryFrame.cameraPose.getCameraToWorldMatrix() for k in keyFrames.values()])
    assert poses.shape == (3, 4, 4)
    np.testing.assert_allclose(poses[:, :3, 3], [[i, 0.5 * i, 0] for i in (1, 2, 3)])
    # Quaternion (0.5, 0.5, 0.5, 0.5): a cyclic permutation of the axes.
    np.testing.assert_allclose(poses[0, :3, :3], [[0, 0, 1], [1, 0, 0], [0, 1, 0]], atol=1e-12)
    cloud = keyFrames[2].pointCloud
    assert cloud.size() == 2 and cloud.hasNormals() and cloud.hasColors()
    positions = cloud.getPositionData()
    assert positions.dtype == np.float32 and positions.shape == (2, 3)
    np.testing.assert_array_equal(positions, [[1, 2, 3], [4, 5, 6]])
    positions[:] = 0  # a copy
    np.testing.assert_array_equal(cloud.getPositionData(), [[1, 2, 3], [4, 5, 6]])
    np.testing.assert_array_equal(cloud.getNormalData(), [[0, 0, 1], [0, 1, 0]])
    colors = cloud.getRGB24Data()
    assert colors.dtype == np.uint8
    np.testing.assert_array_equal(colors, [[20, 20, 20], [200, 200, 200]])
    assert cloud.getRGB24(1) == [200, 200, 200]
    assert (cloud.getPosition(1).x, cloud.getNormal(0).z) == (4.0, 1.0)
    with pytest.raises(IndexError, match="invalid vector subscript"):
        cloud.getPosition(2)
    with pytest.raises(TypeError):
        cloud.getPosition(-1)
    # Angular velocity is a copy.
    w = keyFrames[1].angularVelocity
    w.x = 5
    assert keyFrames[1].angularVelocity.x == 0


def test_frames_features_and_images(outputs):
    first, second, _ = outputs
    frames = first.map.keyFrames[1].frameSet
    assert frames.depthFrame is None
    for frame in (frames.primaryFrame, frames.secondaryFrame, frames.rgbFrame):
        assert frame.depthScale == -1.0
        assert frame.image is not None
        assert frame.image.toArray().shape == (48, 64)
    ids = [f.id for f in frames.primaryFrame.sparseFeatures]
    assert ids == [4, 5]
    pixels = np.array([[f.pixelCoordinates.x, f.pixelCoordinates.y] for f in frames.primaryFrame.sparseFeatures])
    np.testing.assert_allclose(pixels, [[32 + 50 * 0.04, 24 - 50 * 0.08], [32 + 50 * 0.05, 24 - 50 * 0.1]], rtol=1e-6)
    assert frames.primaryFrame.visualMarkers == []
    # Images were handed out once: later outputs carry the frames without them.
    assert second.map.keyFrames[1].frameSet.primaryFrame.image is None
    # A pinhole frame needs no undistortion; no depth to align.
    assert frames.getUndistortedFrame(frames.primaryFrame) is not None
    with pytest.raises(RuntimeError, match="getUndistortedFrame called with null distortedFrame"):
        frames.getUndistortedFrame(None)
    with pytest.raises(RuntimeError, match="getAlignedDepthFrame called with null target"):
        frames.getAlignedDepthFrame(None)
    with pytest.raises(RuntimeError, match="getAlignedDepthFrame called with null depth frame"):
        frames.getAlignedDepthFrame(frames.primaryFrame)


def test_mesh(outputs):
    mesh = outputs[1].mesh
    assert isinstance(mesh, quorvane.mapping.Mesh)
    assert (mesh.empty(), mesh.vertexCount(), mesh.faceCount(), mesh.hasNormals(), mesh.normalCount()) == (
        False, 3, 1, False, 0)
    np.testing.assert_array_equal(mesh.getPositionData(), [[0, 0, 0], [1, 0, 0], [0, 1, 0]])
    faces = mesh.getFaceVertices()
    assert faces.dtype == np.uint32 and faces.tolist() == [[0, 1, 2]]
    assert mesh.getNormalData().shape == (0, 3)
    np.testing.assert_array_equal(mesh.getFaceNormals(), [[0, 0, 0]])  # no normals: zero-filled
    assert outputs[2].mesh is mesh or outputs[2].mesh.vertexCount() == 3


def load_example():
    path = Path(__file__).resolve().parents[2] / "examples" / "replay_map.py"
    spec = importlib.util.spec_from_file_location("replay_map", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def test_example_conversions(outputs):
    example = load_example()
    collector = example.MapCollector()
    for output in outputs:
        collector(output)
    assert collector.outputs == 3 and collector.final
    np.testing.assert_array_equal(collector.ids, [1, 3])
    assert collector.poses.shape == (2, 4, 4)
    # Key frame i sits at (i, i/2, 0) turned by the axis permutation
    # x->y, y->z, z->x; its cloud holds (1, 2, 3) and (4, 5, 6).
    rotation = np.array([[0, 0, 1], [1, 0, 0], [0, 1, 0]])
    expected = [p @ rotation.T + [i, 0.5 * i, 0] for i in (1, 3) for p in ([1, 2, 3], [4, 5, 6])]
    np.testing.assert_allclose(collector.points, expected, atol=1e-9)
    np.testing.assert_allclose(collector.times, [0.5, 1.5])
    np.testing.assert_allclose(collector.mapPoints, [[p, 0.1 * p, 2] for p in (4, 5, 6)])


@pytest.mark.parametrize("output, ply, says", [
    ("missing/map.npz", None, "missing/map.npz: its folder {tmp}/missing does not exist; create it or give another path"),
    ("map.npz", "missing/map.ply", "missing/map.ply: its folder {tmp}/missing does not exist; create it or give "
                                   "another path"),
    (".", None, ". is a folder: give a file name in it"),
])
def test_example_refuses_an_output_it_cannot_write_before_the_replay(output, ply, says, tmp_path, monkeypatch):
    example = load_example()

    def replay(*arguments):
        raise AssertionError("replayed before the outputs were checked")

    monkeypatch.setattr(example, "replay_map", replay)
    monkeypatch.chdir(tmp_path)
    with pytest.raises(SystemExit) as refused:
        example.main("recording", output, ply)
    assert str(refused.value) == says.format(tmp=tmp_path)


@pytest.fixture(scope="module")
def recording(tmp_path_factory):
    program = BUILD / "quorvane_run"
    if not program.exists():
        pytest.skip("quorvane_run is not built")
    folder = tmp_path_factory.mktemp("map_example")
    subprocess.run([str(program), "--sequence", str(folder / "sequence"), "--duration", "6", "--record",
                    str(folder / "recording"), "--output", str(folder / "run")], check=True, capture_output=True)
    yield folder / "recording"
    shutil.rmtree(folder, ignore_errors=True)


@pytest.fixture(scope="module")
def example_run(recording, tmp_path_factory):
    """The example's command run on the recording: (collected map, folder with
    map.npz, map.ply and top_view.png)."""
    example = load_example()
    folder = tmp_path_factory.mktemp("map_example_files")
    try:
        collected = example.main(str(recording), str(folder / "map.npz"), str(folder / "map.ply"),
                                 str(folder / "top_view.png"))
    except RuntimeError as error:
        if "useSlam" in str(error):
            pytest.skip("this build's odometry has no SLAM")
        raise
    return collected, folder


def test_example_replays_the_sequence_with_slam(recording, example_run):
    """The key frames of the final map follow the true trajectory: after a
    rigid alignment their camera positions lie within 10 cm of the IMU's
    (the camera sits a few centimetres from it)."""
    collected, folder = example_run
    assert collected.final
    assert len(collected.ids) >= 5 and np.all(np.diff(collected.ids) > 0)
    rotations = collected.poses[:, :3, :3]
    np.testing.assert_allclose(rotations @ rotations.transpose(0, 2, 1), np.broadcast_to(np.eye(3), rotations.shape),
                               atol=1e-6)
    truth = np.loadtxt(recording.parent / "sequence" / "ground_truth.txt")
    true = np.stack([np.interp(collected.times, truth[:, 0], truth[:, i]) for i in (1, 2, 3)], axis=1)
    estimate = collected.poses[:, :3, 3]
    mean_e, mean_t = estimate.mean(axis=0), true.mean(axis=0)
    u, _, vt = np.linalg.svd((true - mean_t).T @ (estimate - mean_e))
    rotation = u @ np.diag([1.0, 1.0, np.sign(np.linalg.det(u) * np.linalg.det(vt))]) @ vt
    errors = np.linalg.norm((estimate - mean_e) @ rotation.T + mean_t - true, axis=1)
    assert errors.max() < 0.1
    assert np.ptp(true, axis=0).max() > 1.0  # the key frames span the path
    # The sparse map: finite points, saved with the poses.
    assert len(collected.mapPoints) > 100 and np.isfinite(collected.mapPoints).all()
    saved = np.load(folder / "map.npz")
    np.testing.assert_array_equal(saved["poses"], collected.poses)
    np.testing.assert_array_equal(saved["mapPoints"], collected.mapPoints)


def read_ply(path):
    """Header lines and the vertex rows of an ASCII PLY file."""
    lines = Path(path).read_text(encoding="ascii").splitlines()
    end = lines.index("end_header")
    return lines[:end + 1], np.loadtxt(lines[end + 1:], ndmin=2)


def test_example_writes_the_map_as_ply_and_top_view(example_run, tmp_path):
    """The PLY holds every map point (grey) then every key-frame position
    (vermillion) as read back; the top views decode as pictures, the numpy
    one with the key-frame path drawn where the projection puts it."""
    example = load_example()
    collected, folder = example_run
    positions = collected.poses[:, :3, 3]
    header, rows = read_ply(folder / "map.ply")
    assert header[:3] == ["ply", "format ascii 1.0", f"element vertex {len(collected.mapPoints) + len(positions)}"]
    np.testing.assert_allclose(rows[:, :3], np.concatenate([collected.mapPoints, positions]), rtol=1e-8, atol=1e-8)
    colours = rows[:, 3:]
    assert (colours[:len(collected.mapPoints)] == [160, 160, 160]).all()
    assert (colours[len(collected.mapPoints):] == [213, 94, 0]).all()

    assert example.write_top_view(tmp_path / "plain.png", collected.mapPoints, positions, use_matplotlib=False) == \
        "numpy"
    plain = decode_png(tmp_path / "plain.png")
    np.testing.assert_array_equal(plain, example.top_view_image(collected.mapPoints, positions))
    # The first and the last key frame's pixels, from the picture's scale.
    xy = np.concatenate([collected.mapPoints, positions])[:, :2]
    low, scale = xy.min(axis=0), (800 - 2 * 20 - 1) / np.max(np.ptp(xy, axis=0))
    for x, y in positions[[0, -1], :2]:
        column = int(round(20 + (x - low[0]) * scale))
        row = int(round(800 - 1 - 20 - (y - low[1]) * scale))
        np.testing.assert_array_equal(plain[row, column], [213, 94, 0])

    plt_image = pytest.importorskip("matplotlib.image")
    np.testing.assert_array_equal((plt_image.imread(tmp_path / "plain.png") * 255).round().astype(np.uint8), plain)
    drawn = plt_image.imread(folder / "top_view.png")
    assert drawn.shape[0] >= 300 and drawn.shape[1] >= 300 and drawn.std() > 0


def decode_png(path):
    """An 8-bit RGB PNG whose rows all use filter 0 (what the example's own
    writer makes), decoded with zlib: H x W x 3."""
    data = Path(path).read_bytes()
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    position, idat, width, height = 8, b"", 0, 0
    while position < len(data):
        length, kind = struct.unpack(">I4s", data[position:position + 8])
        body = data[position + 8:position + 8 + length]
        assert zlib.crc32(kind + body) & 0xFFFFFFFF == struct.unpack(">I", data[position + 8 + length:][:4])[0]
        if kind == b"IHDR":
            width, height, depth, colour = struct.unpack(">IIBB", body[:10])
            assert (depth, colour) == (8, 2)
        elif kind == b"IDAT":
            idat += body
        position += 12 + length
    rows = np.frombuffer(zlib.decompress(idat), np.uint8).reshape(height, 1 + 3 * width)
    assert (rows[:, 0] == 0).all()
    return rows[:, 1:].reshape(height, width, 3)
