// IMU preintegration between key frames of the sliding-window back end.
//
// Every IMU sample between two key frames is folded into one filter-style
// propagation that starts at the earlier key frame's pose, velocity and
// biases: the predicted state at the newest sample, its 16 x 16 covariance P
// and the 16 x 16 derivative Φ of the predicted state with respect to the
// start state. When the next key frame is created the propagation predicts
// its pose and IMU state and becomes the IMU factor between the two key
// frames (imu_factor.hpp).
//
// Conventions:
//  - Quaternions are stored x, y, z, w and multiply by the Hamilton product;
//    poses are util::SE3, local-to-world. L(q), R(q) (= quaternionRightMatrix)
//    and the homogeneous rotation matrix Rot(q) are those of
//    quaternion_routines.hpp; Rot(q) is |q|² times the rotation, so a
//    non-unit orientation is never normalised here.
//  - The 16-value state x: position relative to the start position (0-2),
//    orientation quaternion (3-6), velocity (7-9), gyroscope bias (10-12),
//    accelerometer bias (13-15), all in the world frame (z up, gravity
//    (0, 0, −g)).
//  - Process noise, 12 values: accelerometer noise, gyroscope noise,
//    gyroscope-bias random walk, accelerometer-bias random walk.
//  - Matrices are column-major. Arithmetic is double; the measurement and
//    the noise parameters arrive as floats, the integrated time is a float.
#ifndef QUORVANE_SLAM_OPTIMIZATION_IMU_IMU_PREINTEGRATION_HPP
#define QUORVANE_SLAM_OPTIMIZATION_IMU_IMU_PREINTEGRATION_HPP

#include <memory>

#include <Eigen/Core>

#include "slam/map/map_records.hpp"
#include "slam/map/recovered_imu_factor.hpp"
#include "slam/optimization/imu/imu_factor.hpp"
#include "slam/optimization/problem/noise_parameters.hpp"
#include "util/rigid_transform.hpp"

namespace aft {

// One owner uses a preintegrator on one thread: build once, reset at every
// key frame, integrate every sample, then form the factor and predict the
// next key frame. Before the first reset a preintegrator behaves as if reset
// at the identity pose with a zero IMU state.
class ImuPreIntegrator {
public:
    // A preintegrator with the noise parameters' weights (copied).
    static std::unique_ptr<ImuPreIntegrator> build(const slam::optimization::NoiseParameters& noise);

    virtual ~ImuPreIntegrator() = default;

    // Starts a new interval at the pose and IMU state: zero relative
    // position, zero covariance, Φ = I, no time integrated.
    virtual void reset(const util::SE3& startPose, const slam::KeyFrameImuState& startImuState) = 0;
    // One propagation step of dt seconds with measurement = gyroscope x, y, z
    // (rad/s), accelerometer x, y, z (m/s²). A dt that is not positive and
    // finite changes nothing.
    virtual void integrate(double dt, const float measurement[6]) = 0;
    // Pose and IMU state at the newest sample.
    virtual void predict(util::SE3& pose, slam::KeyFrameImuState& imuState) const = 0;
    // Copy of P.
    virtual Eigen::MatrixXd covariance() const = 0;
    // Copy of the current state x, the point the factor is linearised at.
    virtual Eigen::VectorXd linearizationPoint() const = 0;
    // The factor of the interval between the start and the predicted end
    // (all three construction stages), zero residual at those states.
    // Throws "Quorvane error: " when the covariance cannot be whitened.
    virtual void makeFactor(NonLinearRecoveredImuFactor& factor) const = 0;
    // Stages 1 and 2.
    virtual void makeLinearFactor(LinearImuFactor& factor) const = 0;
    // Stage 1.
    virtual void jacobians(ImuFactorJacobians& out) const = 0;
    // True once the position block of P has an entry above 1e-12 in
    // magnitude: enough has been integrated to form a factor.
    virtual bool hasSamples() const = 0;
};

class ImuPreIntegratorBase : public ImuPreIntegrator {
public:
    // x from the current end pose and IMU state, P = 0, Φ = I.
    virtual void resetCovariance() = 0;
};

// One step of the same motion model for a caller without a preintegrator:
// propagates the pose and IMU state in place over dt, without covariance.
// The rotation step is formed in single precision.
void integrateImuSample(util::SE3& pose, slam::KeyFrameImuState& imuState, double dt, const float measurement[6],
    const slam::optimization::NoiseParameters& noise);

}  // namespace aft

#endif
