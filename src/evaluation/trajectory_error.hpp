// Comparing an estimated trajectory with the truth: the rigid alignment of
// Umeyama (rotation and translation, no scale) of the estimated positions
// onto the true ones, the remaining position and orientation error, the
// relative error per metre, and the trajectory text of the main program
// (its pictures: trajectory_plots.hpp).
#ifndef QUORVANE_EVALUATION_TRAJECTORY_ERROR_HPP
#define QUORVANE_EVALUATION_TRAJECTORY_ERROR_HPP

#include <cstddef>
#include <string>
#include <vector>

#include <Eigen/Core>
#include <Eigen/Geometry>

#include "evaluation/run_result.hpp"
#include "evaluation/sequence_input.hpp"

namespace evaluation {

struct AlignedError {
    int poses = 0;  // estimated frames compared
    // true = alignment * estimate.
    Eigen::Isometry3d alignment = Eigen::Isometry3d::Identity();
    double rmsError = 0;  // m, after the alignment
    double maxError = 0;  // m
    // The angle between the aligned estimated orientation and the true one
    // (of the rotation that takes one to the other), degrees.
    double rmsRotationError = 0;
    double maxRotationError = 0;
    // Relative error over stretches of about a metre: for each compared
    // frame i, the first later frame j at least 1 m along the true path
    // (summed over the compared frames) gives the error of the estimated
    // motion from i to j against the true one, ‖translation of
    // (T_true_i⁻¹ T_true_j)⁻¹ (T_est_i⁻¹ T_est_j)‖, over the true path
    // length from i to j: RMS over the stretches, metres per metre (0 with
    // none). Independent of the alignment.
    double relativeErrorPerMetre = 0;
    int stretches = 0;
    // Length of the true path from the first compared frame to the last,
    // over the IMU samples (m).
    double distance = 0;
    // Per compared frame, in frame order.
    std::vector<double> times;
    std::vector<quorvane::TrackingStatus> statuses;
    std::vector<double> positionErrors;  // m
    std::vector<double> rotationErrors;  // degrees
    std::vector<Eigen::Vector3d> alignedPositions;
    std::vector<Eigen::Vector3d> truePositions;
};

// Aligns the frames that have an output onto the true
// positions at the same frames. Fewer than three such frames give an
// identity alignment and errors of the raw positions.
AlignedError alignedTrajectoryError(const RunResult& run, const SequenceInput& input);

// The error of the outputs of frames `fromFrame` on under a given alignment
// (true = alignment * estimate), fitted to nothing: how far a run's poses,
// read in a frame whose relation to the truth is known (a loaded map's,
// aligned by the run that made the map), are from the truth. `alignment` in
// the result is the given one.
AlignedError errorUnderAlignment(
    const RunResult& run, const SequenceInput& input, const Eigen::Isometry3d& alignment, std::size_t fromFrame);

// Whether a run's TRACKING outputs are honest: the largest error of one when
// each group of outputs that must agree with each other is aligned rigidly
// onto the truth by itself. The groups are the runs of consecutive TRACKING
// outputs of one world (VioOutput::worldIndex) or, with `wholeWorlds`, all
// TRACKING outputs of one world. A group of fewer than three outputs counts
// as aligned exactly.
struct TrackingError {
    double error = 0;  // m
    double time = -1;  // s, of that output; -1 when no group was measured
};
TrackingError worstTrackingError(const RunResult& run, const SequenceInput& input, bool wholeWorlds);

// A run's alignment onto the truth and its aligned RMS error, as one run
// leaves them for a later run in its frame (alignment.txt of the main
// program).
struct AlignmentRecord {
    Eigen::Isometry3d alignment = Eigen::Isometry3d::Identity();
    double rmsError = 0;  // m
};

// Writes a comment line, the alignment's 4 x 4 matrix row by row and
// "rms ERROR"; throws when the file cannot be written.
void writeAlignment(const AlignedError& error, const std::string& path);
// Reads what writeAlignment wrote; throws naming the file when it is missing
// or is not of that form (a last row other than 0 0 0 1, a rotation part
// that is not a rotation, a non-finite or negative error).
AlignmentRecord readAlignment(const std::string& path);

// A header line, then one line per frame with an output in the TUM order
// "t x y z qx qy qz qw": the IMU position and the IMU-to-world orientation
// (world_q_imu, Hamilton, like the sequence's ground truth), in the
// odometry's world frame.
void writeTrajectory(const RunResult& run, const std::string& path);

// The statuses of the frames, run-length encoded: "INIT x12, TRACKING x388";
// frames without an output count as "none", INIT outputs with relocalizing
// as "INIT relocalizing", and outputs of another world than the first say
// which ("TRACKING world 1 x40").
std::string statusSequence(const RunResult& run);

}  // namespace evaluation

#endif
