"""The main program on inputs it cannot use as they are: each one a clear
message and a non-zero exit, and every input folder left as it was. Broken
recordings are made from a recording of the main program (empty, cut off
mid-line, camera streams cut short, a file or nothing where the folder should
be); foreign sequence folders (not written by the program) are refused unless
complete, and then run as they are."""
import hashlib
import os
import re
import shutil
import subprocess
from pathlib import Path

import numpy as np
import pytest

import quorvane

ROOT = Path(__file__).resolve().parents[2]
BUILD = ROOT / os.environ.get("QUORVANE_BUILD_DIR", "build")


def snapshot(folder):
    """Every file under `folder` (links not followed) with its content digest."""
    folder = Path(folder)
    if folder.is_file():
        return {".": hashlib.md5(folder.read_bytes()).hexdigest()}
    out = {}
    for path in sorted(folder.rglob("*")):
        if path.is_symlink():
            out[str(path.relative_to(folder))] = os.readlink(path)
        elif path.is_file():
            out[str(path.relative_to(folder))] = hashlib.md5(path.read_bytes()).hexdigest()
    return out


def recording_copy(source, target, jsonl=None, stream_bytes=None):
    """A copy of a recording folder: data.jsonl replaced by `jsonl` when given,
    each raw camera stream cut to `stream_bytes` when given (else linked)."""
    target.mkdir()
    for path in source.iterdir():
        if path.name == "data.jsonl" and jsonl is not None:
            (target / path.name).write_bytes(jsonl)
        elif path.suffix == ".bin" and stream_bytes is not None:
            with open(path, "rb") as stream:
                (target / path.name).write_bytes(stream.read(stream_bytes))
        elif path.suffix == ".bin":
            (target / path.name).symlink_to(path)
        else:
            shutil.copy(path, target / path.name)
    return target


def sequence_copy(source, target, frames=None, settings=False):
    """A copy of a sequence folder without its generator's settings.txt (so
    not the program's own), images linked, frames.txt cut to `frames` lines."""
    target.mkdir()
    for path in source.iterdir():
        if path.name == "settings.txt" and not settings:
            continue
        if path.is_dir():
            (target / path.name).symlink_to(path)
        elif path.name == "frames.txt" and frames is not None:
            lines = path.read_text().splitlines(keepends=True)
            (target / path.name).write_text("".join(lines[:frames + 1]))
        else:
            shutil.copy(path, target / path.name)
    return target


@pytest.fixture(scope="module")
def broken(main_program_run, tmp_path_factory):
    folder, _ = main_program_run
    recording = folder / "recording"
    jsonl = (recording / "data.jsonl").read_bytes()
    frame_bytes = 752 * 480
    work = tmp_path_factory.mktemp("broken")
    foreign = work / "foreign"
    foreign.mkdir()
    (foreign / "notes.txt").write_text("someone's own files\n")
    shutil.copy(folder / "sequence" / "imu.txt", foreign / "imu.txt")
    return {
        "recording": recording,
        "sequence": folder / "sequence",
        "empty": recording_copy(recording, work / "empty", jsonl=b""),
        # Cut in the middle of a line, as a recording stopped mid-write.
        "cut": recording_copy(recording, work / "cut", jsonl=jsonl[: len(jsonl) // 2]),
        "short streams": recording_copy(recording, work / "short", stream_bytes=30 * frame_bytes),
        "foreign": foreign,
        "work": work,
    }


# (name, arguments with {placeholders} of the fixture, the folder that must
# stay as it was, a text the message holds)
CASES = [
    ("empty data.jsonl", ["--replay", "{empty}", "--sequence", "{sequence}"], "{empty}",
     "gave no output (its data.jsonl: 0 lines"),
    ("data.jsonl cut off mid-line", ["--replay", "{cut}", "--sequence", "{sequence}"], "{cut}",
     "data.jsonl ends in a cut-off line: the recording is truncated; replayed what was read"),
    ("camera streams cut short", ["--replay", "{short streams}", "--sequence", "{sequence}"], "{short streams}",
     "ended 4."),
    ("missing recording folder", ["--replay", "{work}/no-such-recording"], "{work}",
     "no recording folder {work}/no-such-recording: it does not exist"),
    ("a file for the recording folder", ["--replay", "{recording}/data.jsonl"], "{recording}",
     "{recording}/data.jsonl is a file, not a recording folder"),
    ("foreign sequence folder", ["--sequence", "{foreign}", "--no-record"], "{foreign}",
     "a folder this program did not write (no settings.txt of its own) lacking calibration.json, "
     "ground_truth.txt, frames.txt, cam0/000000.png to be run as it is; it is left untouched"),
    ("foreign sequence folder to regenerate", ["--sequence", "{foreign}", "--regenerate", "--no-record"],
     "{foreign}", "it is left untouched"),
    ("a file for the sequence folder", ["--sequence", "{sequence}/imu.txt", "--no-record"], "{sequence}",
     "--sequence {sequence}/imu.txt: a file, not a sequence folder"),
    ("a file for the replay's JSON", ["--replay", "{recording}", "--sequence", "{sequence}", "--replay-json",
                                      "{work}/replay.json"], "{recording}",
     "the JSON configuration is read from its text, and `{work}/replay.json` looks like a file path: read the file "
     "and pass its contents, not its name"),
    ("a file for the replay's JSON, values set on it", ["--replay", "{recording}", "--sequence", "{sequence}",
                                                        "--window", "--replay-json", "{work}/replay.json"],
     "{recording}", "`{work}/replay.json` looks like a file path"),
    ("an unknown key in a replay's --config", ["--replay", "{recording}", "--sequence", "{sequence}", "--config",
                                               "noSuchKey: 1"], "{recording}", "invalid parameter(s): noSuchKey"),
]


@pytest.mark.parametrize("name, arguments, kept, message", CASES, ids=[c[0] for c in CASES])
def test_broken_input_fails_loudly_and_overwrites_nothing(broken, tmp_path, name, arguments, kept, message):
    def fill(text):
        return text.format(**{key: str(value) for key, value in broken.items()})

    kept = Path(fill(kept))
    before = snapshot(kept)
    result = subprocess.run([str(BUILD / "quorvane_run"), "--output", str(tmp_path / "out")]
                            + [fill(a) for a in arguments], capture_output=True, text=True, timeout=600)
    assert result.returncode != 0, result.stdout
    assert fill(message) in result.stderr
    assert "Quorvane error: " in result.stderr
    assert snapshot(kept) == before


def test_truncated_recordings_say_how_much_was_read(broken, tmp_path):
    program = str(BUILD / "quorvane_run")
    cut = subprocess.run([program, "--replay", str(broken["cut"]), "--sequence", str(broken["sequence"]),
                          "--output", str(tmp_path / "cut")], capture_output=True, text=True)
    # What was read is replayed and reported before the error.
    assert re.search(r"Quorvane WARN: .*cut-off line.*\(\d+ lines: \d+ frame sets and \d+ IMU samples over",
                     cut.stderr)
    assert "Aligned trajectory error" in cut.stdout
    assert (tmp_path / "cut" / "trajectory.txt").exists()

    short = subprocess.run([program, "--replay", str(broken["short streams"]), "--sequence",
                            str(broken["sequence"]), "--output", str(tmp_path / "short")],
                           capture_output=True, text=True)
    # 30 frame sets of images: outputs of frame sets 1 to 29.
    assert "outputs up to t = 1.45 s, frame lines up to 5.95 s" in short.stderr
    # The error percentage is over the distance replayed, not the whole
    # sequence's: the true path from the first output to the last.
    travelled = float(re.search(r"% of the ([0-9.]+) m travelled", short.stdout).group(1))
    trajectory = np.loadtxt(tmp_path / "short" / "trajectory.txt")
    truth = np.loadtxt(broken["sequence"] / "ground_truth.txt")
    replayed = truth[(truth[:, 0] >= trajectory[0, 0] - 1e-9) & (truth[:, 0] <= trajectory[-1, 0] + 1e-9), 1:4]
    assert travelled == pytest.approx(np.linalg.norm(np.diff(replayed, axis=0), axis=1).sum(), abs=0.051)
    assert travelled < 0.6 * np.linalg.norm(np.diff(truth[:, 1:4], axis=0), axis=1).sum()


def test_a_complete_foreign_sequence_folder_runs_as_it_is(broken, tmp_path):
    folder = sequence_copy(broken["sequence"], broken["work"] / "complete", frames=30)
    before = snapshot(folder)
    result = subprocess.run([str(BUILD / "quorvane_run"), "--sequence", str(folder), "--no-record", "--slowest",
                             "0", "--output", str(tmp_path / "out")], capture_output=True, text=True, timeout=600)
    assert result.returncode == 0, result.stderr
    assert "not written by this program, run as it is" in result.stdout
    # Its IMU data goes on 4.5 s past the last of the 30 frame sets: the
    # last output is delivered once more as LOST 1.5 s of IMU data after it.
    assert "Status sequence: none x1, INIT x1, TRACKING x27, LOST x1" in result.stdout
    assert snapshot(folder) == before


def test_the_window_with_slam_runs_without_a_warning_of_mapper_outputs(broken, tmp_path):
    """`--window --slam` (a README command): the SLAM behind the window gives
    no mapper outputs, so the program waits for none and the engine has no
    callback to warn of; the map is still told of from its pose trail."""
    folder = sequence_copy(broken["sequence"], broken["work"] / "window", frames=30)
    result = subprocess.run([str(BUILD / "quorvane_run"), "--sequence", str(folder), "--no-record", "--window",
                             "--slam", "--slowest", "0", "--output", str(tmp_path / "out")], capture_output=True,
                            text=True, timeout=600)
    assert result.returncode == 0, result.stderr
    assert "mapper callback" not in result.stderr
    assert "SLAM map at shutdown (%s): " % (tmp_path / "out" / "pose_trail.jsonl") in result.stdout
    assert "No mapper outputs: the SLAM behind the sliding window gives none" in result.stdout


@pytest.mark.parametrize("where, message", [
    ("{work}/no-such-recording", "Quorvane error: no recording folder {work}/no-such-recording: it does not exist"),
    ("{recording}/data.jsonl", "Quorvane error: {recording}/data.jsonl is a file, not a recording folder"),
    ("{sequence}", "Quorvane error: {sequence} is a sequence folder (frames.txt, imu.txt, cam0/), not a recording "
                   "(data.jsonl): make a recording of it with `python3 examples/sequence_to_recording.py {sequence} "
                   "RECORDING` and replay that, or run it with `quorvane_run --sequence {sequence}`"),
])
def test_the_python_replay_names_a_missing_or_file_folder(broken, where, message):
    def fill(text):
        return text.format(**{key: str(value) for key, value in broken.items()})

    with pytest.raises(RuntimeError) as raised:
        quorvane.Replay(fill(where))
    assert str(raised.value).startswith(fill(message))


def test_simulator_writes_only_its_own_folders(broken, tmp_path):
    """quorvane_simulate refuses a recording, someone's folder and the main
    program's sequence, leaving each as it was, and writes (and rewrites) a
    new folder of its own."""
    program = str(BUILD / "quorvane_simulate")
    where = "give a folder that is missing or empty, or one this program wrote (its settings.txt says so)"
    refusals = [(kept, "holds files this program did not write: it is not overwritten; " + where)
                for kept in (broken["recording"], broken["foreign"], broken["sequence"])]
    refusals.append((broken["sequence"] / "imu.txt", "is a file, not a folder: " + where))
    for kept, says in refusals:
        before = snapshot(kept)
        result = subprocess.run([program, str(kept), "--duration", "0.2"], capture_output=True, text=True)
        assert result.returncode == 1, kept
        assert result.stderr == "Quorvane error: %s %s\n" % (kept, says)
        assert snapshot(kept) == before
    own = tmp_path / "simulated"
    for seed, duration in (("1", "0.4"), ("2", "0.2")):
        subprocess.run([program, "--seed", seed, str(own), "--duration", duration], check=True, capture_output=True)
        assert (own / "settings.txt").read_text() == "quorvane_simulate sequence: --seed %s --duration %s\n" % (
            seed, duration)
    # The shorter rewrite leaves no image of the longer sequence behind.
    frames = [line.split()[0] for line in (own / "frames.txt").read_text().splitlines() if not line.startswith("#")]
    for camera in ("cam0", "cam1"):
        assert sorted(p.name for p in (own / camera).iterdir()) == ["%06d.png" % int(k) for k in frames]
    # An unknown option is said as such, also as the last argument.
    for arguments in (["--bogus"], ["--bogus", "1"], ["--duration"]):
        result = subprocess.run([program, str(tmp_path / "other")] + arguments, capture_output=True, text=True)
        assert result.returncode == 1
        assert result.stderr == ("Quorvane error: --duration needs a value\n" if arguments == ["--duration"] else
                                 "Quorvane error: unknown option --bogus (--help lists them)\n")
    assert not (tmp_path / "other").exists()


def test_simulator_records_the_turn_on_biases_it_drew(tmp_path):
    """--turn-on-bias G,A starts the IMU biases at values drawn from the seed
    and records them in settings.txt: those of the first line of
    imu_bias.txt, of the size asked; anything but two numbers is refused."""
    program = str(BUILD / "quorvane_simulate")
    own = tmp_path / "simulated"
    subprocess.run([program, str(own), "--duration", "0.2", "--turn-on-bias", "0.003,0.03"], check=True,
                   capture_output=True)
    command, record = (own / "settings.txt").read_text().splitlines()
    assert command == "quorvane_simulate sequence: --duration 0.2 --turn-on-bias 0.003,0.03"
    numbers = re.fullmatch(r"turn-on biases: gyroscope (\S+) (\S+) (\S+) rad/s, accelerometer (\S+) (\S+) (\S+) m/s\^2",
                           record)
    assert numbers, record
    drawn = np.array([float(v) for v in numbers.groups()])
    first = np.loadtxt(own / "imu_bias.txt", comments="#")[0, 1:]
    np.testing.assert_allclose(drawn, first, rtol=1e-8)
    assert np.all(np.abs(drawn[:3]) < 0.015) and np.all(np.abs(drawn[3:]) < 0.15) and np.all(drawn != 0)
    for value in ("0.003", "0.003,x"):
        result = subprocess.run([program, str(tmp_path / "refused"), "--turn-on-bias", value], capture_output=True,
                                text=True)
        assert result.returncode == 1 and result.stderr.startswith("Quorvane error: --turn-on-bias: not"), value


@pytest.mark.skipif(not Path("/dev/full").exists(), reason="no /dev/full")
@pytest.mark.parametrize("road", ["live", "replay"])
def test_an_output_file_not_written_ends_the_program_with_an_error(broken, tmp_path, road):
    """A map the SLAM could not save (a full disk: /dev/full) is reported after
    the run's results, and the program exits 1, live and replayed."""
    program = str(BUILD / "quorvane_run")
    out = tmp_path / "out"
    if road == "live":
        # The fixture's sequence settings, so that the sequence is run as it is.
        arguments = ["--sequence", str(broken["sequence"]), "--duration", "6", "--no-record", "--slam", "--config",
                     "mapSavePath: /dev/full"]
    else:
        arguments = ["--replay", str(broken["recording"]), "--sequence", str(broken["sequence"]), "--slam",
                     "--replay-json", '{"mapSavePath": "/dev/full"}']
    result = subprocess.run([program, "--output", str(out), "--slowest", "0"] + arguments, capture_output=True,
                            text=True, timeout=600)
    assert result.returncode == 1, result.stderr
    assert ("Quorvane error: output file not written: saving the map: failed to write map to /dev/full: writing: "
            "No space left on device") in result.stderr
    assert "Aligned trajectory error" in result.stdout
    assert (out / "trajectory.txt").exists()
    assert "reused" in result.stdout or road == "replay"
