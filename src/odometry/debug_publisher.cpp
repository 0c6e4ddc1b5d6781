/*
 * Gives the debug publisher's point-cloud hook an empty default body.
 */
#include "odometry/debug_publisher.hpp"

namespace odometry {

void DebugPublisher::publishPointCloud(int, const util::PointCloud*, const util::PointColors*, int) {}

}  // namespace odometry
