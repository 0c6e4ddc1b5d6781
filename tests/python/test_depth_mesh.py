"""The textured mesh of the synthetic room made from the SLAM's key frames.

The main program runs 4 s of the depth sequence (camera 0's images with their
depth, an RGB-D camera) with SLAM and the dense reconstruction on, recording
its inputs; its mesh export (OBJ, MTL, PNG atlas) is read back by the
independent readers of mesh_files.py. Then the recording is replayed from
Python with a mapper callback, whose outputs carry the mesh.
"""
import json
import os
import shutil
import subprocess
from pathlib import Path

import numpy as np
import pytest

from mesh_files import MESHING, read_mtl, read_obj, read_png
from script_files import load_script

ROOT = Path(__file__).resolve().parents[2]
BUILD = ROOT / os.environ.get("QUORVANE_BUILD_DIR", "build")
PHOTOS = Path("/usr/share/doc/opencv-doc/examples/data/graf1.png")
ROOM_MIN, ROOM_MAX = np.array([-4.0, -3.0, 0.0]), np.array([4.0, 3.0, 3.0])  # simulation::RoomParameters


@pytest.fixture(scope="module")
def depth_run(tmp_path_factory):
    """(folder with sequence/, recording/, run/ holding mesh.obj and
    pose_trail.jsonl, printed text)."""
    program = BUILD / "quorvane_run"
    if not program.exists():
        pytest.skip("quorvane_run is not built")
    if not PHOTOS.exists() and os.environ.get("QUORVANE_REQUIRE_TEST_DATA") != "1":
        pytest.skip("OpenCV's sample photos are not installed")
    folder = tmp_path_factory.mktemp("depth_mesh")
    configuration = MESHING + f"meshOutputPath: {folder / 'run' / 'mesh.obj'}\n" + \
        f"poseTrailPath: {folder / 'run' / 'pose_trail.jsonl'}\n"
    run = subprocess.run([str(program), "--depth", "--sequence", str(folder / "sequence"), "--duration", "4",
                          "--record", str(folder / "recording"), "--output", str(folder / "run"), "--slowest", "0",
                          "--config", configuration], check=True, capture_output=True, text=True)
    yield folder, run.stdout
    shutil.rmtree(folder, ignore_errors=True)


def mesh_arrays(obj):
    """Vertices, texture coordinates, vertex and texture index triples of the
    faces (all textured) of a read_obj result."""
    faces = np.array([[c[0] for c in corners] for _, corners in obj["faces"]], np.int64).reshape(-1, 3)
    texture = np.array([[-1 if c[1] is None else c[1] for c in corners] for _, corners in obj["faces"]],
                       np.int64).reshape(-1, 3)
    return np.array(obj["v"]), np.array(obj["vt"]).reshape(-1, 2), faces, texture


def read_trail(path):
    return [json.loads(line) for line in path.read_text().splitlines() if line.strip()]


def test_sequence_carries_depth(depth_run):
    """The depth images measure the room: camera 0's depth at every pixel,
    16-bit millimetres, within the room's reach."""
    folder, printed = depth_run
    assert "with depth" in printed
    depth, bits = read_png(folder / "sequence" / "depth" / "000010.png")
    image, _ = read_png(folder / "sequence" / "cam0" / "000010.png")
    assert bits == 16 and depth.shape == image.shape == (480, 752, 1)
    metres = depth[:, :, 0] * 1e-3
    assert metres.min() > 0.3 and metres.max() < np.linalg.norm(ROOM_MAX - ROOM_MIN)


def test_textured_mesh_of_the_room(depth_run):
    """The key frames give a textured mesh: every face textured, texture
    coordinates inside the atlas, an RGB atlas PNG; its vertices lie on the
    room's walls, floor and ceiling once the map is moved onto the truth by
    a key frame's pose (its true IMU pose times its map pose inverted): half
    of them within 5 cm (the reconstruction's cell size; measured 2 to 3 cm
    with key-frame poses a few centimetres off) and 99 % within 30 cm
    (measured 21 cm: the surface's rims, behind the faces)."""
    folder, _ = depth_run
    run = folder / "run"
    obj = read_obj(run / "mesh.obj")
    # Saves alternate between two sets of names; the OBJ names its own.
    assert obj["mtllib"] in ("mesh.mtl", "mesh.alt.mtl")
    material = read_mtl(run / obj["mtllib"])["texture 1"]
    atlas, bits = read_png(run / material["map_Kd"])
    assert bits == 8 and atlas.shape[2] == 3 and min(atlas.shape[:2]) >= 480
    vertices, texcoords, faces, texture = mesh_arrays(obj)
    assert len(faces) > 2000 and all(m == "texture 1" for m, _ in obj["faces"])
    assert faces.max() < len(vertices) and (texture >= 0).all() and texture.max() < len(texcoords)
    assert (texcoords >= 0).all() and (texcoords <= 1).all()

    mesh_view = load_script("mesh-view")
    trail = read_trail(run / "pose_trail.jsonl")
    assert len(trail) >= 4
    truth = np.loadtxt(folder / "sequence" / "ground_truth.txt")
    middle = trail[len(trail) // 2]
    row = truth[np.argmin(np.abs(truth[:, 0] - middle["time"]))]
    true_pose = mesh_view.pose_matrix({"position": dict(zip("xyz", row[1:4])),
                                       "orientation": dict(zip("xyzw", row[4:8]))})
    truth_T_map = true_pose @ np.linalg.inv(mesh_view.pose_matrix(middle))
    points = vertices @ truth_T_map[:3, :3].T + truth_T_map[:3, 3]
    # Distance to the nearest of the six planes of the room's box.
    distance = np.minimum(np.abs(points - ROOM_MIN), np.abs(points - ROOM_MAX)).min(axis=1)
    assert np.median(distance) < 0.05 and np.percentile(distance, 99) < 0.3, np.percentile(distance, [50, 99])


def test_rendering_from_a_key_frame_matches_its_image(depth_run):
    """The mesh rendered from the middle key frame's pose looks like that key
    frame's image. The bound: a rendering shifted by one pixel differs from
    the image by 16 grey levels on average, by two pixels 27, another key
    frame's view 84; the mesh's textures come from several key frames whose
    poses differ from the truth by centimetres, resampled twice (atlas and
    rendering), on a surface smoothed at 5 cm cells: measured 12."""
    folder, _ = depth_run
    run = folder / "run"
    mesh_view = load_script("mesh-view")
    obj = read_obj(run / "mesh.obj")
    vertices, texcoords, faces, texture = mesh_arrays(obj)
    atlas, _ = read_png(run / read_mtl(run / obj["mtllib"])["texture 1"]["map_Kd"])
    grey = atlas[:, :, :3] @ mesh_view.GREY_WEIGHTS
    camera, frameTimes = mesh_view.read_sequence(str(folder / "sequence"))
    record, world_T_camera, _ = mesh_view.key_frame_view(
        read_trail(run / "pose_trail.jsonl"), None, camera, frameTimes, str(folder / "sequence"))
    frame = int(np.argmin(np.abs(frameTimes - record["time"])))
    image, _ = read_png(folder / "sequence" / "cam0" / ("%06d.png" % frame))
    rendering = mesh_view.render(vertices, texcoords, faces, texture, grey, world_T_camera, camera)
    difference, covered = mesh_view.compare(rendering, image[:, :, 0].astype(np.float64))
    assert covered > 0.5 and difference < 20, (covered, difference)


def test_python_replay_delivers_the_mesh(depth_run, tmp_path):
    """A replay of the recording from Python with SLAM on: every mapper output
    but the first carries a mesh, the last one the final map's, and that
    mesh is the one the replay exports: its faces' vertices in index
    order (the reconstruction keeps vertices of faces it leaves out, the file
    does not) and its faces. A replay runs the SLAM in the thread that
    processes the samples, as the live run did (slamThread off), and the
    map's growth then paces the meshing: the replay's mesh and atlas are the
    live run's, whatever the machine's load did to the meshing thread."""
    quorvane = pytest.importorskip("quorvane")
    folder, _ = depth_run
    meshes, outputs = [], []

    def collect(output):
        outputs.append(output.finalMap)
        if output.mesh is not None and not output.mesh.empty():
            meshes.append((output.finalMap, output.mesh.getPositionData(), output.mesh.getFaceVertices()))

    exported = tmp_path / "replay_mesh.obj"
    replay = quorvane.Replay(str(folder / "recording"), collect,
                             configuration={"useSlam": True, "meshOutputPath": str(exported)})
    replay.setPlaybackSpeed(-1.0)
    replay.runReplay()
    replay.close()
    # Each output carries the latest mesh, which the SLAM waited for; the
    # final output its own.
    assert len(outputs) > 10 and len(meshes) == len(outputs) - 1
    final, positions, faces = meshes[-1]
    assert final and positions.shape[0] > 1000 and faces.shape[0] > 1000 and faces.max() < positions.shape[0]
    assert np.isfinite(positions).all()
    obj = read_obj(exported)
    vertices, _, obj_faces, texture = mesh_arrays(obj)
    atlas_name = read_mtl(tmp_path / obj["mtllib"])["texture 1"]["map_Kd"]
    assert (texture >= 0).all() and (tmp_path / atlas_name).exists()
    used = np.unique(faces)
    np.testing.assert_allclose(vertices, positions[used], rtol=1e-7, atol=1e-7)  # 8 digits in the file
    np.testing.assert_array_equal(obj_faces, np.searchsorted(used, faces))

    run = folder / "run"
    live = read_obj(run / "mesh.obj")
    assert live["v"] == obj["v"] and live["vt"] == obj["vt"] and live["faces"] == obj["faces"]
    live_atlas, _ = read_png(run / read_mtl(run / live["mtllib"])["texture 1"]["map_Kd"])
    replay_atlas, _ = read_png(tmp_path / atlas_name)
    np.testing.assert_array_equal(live_atlas, replay_atlas)
