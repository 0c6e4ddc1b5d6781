/*
 * Stub of the synchronous SLAM driver: building one always throws std::logic_error, so none
 * exists.
 */
#include "slam/driver/sync_slam.hpp"

#include <stdexcept>

namespace slam {

std::unique_ptr<SyncSlam> SyncSlam::build(const odometry::Parameters&, const Slam::Input&, api::OutputProcessor*,
    DebugPublisher*) {
    throw std::logic_error("Quorvane error: the SLAM driver is not available in this build");
}

}  // namespace slam
