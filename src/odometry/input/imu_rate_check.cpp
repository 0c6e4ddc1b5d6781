/*
 * Feeds each finite IMU sample time to an FpsEstimator, then every kIntervals samples compares its
 * rate with the minimum. A throttled warning is printed when a slow stretch begins.
 */
#include "odometry/input/imu_rate_check.hpp"

#include <cmath>

#include "util/error.hpp"
#include "util/fps_estimator.hpp"

namespace odometry {

ImuRateCheck::~ImuRateCheck() = default;

namespace {

class ImuRateCheckImpl : public ImuRateCheck {
public:
    explicit ImuRateCheckImpl(double minimumRate)
        : minimum_(minimumRate), rate_(util::FpsEstimator::build(minimumRate, kIntervals)) {}

    void add(double time) override {
        // A minimum of 0 or NaN turns the check off; non-finite times never reach the estimator.
        if (!(minimum_ > 0) || !std::isfinite(time)) return;
        rate_->addTimestamp(time);
        // The window holds kIntervals intervals from the (kIntervals + 1)-th
        // sample on; measured every kIntervals samples after that.
        if (++samples_ % kIntervals != 0 || samples_ <= kIntervals) return;
        const double rate = rate_->getFps();
        const bool slow = rate < minimum_;
        // Warns only on the change from not slow to slow. Example: a 20 Hz stream against a 100 Hz
        // minimum warns once, and again only after a measurement at or above 100 Hz re-arms
        // `slow_`.
        if (slow && !slow_ && warning_.shouldPrint()) {
            util::warnf(
                "The IMU rate is %.1f Hz, far below the %.0f Hz the odometry expects (`minImuRate`): its noise "
                "values do not fit such data and its error grows without another sign. Check the IMU's rate "
                "setting",
                rate, minimum_);
        }
        slow_ = slow;
    }

private:
    const double minimum_;
    std::unique_ptr<util::FpsEstimator> rate_;
    // With kIntervals 20, the first comparison comes at the 40th counted sample, then at the 60th,
    // 80th and so on.
    std::size_t samples_ = 0;
    bool slow_ = false;  // the last measurement was below the minimum
    util::WarningThrottle warning_;
};

}  // namespace

std::unique_ptr<ImuRateCheck> ImuRateCheck::build(double minimumRate) {
    return std::make_unique<ImuRateCheckImpl>(minimumRate);
}

}  // namespace odometry
