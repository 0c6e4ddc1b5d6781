"""A recording written by hand in the documented format (docs/formats.md):
examples/sequence_to_recording.py turns the main program's sequence folder
into data.jsonl lines and PNG frame folders, and the replay of that folder
gives the live run's trajectory bit for bit."""
import os
import shutil
import subprocess
import sys
from pathlib import Path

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
