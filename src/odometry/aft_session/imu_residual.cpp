/*
 * Evaluates the IMU factor between the two newest key frames at the map's current poses and IMU
 * states, packing each key frame's velocity and biases into the nine-value block passed to the
 * factor, and returns the residual's squared norm, or -1 when either key frame, the link or an IMU
 * state is missing.
 */
#include "odometry/aft_session/imu_residual.hpp"

#include <Eigen/Core>

namespace aft {
namespace {

// A key frame's IMU state as the optimiser's block: velocity, gyroscope
// bias, accelerometer bias.
Eigen::Matrix<double, 9, 1> stateBlock(const slam::KeyFrameImuState& state) {
    Eigen::Matrix<double, 9, 1> block;
    block << state.velocity, state.gyroscopeBias, state.accelerometerBias;
    return block;
}

}  // namespace

double newestImuResidual(const slam::Map& map) {
    const auto keyFrames = map.keyFramesReversed();
    // In reversed order the first element is the newest key frame and the second the one before
    // it, so a map with zero or one key frame returns -1 here.
    auto keyFrame = keyFrames.begin();
    if (keyFrame == keyFrames.end()) return -1;
    const slam::KeyFrame& newest = *keyFrame;
    if (++keyFrame == keyFrames.end()) return -1;
    const slam::KeyFrame& previous = *keyFrame;
    // All three must exist before the accessors below are called.
    if (!map.hasOdometryLink(previous.id, newest.id) || !map.hasImuState(previous.id) || !map.hasImuState(newest.id)) {
        return -1;
    }
    const slam::KeyFrameLink& link = map.odometryLink(previous.id, newest.id);
    // A merged link of another kind has no IMU factor to evaluate.
    if (link.kind != slam::KeyFrameLink::IMU_FACTOR) return -1;
    const Eigen::Matrix<double, 9, 1> previousState = stateBlock(map.imuState(previous.id));
    const Eigen::Matrix<double, 9, 1> newestState = stateBlock(map.imuState(newest.id));
    // The blocks p_i, q_i (x, y, z, w), state_i, p_j, q_j, state_j.
    const double* values[6] = {previous.mapPose.translation.data(), previous.mapPose.rotation.coeffs().data(),
        previousState.data(), newest.mapPose.translation.data(), newest.mapPose.rotation.coeffs().data(),
        newestState.data()};
    Eigen::Matrix<double, NonLinearRecoveredImuFactor::kResidualSize, 1> residual;
    link.imuFactor.evaluate<double>(values, residual.data(), nullptr);
    return residual.squaredNorm();
}

}  // namespace aft
