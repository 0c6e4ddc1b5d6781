/*
 * Scales a fixed noise value up when updates arrive closer together than a reference interval; the
 * one concrete implementation, returned by build, remembers the newest update time between calls.
 */
#include "odometry/filter/ekf_update_uncertainty.hpp"

#include <algorithm>
#include <limits>

namespace odometry {

namespace {

// Spacing below which the value stops growing (s).
constexpr double kMinSpacing = 1e-5;

class EkfUpdateUncertaintyImpl : public EkfUpdateUncertainty {
public:
    EkfUpdateUncertaintyImpl(double referenceInterval, double value)
        : value_(value), referenceInterval_(referenceInterval) {}

    double uncertainty(double time) final {
        const double dt = time - lastTime_;
        // With max, an out-of-order time cannot move the newest time back. Its negative dt then
        // hits the kMinSpacing floor. Example: interval 0.1, value 2, updates at 1.0 then 1.05
        // give 2·0.1/0.05 = 4.
        lastTime_ = std::max(lastTime_, time);
        if (dt >= referenceInterval_) return value_;
        // A NaN spacing falls here too: the largest value.
        return value_ * referenceInterval_ / (dt > kMinSpacing ? dt : kMinSpacing);
    }

private:
    double value_;
    // Minus infinity makes the first dt +infinity, so the first call returns value_.
    double lastTime_ = -std::numeric_limits<double>::infinity();
    double referenceInterval_;
};

}  // namespace

EkfUpdateUncertainty::~EkfUpdateUncertainty() = default;

std::unique_ptr<EkfUpdateUncertainty> EkfUpdateUncertainty::build(double referenceInterval, double value) {
    return std::make_unique<EkfUpdateUncertaintyImpl>(referenceInterval, value);
}

}  // namespace odometry
