"""The Replay from Python on a recording of the synthetic sequence (recorded
by the main program through the engine's public interface): outputs and
frames reach Python callables, the trajectory is the live run's, and the
replay stops cleanly on Ctrl-C, on close() from another thread and when it
is dropped while running. What could hang or end the interpreter runs in a
child process with a time limit."""
import json
import os
import shutil
import signal
import subprocess
import sys
import textwrap
import threading
from pathlib import Path

import numpy as np
import pytest

import quorvane

ROOT = Path(__file__).resolve().parents[2]
BUILD = ROOT / os.environ.get("QUORVANE_BUILD_DIR", "build")
WIDTH, HEIGHT = 752, 480
# The room of the synthetic sequence is textured with OpenCV's sample photos.
PHOTOS = Path("/usr/share/doc/opencv-doc/examples/data/graf1.png")


@pytest.fixture(scope="module")
def data(tmp_path_factory):
    program = BUILD / "quorvane_run"
    if not program.exists():
        pytest.skip("quorvane_run is not built")
    if not PHOTOS.exists() and os.environ.get("QUORVANE_REQUIRE_TEST_DATA") != "1":
        pytest.skip("OpenCV's sample photos are not installed")
    folder = tmp_path_factory.mktemp("replay")
    common = ["--sequence", str(folder / "sequence"), "--duration", "3"]
    subprocess.run([str(program), "--front-door", "--record", str(folder / "recording"), "--output",
                    str(folder / "run")] + common, check=True, capture_output=True)
    # The same recording through the C++ replay.
    subprocess.run([str(program), "--replay", str(folder / "recording"), "--output", str(folder / "replayed")] + common,
                   check=True, capture_output=True)
    yield folder
    shutil.rmtree(folder, ignore_errors=True)


def live_trajectory(data, run="run"):
    """t x y z qx qy qz qw per frame output (TUM order), IMU to world, 9 digits."""
    return np.loadtxt(data / run / "trajectory.txt")


def frame_numbers(data):
    """Frame time -> frame number, from the recording's frame lines."""
    numbers = {}
    with open(data / "recording" / "data.jsonl") as lines:
        for line in lines:
            entry = json.loads(line)
            if "frames" in entry:
                numbers[round(entry["time"], 6)] = entry["number"]
    return numbers


def recorded_image(data, camera, number):
    """The raw grey image as recorded (data.bin, data2.bin: one packed frame after another)."""
    name = "data.bin" if camera == 0 else f"data{camera + 1}.bin"
    return np.fromfile(data / "recording" / name, dtype=np.uint8, count=WIDTH * HEIGHT,
                       offset=number * WIDTH * HEIGHT).reshape(HEIGHT, WIDTH)


def test_outputs_reach_a_python_callback_with_the_live_trajectory(data):
    replay = quorvane.Replay(str(data / "recording"))
    replay.setPlaybackSpeed(-1.0)
    outputs = []
    replay.setOutputCallback(outputs.append)
    assert replay.runReplay() is None
    assert all(isinstance(o, quorvane.VioOutput) for o in outputs)
    poses = [o.pose for o in outputs]
    got = np.array([[p.time, p.position.x, p.position.y, p.position.z, p.orientation.x, p.orientation.y,
                     p.orientation.z, p.orientation.w] for p in poses])
    live = live_trajectory(data)
    for reference in (live_trajectory(data, "replayed"), live):  # the C++ replay's and the live run's
        assert got.shape == reference.shape
        np.testing.assert_allclose(got, reference, rtol=1e-8, atol=1e-12)
    assert outputs[-1].status == quorvane.TrackingStatus.TRACKING
    assert not any(o.relocalizing for o in outputs)  # without the SLAM nothing waits for a map
    assert all(o.worldIndex == 0 for o in outputs)
    # Played out: a second run returns at once.
    assert replay.runReplay() is None
    assert len(outputs) == len(live)


def test_extended_outputs_carry_the_frames(data):
    numbers = frame_numbers(data)
    replay = quorvane.Replay(str(data / "recording"))
    replay.setPlaybackSpeed(-1.0)
    calls = []
    kept = []  # the replay pools the images: at most 100 are held at once

    def extended(output, frames):
        calls.append(output)
        assert isinstance(frames, list) and [f.index for f in frames] == [0, 1]
        number = numbers[round(output.pose.time, 6)]
        for frame in frames:
            assert isinstance(frame, quorvane.Frame)
            np.testing.assert_array_equal(frame.cameraPose.getCameraToWorldMatrix(),
                                          output.getCameraPose(frame.index).getCameraToWorldMatrix())
            image = frame.image
            assert image.getColorFormat() == quorvane.ColorFormat.GRAY
            np.testing.assert_array_equal(image.toArray(), recorded_image(data, frame.index, number))
        kept[:] = frames

    replay.setExtendedOutputCallback(extended)
    replay.runReplay()
    assert len(calls) == len(live_trajectory(data))

    # A frame's camera pose is a value of its own: it outlives the frame and
    # writing it leaves the frame unchanged.
    frame = kept[0]
    for name in ("index", "cameraPose", "image"):
        with pytest.raises(AttributeError):
            setattr(frame, name, None)
    pose = frame.cameraPose
    time = pose.pose.time
    del kept
    p = pose.pose
    p.time = -1
    pose.pose = p
    assert frame.cameraPose.pose.time == time
    del frame
    assert pose.pose.time == -1
    with pytest.raises(TypeError, match="quorvane.Frame: No constructor defined"):
        quorvane.Frame()


def test_construction(data, tmp_path):
    folder = str(data / "recording")
    with pytest.raises(RuntimeError, match="^Quorvane error: no dataFolder$"):
        quorvane.Replay("")
    with pytest.raises(TypeError):
        quorvane.Replay(folder, {"useSlam": True})  # the second positional parameter is a callable
    with pytest.raises(TypeError):
        quorvane.Replay(folder, None, {})  # the configuration only by keyword
    with pytest.raises(TypeError):
        quorvane.Replay(folder, configuration=[("a", 1)])  # only a dict
    with pytest.raises(RuntimeError):
        quorvane.Replay(folder, configuration={1: "x"})  # keys are text
    with pytest.raises(RuntimeError):
        quorvane.Replay(folder, startTime="10")
    with pytest.raises(ValueError, match="noSuchKey"):
        quorvane.Replay(folder, configuration={"noSuchKey": 1})
    quorvane.Replay(folder, None)
    quorvane.Replay(folder, mapperCallback=None, ignoreFolderConfiguration=True)
    # A mapper callback is taken by position and by keyword.
    quorvane.Replay(folder, print)
    quorvane.Replay(folder, mapperCallback=print)
    # The folder's calibration is required.
    empty = tmp_path / "empty"
    empty.mkdir()
    with pytest.raises(RuntimeError, match="^Quorvane error: "):
        quorvane.Replay(str(empty))


@pytest.mark.parametrize("configuration, named", [
    ({"noSuchKey": 1}, "noSuchKey"), ({"parameterSets": "[nosuch]"}, "nosuch"), ({"useSlam": "maybe"}, "useSlam"),
    ({"maxTracks": "abc"}, "maxTracks"), ({"cameraTrailLength": -3}, "cameraTrailLength"),
    ({"accNoiseStd": -1}, "accNoiseStd"), ({"gyroNoiseStd": 1e-300}, "gyroNoiseStd"),
    ({"frameQueueSize": 0}, "frameQueueSize")])
def test_every_configuration_refusal_is_a_value_error_naming_the_key(data, configuration, named):
    """One exception type for a refused configuration, whatever refused it,
    each with the engine's prefix."""
    with pytest.raises(ValueError) as refused:
        quorvane.Replay(str(data / "recording"), configuration=configuration)
    assert str(refused.value).startswith("Quorvane error: ") and named in str(refused.value), str(refused.value)


def replayed_times(data, **kwargs):
    replay = quorvane.Replay(str(data / "recording"), **kwargs)
    replay.setPlaybackSpeed(-1.0)
    outputs = []
    replay.setOutputCallback(outputs.append)
    replay.runReplay()
    return [o.pose.time for o in outputs]


def test_start_and_stop_times_and_configuration(data):
    everything = replayed_times(data)
    assert everything == list(live_trajectory(data)[:, 0])
    part = replayed_times(data, startTime=1, stopTime=2)
    assert part and part == replayed_times(data, startTime=1.0, stopTime=2.0)
    assert 1.0 <= part[0] and part[-1] <= 2.0 and part == everything[everything.index(part[0]):][:len(part)]
    # Each item one "key: value" line of the engine configuration (a bool as
    # Python writes it), after the folder's: the replay's own key for the start time.
    configured = replayed_times(data, configuration={"vioThread": False, "skipUntilSeconds": 1.5})
    assert configured and configured == replayed_times(data, startTime=1.5) != everything


def run_child(data, script, **kwargs):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(
        [str(ROOT / "wrappers" / "oak" / "python"), str(BUILD / "python"), os.environ.get("PYTHONPATH", "")]))
    code = "import sys, threading, quorvane\nfolder = sys.argv[1]\n" + textwrap.dedent(script)
    return subprocess.Popen([sys.executable, "-c", code, str(data / "recording")], env=env, text=True,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, **kwargs)


def finish(child, timeout=120):
    out, err = child.communicate(timeout=timeout)
    assert child.returncode == 0, err
    return out.split()


def test_ctrl_c_stops_run_replay(data):
    # At real time the replay takes 3 s; SIGINT comes with the first output.
    child = run_child(data, """
        import signal
        # Python's own handler, also where the test runs with SIGINT ignored
        # (a background job of a shell).
        signal.signal(signal.SIGINT, signal.default_int_handler)
        replay = quorvane.Replay(folder)
        outputs = []
        def first(output):
            if not outputs:
                print("first", flush=True)
            outputs.append(output)
        replay.setOutputCallback(first)
        try:
            replay.runReplay()
            print("finished")
        except KeyboardInterrupt:
            print("interrupted", len(outputs))
        replay.close()
        print("closed")
    """)
    guard = threading.Timer(120, child.kill)  # a hang fails the test instead of stalling the suite
    guard.start()
    try:
        assert child.stdout.readline().strip() == "first", child.stderr.read()
        child.send_signal(signal.SIGINT)
        words = finish(child)
    finally:
        guard.cancel()
    assert words[0] == "interrupted" and int(words[1]) < len(live_trajectory(data)) and words[2] == "closed"


def test_close_from_another_thread_ends_run_replay(data):
    words = finish(run_child(data, """
        replay = quorvane.Replay(folder)
        started = threading.Event()
        count = []
        def output(o):
            count.append(o)
            started.set()
        replay.setOutputCallback(output)
        closer = threading.Thread(target=lambda: (started.wait(), replay.close()))
        closer.start()
        replay.runReplay()
        closer.join()
        print(len(count))
        replay.runReplay()  # closed: returns at once
        print("done")
    """))
    assert int(words[0]) < len(live_trajectory(data)) and words[1] == "done"


def test_dropping_a_running_replay(data):
    words = finish(run_child(data, """
        import gc
        replay = quorvane.Replay(folder)
        started = threading.Event()
        replay.setOutputCallback(lambda o: started.set())
        replay.startReplay()
        replay.startReplay()  # already running: a warning only
        assert started.wait(60)
        del replay
        gc.collect()
        print("dropped")
    """))
    assert words == ["dropped"]


def test_an_exception_in_a_callback_reaches_the_caller(data):
    raised = threading.Event()

    def fail(output):
        raised.set()
        raise ValueError("from the callback")

    # On the calling thread: from runReplay.
    replay = quorvane.Replay(str(data / "recording"))
    replay.setPlaybackSpeed(-1.0)
    replay.setOutputCallback(fail)
    with pytest.raises(ValueError, match="from the callback"):
        replay.runReplay()
    replay.close()

    # In the background: from close, once.
    raised.clear()
    replay = quorvane.Replay(str(data / "recording"))
    replay.setPlaybackSpeed(-1.0)
    replay.setExtendedOutputCallback(lambda output, frames: fail(output))
    replay.startReplay()
    assert raised.wait(60)
    with pytest.raises(ValueError, match="from the callback"):
        replay.close()
    replay.close()
