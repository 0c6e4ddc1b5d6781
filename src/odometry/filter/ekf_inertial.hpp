// Inertial propagation of the filter (internal to the EKF; include only from
// its sources and tests).
//
// One IMU step of length dt moves the inertial block x[0..N) of the state
// and propagates the covariance P ← F·P·Fᵀ + G·Qc·Gᵀ, where F (N x N) is the
// identity outside the rows of POS, VEL and ORI and G (N x 15) maps the
// continuous noises (accelerometer, gyroscope, gyroscope-bias, accelerometer-
// bias and magnetometer-bias, 3 columns each) into the state. The trail and
// the map points (from CAM on) keep their values; only their covariance with
// the inertial block moves.
//
// Mean step (w, x, y, z quaternions; R(q) = imu_R_world):
//   ω = ωm − bg,  A = exp(−(dt/2)·Ω(ω)),  q' = A·q
//   p' = p + dt·v
//   a = t ∘ am − ba (t = (1, 1, 1) without BAT)
//   v' = v + dt·(R(q')ᵀ·a + (0, 0, −g))
//   bias means decay by exp(−k·dt) when their random walk is enabled.
#ifndef QUORVANE_ODOMETRY_FILTER_EKF_INERTIAL_HPP
#define QUORVANE_ODOMETRY_FILTER_EKF_INERTIAL_HPP

#include <memory>

#include <Eigen/Core>

#include "odometry/filter/ekf.hpp"

namespace odometry {

class EKFInertial {
public:
    virtual ~EKFInertial();

    // One step of dt > 0 seconds with the raw gyroscope (rad/s) and
    // accelerometer (m/s²) readings. With `stationary` and the parameter
    // freezeWhenStationary the mean stays, F is the identity and only the
    // bias noise enters P. `state` (n) and `covariance` (n x n, the size
    // given at construction) are updated in place.
    virtual void propagate(double dt, const Eigen::Vector3d& gyroscope, const Eigen::Vector3d& accelerometer,
        bool stationary, Eigen::VectorXd& state, Eigen::MatrixXd& covariance, const EKFStateIndex& index) = 0;

    // n x n identity with the last step's F in its top-left N x N block
    // (zero before the first step).
    virtual Eigen::MatrixXd lastTransitionMatrix() const = 0;

    // The last step's noise input matrix G (N x 15).
    virtual Eigen::MatrixXd lastNoiseJacobian() const = 0;

    // Propagator for inertial size N ∈ {16, 17, 19, 20, 22, 23}; any other N
    // throws "Quorvane error: EKFInertial support not compiled for size N.".
    // `parameters` is not owned and is read at every step; `covariance` gives
    // the full state size n.
    static std::unique_ptr<EKFInertial> build(int N, const Parameters& parameters, const Eigen::MatrixXd& covariance);
    static std::unique_ptr<EKFInertial> build(int N, const Parameters&&, const Eigen::MatrixXd& covariance) = delete;
};

}  // namespace odometry

#endif
