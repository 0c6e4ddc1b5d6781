"""Replays a recording with SLAM on and collects the map the mapper callback
delivers: the key-frame poses and the key frames' point clouds in world
coordinates, as numpy arrays, saved to an .npz file.

    python3 examples/replay_map.py RECORDING [OUTPUT.npz]

RECORDING is a folder the engine recorded (for instance build/recording,
written by scripts/main).
"""
import sys

import numpy as np

import quorvane


def key_frame_poses(output):
    """The key-frame ids (K) and their primary cameras' camera-to-world
    matrices (K x 4 x 4) of a mapper output, in ascending id order."""
    keyFrames = output.map.keyFrames
    ids = np.array(list(keyFrames), dtype=np.int64)
    poses = [k.frameSet.primaryFrame.cameraPose.getCameraToWorldMatrix() for k in keyFrames.values()]
    return ids, np.array(poses).reshape(-1, 4, 4)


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
        self.poses = np.zeros((0, 4, 4))
        self.points = np.zeros((0, 3))

    def __call__(self, output):
        # The output is shared with the engine: convert it here.
        self.outputs += 1
        self.final = output.finalMap
        self.ids, self.poses = key_frame_poses(output)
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
    np.savez(output, ids=collected.ids, poses=collected.poses, points=collected.points)
    print(f"{collected.outputs} mapper outputs; {len(collected.ids)} key frames, {len(collected.points)} points "
          f"-> {output}")
    return collected


if __name__ == "__main__":
    if len(sys.argv) not in (2, 3):
        sys.exit(__doc__)
    main(*sys.argv[1:])
