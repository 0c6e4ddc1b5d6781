// Dead reckoning from the last back-end output with the raw IMU samples, for
// the output queue (odometry::FrontEnd).
#ifndef QUORVANE_ODOMETRY_OUTPUT_OUTPUT_PROPAGATOR_HPP
#define QUORVANE_ODOMETRY_OUTPUT_OUTPUT_PROPAGATOR_HPP

#include <cstddef>
#include <deque>

#include <Eigen/Core>

#include "odometry/input/synced_sample.hpp"
#include "odometry/output/odometry_output.hpp"
#include "parameters/parameters.hpp"
#include "util/queue_bound.hpp"

namespace odometry {

// A propagated state. Orientations are world-to-IMU (w, x, y, z); an
// all-zero orientation marks a state that cannot be used.
struct MotionState {
    double time = 0;
    Eigen::Vector3d position = Eigen::Vector3d::Zero();
    Eigen::Vector4d orientation = Eigen::Vector4d::Zero();
    Eigen::Vector3d velocity = Eigen::Vector3d::Zero();
    Eigen::Vector3d angularVelocity = Eigen::Vector3d::Zero();  // world frame
    Eigen::Vector3d acceleration = Eigen::Vector3d::Zero();     // world frame, gravity removed

    bool usable() const { return !orientation.isZero(0.0); }
};

// Keeps the IMU samples given to it and a state propagated from the last
// applied back-end output. The jump between the state being reported and a
// newly applied output can be faded out: position and velocity move linearly,
// the orientation along the slerp, as the remaining smoothing time runs down
// with the IMU time.
//
// The IMU buffer is emptied up to each applied output; without outputs it
// holds at most QueueBound::kUnlimitedCapacity samples, dropping the oldest
// with "dropping output queue IMU samples" (1st, 10th, 100th ... drop).
//
// No lock: the output queue uses it under its input mutex.
class OutputPropagator {
public:
    explicit OutputPropagator(const Parameters& parameters);

    void addImu(const ImuSample& sample);
    // The state at the newest IMU sample at or before t (no interpolation);
    // never moved backwards: a t before the state's time gives the state as
    // it is. Unusable (all zero) before the first output and when no sample
    // beyond the state is buffered.
    MotionState predict(double t);
    // Rebases the propagation on `output`. With d > 0 the jump is faded over
    // d seconds of IMU time, unless the output completed the initialisation
    // or its position part is at least maxJump long (maxJump < 0: fade every
    // jump).
    void applyOutput(const Output& output, double d, double maxJump);

    std::size_t bufferedSamples() const { return imuBuffer_.size(); }

private:
    void integrate(const ImuSample& sample);
    MotionState corrected() const;
    void resetFromOutput(const Output& output);

    std::deque<ImuSample> imuBuffer_;
    util::QueueBound imuBound_;
    // Leading samples of imuBuffer_ already integrated into state_.
    std::size_t integratedCount_ = 0;
    MotionState state_;
    // Differences still to be faded out; all-zero orientation: none.
    MotionState correction_;
    double smoothingDuration_ = 1.0;
    double smoothingRemaining_ = 0.0;
    Eigen::Vector3d gravity_;
    Eigen::Vector3d accBias_ = Eigen::Vector3d::Zero();
    Eigen::Vector3d gyroBias_ = Eigen::Vector3d::Zero();
    bool hasState_ = false;
};

}  // namespace odometry

#endif
