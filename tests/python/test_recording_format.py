"""A recording written by hand in the documented format (docs/formats.md):
examples/sequence_to_recording.py turns the main program's sequence folder
into data.jsonl lines and PNG frame folders, and the replay of that folder
gives the live run's trajectory bit for bit."""
import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
BUILD = ROOT / os.environ.get("QUORVANE_BUILD_DIR", "build")


def test_a_recording_written_by_hand_replays_like_the_live_run(main_program_run, tmp_path):
    folder, _ = main_program_run
    recording = tmp_path / "recording"
    subprocess.run([sys.executable, str(ROOT / "examples" / "sequence_to_recording.py"), str(folder / "sequence"),
                    str(recording)], check=True, capture_output=True)
    # The live run's engine configuration, as a recording of one's own may carry it.
    shutil.copy(folder / "recording" / "vio_config.yaml", recording / "vio_config.yaml")
    result = subprocess.run([str(BUILD / "quorvane_run"), "--replay", str(recording), "--sequence",
                             str(folder / "sequence"), "--output", str(tmp_path / "out")],
                            capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    assert (tmp_path / "out" / "trajectory.txt").read_text() == (folder / "run" / "trajectory.txt").read_text()


def test_a_failed_conversion_leaves_nothing_and_can_be_run_again(main_program_run, tmp_path):
    folder, _ = main_program_run
    sequence = tmp_path / "sequence"
    sequence.mkdir()
    for name in ("calibration.json", "imu.txt", "frames.txt"):
        shutil.copy(folder / "sequence" / name, sequence / name)
    (sequence / "cam0").symlink_to(folder / "sequence" / "cam0")  # cam1 missing: fails at its first image
    work = tmp_path / "work"
    work.mkdir()
    command = [sys.executable, str(ROOT / "examples" / "sequence_to_recording.py"), str(sequence),
               str(work / "recording")]
    failed = subprocess.run(command, capture_output=True, text=True)
    assert failed.returncode != 0 and "cam1" in failed.stderr
    assert list(work.iterdir()) == []
    (sequence / "cam1").symlink_to(folder / "sequence" / "cam1")
    subprocess.run(command, check=True, capture_output=True)
    assert sorted(p.name for p in work.iterdir()) == ["recording"]
    assert sorted(p.name for p in (work / "recording").iterdir()) == ["calibration.json", "data.jsonl", "frames1",
                                                                      "frames2"]
    # An existing folder is refused and left alone.
    again = subprocess.run(command, capture_output=True, text=True)
    assert again.returncode != 0 and "exists already" in again.stderr


@pytest.mark.parametrize("make, says", [
    (lambda folder: None, "it does not exist"),
    (lambda folder: folder.write_text("x"), "it is a file"),
    (lambda folder: (folder.mkdir(), (folder / "calibration.json").write_text('{"cameras": [{}]}')),
     "it lacks imu.txt, frames.txt"),
    (lambda folder: (folder.mkdir(), (folder / "calibration.json").write_text('{"cameras": [{}, {}]}'),
                     (folder / "imu.txt").write_text(""), (folder / "frames.txt").write_text(""),
                     (folder / "cam0").mkdir()),
     "it lacks cam1/"),
])
def test_an_input_that_is_no_sequence_folder_is_said_in_one_line(make, says, tmp_path):
    """What the input lacks is said before anything is written, without a
    traceback."""
    sequence = tmp_path / "sequence"
    make(sequence)
    result = subprocess.run([sys.executable, str(ROOT / "examples" / "sequence_to_recording.py"), str(sequence),
                             str(tmp_path / "recording")], capture_output=True, text=True)
    assert result.returncode == 1
    assert result.stderr == "%s is not a sequence folder: %s%s\n" % (
        sequence, says, " (docs/formats.md, Sequence folder)" if "lacks" in says else "")
    assert not (tmp_path / "recording").exists()
    assert sorted(p.name for p in tmp_path.iterdir()) == (["sequence"] if sequence.exists() else [])
