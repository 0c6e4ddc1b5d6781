"""Replays a recording with the Python module, collects the output positions
as a numpy array and prints their error against the ground truth after a
rigid alignment.

    python3 examples/replay_positions.py RECORDING [SEQUENCE] [--back-end filter|window] [--slam | --no-slam]

RECORDING is a folder the engine recorded (for instance build/recording,
written by scripts/main); SEQUENCE is the sequence folder whose
ground_truth.txt holds the truth (default build/sequence). --back-end picks
the odometry (the filter or the sliding-window optimiser, aftBackEndEnabled)
and --slam / --no-slam the SLAM behind it (useSlam, on the replay's thread);
without them the recording's own configuration holds.
"""
import argparse

import numpy as np

import quorvane


def replay_configuration(back_end=None, slam=None):
    """The configuration values on top of the recording's: the back end
    ("filter" or "window") and SLAM on or off, None leaving each as recorded."""
    configuration = {}
    if back_end is not None:
        if back_end not in ("filter", "window"):
            raise ValueError(f"back end must be filter or window, not {back_end!r}")
        configuration["aftBackEndEnabled"] = back_end == "window"
    if slam is not None:
        configuration["useSlam"] = bool(slam)
        configuration["slamThread"] = False
    return configuration


def replay_positions(recording, configuration=None):
    """Replays `recording` as fast as the engine goes, with `configuration`
    (a dict of engine settings) on top of its own; returns the frame outputs
    as rows t, px, py, pz (IMU position in the world, metres)."""
    rows = []

    def keep(output):
        pose = output.pose
        rows.append((pose.time, pose.position.x, pose.position.y, pose.position.z))

    replay = quorvane.Replay(recording, configuration=configuration) if configuration else quorvane.Replay(recording)
    replay.setPlaybackSpeed(-1.0)
    replay.setOutputCallback(keep)
    replay.runReplay()  # returns when the recording has played out
    return np.array(rows).reshape(-1, 4)


def true_positions(sequence, times):
    """The true IMU positions at `times` from the sequence's ground_truth.txt
    (TUM order t x y z qx qy qz qw, sampled with the IMU; frames fall on samples)."""
    truth = np.loadtxt(f"{sequence}/ground_truth.txt")
    nearest = np.abs(truth[:, 0][None, :] - np.asarray(times)[:, None]).argmin(axis=1)
    if np.abs(truth[nearest, 0] - times).max() > 1e-4:
        raise ValueError("a frame time without a ground-truth pose")
    return truth[nearest, 1:4]


def aligned_error(estimate, truth):
    """Rigid (rotation and translation, no scale) least-squares alignment of
    `estimate` onto `truth` (Umeyama); the aligned positions' distances to
    the truth."""
    mean_e, mean_t = estimate.mean(axis=0), truth.mean(axis=0)
    covariance = (truth - mean_t).T @ (estimate - mean_e) / len(estimate)
    u, _, vt = np.linalg.svd(covariance)
    d = np.diag([1.0, 1.0, np.sign(np.linalg.det(u) * np.linalg.det(vt))])
    rotation = u @ d @ vt
    aligned = (estimate - mean_e) @ rotation.T + mean_t
    return np.linalg.norm(aligned - truth, axis=1)


def main(recording, sequence="build/sequence", configuration=None):
    outputs = replay_positions(recording, configuration)
    positions = outputs[:, 1:4]
    truth = true_positions(sequence, outputs[:, 0])
    errors = aligned_error(positions, truth)
    # The distance travelled over the replayed stretch, from the first output to the last.
    path = np.loadtxt(f"{sequence}/ground_truth.txt")
    path = path[(path[:, 0] >= outputs[0, 0] - 1e-9) & (path[:, 0] <= outputs[-1, 0] + 1e-9), 1:4]
    distance = np.linalg.norm(np.diff(path, axis=0), axis=1).sum()
    rms = np.sqrt(np.mean(errors ** 2))
    print(f"{len(positions)} positions; aligned error: RMS {rms:.3f} m, max {errors.max():.3f} m, "
          f"{100 * rms / distance:.2f} % of the {distance:.1f} m travelled")
    return positions, errors


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("recording")
    parser.add_argument("sequence", nargs="?", default="build/sequence")
    parser.add_argument("--back-end", choices=("filter", "window"), help="the odometry back end")
    slam = parser.add_mutually_exclusive_group()
    slam.add_argument("--slam", dest="slam", action="store_true", default=None, help="SLAM on")
    slam.add_argument("--no-slam", dest="slam", action="store_false", help="SLAM off")
    arguments = parser.parse_args()
    main(arguments.recording, arguments.sequence, replay_configuration(arguments.back_end, arguments.slam))
