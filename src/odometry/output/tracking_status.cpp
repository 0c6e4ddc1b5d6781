/*
 * Gives each TrackingStatus and TrackingLevel value its name; the switches have no default, so any
 * other number falls through to "?".
 */
#include "odometry/output/tracking_status.hpp"

namespace odometry {

const char* toString(TrackingStatus status) {
    switch (status) {
        case STATUS_NONE: return "NONE";
        case STATUS_INIT: return "INIT";
        case STATUS_TRACKING: return "TRACKING";
        case STATUS_LOST: return "LOST";
    }
    return "?";
}

const char* toString(TrackingLevel level) {
    switch (level) {
        case TRACKING_LEVEL_GOOD: return "GOOD";
        case TRACKING_LEVEL_DEGRADED: return "DEGRADED";
        case TRACKING_LEVEL_NOT_TRACKING: return "NOT_TRACKING";
    }
    return "?";
}

}  // namespace odometry
