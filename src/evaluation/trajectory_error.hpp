// Comparing an estimated trajectory with the truth: the rigid alignment of
// Umeyama (rotation and translation, no scale) of the estimated positions
// onto the true ones, the remaining position error, and the outputs of the
// main program (trajectory text, top-view picture).
#ifndef QUORVANE_EVALUATION_TRAJECTORY_ERROR_HPP
#define QUORVANE_EVALUATION_TRAJECTORY_ERROR_HPP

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
    std::vector<Eigen::Vector3d> alignedPositions;
    std::vector<Eigen::Vector3d> truePositions;
};

// Aligns the frames that have an output onto the true
// positions at the same frames. Fewer than three such frames give an
// identity alignment and errors of the raw positions.
AlignedError alignedTrajectoryError(const RunResult& run, const SequenceInput& input);

// One line per frame with an output: "t px py pz qw qx qy qz", the IMU
// position and the IMU-to-world orientation (world_q_imu, like the
// sequence's ground truth), in the odometry's world frame.
void writeTrajectory(const RunResult& run, const std::string& path);

// A top view (world x right, y up) of the true path (green) and the aligned
// estimate (red), with a 1 m scale bar. Throws std::runtime_error when the
// file cannot be written.
void writeTopView(const AlignedError& error, const std::string& path, int size = 800);

// The statuses of the frames, run-length encoded: "INIT x12, TRACKING x388";
// frames without an output count as "none".
std::string statusSequence(const RunResult& run);

}  // namespace evaluation

#endif
