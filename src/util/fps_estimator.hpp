// Robust event-rate estimate from a stream of timestamps.
#ifndef QUORVANE_UTIL_FPS_ESTIMATOR_HPP
#define QUORVANE_UTIL_FPS_ESTIMATOR_HPP

#include <cstddef>
#include <memory>

namespace util {

// Rate as the reciprocal of the median of the recent positive intervals
// between timestamps, or a default rate until two intervals are known. Not
// locked: one thread at a time.
class FpsEstimator {
public:
    virtual ~FpsEstimator() = default;

    // Timestamp in seconds. A timestamp that repeats or goes backwards adds no
    // interval but becomes the reference for the next one.
    virtual void addTimestamp(double t) = 0;

    // 1 / (upper median interval of the window), or the default rate while
    // fewer than two intervals are stored.
    virtual double getFps() = 0;

    // windowLength intervals are kept; 0 fails with check 14.
    static std::unique_ptr<FpsEstimator> build(double defaultFps, size_t windowLength);
};

}  // namespace util

#endif
