// A debug host connected through the engine's own interface
// (InternalAPI::connectDebugAPI) with a SLAM-side publisher sees the SLAM's
// steps: the map with the key-frame creator's map points flagged and the
// key frames' image-info pictures; an RGB-D run's key-frame clouds reach the
// outputs and the host.
#include <gtest/gtest.h>

#include <memory>

#include <opencv2/core.hpp>

#include "api/vio_output.hpp"
#include "common/kept_images_input.hpp"
#include "common/photos.hpp"
#include "common/test_data.hpp"
#include "evaluation/end_to_end_settings.hpp"
#include "evaluation/engine_run.hpp"
#include "front_door/internal_api.hpp"
#include "odometry/debug/debug_publisher.hpp"
#include "simulation/sequence.hpp"
#include "slam/slam_base/slam_debug_publisher.hpp"

namespace {

// Enables only the key-frame image-info channel, so publishImage checks that no other channel is
// sent. It also counts every per-frame callback for the pairing checks at the end.
class SlamWatcher : public slam::DebugPublisher {
public:
    bool isEnabled(std::int32_t channel) override { return channel == KEY_FRAME_IMAGE_INFO; }
    void beginFrame() override { ++frames; }
    void endFrame() override { ++ends; }
    void showMap(const slam::Map&) override { ++maps; }
    void showMapPoint(std::int32_t, const Eigen::Vector3d&, const Flags& flags) override {
        ++mapPoints;
        // Counts points with flag bit 6 set. The test expects this to cover some map points but
        // not all.
        creatorPoints += flags.test(6);
    }
    void publishImage(std::int32_t channel, const cv::Mat& image) override {
        ++images;
        EXPECT_EQ(channel, KEY_FRAME_IMAGE_INFO);
        EXPECT_EQ(image.type(), CV_8UC3);
    }

    int frames = 0, ends = 0, maps = 0, mapPoints = 0, creatorPoints = 0, images = 0;
};

class OdometryWatcher : public odometry::DebugPublisher {
public:
    // Counts only kind-0 clouds that exist and have points, so an empty or null publish does not
    // count.
    void publishPointCloud(int, const util::PointCloud* cloud, const util::PointColors*, int kind) override {
        if (kind == 0 && cloud != nullptr && !cloud->points.empty()) ++clouds;
    }
    void publishOutput(const std::shared_ptr<const quorvane::VioOutput>& output) override {
        // Only outputs that are api::Output can carry pointCloud; any other output type counts as
        // cloudless.
        const auto* engineOutput = dynamic_cast<const api::Output*>(output.get());
        if (engineOutput != nullptr && engineOutput->pointCloud) ++outputsWithCloud;
    }

    int clouds = 0;
    int outputsWithCloud = 0;
};

TEST(SlamDebugPublishing, AHostConnectedThroughTheEngineSeesTheSlam) {
    QUORVANE_REQUIRE_TEST_DATA(test::photosAvailable(), "OpenCV sample images");
    simulation::SequenceParameters settings = evaluation::endToEndSequence(4, 1);
    // Depth images make this an RGB-D run, the source of the key-frame clouds the odometry watcher
    // counts.
    settings.depth = true;
    const auto generator = simulation::SequenceGenerator::build(settings);
    const auto input = std::make_unique<test::KeptImagesInput>(evaluation::SequenceInput::fromGenerator(*generator, 4));

    SlamWatcher slamWatcher;
    OdometryWatcher odometryWatcher;
    odometry::DebugAPI debugApi;
    debugApi.publisher = &odometryWatcher;
    // The SLAM watcher is registered in the SLAM_SIDE slot, while the odometry watcher is the main
    // publisher.
    debugApi.slamPublishers[odometry::DebugAPI::SLAM_SIDE] = &slamWatcher;
    evaluation::EngineRunOptions options(
        evaluation::endToEndConfiguration() + "useSlam: true\nslamThread: false\ndepthPointCloud: true\n");
    // Connecting in onBuilt attaches the host before the first input, so no SLAM step goes unseen.
    options.onBuilt = [&](quorvane::Vio& vio) { dynamic_cast<api::InternalAPI&>(vio).connectDebugAPI(debugApi); };
    evaluation::runEngine(*input, options);

    EXPECT_GT(slamWatcher.frames, 3);
    // Every beginFrame is closed by an endFrame and brings exactly one map and one key-frame
    // image.
    EXPECT_EQ(slamWatcher.ends, slamWatcher.frames);
    EXPECT_EQ(slamWatcher.maps, slamWatcher.frames);
    EXPECT_EQ(slamWatcher.images, slamWatcher.frames);
    EXPECT_GT(slamWatcher.mapPoints, 0);
    EXPECT_GT(slamWatcher.creatorPoints, 0);
    EXPECT_LT(slamWatcher.creatorPoints, slamWatcher.mapPoints);
    EXPECT_GT(odometryWatcher.clouds, 0);
    EXPECT_GT(odometryWatcher.outputsWithCloud, 0);
}

}  // namespace
