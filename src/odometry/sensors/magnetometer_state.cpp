/*
 * Prepares magnetometer samples for the EKF: calibrate rotates each reading into the IMU frame and
 * attaches a declination, and publishMagnetometerDebug compares measured and expected field
 * directions in the world for a debug publisher. The rotation is copied at construction, while the
 * declination parameter is read on every call.
 */
#include "odometry/sensors/magnetometer_state.hpp"

#include <cmath>

#include "odometry/debug/debug_publisher.hpp"
#include "util/error.hpp"
#include "util/rotation.hpp"

namespace odometry {

namespace {

// 180 / π.
constexpr double kDegreesPerRadian = 57.29577951308232;

// Any component different from 0 (NaN included) means a field was given.
bool hasField(const Eigen::Vector3d& field) { return !(field.x() == 0.0 && field.y() == 0.0 && field.z() == 0.0); }

class MagnetometerStateImplementation : public MagnetometerState {
public:
    explicit MagnetometerStateImplementation(const Parameters& parameters)
        : parameters_(parameters), rotation_(parameters.imuToMagnetometer.transpose()) {}

    CalibratedMagnetometerSample calibrate(const MagnetometerSample& sample) final {
        double declination = parameters_.odometry.magneticDeclinationDegrees;
        const Eigen::Vector3d& w = sample.worldMagneticField;
        // Angle of the horizontal field from north towards east.
        if (hasField(w)) declination = 90.0 - std::atan2(w.y(), w.x()) * kDegreesPerRadian;
        // Warns once whatever the source, including a world field pointing due north.
        if (declination == 0.0 && !warnedZeroDeclination_) {
            util::warn(
                "Assuming zero declination with magnetometer sample(s). For better accuracy, use "
                "addWorldMagneticField() or set the parameter `magneticDeclinationDegrees`.");
            warnedZeroDeclination_ = true;
        }
        CalibratedMagnetometerSample calibrated;
        calibrated.time = sample.time;
        calibrated.magneticField = rotation_ * sample.magneticField;
        calibrated.declinationDegrees = declination;
        calibrated.worldMagneticField = sample.worldMagneticField;
        return calibrated;
    }

private:
    const Parameters& parameters_;
    bool warnedZeroDeclination_ = false;
    Eigen::Matrix3d rotation_;
};

}  // namespace

MagnetometerState::~MagnetometerState() = default;

std::unique_ptr<MagnetometerState> MagnetometerState::build(const Parameters& parameters) {
    return std::make_unique<MagnetometerStateImplementation>(parameters);
}

void publishMagnetometerDebug(const Parameters& parameters, const CalibratedMagnetometerSample& sample,
    const Eigen::Vector3d& magnetometerBias, const Eigen::Vector4d& orientation, DebugPublisher* publisher) {
    if (!publisher) return;
    const Eigen::Matrix3d R = util::rotationMatrix(orientation);
    // Rᵀ takes the bias-corrected reading from the IMU frame into the world; a zero vector stays
    // zero.
    Eigen::Vector3d measured = R.transpose() * (sample.magneticField - magnetometerBias);
    if (measured.squaredNorm() > 0) measured.normalize();
    Eigen::Vector3d expected;
    if (hasField(sample.worldMagneticField)) {
        expected = sample.worldMagneticField;
        if (expected.squaredNorm() > 0) expected.normalize();
    } else {
        // Without a world field the expected direction is horizontal, at the parameter's
        // declination turned into a yaw.
        const double yaw = util::headingToYaw(parameters.odometry.magneticDeclinationDegrees);
        expected = Eigen::Vector3d(std::cos(yaw), std::sin(yaw), 0);
    }
    const Eigen::Vector3f m = measured.cast<float>(), e = expected.cast<float>();
    const float measuredArray[3] = {m.x(), m.y(), m.z()};
    const float expectedArray[3] = {e.x(), e.y(), e.z()};
    publisher->publishMagnetometer(sample.time, measuredArray, expectedArray);
}

}  // namespace odometry
