// A filter that records the names of the operations that change it, in call
// order, and otherwise behaves as the real one it wraps.
#ifndef QUORVANE_TESTS_COMMON_RECORDING_FILTER_HPP
#define QUORVANE_TESTS_COMMON_RECORDING_FILTER_HPP

#include <string>
#include <vector>

#include "common/forwarding_filter.hpp"
#include "parameters/parameters.hpp"

namespace test {

// Keeps two kinds of record. Every call to the changing() override appends its operation name to
// the caller's log, and the update overrides keep the arguments of their latest call in public
// fields before forwarding.
class RecordingFilter : public ForwardingFilter {
public:
    // The log is held by reference, so the vector must outlive the filter. The wrapped filter is a
    // new EKF built from parameters.
    RecordingFilter(const odometry::Parameters& parameters, std::vector<std::string>& log)
        : ForwardingFilter(odometry::EKF::build(parameters)), log_(log) {}

    // The arguments of the last updates of these kinds.
    Eigen::Matrix3d lastVelocityCovariance = Eigen::Matrix3d::Zero();
    // These fields start at zero and each call overwrites them, so a zero cannot tell "never
    // called" from a call with zero.
    double lastSpeedVariance = 0;
    float lastAltitude = 0;
    double lastZeroVelocityVariance = 0;
    Eigen::Vector3d lastGyroBias = Eigen::Vector3d::Zero();
    double lastGyroBiasVariance = 0;

    void velocityUpdate(const Eigen::Vector3d& velocity, const Eigen::Matrix3d& covariance) override {
        lastVelocityCovariance = covariance;
        ForwardingFilter::velocityUpdate(velocity, covariance);
    }
    void speedUpdate(double speed, double variance) override {
        lastSpeedVariance = variance;
        ForwardingFilter::speedUpdate(speed, variance);
    }
    void zeroVelocityUpdate(double variance) override {
        lastZeroVelocityVariance = variance;
        ForwardingFilter::zeroVelocityUpdate(variance);
    }
    void gyroBiasUpdate(const Eigen::Vector3d& bias, double variance) override {
        lastGyroBias = bias;
        lastGyroBiasVariance = variance;
        ForwardingFilter::gyroBiasUpdate(bias, variance);
    }
    // Only the altitude is kept; standardDeviation and trailIndex are forwarded without being
    // stored.
    void altitudeUpdate(float altitude, double standardDeviation, int trailIndex) override {
        lastAltitude = altitude;
        ForwardingFilter::altitudeUpdate(altitude, standardDeviation, trailIndex);
    }

protected:
    // emplace_back copies the name into a std::string, so the pointer need not outlive the call.
    void changing(const char* operation) override { log_.emplace_back(operation); }

private:
    std::vector<std::string>& log_;
};

}  // namespace test

#endif
