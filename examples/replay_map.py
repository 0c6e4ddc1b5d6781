"""Replays a recording with SLAM on and collects the map the mapper callback
delivers as numpy arrays, saved to an .npz file: the key-frame times and
poses, the sparse map points, and the key frames' dense point clouds in world
coordinates (empty for recordings without depth).

    python3 examples/replay_map.py RECORDING [OUTPUT.npz]

RECORDING is a folder the engine recorded (for instance build/recording,
written by scripts/main).
"""
import sys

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


def main(recording, output="map.npz"):
    collected = replay_map(recording)
    np.savez(output, ids=collected.ids, times=collected.times, poses=collected.poses, mapPoints=collected.mapPoints,
             points=collected.points)
    print(f"{collected.outputs} mapper outputs; {len(collected.ids)} key frames, {len(collected.mapPoints)} map "
          f"points, {len(collected.points)} dense points -> {output}")
    return collected


if __name__ == "__main__":
    if len(sys.argv) not in (2, 3):
        sys.exit(__doc__)
    main(*sys.argv[1:])
