// The interface through which odometry components report debug data to a
// debug host. No component of the engine implements it; with none attached
// (a null pointer) nothing is published and nothing else changes.
#ifndef QUORVANE_ODOMETRY_DEBUG_PUBLISHER_HPP
#define QUORVANE_ODOMETRY_DEBUG_PUBLISHER_HPP

#include <functional>

#include "odometry/barometer_kf.hpp"
#include "odometry/synced_sample.hpp"
#include "util/point_cloud.hpp"

namespace odometry {

class DebugPublisher {
public:
    // Debug values; each component fills its own members.
    struct Output {
        Optional<AltitudeSample> rawAltitude;
        Optional<AltitudeSample> barometerAltitude;
        Optional<BarometerFilterDebug> barometerBias;
    };

    virtual ~DebugPublisher() = default;

    // Calls `fill` with a record to fill before returning; `fill` may refer
    // to objects that live only until then.
    virtual void publish(const std::function<void(Output&)>& fill) = 0;
    // Measured and expected magnetic field directions (world frame).
    virtual void publishMagnetometer(double time, const float measured[3], const float expected[3]) = 0;
    // kind 1: a raw lidar scan, 0 otherwise. `colors` may be null.
    virtual void publishPointCloud(
        int frameId, const util::PointCloud* cloud, const util::PointColors* colors, int kind) = 0;
};

}  // namespace odometry

#endif
