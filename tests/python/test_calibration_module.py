"""The submodule quorvane.calibration: argparse options and their
conversion, and a run end to end on the rendered stereo AprilGrid
recording (written by the calibration_render program) against its rig."""
import argparse
import json
import os
import subprocess
import sys
import types

import numpy as np
import pytest
from scipy.spatial.transform import Rotation

from conftest import BUILD, ROOT

quorvane = pytest.importorskip("quorvane")
calibration = quorvane.calibration

FIELDS = ["dataset_path", "cam_model", "pattern_type", "tag_size", "output", "opt_cam_time_offset", "visual_only",
          "use_base_calibration", "shift_frame_timestamps_seconds", "report_path"]


def parser():
    p = argparse.ArgumentParser()
    calibration.define_args(p)
    return p


def test_options_and_defaults():
    args = calibration.convert_args(parser().parse_args(["some/folder"]))
    assert args.dataset_path == "some/folder"
    assert args.cam_model == "pinhole-radtan8"
    assert args.pattern_type == "aprilgrid-6x6"
    assert args.tag_size == -1.0
    assert args.output == "" and args.report_path == ""
    assert not args.visual_only and not args.opt_cam_time_offset and not args.use_base_calibration
    assert args.shift_frame_timestamps_seconds == 0.0
    with pytest.raises(SystemExit):
        parser().parse_args([])
    given = calibration.convert_args(parser().parse_args(["f", "--visual_only", "--tag_size", "0.04"]))
    assert given.visual_only
    assert given.tag_size == float(np.float32(0.04)) and given.tag_size != 0.04
    # Option names and order.
    recorded = []

    class Recorder:
        def add_argument(self, name, **kwargs):
            recorded.append((name, sorted(kwargs)))

    calibration.define_args(Recorder())
    assert [name for name, _ in recorded] == ["dataset_path"] + ["--" + f for f in FIELDS[1:]]
    assert recorded[5][1] == ["action", "default", "help"] and recorded[3][1] == ["default", "help", "type"]


def test_conversion_errors():
    values = dict(dataset_path="d", cam_model="pinhole", pattern_type="aprilgrid-6x6", tag_size=1, output="",
                  opt_cam_time_offset=None, visual_only=2, use_base_calibration=0,
                  shift_frame_timestamps_seconds=1, report_path="")
    args = calibration.convert_args(types.SimpleNamespace(**values))
    assert args.tag_size == 1.0 and args.visual_only and not args.opt_cam_time_offset
    for key, bad in (("tag_size", "0.04"), ("output", None)):
        with pytest.raises(RuntimeError):
            calibration.convert_args(types.SimpleNamespace(**dict(values, **{key: bad})))
    with pytest.raises(AttributeError):
        calibration.convert_args(types.SimpleNamespace(dataset_path="d"))
    with pytest.raises(TypeError, match="No constructor defined!"):
        calibration.Args()
    with pytest.raises(TypeError):
        args.output = None
    assert args.output == ""


def test_help_shows_python_types():
    text = calibration.run.__doc__
    assert text.startswith("run(args: quorvane.calibration.Args) -> str\n")
    assert "quorvane::" not in text
    assert "convert_args(namespace: object) -> quorvane.calibration.Args" in calibration.convert_args.__doc__


def test_command_line_errors_end_without_traceback(tmp_path):
    """calibrate.py: a refused argument is the tool's error line and exit
    status 1, checked before anything is read; the error lists the valid
    target forms."""
    recording = tmp_path / "recording"
    recording.mkdir()
    (recording / "data.jsonl").write_text("")
    script = ROOT / "wrappers" / "calibration" / "calibrate.py"
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(BUILD / "python"), str(ROOT / "wrappers" / "oak" / "python")]))
    cases = [
        (["--pattern_type", "aprilgrid6x6", "--tag_size", "0.05"],
         "Quorvane ERROR: Invalid pattern definition: aprilgrid6x6, 0.050000. The forms are aprilgrid-NxM (N x M tags), "
         "checkerboard-NxM (N x M inner corners) and circlegrid-NxM, with N and M positive integers.\n"),
        (["--tag_size", "inf"], "Quorvane ERROR: --tag_size inf: must be a finite size in metres.\n"),
        (["--tag_size", "0.05", "--output", str(tmp_path / "none" / "calibration.json")],
         f"Quorvane ERROR: --output {tmp_path}/none/calibration.json: the folder {tmp_path}/none does not exist. "
         "Create it first.\n"),
    ]
    for arguments, error in cases:
        done = subprocess.run([sys.executable, str(script), str(recording)] + arguments, env=env,
                              capture_output=True, text=True)
        assert done.returncode == 1, arguments
        assert done.stderr == error
        assert "Camera calibration phase" not in done.stdout


def test_missing_folder_gives_empty_result(tmp_path, capfd):
    args = calibration.convert_args(parser().parse_args([str(tmp_path / "none")]))
    assert calibration.run(args) == ""
    assert "No such folder: " + str(tmp_path / "none") in capfd.readouterr().err


def test_stereo_recording_end_to_end(tmp_path):
    program = BUILD / "tests" / "calibration" / "calibtool" / "calibration_render"
    if not program.exists():
        pytest.skip("calibration_render is not built")
    recording = tmp_path / "recording"
    subprocess.run([str(program), str(recording)], check=True, capture_output=True)
    args = calibration.convert_args(parser().parse_args(
        [str(recording), "--pattern_type", "aprilgrid-5x4", "--tag_size", "0.05", "--visual_only",
         "--output", str(tmp_path / "calibration.json"), "--report_path", str(tmp_path / "report.json")]))
    result = json.loads(calibration.run(args))
    assert sorted(result) == ["calibration", "report"]
    written = json.loads((tmp_path / "calibration.json").read_text())
    assert written == result["calibration"]
    assert json.loads((tmp_path / "report.json").read_text()) == result["report"]
    truth = [(300, 301, 240.5, 180.2), (305, 304, 238.0, 181.5)]
    for camera, (fx, fy, cx, cy) in zip(written["cameras"], truth):
        assert camera["model"] == "brown-conrady"
        assert camera["focalLengthX"] == pytest.approx(fx, rel=1e-3)
        assert camera["focalLengthY"] == pytest.approx(fy, rel=1e-3)
        assert camera["principalPointX"] == pytest.approx(cx, abs=1.0)
        assert camera["principalPointY"] == pytest.approx(cy, abs=1.0)
    c0_T_i = np.array(written["cameras"][0]["imuToCamera"])
    c1_T_i = np.array(written["cameras"][1]["imuToCamera"])
    c0_T_c1 = c0_T_i @ np.linalg.inv(c1_T_i)
    assert np.linalg.norm(c0_T_c1[:3, 3] - [0.08, 0.003, -0.002]) < 1e-3
    # The driver's checks wrote into the caller's Args.
    assert args.visual_only and args.tag_size == pytest.approx(0.05)


def test_stereo_inertial_recording_end_to_end(tmp_path):
    """define_args -> convert_args -> run on the rendered stereo-inertial
    recording: the IMU-to-camera transforms, the camera time offset and the
    gyroscope bias of the rig it was rendered from."""
    program = BUILD / "tests" / "calibration" / "calibtool" / "calibration_render"
    if not program.exists():
        pytest.skip("calibration_render is not built")
    recording = tmp_path / "recording"
    subprocess.run([str(program), str(recording), "--inertial"], check=True, capture_output=True)
    args = calibration.convert_args(parser().parse_args(
        [str(recording), "--cam_model", "pinhole", "--tag_size", "0.06", "--opt_cam_time_offset",
         "--output", str(tmp_path / "calibration.json"), "--report_path", str(tmp_path / "report.json")]))
    result = json.loads(calibration.run(args))
    assert not args.visual_only
    written = result["calibration"]
    # The rig (tests/calibration/calibcore/optimization/cam_imu_scene.hpp).
    r_i_c0 = np.array([[0, 0, 1], [-1, 0, 0], [0, -1, 0]], dtype=float)
    for c, camera in enumerate(written["cameras"]):
        c_T_i = np.array(camera["imuToCamera"])
        i_T_c = np.linalg.inv(c_T_i)
        assert np.linalg.norm(i_T_c[:3, 3] - [0.04, -0.03 - 0.11 * c, 0.012]) < 0.005
        truth = (r_i_c0 @ Rotation.from_rotvec([0.02, -0.03, 0.015]).as_matrix()
                 @ Rotation.from_rotvec([0.004 * c, -0.006 * c, 0.003 * c]).as_matrix())
        assert Rotation.from_matrix(truth.T @ i_T_c[:3, :3]).magnitude() < np.radians(0.2)
        assert camera["imuToCameraShiftSeconds"] == pytest.approx(-3.2e-3, abs=1e-3)
    assert np.linalg.norm(np.array(written["gyroscope"]["additiveBias"]) - [0.012, -0.008, 0.005]) < 0.005
    assert "error_cam_imu" in result["report"]["data"][0]
