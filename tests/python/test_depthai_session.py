"""quorvane.depthai.Session over a stand-in device: the USB speed check, the
session thread feeding the engine from the device queues with the hooks,
errors of the thread reaching the caller, close from another thread and
Ctrl-C, the colour camera pose, and a recorded session replayed to the same
trajectory."""
import json
import os
import shutil
import signal
import subprocess
import sys
import threading
import time
from pathlib import Path

import numpy as np
import pytest

import quorvane

dai = pytest.importorskip("depthai")
support = pytest.importorskip("quorvane_test_support")

from depthai_stand_in import FeaturesMessage, ImageMessage, ImuMessage, Queue, StandInDevice  # noqa: E402

Configuration = quorvane.depthai.Configuration
Pipeline = quorvane.depthai.Pipeline

RULE = "#" * 76
UNKNOWN = "\n".join(["UNKNOWN USB SPEED!", "", RULE,
                     "If you are using Power over Ethernet (PoE) device, this warning is likely",
                     "unnecessary. However, if you are seeing this while using USB cable, make",
                     "sure it and the port is USB 3 or better to ensure sufficient bandwidth.",
                     "Disable this warning by setting config.silenceUsbWarnings to true.", RULE, ""])
LOW = "\n".join(["LOW USB SPEED!", "", RULE, "Your USB connection speed 'HIGH' is lower than required.",
                 "Please check that you have connected the device to an USB 3 port with an",
                 "undamaged USB 3 cable (blue interior). Speed SUPER or better is recommended.",
                 "Disable this check by setting config.ensureSufficientUsbSpeed to false.", RULE, ""])
# Deterministic engine: frames processed inside the input call, none dropped.
DETERMINISTIC = {"parameterSets": ["wrapper-base", "oak-d"], "internalParameters": {"vioThread": "false"}}


def pipeline(**keywords):
    return Pipeline(dai.Pipeline(), Configuration(**keywords))


def imu_messages(start, stop, rate=200.0):
    """One IMU message per sample, at rest with gravity along +z."""
    times = np.arange(start, stop, 1 / rate)
    return [ImuMessage([(t, (0.0, 0.0, 9.81), (0.0, 0.0, 0.0))]) for t in times]


def stereo_frames(count, start=0.1, interval=0.05, size=(400, 640), seed=3):
    """A random texture that jitters by a pixel from frame to frame, as seen
    by a camera at rest (the IMU messages' state): no two frames alike, which
    the engine would drop as duplicates, and nothing that contradicts the
    IMU, which would make the visual update reject every track and tracking
    start again at a point that depends on the threads' timing."""
    rng = np.random.default_rng(seed)
    base = rng.integers(0, 256, (size[0] + 40, size[1] + 40), dtype=np.uint8)
    left, right = [], []
    for i in range(count):
        t, x = start + interval * i, 20 + i % 2
        left.append(ImageMessage(t, i, np.ascontiguousarray(base[20:20 + size[0], x:x + size[1]])))
        right.append(ImageMessage(t, i, np.ascontiguousarray(base[20:20 + size[0], x + 4:x + 4 + size[1]])))
    return left, right


def stereo_device(count=40, **device_keywords):
    left, right = stereo_frames(count)
    queues = {"quorvane_imu": Queue(imu_messages(0.0, 0.1 + 0.05 * count + 0.2)),
              "quorvane_primary": Queue(left), "quorvane_secondary": Queue(right)}
    return StandInDevice(queues=queues, in_time_order=True, **device_keywords)


def drained(device):
    return all(not q.messages for name, q in device.queues.items() if name != "quorvane_control")


def run_until_drained(session, device, limit=120.0, last_time=None):
    """Outputs polled until the device queues are empty and the engine is
    quiet (and, when given, the output at `last_time` has come)."""
    outputs, deadline, quiet = [], time.monotonic() + limit, 0
    while time.monotonic() < deadline:
        output = session.getOutput()
        if output is not None:
            outputs.append(output)
            quiet = 0
            continue
        done = last_time is None or any(o.pose.time >= last_time for o in outputs)
        quiet = quiet + 1 if drained(device) and done else 0
        if quiet > 50:
            return outputs
        time.sleep(0.01)
    raise AssertionError("the session did not drain the device")


@pytest.mark.parametrize("speed, keywords, raises, warning", [
    ("UNKNOWN", {}, False, UNKNOWN),
    ("UNKNOWN", {"silenceUsbWarnings": True}, False, None),
    ("HIGH", {}, True, None),
    ("HIGH", {"ensureSufficientUsbSpeed": False}, False, LOW),
    ("HIGH", {"ensureSufficientUsbSpeed": False, "silenceUsbWarnings": True}, False, None),
    ("SUPER", {}, False, None), ("SUPER_PLUS", {}, False, None)])
def test_usb_speed(speed, keywords, raises, warning, capfd):
    device = StandInDevice(usb_speed=speed)
    if raises:
        with pytest.raises(RuntimeError) as error:
            pipeline(**keywords).startSession(device)
        assert str(error.value) == "Quorvane " + LOW
        assert capfd.readouterr().err.endswith("Quorvane ERROR: " + LOW + "\n")
        return
    pipeline(**keywords).startSession(device).close()
    err = capfd.readouterr().err
    if warning is None:
        assert "USB" not in err
    else:
        # Once before and once after the engine is built.
        assert err.count("Quorvane WARN: " + warning + "\n") == 2


def test_binding_surface():
    session = pipeline().startSession(StandInDevice())
    with pytest.raises(TypeError, match="No constructor defined!"):
        quorvane.depthai.Session()
    with pytest.raises(RuntimeError, match=r"^Quorvane Session::work\(\) is DEPRECATED$"):
        session.work()
    with pytest.raises(TypeError):
        pipeline().startSession(device=StandInDevice())
    assert quorvane.depthai.Session.__doc__.startswith("VIO session.")
    assert quorvane.depthai.Session.addTrigger.__doc__.rstrip("\n").endswith("to be generated. ")
    assert session.getOutput() is None and not session.hasOutput()
    with session as entered:
        assert entered is session
    session.close()  # a second close does nothing
    assert not session.hasOutput() and session.getOutput() is None
    with pytest.raises(RuntimeError, match=r"^Quorvane terminated during waitForOutput \(not safe\)$"):
        session.waitForOutput()
    with pytest.raises(RuntimeError, match="^Quorvane the session is closed$"):
        session.addTrigger(1.0, 3)


def test_stereo_session_feeds_the_engine_and_calls_hooks():
    device = stereo_device()
    p = pipeline(useFeatureTracker=False, **DETERMINISTIC)
    seen = {"imu": 0, "monoPrimary": [], "monoSecondary": []}
    p.hooks.imu = lambda message: seen.__setitem__("imu", seen["imu"] + 1)
    p.hooks.monoPrimary = lambda message: seen["monoPrimary"].append(message.time)
    p.hooks.monoSecondary = lambda message: seen["monoSecondary"].append(message.sequence)
    p.hooks.depth = None  # None counts as no hook
    with p.startSession(device) as session:
        outputs = run_until_drained(session, device)
    assert seen["imu"] == len(imu_messages(0.0, 0.1 + 0.05 * 40 + 0.2))
    assert seen["monoPrimary"] == pytest.approx([0.1 + 0.05 * i for i in range(40)])
    assert seen["monoSecondary"] == list(range(40))
    assert len(outputs) > 20
    times = [o.pose.time for o in outputs]
    assert times == sorted(times) and min(times) >= 0.1


def test_waiting_and_polling_and_outputs_outlive_the_session():
    device = stereo_device()
    with pipeline(useFeatureTracker=False, **DETERMINISTIC).startSession(device) as session:
        first = session.waitForOutput()
        assert first is not None
        rest = run_until_drained(session, device)
    assert [o.pose.time for o in [first] + rest] == sorted(o.pose.time for o in [first] + rest)
    assert first.getCameraPose(0).getCameraToWorldMatrix().shape == (4, 4)


def test_colour_camera_pose():
    device = stereo_device()
    p = pipeline(useFeatureTracker=False, **DETERMINISTIC)
    calibration = support.device_calibration(Configuration(useFeatureTracker=False), np.zeros((4, 4)).tolist(),
                                             stereo_device())
    with p.startSession(device) as session:
        output = session.waitForOutput()
        rgb = session.getRgbCameraPose(output)
    expected = output.getCameraPose(0).getCameraToWorldMatrix() @ np.array(calibration["rgbToPrimary"])
    assert np.allclose(rgb.getCameraToWorldMatrix(), expected, atol=1e-9)
    assert rgb.pose.time == output.pose.time
    assert np.allclose(rgb.camera.getIntrinsicMatrix(), calibration["rgbIntrinsics"])


@pytest.mark.parametrize("case, message", [
    ("size", "Quorvane unexpected dimensions in primary stereo image"),
    ("format", "Quorvane Cannot convert image to Quorvane format"),
    ("short", "Quorvane image data of 100 bytes is too short for 640x400 pixels")])
def test_thread_errors_reach_the_caller_once(case, message, capfd):
    left, right = stereo_frames(2)
    if case == "size":
        left[0] = ImageMessage(left[0].time, 0, np.zeros((10, 20), np.uint8))
    elif case == "format":
        left[0].kind = "YUV420p"
    else:
        left[0].getData = lambda: np.zeros(100, np.uint8)
    device = StandInDevice(queues={"quorvane_primary": Queue(left), "quorvane_secondary": Queue(right)})
    with pipeline(useFeatureTracker=False).startSession(device) as session:
        with pytest.raises(RuntimeError) as error:
            session.waitForOutput()
        assert str(error.value) == message
        assert session.getOutput() is None  # raised once; the thread has stopped
    err = capfd.readouterr().err
    assert "Quorvane ERROR: session stopped: " + message + "\n" in err
    if case == "format":
        assert "Quorvane WARN: Unsupported image format YUV420p\n" in err


def test_hook_exception_reaches_the_caller():
    device = stereo_device(count=3)
    p = pipeline(useFeatureTracker=False)

    def hook(message):
        raise LookupError("hook failed")

    p.hooks.imu = hook
    with p.startSession(device) as session:
        deadline = time.monotonic() + 20
        with pytest.raises(LookupError, match="hook failed"):
            while time.monotonic() < deadline:
                session.hasOutput()
                time.sleep(0.01)


def test_cameras_disabled_reads_and_records_imu_only(tmp_path):
    class Watched(Queue):
        def has(self):
            raise AssertionError("camera queue polled")

    imu = Queue(imu_messages(0.0, 0.5))
    device = StandInDevice(queues={"quorvane_imu": imu, "quorvane_primary": Watched(),
                                   "quorvane_secondary": Watched()})
    with pipeline(disableCameras=True, recordingFolder=str(tmp_path)).startSession(device) as session:
        deadline = time.monotonic() + 20
        while imu.messages and time.monotonic() < deadline:
            time.sleep(0.01)
        assert session.getOutput() is None
    assert not imu.messages
    lines = [json.loads(line) for line in (tmp_path / "data.jsonl").read_text().splitlines()]
    sensors = [line["sensor"]["type"] for line in lines if "sensor" in line]
    assert sensors.count("accelerometer") == sensors.count("gyroscope") == 100
    assert not any("frames" in line for line in lines)


def test_close_from_another_thread_wakes_a_waiter():
    session = pipeline().startSession(StandInDevice())
    errors = []

    def wait():
        try:
            session.waitForOutput()
        except RuntimeError as error:
            errors.append(str(error))

    waiter = threading.Thread(target=wait)
    waiter.start()
    time.sleep(0.2)
    session.close()
    waiter.join(timeout=20)
    assert not waiter.is_alive()
    assert errors == ["Quorvane terminated during waitForOutput (not safe)"]


# Python raises KeyboardInterrupt on SIGINT only if the signal was not
# ignored when it started; a process started in the background of a
# non-interactive shell (a CI runner, scripts/test's parallel pytest) inherits
# it ignored, so the child puts the usual handler in place itself.
CHILD = """
import signal
import sys
signal.signal(signal.SIGINT, signal.default_int_handler)
sys.path[:0] = {paths!r}
import depthai as dai
import quorvane
from depthai_stand_in import StandInDevice
pipeline = quorvane.depthai.Pipeline(dai.Pipeline())
try:
    with pipeline.startSession(StandInDevice()) as session:
        print("waiting", flush=True)
        session.waitForOutput()
except KeyboardInterrupt:
    print("interrupted", flush=True)
"""


def test_ctrl_c_interrupts_a_wait_in_a_child_process():
    paths = [p for p in sys.path if p]
    env = dict(os.environ, DEPTHAI_LEVEL="error")
    child = subprocess.Popen([sys.executable, "-c", CHILD.format(paths=paths)], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, env=env, cwd=Path(__file__).parent)
    try:
        assert child.stdout.readline() == "waiting\n"
        time.sleep(0.2)
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=30)
    finally:
        child.kill()
    assert out == "interrupted\n", err
    assert child.returncode == 0


# A script that leaves a recording session open while frames stream: it ends
# normally or through an uncaught exception, with no close and no with block,
# while a hook holds the session thread outside the interpreter (sleeping
# once, after 20 frames), so that the thread needs the interpreter back after
# the script has ended.
OPEN_AT_EXIT = """
import sys
import threading
import time
sys.path[:0] = {paths!r}
import quorvane
from test_depthai_session import pipeline, stereo_device
device = stereo_device(count=400)
p = pipeline(useFeatureTracker=False, recordingFolder={folder!r})
sleeping = threading.Event()

def hook(message):
    if message.sequence == 20 and not sleeping.is_set():
        sleeping.set()
        time.sleep(0.5)

p.hooks.monoPrimary = hook
session = p.startSession(device)
sleeping.wait(60)
print("streaming", len(device.queues["quorvane_primary"].messages), flush=True)
if {fail!r}:
    raise RuntimeError("left open")
"""


@pytest.mark.parametrize("fail", [False, True])
def test_session_left_open_is_closed_at_exit(fail, tmp_path):
    ffprobe = shutil.which("ffprobe")
    if ffprobe is None:
        pytest.skip("ffprobe is not installed")
    folder = tmp_path / "recording"
    paths = [p for p in sys.path if p]
    script = OPEN_AT_EXIT.format(paths=paths, folder=str(folder), fail=fail)
    env = dict(os.environ, DEPTHAI_LEVEL="error")
    child = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, env=env, timeout=300,
                           cwd=Path(__file__).parent)
    assert "terminate called" not in child.stderr
    assert child.returncode == (1 if fail else 0), child.stderr
    assert child.stdout.startswith("streaming ")
    assert int(child.stdout.split()[1]) > 0  # frames were still streaming at the end
    if fail:
        assert "RuntimeError: left open" in child.stderr
    probe = subprocess.run([ffprobe, "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                            "stream=nb_read_frames,width,height", "-of", "json", str(folder / "data.mkv")],
                           capture_output=True, text=True)
    assert probe.returncode == 0, probe.stderr
    stream = json.loads(probe.stdout)["streams"][0]
    assert (stream["width"], stream["height"]) == (640, 400)
    recorded = [line for line in (folder / "data.jsonl").read_text().splitlines() if '"frames"' in line]
    assert int(stream["nb_read_frames"]) == len(recorded) > 0


# Two sessions left open at exit whose close throws: each one's map cannot
# be saved (/dev/full).
TWO_FAILING_AT_EXIT = """
import sys
import time
sys.path[:0] = {paths!r}
import quorvane
from test_depthai_session import pipeline, stereo_device
sessions = [pipeline(useFeatureTracker=False, mapSavePath="/dev/full").startSession(stereo_device(count=20))
            for _ in range(2)]
time.sleep(0.5)
print("leaving", flush=True)
"""


@pytest.mark.skipif(not Path("/dev/full").exists(), reason="no /dev/full")
def test_every_session_left_open_is_closed_at_exit_when_a_close_throws():
    """The exit hook closes the second session although the first one's close
    threw, and then reports both failures."""
    paths = [p for p in sys.path if p]
    env = dict(os.environ, DEPTHAI_LEVEL="error")
    child = subprocess.run([sys.executable, "-c", TWO_FAILING_AT_EXIT.format(paths=paths)], capture_output=True,
                           text=True, env=env, timeout=300, cwd=Path(__file__).parent)
    assert child.stdout == "leaving\n"
    assert "terminate called" not in child.stderr
    assert child.returncode == 0, child.stderr
    closed = child.stderr.count("SLAM shutdown: saving the map failed")
    report = "Quorvane ERROR: closing the sessions left open at exit: 2 of 2 failed; "
    assert closed == 2 and report in child.stderr, child.stderr
    # Both closes ran before the report.
    assert child.stderr.rindex("SLAM shutdown: saving the map failed") < child.stderr.index(report)
    assert child.stderr.count("output file not written: saving the map: failed to write map to /dev/full") >= 2


@pytest.fixture(scope="module")
def sequence(request):
    """The synthetic sequence (QUORVANE_SEQUENCE_DIR, else the one the main
    program generates for the tests)."""
    if os.environ.get("QUORVANE_SEQUENCE_DIR"):
        return Path(os.environ["QUORVANE_SEQUENCE_DIR"])
    folder, _ = request.getfixturevalue("main_program_run")
    return folder / "sequence"


CROP = (56, 40)  # the 752 x 480 sequence cropped to the device's 640 x 400
SECONDS = 3.0


def sequence_device(sequence):
    """A device playing the sequence: its stereo frames cropped to 400p, its
    IMU, and its calibration as the device stores it (translations in cm,
    intrinsics of the crop, 14 coefficients)."""
    from depthai_stand_in import StandInCalibration

    calibration = json.loads((sequence / "calibration.json").read_text())
    imu_to = [np.array(camera["imuToCamera"]) for camera in calibration["cameras"]]
    poses = {}
    for socket, transform in zip(("CAM_B", "CAM_C"), imu_to):
        pose = np.linalg.inv(transform)
        pose[:3, 3] *= 100
        poses[socket] = pose
    poses["CAM_A"] = poses["CAM_B"]
    intrinsics = {socket: (c["focalLengthX"], c["focalLengthY"], c["principalPointX"] - CROP[0],
                           c["principalPointY"] - CROP[1], 640, 400)
                  for socket, c in zip(("CAM_B", "CAM_C"), calibration["cameras"])}
    intrinsics["CAM_A"] = intrinsics["CAM_B"][:4] + (1920, 1080)
    distortion = {socket: c["distortionCoefficients"] + [0.0] * 6
                  for socket, c in zip(("CAM_B", "CAM_C"), calibration["cameras"])}
    distortion["CAM_A"] = distortion["CAM_B"]
    stand_in = StandInCalibration(board="unused", poses=poses, intrinsics=intrinsics, distortion=distortion)

    imu = np.loadtxt(sequence / "imu.txt")
    messages = [ImuMessage([(row[0], tuple(row[4:7]), tuple(row[1:4]))]) for row in imu if row[0] <= SECONDS + 0.2]
    frames = {"quorvane_primary": [], "quorvane_secondary": []}
    for index, t in np.loadtxt(sequence / "frames.txt"):
        if t > SECONDS:
            break
        for name, camera in (("quorvane_primary", "cam0"), ("quorvane_secondary", "cam1")):
            image = support.read_gray_image(str(sequence / camera / ("%06d.png" % int(index))))
            crop = np.ascontiguousarray(image[CROP[1]:CROP[1] + 400, CROP[0]:CROP[0] + 640])
            frames[name].append(ImageMessage(t, int(index), crop))
    queues = {name: Queue(items) for name, items in frames.items()}
    queues["quorvane_imu"] = Queue(messages)
    return StandInDevice(stand_in, queues=queues, in_time_order=True), imu_to[0]


def test_sequence_session_and_its_replay_agree(sequence, tmp_path):
    device, imu_to_left = sequence_device(sequence)
    # Recorded losslessly, so that the replay sees the very pixels.
    p = pipeline(useFeatureTracker=False, forceUnrectified=True, useSlam=False, recordingFolder=str(tmp_path),
                 parameterSets=DETERMINISTIC["parameterSets"],
                 internalParameters={"vioThread": "false", "recordingColorCodec": "ffv1", "recordingPixelFormat": "gray"})
    p.imuToCameraLeft = imu_to_left.tolist()
    polled = []
    last_frame = device.queues["quorvane_primary"].messages[-1].time
    with p.startSession(device) as session:
        polled.append(session.waitForOutput())
        polled += run_until_drained(session, device, last_time=last_frame)

    replay = quorvane.Replay(str(tmp_path))
    replay.setPlaybackSpeed(-1.0)
    replayed = []
    replay.setOutputCallback(replayed.append)
    replay.runReplay()
    replay.close()

    def trajectory(outputs):
        return np.array([[o.pose.time, o.pose.position.x, o.pose.position.y, o.pose.position.z] for o in outputs])

    live, again = trajectory(polled), trajectory(replayed)
    assert len(live) >= 50
    assert np.array_equal(live, again)
    # The engine tracked: the sequence moves by more than a few centimetres.
    assert np.ptp(live[:, 1:], axis=0).max() > 0.05
    assert polled[-1].status == quorvane.TrackingStatus.TRACKING


def recorded_frames(folder):
    return [line for line in map(json.loads, (folder / "data.jsonl").read_text().splitlines()) if "frames" in line]


def run_recording(p, queues, seconds=1.0):
    device = StandInDevice(queues={name: Queue(items) for name, items in queues.items()}, in_time_order=True)
    with p.startSession(device):
        deadline = time.monotonic() + 20
        while not drained(device) and time.monotonic() < deadline:
            time.sleep(0.01)
        time.sleep(0.1)
    return device


def test_depth_and_features_with_key_frame_images(tmp_path):
    p = pipeline(recordingFolder=str(tmp_path), recordingOnly=True)
    calls = []
    for hook in ("depth", "trackedFeatures", "monoPrimary", "monoSecondary", "color"):
        setattr(p.hooks, hook, lambda message, hook=hook: calls.append((hook, message.time)))
    image = np.full((400, 640), 7, np.uint8)
    depth = np.full((400, 640), 1000, np.uint16)
    queues = {
        "quorvane_depth": [ImageMessage(1.0 + 0.1 * i, i, depth, exposure=0.002, kind="RAW16") for i in range(3)],
        "quorvane_trackedFeatures": [FeaturesMessage(1.001 + 0.1 * i, i, [(1, 10.5, 20.25), (2 + i, 30, 40)])
                                     for i in range(3)],
        # Key-frame images for sets 0 and 2; the secondary one only for set 0.
        "quorvane_primaryScript": [ImageMessage(1.0 + 0.1 * i, i, image, kind="GRAY8") for i in (0, 2)],
        "quorvane_secondaryScript": [ImageMessage(1.0, 0, image, kind="NV12")],
        "quorvane_imu": imu_messages(1.0, 1.4, rate=100)}
    run_recording(p, queues)
    frames = recorded_frames(tmp_path)
    # The depth frame's time, at the middle of its exposure.
    assert [f["time"] for f in frames] == pytest.approx([0.999, 1.099, 1.199])
    assert [f["frames"][0]["features"] for f in frames] == [
        [{"id": 1, "point": [10.5, 20.25]}, {"id": 2 + i, "point": [30.0, 40.0]}] for i in range(3)]
    assert all(f["frames"][0]["type"] == "depth" and f["frames"][0]["depthScale"] == 0.001 for f in frames)
    assert [len(f["frames"]) for f in frames] == [3, 1, 3]
    assert frames[0]["frames"][1]["colorFormat"] == "gray" and "missingBitmap" not in frames[0]["frames"][1]
    assert frames[2]["frames"][1].get("missingBitmap")  # one key-frame image alone is not passed
    assert sorted((hook, round(t, 6)) for hook, t in calls) == sorted(
        [("depth", 1.0), ("depth", 1.1), ("depth", 1.2), ("trackedFeatures", 1.001), ("trackedFeatures", 1.101),
         ("trackedFeatures", 1.201), ("monoPrimary", 1.0), ("monoPrimary", 1.2), ("monoSecondary", 1.0)])


def test_mono_features_and_mono_frames(tmp_path):
    image = np.full((400, 640), 5, np.uint8)
    p = pipeline(useStereo=False, recordingFolder=str(tmp_path / "features"), recordingOnly=True)
    run_recording(p, {
        "quorvane_primary": [ImageMessage(2.0 + 0.1 * i, i, np.zeros(0, np.uint8), exposure=0.01, size=(640, 400))
                             for i in range(2)],
        "quorvane_trackedFeatures": [FeaturesMessage(2.0 + 0.1 * i, i, [(7, 1.5, 2.5)]) for i in range(2)],
        "quorvane_primaryScript": [ImageMessage(2.0, 0, image, kind="GRAY8")],
        "quorvane_imu": imu_messages(2.0, 2.3, rate=100)})
    frames = recorded_frames(tmp_path / "features")
    assert [f["time"] for f in frames] == pytest.approx([1.995, 2.095])
    assert [f["frames"][0]["features"] for f in frames] == [[{"id": 7, "point": [1.5, 2.5]}]] * 2
    assert [bool(f["frames"][0].get("missingBitmap")) for f in frames] == [False, True]

    p = pipeline(useStereo=False, useFeatureTracker=False, recordingFolder=str(tmp_path / "frames"),
                 recordingOnly=True)
    seen = []
    p.hooks.monoPrimary = lambda message: seen.append(message.time)
    run_recording(p, {"quorvane_primary": [ImageMessage(3.0 + 0.1 * i, i, image, kind="RAW8") for i in range(3)],
                      "quorvane_imu": imu_messages(3.0, 3.3, rate=100)})
    assert [f["time"] for f in recorded_frames(tmp_path / "frames")] == pytest.approx([3.0, 3.1, 3.2])
    assert seen == pytest.approx([3.0, 3.1, 3.2])


def test_engine_exposure_sent_to_the_device():
    device = stereo_device(count=10)
    with pipeline(useFeatureTracker=False, useVioAutoExposure=True, **DETERMINISTIC).startSession(device) as session:
        run_until_drained(session, device)
    assert ("quorvane_control",) in device.opened
    sent = device.queues["quorvane_control"].sent
    assert sent and all(isinstance(control, dai.CameraControl) for control in sent)
    assert len({id(control) for control in sent}) == 1  # one command object, reused


def test_encoded_video_is_fed_as_one_frame_set(tmp_path):
    p = pipeline(useEncodedVideo=True, recordingFolder=str(tmp_path))
    called = []
    p.hooks.monoPrimary = called.append  # no hooks in this mode

    def bitstream(i, length):
        return ImageMessage(1.0 + 0.1 * i, i, np.arange(length + i, dtype=np.uint8), kind="BITSTREAM",
                            exposure=0.004, size=(640, 400))

    run_recording(p, {"quorvane_primary": [bitstream(i, 50) for i in range(3)],
                      "quorvane_secondary": [bitstream(i, 60) for i in range(3)],
                      "quorvane_imu": imu_messages(1.0, 1.3, rate=100)})
    frames = recorded_frames(tmp_path)
    assert [f["time"] for f in frames] == pytest.approx([0.998, 1.098, 1.198])
    assert all([(c["cameraInd"], c["width"], c["height"]) for c in f["frames"]] == [(0, 640, 400), (1, 640, 400)]
               for f in frames)
    assert called == []
