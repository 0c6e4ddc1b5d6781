// The interface through which odometry components report debug data to a
// debug host: barometer and magnetometer values, point clouds and the
// trackers' feature lists. No component of the engine implements it; with
// none attached (a null pointer) nothing is published and nothing else
// changes. Owners keep a pointer to it (not owned). Every operation defaults
// to doing nothing.
#ifndef QUORVANE_ODOMETRY_DEBUG_DEBUG_PUBLISHER_HPP
#define QUORVANE_ODOMETRY_DEBUG_DEBUG_PUBLISHER_HPP

#include <functional>
#include <memory>
#include <vector>

#include <quorvane/output.hpp>

#include "odometry/debug/barometer_debug.hpp"
#include "odometry/debug/visual_update_visualizer.hpp"
#include "odometry/input/synced_sample.hpp"
#include "tracker/tracker.hpp"
#include "util/point_cloud.hpp"

namespace odometry {

class VioAdapter;

// The trackers' visualiser and the visual update's are part of the
// publisher, so the owners hand the publisher to the trackers and the visual
// update they build.
class DebugPublisher : public tracker::TrackerVisualizer, public VisualUpdateVisualizer {
public:
    // Debug values; each component fills its own members.
    struct Output {
        Optional<AltitudeSample> rawAltitude;
        Optional<AltitudeSample> barometerAltitude;
        Optional<BarometerFilterDebug> barometerBias;
    };

    // Calls `fill` with a record to fill before returning; `fill` may refer
    // to objects that live only until then.
    virtual void publish(const std::function<void(Output&)>& fill);
    // Measured and expected magnetic field directions (world frame).
    virtual void publishMagnetometer(double time, const float measured[3], const float expected[3]);
    // A debug cloud of frame `frameId`; `colors` may be null; `kind` is 1 for
    // the raw lidar scan, 0 for every other cloud. The pointers are valid
    // only during the call.
    virtual void publishPointCloud(
        int frameId, const util::PointCloud* cloud, const util::PointColors* colors, int kind);
    // Every output the engine delivers, on the thread that delivers it (the
    // engine's output handler); the output is an api::Output.
    virtual void publishOutput(const std::shared_ptr<const quorvane::VioOutput>& output);
    // A frame set at `time` with the state it was processed in (the
    // take-off initialiser's dead-reckoned trail); both are valid only
    // during the call.
    virtual void publishFrame(double time, const VioAdapter& state, const tracker::FrameSet& frameSet);

    void trackedFeatures(const tracker::FrameSet&, const std::vector<tracker::Feature>&) override {}
    void newFeatures(const tracker::FrameSet&, const std::vector<tracker::Feature>&) override {}
    void beginDrawing() override {}
    void drawPose(const Eigen::Vector3d&, const Eigen::Vector4d&, int) override {}
};

}  // namespace odometry

#endif
