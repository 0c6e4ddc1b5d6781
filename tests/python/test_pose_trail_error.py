"""scripts/pose-trail-error: the key-frame trail's aligned error against the
truth."""
import json
import subprocess
import sys
from pathlib import Path

import numpy as np
from scipy.spatial.transform import Rotation

from script_files import load_script

SCRIPT = Path(__file__).resolve().parents[2] / "scripts" / "pose-trail-error"


def write_files(folder, times, positions, truth):
    trail = folder / "pose_trail.jsonl"
    with open(trail, "w", encoding="utf-8") as file:
        for k, (t, p) in enumerate(zip(times, positions)):
            record = {"id": k + 1, "time": t, "position": dict(zip("xyz", p)),
                      "orientation": {"x": 0, "y": 0, "z": 0, "w": 1}}
            if k == 5:
                record["loopClosureIds"] = [1, 2]
            file.write(json.dumps(record) + "\n")
    truth_path = folder / "ground_truth.txt"
    rows = np.column_stack([truth, np.tile([0, 0, 0, 1], (len(truth), 1))])
    np.savetxt(truth_path, rows, header="t x y z qx qy qz qw")
    return trail, truth_path


def test_a_moved_copy_of_the_truth_has_no_error_and_links_are_counted(tmp_path):
    t = np.linspace(0, 10, 1001)
    truth = np.column_stack([t, np.cos(t), np.sin(0.5 * t), 0.1 * t])
    times = np.array([-1.0, 0.3, 1.25, 2.5, 4.0, 6.1, 8.0, 9.9, 11.0])  # two outside the truth
    true = np.stack([np.interp(times, t, truth[:, i]) for i in (1, 2, 3)], axis=1)
    moved = Rotation.from_euler("zyx", [90, 10, -5], degrees=True).apply(true) + [3, -2, 1]
    trail, truth_path = write_files(tmp_path, times, moved, truth)
    printed = subprocess.run([sys.executable, str(SCRIPT), str(trail), str(truth_path)], check=True,
                             capture_output=True, text=True).stdout
    assert "Map: 7 key frames, 2 loop-closure links" in printed
    assert "RMS 0.000 m, max 0.000 m" in printed


def test_aligned_errors_against_scipy_alignment():
    """Noisy positions: the residuals after the best rotation and translation
    equal those of SciPy's own rotation fit of the centred points."""
    rng = np.random.default_rng(4)
    truth = rng.normal(size=(40, 3)) * [3, 2, 0.5]
    estimate = Rotation.from_rotvec([0.3, -0.2, 1.0]).apply(truth) + [1, 2, 3] + rng.normal(scale=0.05, size=(40, 3))
    rotation, _ = Rotation.align_vectors(truth - truth.mean(axis=0), estimate - estimate.mean(axis=0))
    expected = np.linalg.norm(rotation.apply(estimate - estimate.mean(axis=0)) + truth.mean(axis=0) - truth, axis=1)
    np.testing.assert_allclose(load_script("pose-trail-error").aligned_errors(estimate, truth), expected, atol=1e-9)


def test_map_points_read_from_pcd_and_drawn(tmp_path):
    """The PCD's points come back as written; with --points and --top-view
    the script draws the picture."""
    t = np.linspace(0, 4, 401)
    truth = np.column_stack([t, t, np.sin(t), np.zeros_like(t)])
    times = np.linspace(0.5, 3.5, 7)
    true = np.stack([np.interp(times, t, truth[:, i]) for i in (1, 2, 3)], axis=1)
    trail, truth_path = write_files(tmp_path, times, true + [1, 0, 0], truth)
    points = np.array([[0.5, -1.25, 2.0], [3.0, 1e-3, -4.5]])
    pcd = tmp_path / "map.pcd"
    pcd.write_text("# .PCD v.7 - Point Cloud Data file format\nVERSION .7\nFIELDS x y z\nSIZE 4 4 4\nTYPE F F F\n"
                   "COUNT 1 1 1\nWIDTH 2\nHEIGHT 1\nVIEWPOINT 0 0 0 1 0 0 0\nPOINTS 2\nDATA ascii\n" +
                   "".join("%g %g %g\n" % tuple(p) for p in points), encoding="ascii")
    np.testing.assert_array_equal(load_script("pose-trail-error").read_pcd_points(pcd), points)
    picture = tmp_path / "top.png"
    printed = subprocess.run([sys.executable, str(SCRIPT), str(trail), str(truth_path), "--points", str(pcd),
                              "--top-view", str(picture)], check=True, capture_output=True, text=True).stdout
    assert "RMS 0.000 m" in printed
    if "no matplotlib" not in printed:
        assert f"Wrote {picture} (2 map points)" in printed
        assert picture.read_bytes().startswith(b"\x89PNG\r\n\x1a\n")
