// The odometry's own tracking status of an output and the tracking level of
// the EKF back end, as named numbers: records and files keep the numbers.
#ifndef QUORVANE_ODOMETRY_OUTPUT_TRACKING_STATUS_HPP
#define QUORVANE_ODOMETRY_OUTPUT_TRACKING_STATUS_HPP

#include <cstdint>

namespace odometry {

// Output::status. The public status (quorvane::TrackingStatus) joins NONE
// and INIT (see publicTrackingStatus).
enum TrackingStatus : std::int32_t {
    STATUS_NONE = 0,  // no estimate yet
    STATUS_INIT = 1,  // initialising
    STATUS_TRACKING = 2,
    STATUS_LOST = 3,
};

// EkfBackEnd::trackingLevel.
enum TrackingLevel : int {
    TRACKING_LEVEL_GOOD = 0,
    TRACKING_LEVEL_DEGRADED = 1,  // degraded, or the trail not yet full
    TRACKING_LEVEL_NOT_TRACKING = 2,
};

// "NONE", "INIT", "TRACKING", "LOST"; "GOOD", "DEGRADED", "NOT_TRACKING";
// "?" for a value without a name.
const char* toString(TrackingStatus status);
const char* toString(TrackingLevel level);

}  // namespace odometry

#endif
