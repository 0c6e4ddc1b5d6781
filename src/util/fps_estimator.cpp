/*
 * Estimates an event rate from timestamps as the reciprocal of the median interval. Each positive
 * gap between successive timestamps goes into a RingBuffer of fixed length. getFps copies the
 * stored intervals into a reused scratch vector, sorts them, and caches the result until the next
 * timestamp arrives. For example, intervals 0.1, 0.1 and 0.2 sort to a middle value of 0.1, which
 * gives 10.
 */
#include "util/fps_estimator.hpp"

#include <algorithm>
#include <vector>

#include "util/error.hpp"
#include "util/sample_rate.hpp"

namespace util {
namespace {

class FpsEstimatorImpl : public FpsEstimator {
public:
    FpsEstimatorImpl(double defaultFps, size_t windowLength) : intervals_(windowLength), defaultFps_(defaultFps) {
        scratch_.reserve(windowLength);
    }

    void addTimestamp(double t) override {
        // Clears the cache even when no interval is stored, since the reference timestamp still
        // changes.
        cacheValid_ = false;
        if (hasPrevious_ && t - previous_ > 0) intervals_.push(t - previous_);
        previous_ = t;
        hasPrevious_ = true;
    }

    double getFps() override {
        const size_t n = intervals_.count;
        if (n < 2) return defaultFps_;
        if (cacheValid_) return cachedFps_;
        scratch_.assign(intervals_.values.begin(), intervals_.values.begin() + static_cast<std::ptrdiff_t>(n));
        std::sort(scratch_.begin(), scratch_.end());
        const double median = scratch_[n / 2];  // the upper median for an even count
        // The stored intervals are all positive, so this returns the default rate only if the
        // buffer holds other values.
        if (median <= 0) return defaultFps_;
        cachedFps_ = 1 / median;
        cacheValid_ = true;
        return cachedFps_;
    }

private:
    RingBuffer intervals_;
    double defaultFps_;
    bool hasPrevious_ = false;
    double previous_ = 0;
    bool cacheValid_ = false;
    double cachedFps_ = 0;
    std::vector<double> scratch_;
};

}  // namespace

std::unique_ptr<FpsEstimator> FpsEstimator::build(double defaultFps, size_t windowLength) {
    if (windowLength == 0) throwCheckFailure(14);
    return std::make_unique<FpsEstimatorImpl>(defaultFps, windowLength);
}

}  // namespace util
