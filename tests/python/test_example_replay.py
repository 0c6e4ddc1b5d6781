"""The Python example examples/replay_positions.py on a recording of the
synthetic sequence made by the main program: the positions it collects are
the C++ replay's trajectory, and its aligned error is the one SciPy's rigid
alignment gives and the main program prints."""
import importlib.util
import os
import re
import shutil
import subprocess
from pathlib import Path

import numpy as np
import pytest
from scipy.spatial.transform import Rotation

ROOT = Path(__file__).resolve().parents[2]
BUILD = ROOT / os.environ.get("QUORVANE_BUILD_DIR", "build")


def load_example():
    spec = importlib.util.spec_from_file_location("replay_positions", ROOT / "examples" / "replay_positions.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


@pytest.fixture(scope="module")
def data(tmp_path_factory):
    program = BUILD / "quorvane_run"
    if not program.exists():
        pytest.skip("quorvane_run is not built")
    folder = tmp_path_factory.mktemp("example")
    # The live run records, then the C++ replay plays the recording.
    run = subprocess.run([str(program), "--sequence", str(folder / "sequence"), "--duration", "4", "--record",
                          str(folder / "recording"), "--output", str(folder / "run")],
                         check=True, capture_output=True, text=True)
    yield folder, run.stdout
    shutil.rmtree(folder, ignore_errors=True)


def test_the_example_gives_the_cpp_replay_trajectory_and_its_aligned_error(data, capsys):
    folder, printed = data
    positions, errors = load_example().main(str(folder / "recording"), str(folder / "sequence"))
    example_line = capsys.readouterr().out

    cpp = np.loadtxt(folder / "run" / "trajectory_replay.txt")
    assert positions.shape == (len(cpp), 3)
    np.testing.assert_allclose(positions, cpp[:, 1:4], rtol=1e-8, atol=1e-12)

    # SciPy's rigid alignment of the centred positions onto the true ones.
    truth = np.loadtxt(folder / "sequence" / "ground_truth.txt")
    rows = [np.abs(truth[:, 0] - t).argmin() for t in cpp[:, 0]]
    true_positions = truth[rows, 1:4]
    rotation, _ = Rotation.align_vectors(true_positions - true_positions.mean(axis=0),
                                         positions - positions.mean(axis=0))
    aligned = rotation.apply(positions - positions.mean(axis=0)) + true_positions.mean(axis=0)
    reference = np.linalg.norm(aligned - true_positions, axis=1)
    np.testing.assert_allclose(errors, reference, atol=1e-9)

    # The main program prints the same RMS and maximum for its replay (the
    # second "Aligned" line), to its three decimals.
    pattern = r"RMS ([0-9.]+) m, max ([0-9.]+) m"
    cpp_rms, cpp_max = map(float, re.findall(pattern, printed)[1])
    rms = np.sqrt(np.mean(errors ** 2))
    assert abs(rms - cpp_rms) <= 0.0005 and abs(errors.max() - cpp_max) <= 0.0005
    assert re.search(pattern, example_line)
    distance = np.linalg.norm(np.diff(truth[:, 1:4], axis=0), axis=1).sum()
    assert rms < 0.003 * distance


def test_the_example_picks_the_back_end_like_the_main_program(data, capsys):
    """--back-end window replays with the sliding-window optimiser: the
    positions are the C++ replay's with --window, and not the filter's."""
    folder, _ = data
    example = load_example()
    assert example.replay_configuration() == {}
    assert example.replay_configuration("filter", False) == {
        "aftBackEndEnabled": False, "useSlam": False, "slamThread": False}
    with pytest.raises(ValueError):
        example.replay_configuration("particles")
    subprocess.run([str(BUILD / "quorvane_run"), "--replay", str(folder / "recording"), "--sequence",
                    str(folder / "sequence"), "--output", str(folder / "window"), "--window"],
                   check=True, capture_output=True, text=True)
    positions, _ = example.main(str(folder / "recording"), str(folder / "sequence"),
                                example.replay_configuration("window"))
    capsys.readouterr()
    cpp = np.loadtxt(folder / "window" / "trajectory.txt")
    assert positions.shape == (len(cpp), 3)
    np.testing.assert_allclose(positions, cpp[:, 1:4], rtol=1e-8, atol=1e-12)
    filter_replay = np.loadtxt(folder / "run" / "trajectory_replay.txt")
    assert len(filter_replay) != len(cpp) or np.abs(filter_replay[:, 1:4] - cpp[:, 1:4]).max() > 1e-4
