/*
 * Gives each DebugPublisher operation an empty default body, so a debug host overrides only the
 * reports it wants.
 */
#include "odometry/debug/debug_publisher.hpp"

namespace odometry {

void DebugPublisher::publish(const std::function<void(Output&)>&) {}

void DebugPublisher::publishMagnetometer(double, const float[3], const float[3]) {}

// The pointers are not read here, so a null cloud or null colours are accepted.
void DebugPublisher::publishPointCloud(int, const util::PointCloud*, const util::PointColors*, int) {}

void DebugPublisher::publishOutput(const std::shared_ptr<const quorvane::VioOutput>&) {}

void DebugPublisher::publishFrame(double, const VioAdapter&, const tracker::FrameSet&) {}

}  // namespace odometry
