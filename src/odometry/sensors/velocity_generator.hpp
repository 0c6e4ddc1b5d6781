// Velocity pseudo-measurements from the positions of absolute pose samples.
#ifndef QUORVANE_ODOMETRY_SENSORS_VELOCITY_GENERATOR_HPP
#define QUORVANE_ODOMETRY_SENSORS_VELOCITY_GENERATOR_HPP

#include <memory>

#include "odometry/input/synced_sample.hpp"
#include "parameters/parameters.hpp"
#include "slam/records/pose_sample.hpp"

namespace odometry {

// Differences the newest pose position with the newest older one at least
// `velocityFromPosesSpan` (s) before it, giving up when the first such one is
// more than three spans before. Keeps the poses of the last
// 3 · span + sampleSyncWindowSeconds seconds.
//
// Used on the thread that runs the back end only; no locking.
class VelocityGenerator {
public:
    // The record must outlive the generator.
    static std::unique_ptr<VelocityGenerator> build(const Parameters& parameters);
    static std::unique_ptr<VelocityGenerator> build(const Parameters&&) = delete;
    virtual ~VelocityGenerator();

    // Poses must come in strictly increasing time; others (and non-finite
    // ones) are ignored.
    virtual void addPose(const slam::PoseSample& sample) = 0;
    // When `velocity` is already set (a velocity input), switches the
    // generator off until setEnabled(true). Otherwise, when enabled and a
    // velocity can be made, sets it: time of the newest pose, identity
    // covariance, pseudoMeasurement true.
    virtual void generate(double time, Optional<VelocitySample>& velocity) = 0;
    virtual void setEnabled(bool enabled) = 0;
};

}  // namespace odometry

#endif
