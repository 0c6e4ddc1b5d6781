// Every odometry component built from a record set up in code refuses the
// values it cannot run with in the one text the parameter load uses:
// "Quorvane error: `key` = value: the constraint".
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "common/error_text.hpp"
#include "odometry/filter/ekf.hpp"
#include "odometry/geometry/track_geometry.hpp"
#include "odometry/input/sample_sync.hpp"
#include "odometry/output/tracking_quality.hpp"
#include "odometry/sensors/accelerometer_stationarity.hpp"
#include "odometry/tracks/track_store.hpp"
#include "odometry/visual_update/visual_update.hpp"
#include "parameters/parameters.hpp"

namespace {

using odometry::Parameters;

// One refusal case: a label naming the component for failure output, a change applied to default
// Parameters, the constructor or builder under test, and the exact message it must produce.
struct Refusal {
    const char* component;
    // Applies only the refused value or values on top of the defaults; every other field keeps its
    // default, so each case tests one constraint.
    std::function<void(Parameters&)> set;
    // Called only for its side effect. Any object built is discarded at once, so just the check at
    // construction matters.
    std::function<void(const Parameters&)> build;
    // Compared with the whole error text, so any change to the wording, the key, the printed value
    // or the constraint fails the case.
    const char* text;
};

TEST(ParameterRefusals, EveryBuildUsesTheLoadsText) {
    // Each wrapper discards the built object so that a static `build` fits
    // `std::function<void(const Parameters&)>`. One wrapper serves every case for that component.
    const auto ekf = [](const Parameters& p) { odometry::EKF::build(p); };
    const auto store = [](const Parameters& p) { odometry::TrackStore::build(p); };
    const auto visualUpdate = [](const Parameters& p) { odometry::VisualUpdate::build(p); };
    // `cameraTrailLength` appears twice with different limits. The filter rejects -1 as below 0.
    // The track store rejects 3 because, by its message, the default tail plus middle slots come
    // to 4 and the length must exceed that.
    const Refusal cases[] = {
        {"filter", [](Parameters& p) { p.odometry.cameraTrailLength = -1; }, ekf,
            "Quorvane error: `cameraTrailLength` = -1: must be at least 0"},
        {"filter",
            [](Parameters& p) {
                // The refusal concerns a pair of keys, so both are set.
                p.odometry.stationaryImuAveraging = true;
                // Setting `freezeWhenStationary` to false explicitly keeps the case independent of
                // that key's default.
                p.odometry.freezeWhenStationary = false;
            },
            ekf, "Quorvane error: `stationaryImuAveraging` = true: requires `freezeWhenStationary` = true"},
        {"filter", [](Parameters& p) { p.odometry.startupZeroVelocityTimeConstant = 0; }, ekf,
            "Quorvane error: `startupZeroVelocityTimeConstant` = 0: must be finite and positive"},
        {"track store", [](Parameters& p) { p.odometry.cameraTrailTailSlots = -2; }, store,
            "Quorvane error: `cameraTrailTailSlots` = -2: must be at least 0"},
        {"track store", [](Parameters& p) { p.odometry.cameraTrailLength = 3; }, store,
            "Quorvane error: `cameraTrailLength` = 3: must exceed `cameraTrailTailSlots` + `cameraTrailMiddleSlots` = "
            "4"},
        {"track store", [](Parameters& p) { p.odometry.observationSelectionFraction = 1.5; }, store,
            "Quorvane error: `observationSelectionFraction` = 1.5: must lie in [0, 1]"},
        {"track store", [](Parameters& p) { p.odometry.visualObservationSelection = 3; }, store,
            "Quorvane error: `visualObservationSelection` = 3: must be 0, 1 or 2"},
        {"visual update", [](Parameters& p) { p.odometry.trackSamplingMethod = 4; }, visualUpdate,
            "Quorvane error: `trackSamplingMethod` = 4: must be 0, 1, 2 or 3"},
        {"visual update", [](Parameters& p) { p.slam.maxSlamPointUpdates = 0; }, visualUpdate,
            "Quorvane error: `maxSlamPointUpdates` = 0: must be at least 1"},
        {"visual update", [](Parameters& p) { p.odometry.visualUpdateBatchRatio = -1; }, visualUpdate,
            "Quorvane error: `visualUpdateBatchRatio` = -1: must be finite and non-negative"},
        {"track geometry", [](Parameters& p) { p.odometry.triangulationMaxIterations = -1; },
            [](const Parameters& p) { odometry::TrackGeometry geometry(p); },
            "Quorvane error: `triangulationMaxIterations` = -1: must be at least 0"},
        {"stationarity", [](Parameters& p) { p.odometry.imuStationarityWindow = 2; },
            [](const Parameters& p) { odometry::AccelerometerStationarity stationarity(p); },
            "Quorvane error: `imuStationarityWindow` = 2: must lie in [3, 1e6]"},
        {"tracking quality", [](Parameters& p) { p.odometry.keyframeInterval = 0; },
            [](const Parameters& p) { odometry::TrackingQualityEstimator::build(p); },
            "Quorvane error: `keyframeInterval` = 0: must be at least 1"},
        {"synchroniser", [](Parameters& p) { p.odometry.frameQueueSize = 0; },
            [](const Parameters& p) {
                // Only the queue size is under test, so a callback that accepts every sample is
                // enough to satisfy `build`.
                odometry::SampleSync::build(p, [](odometry::SyncedSample&, const auto&, const auto&) { return true; });
            },
            "Quorvane error: `frameQueueSize` = 0: must be at least 1"},
    };
    for (const Refusal& c : cases) {
        // A fresh default record per case, so one case's change cannot leak into the next and trip
        // a different check.
        Parameters parameters;
        c.set(parameters);
        // `errorText` runs the build and yields the error text it raised. The component label is
        // streamed so a failure names which refusal broke.
        EXPECT_EQ(test::errorText([&] { c.build(parameters); }), c.text) << c.component;
    }
}

}  // namespace
