// A feedback controller for a threshold: every measurement moves an exponent
// one step up (measurement at or above the target) or down (below it), and the
// threshold is scale * base^exponent, with the exponent clamped. Four users
// have their own constants, hence the four factories.
#ifndef QUORVANE_TRACKER_DETECTION_DYNAMIC_THRESHOLD_HPP
#define QUORVANE_TRACKER_DETECTION_DYNAMIC_THRESHOLD_HPP

#include <memory>

#include "parameters/parameters.hpp"

namespace tracker {

class DynamicThreshold {
public:
    virtual ~DynamicThreshold() = default;
    // Steps the exponent by the measurement and returns the new threshold. A
    // NaN measurement steps up.
    virtual float update(float measured) = 0;
    // The current threshold, unchanged.
    virtual float value() const = 0;

    // The constants of one controller; the threshold starts at `scale`.
    struct Constants {
        float scale;
        float target;
        float stepBelow;
        float stepAbove;
        float minPower;
        float maxPower;
        float base;
    };
    static std::unique_ptr<DynamicThreshold> build(const Constants& constants);

    // Deviation of the visual update's chi-squared test; measured: rejected
    // tracks of the last update.
    static std::unique_ptr<DynamicThreshold> buildForVisualUpdate(const odometry::ParametersOdometry& parameters);
    // Minimum pixel distance between detected features; measured: live tracks.
    static std::unique_ptr<DynamicThreshold> buildForFeatureDistance(
        int width, int height, const odometry::ParametersTracker& parameters);
    // FAST corner threshold; measured: raw keypoints of the last detection.
    static std::unique_ptr<DynamicThreshold> buildForFast(const odometry::ParametersTracker& parameters);
    // Optical-flow minimum eigenvalue; measured: fraction of points tracked.
    static std::unique_ptr<DynamicThreshold> buildForOpticalFlow(const odometry::ParametersTracker& parameters);
};

}  // namespace tracker

#endif
