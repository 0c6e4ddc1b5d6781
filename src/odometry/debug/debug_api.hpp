// The record a debug host connects to the engine (InternalAPI::
// connectDebugAPI), which the odometry hands to its components.
#ifndef QUORVANE_ODOMETRY_DEBUG_DEBUG_API_HPP
#define QUORVANE_ODOMETRY_DEBUG_DEBUG_API_HPP

namespace slam {
class DebugPublisher;
}

namespace odometry {

class DebugPublisher;

// Nothing in the engine implements the publishers; with none connected
// (null) nothing debug-related happens.
struct DebugAPI {
    // Sides of the SLAM publishers: the sliding-window back end's VIO, and
    // the SLAM behind either back end.
    enum SlamSide : int { VIO_SIDE = 0, SLAM_SIDE = 1 };

    DebugPublisher* publisher = nullptr;  // not owned
    // The SLAM's publishers by side; each may be null. Not owned.
    slam::DebugPublisher* slamPublishers[2] = {nullptr, nullptr};

    // The publisher of a side; null for none or an unknown side.
    slam::DebugPublisher* slamPublisher(int side) const {
        return side == VIO_SIDE || side == SLAM_SIDE ? slamPublishers[side] : nullptr;
    }
};

}  // namespace odometry

#endif
