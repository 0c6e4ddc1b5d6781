/*
 * Propagates a pose from the last applied back-end output by integrating buffered IMU samples, and
 * fades out the jump that a new output causes. addImu queues samples. predict integrates the
 * leading unintegrated samples up to the requested time. applyOutput removes samples up to the
 * output, rebases on the output, re-integrates the samples already integrated and keeps the
 * difference from the last reported pose as a correction. integratedCount_ names the leading
 * buffer entries already in state_, so every removal from the buffer front must lower it too.
 */
#include "odometry/output/output_propagator.hpp"

#include <cmath>

#include "util/error.hpp"
#include "util/rotation.hpp"

namespace odometry {

namespace {

const Eigen::Vector4d IDENTITY(1, 0, 0, 0);
// |w| of the correction above which the slerp weights become linear (the
// arc is too short for sin a to divide by).
constexpr double kSlerpLinearLimit = 0.9999999999999998;

// a − b; orientation: b ⊗ conj(a), normalised.
MotionState difference(const MotionState& a, const MotionState& b) {
    MotionState d;
    d.time = 0;
    d.position = a.position - b.position;
    d.velocity = a.velocity - b.velocity;
    d.angularVelocity = a.angularVelocity - b.angularVelocity;
    d.acceleration = a.acceleration - b.acceleration;
    d.orientation = util::quaternionProduct(b.orientation, util::conjugate(a.orientation));
    if (d.orientation.squaredNorm() > 0) d.orientation.normalize();
    return d;
}

}  // namespace

OutputPropagator::OutputPropagator(const Parameters& parameters)
    : imuBound_(0), gravity_(0, 0, -parameters.odometry.gravityMagnitude) {
    state_.orientation = IDENTITY;
}

void OutputPropagator::addImu(const ImuSample& sample) {
    imuBuffer_.push_back(sample);
    if (!imuBound_.exceeded(imuBuffer_.size())) return;
    if (imuBound_.countDrop()) util::warn("dropping output queue IMU samples");
    imuBuffer_.pop_front();
    // The count follows the buffer shift, so it still names the same samples; the dropped sample
    // was integrated only if the count was positive.
    if (integratedCount_ > 0) --integratedCount_;
}

void OutputPropagator::integrate(const ImuSample& sample) {
    const double dt = sample.time - state_.time;
    // An older sample would move the state's clock back: ignored. One at
    // the state's own time changes nothing.
    if (!(dt > 0)) return;
    state_.time = sample.time;
    const Eigen::Vector3d w = sample.gyroscope - gyroBias_;
    const Eigen::Vector4d q = util::integrateRotation(w, dt) * state_.orientation;
    // Position advances with the velocity from before this step, then velocity with the new
    // acceleration.
    state_.position += dt * state_.velocity;
    // R = imu_R_world: world forms are Rᵀ times IMU vectors.
    const Eigen::Matrix3d R = util::rotationMatrix(q);
    state_.acceleration = R.transpose() * (sample.accelerometer - accBias_) + gravity_;
    state_.velocity += dt * state_.acceleration;
    state_.orientation = q;
    state_.angularVelocity = R.transpose() * w;
    // The fade runs on IMU time. Once it is used up, zeroing the orientation marks the correction
    // absent, and corrected() then returns state_ unchanged.
    if (smoothingRemaining_ > 0) {
        smoothingRemaining_ -= dt;
        if (smoothingRemaining_ <= 0) {
            smoothingRemaining_ = 0;
            correction_.orientation.setZero();
        }
    }
}

MotionState OutputPropagator::corrected() const {
    if (!correction_.usable()) return state_;
    // f falls from 1 just after applyOutput to 0 at the end of the fade. For example, with d = 0.5
    // s and 0.2 s integrated since, f = 0.3/0.5 = 0.6, so 60% of the position and velocity offset
    // is still added.
    const double f = smoothingRemaining_ / smoothingDuration_;
    MotionState c = state_;
    c.position = state_.position + f * correction_.position;
    c.velocity = state_.velocity + f * correction_.velocity;

    // Slerp from the identity to the correction by f.
    const double d = correction_.orientation(0);
    double identityWeight, correctionWeight;
    if (std::abs(d) < kSlerpLinearLimit) {
        const double a = std::acos(std::abs(d));
        identityWeight = std::sin((1 - f) * a) / std::sin(a);
        correctionWeight = std::sin(f * a) / std::sin(a);
    } else {
        identityWeight = 1 - f;
        correctionWeight = f;
    }
    // A negative w puts the correction on the far hemisphere. Negating the identity weight slerps
    // toward −identity, the same rotation, along the shorter arc.
    if (d < 0) identityWeight = -identityWeight;
    const Eigen::Vector4d q_f = identityWeight * IDENTITY + correctionWeight * correction_.orientation;

    // At f = 1, q_f is the full correction new ⊗ conj(seen), so this product gives the seen
    // orientation. At f = 0 it gives state_.
    c.orientation = util::quaternionProduct(util::conjugate(q_f), state_.orientation);
    if (c.orientation.squaredNorm() > 0) c.orientation.normalize();
    // Angular velocity stays fixed in the IMU frame: the uncorrected orientation takes it into IMU
    // coordinates, and the corrected orientation takes it back to the world frame.
    c.angularVelocity = util::rotationMatrix(c.orientation).transpose() * util::rotationMatrix(state_.orientation) *
        state_.angularVelocity;
    return c;
}

void OutputPropagator::resetFromOutput(const Output& output) {
    state_.time = output.time;
    state_.position = output.position();
    state_.orientation = output.orientation();
    state_.velocity = output.velocity();
    state_.angularVelocity = output.angularVelocity.cast<double>();
    state_.acceleration = output.acceleration.cast<double>();
    accBias_ = output.accBias();
    gyroBias_ = output.gyroBias();
    correction_.orientation.setZero();
}

MotionState OutputPropagator::predict(double t) {
    if (!hasState_) return MotionState();
    const MotionState c = corrected();
    if (c.time >= t) return c;
    if (integratedCount_ >= imuBuffer_.size()) return MotionState();
    // For example, with samples at 1.0, 1.1 and 1.2, only the first integrated, and t = 1.15, only
    // 1.1 is integrated.
    while (integratedCount_ < imuBuffer_.size() && imuBuffer_[integratedCount_].time <= t) {
        integrate(imuBuffer_[integratedCount_]);
        ++integratedCount_;
    }
    return corrected();
}

void OutputPropagator::applyOutput(const Output& output, double d, double maxJump) {
    std::size_t i = 0;
    // Samples next in line are integrated into the old state before they are erased, so with a
    // prior state integratedCount_ ends at least i.
    while (i < imuBuffer_.size() && output.time >= imuBuffer_[i].time) {
        if (hasState_ && integratedCount_ == i) {
            integrate(imuBuffer_[i]);
            integratedCount_ = i + 1;
        }
        ++i;
    }
    imuBuffer_.erase(imuBuffer_.begin(), imuBuffer_.begin() + static_cast<std::ptrdiff_t>(i));

    // The count falls short of i only without a prior state: the new base starts fresh and nothing
    // is re-integrated.
    if (integratedCount_ < i) {
        integratedCount_ = 0;
        resetFromOutput(output);
    } else {
        integratedCount_ -= i;
        // The pose the consumer has been seeing, at the newest integrated
        // sample; the new base is brought to the same time.
        const MotionState seen = corrected();
        resetFromOutput(output);
        for (std::size_t k = 0; k < integratedCount_; ++k) integrate(imuBuffer_[k]);
        // Before the first output there is nothing the consumer has seen.
        if (d > 0 && hasState_) {
            // Adding back this seen-minus-rebased difference at f = 1 makes the next report equal
            // the last one. A fade still running is already folded into seen.
            correction_ = difference(seen, corrected());
            const double jumpSquared = correction_.position.squaredNorm();
            if (!output.initializationCompleted && (maxJump < 0 || maxJump * maxJump > jumpSquared)) {
                smoothingDuration_ = smoothingRemaining_ = d;
            } else {
                correction_.orientation.setZero();
            }
        }
    }
    hasState_ = true;
}

}  // namespace odometry
