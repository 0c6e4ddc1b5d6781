"""Replays a recording with SLAM on and collects the map the mapper callback
delivers as numpy arrays, saved to an .npz file: the key-frame times and
poses, the sparse map points, and the key frames' dense point clouds in world
coordinates (empty for recordings without depth). Optionally writes the map
points and key-frame positions as a PLY point cloud and a top view of them
as a PNG picture (drawn with matplotlib when it is installed, else with
numpy alone).

    python3 examples/replay_map.py RECORDING [OUTPUT.npz] [--ply MAP.ply] [--png TOP_VIEW.png]

RECORDING is a folder the engine recorded (for instance build/recording,
written by scripts/main).
"""
import argparse
import os
import struct
import sys
import zlib

import numpy as np

import quorvane


def key_frame_poses(output):
    """The key-frame ids (K), times (K) and their primary cameras'
    camera-to-world matrices (K x 4 x 4) of a mapper output, in ascending id
    order."""
    keyFrames = output.map.keyFrames
    ids = np.array(list(keyFrames), dtype=np.int64)
    cameraPoses = [k.frameSet.primaryFrame.cameraPose for k in keyFrames.values()]
    times = np.array([c.pose.time for c in cameraPoses])
    poses = np.array([c.getCameraToWorldMatrix() for c in cameraPoses]).reshape(-1, 4, 4)
    return ids, times, poses


def map_points(output):
    """The sparse map points (N x 3) in ascending id order."""
    return np.array([(p.x, p.y, p.z) for p in output.map.mapPoints.values()]).reshape(-1, 3)


def world_point_cloud(output):
    """The points of every key frame's cloud moved from its primary camera's
    coordinates into the world (N x 3)."""
    parts = []
    for keyFrame in output.map.keyFrames.values():
        cloud = keyFrame.pointCloud
        if cloud is None or cloud.empty():
            continue
        toWorld = keyFrame.frameSet.primaryFrame.cameraPose.getCameraToWorldMatrix()
        points = cloud.getPositionData().astype(np.float64)
        parts.append(points @ toWorld[:3, :3].T + toWorld[:3, 3])
    return np.concatenate(parts) if parts else np.zeros((0, 3))


class MapCollector:
    """A mapper callback that keeps what the latest output says; the last
    output of a run is the final map."""

    def __init__(self):
        self.outputs = 0
        self.final = False
        self.ids = np.zeros(0, dtype=np.int64)
        self.times = np.zeros(0)
        self.poses = np.zeros((0, 4, 4))
        self.mapPoints = np.zeros((0, 3))
        self.points = np.zeros((0, 3))

    def __call__(self, output):
        # The output is shared with the engine: convert it here.
        self.outputs += 1
        self.final = output.finalMap
        self.ids, self.times, self.poses = key_frame_poses(output)
        self.mapPoints = map_points(output)
        self.points = world_point_cloud(output)


def replay_map(recording, configuration=None):
    """Replays `recording` with SLAM as fast as the engine goes; returns the
    collector holding the final map."""
    collector = MapCollector()
    settings = {"useSlam": True}
    settings.update(configuration or {})
    replay = quorvane.Replay(recording, collector, configuration=settings)
    replay.setPlaybackSpeed(-1.0)
    replay.runReplay()
    replay.close()  # shuts the engine down: the final map arrives before this returns
    return collector


def write_ply(path, mapPoints, keyFramePositions):
    """An ASCII PLY point cloud: the map points in grey, then the key frames'
    camera positions in vermillion."""
    grey = np.tile([[160, 160, 160]], (len(mapPoints), 1))
    red = np.tile([[213, 94, 0]], (len(keyFramePositions), 1))
    points = np.concatenate([np.reshape(mapPoints, (-1, 3)), np.reshape(keyFramePositions, (-1, 3))])
    colours = np.concatenate([grey, red]).astype(np.int64)
    with open(path, "w", encoding="ascii") as file:
        file.write("ply\nformat ascii 1.0\nelement vertex %d\n" % len(points))
        file.write("property double x\nproperty double y\nproperty double z\n")
        file.write("property uchar red\nproperty uchar green\nproperty uchar blue\nend_header\n")
        for p, c in zip(points, colours):
            file.write("%.9g %.9g %.9g %d %d %d\n" % (p[0], p[1], p[2], c[0], c[1], c[2]))


def png_bytes(image):
    """An RGB image (H x W x 3, uint8) encoded as PNG with zlib alone."""
    height, width, _ = image.shape

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    rows = np.concatenate([np.zeros((height, 1), np.uint8), image.reshape(height, -1)], axis=1)  # filter 0
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(rows.tobytes(), 6)) + chunk(b"IEND", b""))


def top_view_image(mapPoints, keyFramePositions, size=800, margin=20):
    """A top view (world x to the right, y up, equal scales) drawn with numpy:
    map points as grey pixels, the key-frame path as vermillion dots on a
    white picture (size x size)."""
    image = np.full((size, size, 3), 255, np.uint8)
    everything = np.concatenate([np.reshape(mapPoints, (-1, 3)), np.reshape(keyFramePositions, (-1, 3))])[:, :2]
    everything = everything[np.isfinite(everything).all(axis=1)]
    if len(everything) == 0:
        return image
    low, high = everything.min(axis=0), everything.max(axis=0)
    scale = (size - 2 * margin - 1) / max(float(np.max(high - low)), 1e-9)

    def pixels(points):
        xy = np.reshape(points, (-1, 3))[:, :2]
        xy = xy[np.isfinite(xy).all(axis=1)]
        column = np.round(margin + (xy[:, 0] - low[0]) * scale).astype(np.int64)
        row = np.round(size - 1 - margin - (xy[:, 1] - low[1]) * scale).astype(np.int64)
        return row, column

    row, column = pixels(mapPoints)
    image[row, column] = (140, 140, 140)
    row, column = pixels(keyFramePositions)
    for dr in (-1, 0, 1):
        for dc in (-1, 0, 1):
            image[np.clip(row + dr, 0, size - 1), np.clip(column + dc, 0, size - 1)] = (213, 94, 0)
    return image


def write_top_view(path, mapPoints, keyFramePositions, use_matplotlib=True):
    """The top view as a PNG file; returns "matplotlib" or "numpy", whichever
    drew it."""
    if use_matplotlib:
        try:
            import matplotlib
            matplotlib.use("Agg")
            import matplotlib.pyplot as plt
        except ImportError:
            use_matplotlib = False
    if not use_matplotlib:
        with open(path, "wb") as file:
            file.write(png_bytes(top_view_image(mapPoints, keyFramePositions)))
        return "numpy"
    figure, axes = plt.subplots(figsize=(7, 7))
    points = np.reshape(mapPoints, (-1, 3))
    path_xy = np.reshape(keyFramePositions, (-1, 3))
    axes.scatter(points[:, 0], points[:, 1], s=1, c="#8c8c8c", label="map points")
    axes.plot(path_xy[:, 0], path_xy[:, 1], "-o", color="#d55e00", markersize=3, label="key frames")
    axes.set_aspect("equal")
    axes.set_xlabel("x (m)")
    axes.set_ylabel("y (m)")
    axes.set_title("SLAM map, top view")
    axes.legend(loc="upper right")
    figure.savefig(path, dpi=100)
    plt.close(figure)
    return "matplotlib"


def unwritable(paths):
    """The first of the paths whose folder does not exist, with why; None when
    every one can be written. Said before the replay, which takes a while."""
    for path in paths:
        folder = os.path.dirname(os.path.abspath(path))
        if not os.path.isdir(folder):
            return f"{path}: its folder {folder} does not exist; create it or give another path"
        if os.path.isdir(path):
            return f"{path} is a folder: give a file name in it"
    return None


def main(recording, output="map.npz", ply=None, png=None):
    refused = unwritable([p for p in (output, ply, png) if p])
    if refused:
        sys.exit(refused)
    collected = replay_map(recording)
    np.savez(output, ids=collected.ids, times=collected.times, poses=collected.poses, mapPoints=collected.mapPoints,
             points=collected.points)
    print(f"{collected.outputs} mapper outputs; {len(collected.ids)} key frames, {len(collected.mapPoints)} map "
          f"points, {len(collected.points)} dense points -> {output}")
    positions = collected.poses[:, :3, 3]
    if ply:
        write_ply(ply, collected.mapPoints, positions)
        print(f"PLY point cloud -> {ply}")
    if png:
        drawer = write_top_view(png, collected.mapPoints, positions)
        print(f"top view ({drawer}) -> {png}")
    return collected


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("recording")
    parser.add_argument("output", nargs="?", default="map.npz")
    parser.add_argument("--ply", help="write the map points and key-frame positions here")
    parser.add_argument("--png", help="write a top view of the map here")
    arguments = parser.parse_args()
    main(arguments.recording, arguments.output, arguments.ply, arguments.png)
