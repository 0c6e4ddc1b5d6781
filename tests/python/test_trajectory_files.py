"""The trajectory files as the field's tools read them: evo's TUM reader takes
the main program's trajectory.txt and the sequence's ground_truth.txt (both
"t x y z qx qy qz qw") and, after its own rigid alignment, reports the
aligned position and rotation errors the main program printed."""
import re

import pytest
from evo.core import metrics, sync
from evo.tools import file_interface


def evo_errors(trajectory, truth):
    """Evo's aligned absolute errors: RMS and maximum of the position error
    (m) and RMS of the rotation angle (degrees)."""
    reference = file_interface.read_tum_trajectory_file(str(truth))
    estimate = file_interface.read_tum_trajectory_file(str(trajectory))
    reference, estimate = sync.associate_trajectories(reference, estimate, max_diff=1e-4)
    estimate.align(reference, correct_scale=False)
    position = metrics.APE(metrics.PoseRelation.translation_part)
    position.process_data((reference, estimate))
    rotation = metrics.APE(metrics.PoseRelation.rotation_angle_deg)
    rotation.process_data((reference, estimate))
    return (position.get_statistic(metrics.StatisticsType.rmse), position.get_statistic(metrics.StatisticsType.max),
            rotation.get_statistic(metrics.StatisticsType.rmse), len(estimate.timestamps))


@pytest.mark.parametrize("suffix, line", [("", 0), ("_replay", 1)])
def test_evo_reads_the_trajectory_with_the_main_programs_errors(main_program_run, suffix, line):
    folder, printed = main_program_run
    trajectory = folder / "run" / f"trajectory{suffix}.txt"
    assert trajectory.read_text().startswith("# t x y z qx qy qz qw")
    rms, largest, rotation, poses = evo_errors(trajectory, folder / "sequence" / "ground_truth.txt")

    position_lines = re.findall(r"Aligned trajectory error \(Umeyama, (\d+) poses\): RMS ([0-9.]+) m, max ([0-9.]+) m",
                                printed)
    rotation_lines = re.findall(r"Orientation error after the alignment: RMS ([0-9.]+) deg", printed)
    count, printed_rms, printed_max = position_lines[line]
    assert poses == int(count)
    # The main program prints three decimals of metres, two of degrees.
    assert rms == pytest.approx(float(printed_rms), abs=0.0005)
    assert largest == pytest.approx(float(printed_max), abs=0.0005)
    assert rotation == pytest.approx(float(rotation_lines[line]), abs=0.005)
    # The orientations are read as meant: well under a degree off the truth
    # (qw read in the place of qx gives tens of degrees).
    assert rotation < 1.0
