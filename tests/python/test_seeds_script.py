"""scripts/seeds: the heading drift of an aligned trajectory, the outputs
before tracking, and the reuse of kept sequences."""
import types

import numpy as np
import pytest
from scipy.spatial.transform import Rotation

from script_files import load_script


def write_trajectory(path, t, positions, rotations):
    np.savetxt(path, np.column_stack([t, positions, rotations.as_quat()]), header="t x y z qx qy qz qw")


@pytest.mark.parametrize("rate", [3.0, -0.8])
def test_a_heading_error_growing_steadily_gives_its_rate_whatever_the_world_frame(tmp_path, rate):
    seeds = load_script("seeds")
    t = np.arange(0, 60, 0.05)
    positions = np.column_stack([3 * np.cos(t / 5), 2 * np.sin(t / 7), 0.3 * np.sin(t)])
    truth = Rotation.from_euler("zyx", np.column_stack([0.3 * t, 0.1 * np.sin(t), 0.05 * np.cos(t)]))
    # The estimate's heading error about the world's vertical grows at
    # `rate` deg/min, in a world turned and moved against the truth's.
    error = Rotation.from_rotvec(np.outer(np.radians(rate / 60 * t), [0, 0, 1]))
    world = Rotation.from_euler("zx", [0.7, 0.02])
    write_trajectory(tmp_path / "truth.txt", t, positions, truth)
    write_trajectory(tmp_path / "estimate.txt", t, world.apply(positions) + [1, 2, 3], world * error * truth)
    rms, largest, distance, drift = seeds.aligned_error(tmp_path / "estimate.txt", tmp_path / "truth.txt")
    assert rms < 1e-9 and largest < 1e-9
    assert distance > 0
    assert drift == pytest.approx(rate, abs=1e-6)


def test_the_outputs_before_the_first_tracking_one_are_counted():
    seeds = load_script("seeds")
    assert seeds.init_outputs("none x1, INIT x3, TRACKING x396") == 4
    assert seeds.init_outputs("INIT x23, TRACKING x377, LOST x1, TRACKING x2") == 23
    assert seeds.init_outputs("TRACKING x400") == 0


def test_a_kept_sequence_written_with_the_same_arguments_is_reused(tmp_path):
    seeds = load_script("seeds")
    build = tmp_path / "build"
    build.mkdir()
    calls = tmp_path / "calls.txt"
    simulate = build / "quorvane_simulate"
    # A stand-in simulator: records its call and writes a settings file.
    simulate.write_text('#!/bin/sh\necho "$@" >> %s\nmkdir -p "$1"\necho simulated > "$1/settings.txt"\n' % calls)
    simulate.chmod(0o755)
    runner = types.SimpleNamespace(builds=[("now", str(build))], args=types.SimpleNamespace(zero_bias=False))
    folder = tmp_path / "data" / "still-seed3"
    for _ in range(2):
        seeds.Runner.generate(runner, str(folder), "still", 3, 60)
    assert len(calls.read_text().splitlines()) == 1
    assert "--rest 2" in calls.read_text() and "--turn-on-bias" in calls.read_text()
    assert (folder / "simulation.txt").read_text() == "simulated\n"
    assert (folder / "settings.txt").read_text().startswith("end-to-end sequence: duration 60 s, seed 3")
    runner.args.zero_bias = True
    seeds.Runner.generate(runner, str(folder), "still", 3, 60)
    assert len(calls.read_text().splitlines()) == 2
