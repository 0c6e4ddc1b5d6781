#include "odometry/sensors/heading_state.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "odometry/filter/ekf_update_uncertainty.hpp"
#include "util/error.hpp"
#include "util/rotation.hpp"

namespace odometry {

namespace {

// Horizontal length of the world forward direction below which it counts as
// vertical (no heading).
constexpr double kMinHorizontalForward = 0.01;
// 75°: a sample further from the forward direction disagrees.
constexpr double kMaxDisagreement = 1.3089969389957472;
// Disagreeing samples in a row that reset the orientation.
constexpr std::uint64_t MISMATCHES_TO_RESET = 10;

class HeadingStateImpl : public HeadingState {
public:
    explicit HeadingStateImpl(const Parameters& parameters)
        : parameters_(parameters),
          uncertainty_(EkfUpdateUncertainty::build(1.0, parameters.odometry.headingVariance)) {}

    Optional<Result> process(const HeadingSample& sample, const Eigen::Vector4d& orientation) final {
        const Eigen::Vector3d& forward_imu = parameters_.imuForward;
        if (forward_imu.isZero(0.0)) {
            if (!warnedNoForward_) {
                util::warn("Heading input ignored: calibration.json gives no `imuForward` direction.");
                warnedNoForward_ = true;
            }
            return {};
        }
        if (!std::isfinite(sample.heading)) return {};

        // R(q) maps world vectors into the IMU frame: world_R_imu = Rᵀ.
        const Eigen::Matrix3d R = util::rotationMatrix(orientation);
        const Eigen::Vector3d forward_world = R.transpose() * forward_imu;
        const double fx = forward_world.x(), fy = forward_world.y();
        const double horizontal = std::sqrt(fx * fx + fy * fy);
        if (horizontal < kMinHorizontalForward) return {};

        const double yaw = util::headingToYaw(sample.heading);
        const double c = std::clamp((std::cos(yaw) * fx + std::sin(yaw) * fy) /
                (std::sqrt(std::cos(yaw) * std::cos(yaw) + std::sin(yaw) * std::sin(yaw)) * horizontal),
            -1.0, 1.0);
        Result result;
        if (std::acos(c) > kMaxDisagreement) {
            if (++mismatchCount_ < MISMATCHES_TO_RESET) return {};
            // Turn about the vertical by d so that the forward direction
            // points along the heading: R · Rz(d) as world-to-IMU.
            const double d = std::atan2(fy, fx) - yaw;
            Eigen::Matrix3d Rz;
            Rz << std::cos(d), -std::sin(d), 0, std::sin(d), std::cos(d), 0, 0, 0, 1;
            result.resetOrientation = true;
            result.orientation = util::quaternionFromRotationMatrix(R * Rz);
        }
        mismatchCount_ = 0;
        result.time = sample.time;
        result.heading = sample.heading;
        result.variance = uncertainty_->uncertainty(sample.time);
        return result;
    }

private:
    const Parameters& parameters_;
    std::unique_ptr<EkfUpdateUncertainty> uncertainty_;
    std::uint64_t mismatchCount_ = 0;
    bool warnedNoForward_ = false;
};

}  // namespace

HeadingState::~HeadingState() = default;

std::unique_ptr<HeadingState> HeadingState::build(const Parameters& parameters) {
    return std::make_unique<HeadingStateImpl>(parameters);
}

}  // namespace odometry
