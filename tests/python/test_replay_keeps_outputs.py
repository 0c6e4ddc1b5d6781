"""Python programs keep what the replay's callbacks hand them: every output
(and every frame) of a full replay kept in a list, more than the engine's
pools hold, is delivered, none dropped, with the C++ replay's positions."""
import warnings

import numpy as np

import quorvane


def replay_positions(outputs):
    return np.array([[o.pose.time, o.pose.position.x, o.pose.position.y, o.pose.position.z] for o in outputs])


def test_every_output_of_a_full_replay_kept_in_a_list(main_program_run, capfd):
    folder, _ = main_program_run
    replay = quorvane.Replay(str(folder / "recording"))
    replay.setPlaybackSpeed(-1.0)
    outputs = []
    replay.setOutputCallback(outputs.append)
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # a replay that dropped outputs warns
        replay.runReplay()
    assert "Out of output objects" not in capfd.readouterr().err
    assert replay.droppedOutputs() == 0

    cpp = np.loadtxt(folder / "run" / "trajectory_replay.txt")  # t x y z qx qy qz qw
    assert len(outputs) == len(cpp) > 100
    np.testing.assert_allclose(replay_positions(outputs), cpp[:, :4], rtol=1e-8, atol=1e-12)
    # Each kept output is its own, unchanged by the outputs after it.
    assert [o.tag for o in outputs] == list(range(1, len(cpp) + 1))


def test_every_frame_of_the_extended_outputs_kept_in_a_list(main_program_run):
    folder, _ = main_program_run
    replay = quorvane.Replay(str(folder / "recording"))
    replay.setPlaybackSpeed(-1.0)
    kept = []
    replay.setExtendedOutputCallback(lambda output, frames: kept.append((output, frames)))
    replay.runReplay()
    assert replay.droppedOutputs() == 0
    assert len(kept) > 100
    first, last = kept[0][1][0].image.toArray(), kept[-1][1][0].image.toArray()
    assert first.shape == (480, 752) and not np.array_equal(first, last)
    np.testing.assert_allclose(replay_positions([o for o, _ in kept]),
                               np.loadtxt(folder / "run" / "trajectory_replay.txt")[:, :4], rtol=1e-8, atol=1e-12)
