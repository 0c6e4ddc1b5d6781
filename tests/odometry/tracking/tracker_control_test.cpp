// The tracker control: visual stationarity verdicts and hold time, the flow
// predictor's paths with pinhole cameras, and the descriptor-tracker path.
#include "odometry/tracking/tracker_control.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "common/error_text.hpp"
#include "common/frame_set_fixtures.hpp"
#include "common/rendered_rig.hpp"
#include "common/time_limit.hpp"
#include "odometry/tracking/fake_trail.hpp"

namespace {

using odometry::TrackerControl;
using tracker::Feature;

constexpr double kFocal = 500;

// The optical-flow tracker's stand-in: outputs a scripted feature list and,
// when asked, calls the predictor once and keeps what it predicted.
class ScriptedTracker : public tracker::Tracker {
public:
    struct Script {
        std::vector<Feature> features;
        // Predictor call: points, ids, from frame, to frame, the two ints.
        std::vector<Feature::Point> points;
        std::vector<std::int32_t> ids;
        int from = 0, to = 0, fromPrevious = 0, toPrevious = 0;
        bool predict = false;
        std::vector<Feature::Point> predicted;
        const tracker::CameraPosePrior* prior = nullptr;
        tracker::TrackerVisualizer* visualizer = nullptr;
        std::vector<int> removed;
    };

    explicit ScriptedTracker(Script& script) : script_(script) {}

    void process(const Input& input, std::vector<Feature>& output) override {
        output = script_.features;
        script_.prior = input.posePrior;
        if (!script_.predict) return;
        tracker::FrameSet::FrameList frames;
        input.frameSet->getVioFrames(frames);
        (*input.predictor)(script_.points, script_.ids, frames.at(static_cast<std::size_t>(script_.from)),
            frames.at(static_cast<std::size_t>(script_.to)), script_.fromPrevious, script_.toPrevious,
            script_.predicted);
    }
    void removeTrack(std::int32_t id) override { script_.removed.push_back(id); }
    void setVisualizer(tracker::TrackerVisualizer* visualizer) override { script_.visualizer = visualizer; }
    void reset() override {}

private:
    Script& script_;
};

// Frame sets of `cameras` pinhole cameras (640 x 480, focal 500), camera i at
// x = 0.1 i, all looking along +z.
class ControlTest : public ::testing::Test {
protected:
    ControlTest() { trail_.trail = {test::FakeTrail::Pose{}}; }

    std::shared_ptr<tracker::FrameSet> frameSet(std::size_t cameras, double time) {
        auto set = std::make_shared<tracker::FrameSet>();
        std::vector<test::FrameSpec> specs(cameras, test::gray(640, 480));
        set->setFromInputFrameSet(input_.build(specs, time), config_);
        test::Calibration calibration(cameras);
        for (std::size_t i = 0; i < cameras; ++i) calibration.imuToCamera[i](0, 3) = -0.1 * static_cast<double>(i);
        calibration.configure(*config_, *set, parameters_);
        for (auto& frame : set->frames) frame->camera = test::pinhole(640, 480, kFocal);
        set->time = time;
        set->receivedTime = time;
        return set;
    }

    std::unique_ptr<TrackerControl> control() {
        TrackerControl::TrackerFactories factories;
        factories.opticalFlow = [this](
                                    const odometry::Parameters&) { return std::make_unique<ScriptedTracker>(script_); };
        return TrackerControl::build(parameters_, factories);
    }

    // n tracks of camera `camera` (ids from `firstId`) on a grid; the first
    // `moved` of them shifted 10 px (about 1.1 degrees).
    static std::vector<Feature> tracks(int n, int moved, int camera = 0, int firstId = 1) {
        std::vector<Feature> out;
        for (int i = 0; i < n; ++i) {
            Feature f;
            f.id = firstId + i;
            f.cameraIndex[0] = camera;
            f.status[0] = Feature::TRACKED;
            f.pixel[0] = {50.0f + 12.0f * static_cast<float>(i % 40), 50.0f + 12.0f * static_cast<float>(i / 40)};
            if (i < moved) f.pixel[0].x += 10.0f;
            out.push_back(f);
        }
        return out;
    }

    // TrackerControl::apply with the frame set's own VIO frame list.
    void apply(TrackerControl& tc, const std::shared_ptr<tracker::FrameSet>& set, const TrackerControl::Input& input,
        TrackerControl::Output& out) {
        tracker::FrameSet::FrameList frames;
        set->getVioFrames(frames);
        tc.apply(trail_, set, frames, input, out);
    }

    odometry::Parameters parameters_;
    test::InputBuilder input_;
    std::shared_ptr<tracker::FrameSetConfig> config_ = tracker::FrameSetConfig::build();
    ScriptedTracker::Script script_;
    test::FakeTrail trail_;
};

// Verdicts against a reference frame of n tracks, by how many tracks match
// and how many of those stayed still (defaults: 0.2 degrees, 15 % of 200
// tracks, 90 % still).
TEST_F(ControlTest, StationarityVerdicts) {
    struct Case {
        int matched;
        int moved;
        int expected;
    };
    for (const Case& c : {Case{30, 0, 1}, Case{31, 3, 0}, Case{31, 4, 2}, Case{40, 4, 0}, Case{40, 5, 2}}) {
        auto tc = control();
        TrackerControl::Output out;
        script_.features = tracks(c.matched, 0);
        apply(*tc, frameSet(1, 1.0), {}, out);
        EXPECT_EQ(out.visualStationarity, 1);  // no reference yet
        EXPECT_FALSE(out.stationary);
        EXPECT_EQ(out.frameTimeDelta, 0.0);
        script_.features = tracks(c.matched, c.moved);
        apply(*tc, frameSet(1, 1.1), {}, out);
        EXPECT_EQ(out.visualStationarity, c.expected) << c.matched << " matched, " << c.moved << " moved";
        EXPECT_NEAR(out.frameTimeDelta, 0.1, 1e-12);
    }

    // Features that are not valid give no bearing: 31 listed, 30 counted.
    auto tc = control();
    TrackerControl::Output out;
    script_.features = tracks(31, 0);
    apply(*tc, frameSet(1, 1.0), {}, out);
    script_.features[0].status[0] = Feature::LOST;
    apply(*tc, frameSet(1, 1.1), {}, out);
    EXPECT_EQ(out.visualStationarity, 1);
    // The reference was refreshed without track 1, so it is unmatched again.
    script_.features[0].status[0] = Feature::TRACKED;
    apply(*tc, frameSet(1, 1.2), {}, out);
    EXPECT_EQ(out.visualStationarity, 1);
    apply(*tc, frameSet(1, 1.25), {}, out);
    EXPECT_EQ(out.visualStationarity, 0);
    tc->resetStationarity();
    apply(*tc, frameSet(1, 1.3), {}, out);
    EXPECT_EQ(out.visualStationarity, 1);
    apply(*tc, frameSet(1, 1.4), {}, out);
    EXPECT_EQ(out.visualStationarity, 0);
}

TEST_F(ControlTest, StationaryAfterTheHoldTime) {
    auto tc = control();
    TrackerControl::Output out;
    script_.features = tracks(40, 0);
    const std::vector<std::pair<double, bool>> frames = {
        {1.0, false}, {1.1, false}, {1.19, false}, {1.25, true}, {1.6, true}};
    for (const auto& [time, stationary] : frames) {
        apply(*tc, frameSet(1, time), {}, out);
        EXPECT_EQ(out.stationary, stationary) << time;
    }
    // Motion resets the clock; the moved frame becomes the reference.
    script_.features = tracks(40, 40);
    apply(*tc, frameSet(1, 1.7), {}, out);
    EXPECT_EQ(out.visualStationarity, 2);
    EXPECT_FALSE(out.stationary);
    apply(*tc, frameSet(1, 1.95), {}, out);
    EXPECT_EQ(out.visualStationarity, 0);
    EXPECT_TRUE(out.stationary);
}

// A frame set with more VIO frames than the reference: the new camera has no
// reference, so the verdict is undecided and the reference is refreshed
// instead of failing on every later frame.
TEST_F(ControlTest, GrowingFrameCountRefreshesTheReference) {
    auto tc = control();
    TrackerControl::Output out;
    script_.features = tracks(40, 0);
    apply(*tc, frameSet(1, 1.0), {}, out);
    apply(*tc, frameSet(1, 1.1), {}, out);
    EXPECT_EQ(out.visualStationarity, 0);
    std::vector<Feature> both = tracks(40, 0);
    for (const Feature& f : tracks(40, 0, 1, 100)) both.push_back(f);
    script_.features = both;
    ASSERT_NO_THROW(apply(*tc, frameSet(2, 1.2), {}, out));
    EXPECT_EQ(out.visualStationarity, 1);
    apply(*tc, frameSet(2, 1.3), {}, out);
    EXPECT_EQ(out.visualStationarity, 0);

    // A feature of a camera past the VIO frames is an error.
    script_.features = tracks(1, 0, 2);
    EXPECT_THROW(apply(*tc, frameSet(2, 1.4), {}, out), std::out_of_range);
}

class PredictorTest : public ControlTest {
protected:
    std::vector<Feature::Point> predict(const std::vector<Feature::Point>& points, int from, int to, int fromPrevious,
        int toPrevious, const TrackerControl::Input& input = {}) {
        script_.predict = true;
        script_.points = points;
        script_.ids.clear();
        for (std::size_t i = 0; i < points.size(); ++i) script_.ids.push_back(static_cast<int>(i) + 1);
        script_.from = from;
        script_.to = to;
        script_.fromPrevious = fromPrevious;
        script_.toPrevious = toPrevious;
        auto tc = control();
        TrackerControl::Output out;
        apply(*tc, frameSet(2, 1.0), input, out);
        EXPECT_EQ(script_.predicted.size(), points.size());
        return script_.predicted;
    }

    static Feature::Point pixelOf(const Eigen::Vector3d& p_camera) {
        return {static_cast<float>(320 + kFocal * p_camera.x() / p_camera.z()),
            static_cast<float>(240 + kFocal * p_camera.y() / p_camera.z())};
    }
    static Eigen::Vector3d rayOf(const Feature::Point& pixel) {
        return Eigen::Vector3d((pixel.x - 320) / kFocal, (pixel.y - 240) / kFocal, 1).normalized();
    }
};

// Not tracking: into the other camera through a point at flowPredictionDepth
// along the ray; a step from the previous frame set keeps the points.
TEST_F(PredictorTest, NotTracking) {
    trail_.tracking = false;
    const std::vector<Feature::Point> points = {{320, 240}, {100, 400}, {600, 30}};
    const std::vector<Feature::Point> predicted = predict(points, 0, 1, 0, 0);
    for (std::size_t i = 0; i < points.size(); ++i) {
        // Camera 1 sits 0.1 m right of camera 0.
        const Feature::Point expected = pixelOf(rayOf(points[i]) * 3.0 - Eigen::Vector3d(0.1, 0, 0));
        EXPECT_NEAR(predicted[i].x, expected.x, 1e-3) << i;
        EXPECT_NEAR(predicted[i].y, expected.y, 1e-3) << i;
    }
    const std::vector<Feature::Point> same = predict(points, 0, 0, 1, 0);
    for (std::size_t i = 0; i < points.size(); ++i) EXPECT_EQ(same[i].x, points[i].x);
    EXPECT_TRUE(predict({}, 0, 1, 0, 0).empty());
}

// Tracking: from the previous pose of camera 0 to its current pose, which
// moved 0.5 m forward. A track with a world point is projected from it; one
// without goes through flowPredictionDepth; a point that does not project
// into the target camera stays where it was.
TEST_F(PredictorTest, TrackingWithAndWithoutTrackPoints) {
    trail_.trail = {test::FakeTrail::Pose{0.9, Eigen::Vector3d::Zero(), Eigen::Quaterniond::Identity()}};
    trail_.current = {1.0, Eigen::Vector3d(0, 0, 0.5), Eigen::Quaterniond::Identity()};
    trail_.points[1] = Eigen::Vector3d(0.4, -0.2, 2.5);  // the track of point 0
    trail_.points[3] = Eigen::Vector3d(0.0, 0.0, 0.2);   // point 2: now behind the camera
    const std::vector<Feature::Point> points = {{300, 200}, {420, 300}, {639, 479}};
    const std::vector<Feature::Point> predicted = predict(points, 0, 0, 1, 0);
    const Feature::Point fromPoint = pixelOf(Eigen::Vector3d(0.4, -0.2, 2.0));
    EXPECT_NEAR(predicted[0].x, fromPoint.x, 1e-3);
    EXPECT_NEAR(predicted[0].y, fromPoint.y, 1e-3);
    const Feature::Point fromDepth = pixelOf(rayOf(points[1]) * 3.0 - Eigen::Vector3d(0, 0, 0.5));
    EXPECT_NEAR(predicted[1].x, fromDepth.x, 1e-3);
    EXPECT_NEAR(predicted[1].y, fromDepth.y, 1e-3);
    // Its point is behind the target camera: kept where it was.
    EXPECT_EQ(predicted[2].x, 639.0f);
    EXPECT_EQ(predicted[2].y, 479.0f);

    // Fewer ids than points is an error.
    script_.ids.pop_back();
    auto tc = control();
    TrackerControl::Output out;
    EXPECT_THROW(apply(*tc, frameSet(2, 1.0), {}, out), std::out_of_range);
}

// With a ground distance, a ray pointing down meets a plane that far below
// the camera. The camera looks along world +x with its y axis down; it moved
// 1 m forward since the previous frame set.
TEST_F(PredictorTest, GroundPlane) {
    Eigen::Matrix3d world_R_camera;
    world_R_camera << 0, 0, 1, -1, 0, 0, 0, -1, 0;
    const Eigen::Quaterniond orientation(world_R_camera);  // IMU = camera here
    trail_.trail = {test::FakeTrail::Pose{0.9, Eigen::Vector3d::Zero(), orientation}};
    trail_.current = {1.0, Eigen::Vector3d(1, 0, 0), orientation};
    trail_.points[1] = Eigen::Vector3d(100, 100, 100);  // ignored with a ground distance
    TrackerControl::Input input;
    input.groundDistance = 1.5;
    const std::vector<Feature::Point> points = {{320, 400}, {200, 300}, {320, 100}};
    const std::vector<Feature::Point> predicted = predict(points, 0, 0, 1, 0, input);
    for (std::size_t i = 0; i < 2; ++i) {
        // The ray from the previous camera position meets z = -1.5.
        const Eigen::Vector3d ray_world = world_R_camera * rayOf(points[i]);
        const Eigen::Vector3d p_world = ray_world * (1.5 / -ray_world.z());
        const Feature::Point expected = pixelOf(world_R_camera.transpose() * (p_world - Eigen::Vector3d(1, 0, 0)));
        EXPECT_NEAR(predicted[i].x, expected.x, 1e-3) << i;
        EXPECT_NEAR(predicted[i].y, expected.y, 1e-3) << i;
    }
    // A ray above the horizon is scaled by the distance alone.
    const Eigen::Vector3d p_world = world_R_camera * rayOf(points[2]) * 1.5;
    const Feature::Point expected = pixelOf(world_R_camera.transpose() * (p_world - Eigen::Vector3d(1, 0, 0)));
    EXPECT_NEAR(predicted[2].x, expected.x, 1e-3);
}

TEST_F(ControlTest, OpticalFlowPathPassesPriorPublisherAndRemovals) {
    odometry::DebugPublisher publisher;
    parameters_.tracker.useStereoUpright2p = true;
    auto tc = control();
    TrackerControl::Output out;
    odometry::FrameVisualization visualization;
    TrackerControl::Input input;
    input.visualization = &visualization;
    tc->removeTrack(3);  // no tracker yet: nothing to tell
    tc->setDebugPublisher(&publisher);
    script_.features = tracks(5, 0);
    apply(*tc, frameSet(2, 1.0), input, out);
    EXPECT_EQ(script_.visualizer, &publisher);
    EXPECT_NE(script_.prior, nullptr);
    EXPECT_EQ(out.features.size(), 5u);
    EXPECT_TRUE(out.descriptorObservations.entries().empty());
    EXPECT_EQ(visualization.features.size(), 5u);
    ASSERT_TRUE(visualization.overlaps);
    tc->removeTrack(4);
    EXPECT_EQ(script_.removed, std::vector<int>{4});
}

// Frame sets whose frames carry ORB descriptors go to the descriptor
// tracker, with the predictor; its observations come with the features.
TEST_F(ControlTest, DescriptorFramesUseTheDescriptorTracker) {
    parameters_.tracker.computeOrbDescriptors = true;
    trail_.tracking = false;  // the predictor keeps every point
    EXPECT_EQ(odometry::configuredDescriptorKind(parameters_), tracker::DESCRIPTOR_ORB);
    auto tc = control();
    std::mt19937 rng(3);
    std::vector<tracker::OrbDescriptorFeature> features;
    for (int i = 0; i < 20; ++i) {
        tracker::OrbDescriptorFeature f;
        f.x = 30.0f + 25.0f * static_cast<float>(i);
        f.y = 200;
        for (std::uint8_t& b : f.descriptor) b = static_cast<std::uint8_t>(rng());
        features.push_back(f);
    }
    TrackerControl::Output out;
    for (int k = 0; k < 2; ++k) {
        std::shared_ptr<tracker::FrameSet> set = frameSet(1, 1.0 + 0.1 * k);
        ASSERT_EQ(set->getDescriptorKind(), tracker::DESCRIPTOR_ORB);
        set->frameNumber = k;
        set->frames[0]->orbFeatures = features;
        apply(*tc, set, {}, out);
    }
    ASSERT_EQ(out.features.size(), 20u);
    EXPECT_EQ(out.features[0].age, 2);
    EXPECT_EQ(out.descriptorObservations.size(), 20u);
    EXPECT_EQ(out.descriptorObservations.descriptorBytes(), 32u);

    parameters_.tracker.computeOrbDescriptors = false;
    parameters_.tracker.recordedFreakDescriptors = true;
    EXPECT_EQ(odometry::configuredDescriptorKind(parameters_), tracker::DESCRIPTOR_FREAK);
}

// The engine's optical-flow tracker behind the control, on a rendered stereo
// rig: a still view becomes stationary, a moved one is moving.
TEST_F(ControlTest, RealTrackerOnARenderedRig) {
    const test::PinholeRig rig = test::PinholeRig::stereo();
    const test::TexturedPlane plane = test::TexturedPlane::tilted();
    test::FrameSetMaker maker(rig, parameters_);
    trail_.tracking = false;
    auto tc = TrackerControl::build(parameters_);
    TrackerControl::Output out;
    const auto render = [&](double x) {
        Eigen::Isometry3d world_T_imu = Eigen::Isometry3d::Identity();
        world_T_imu.translation() = Eigen::Vector3d(x, 0, 0);
        return std::vector<cv::Mat>{rig.render(plane, 0, world_T_imu), rig.render(plane, 1, world_T_imu)};
    };
    const std::vector<cv::Mat> still = render(0.0);
    std::vector<int> verdicts;
    // The tracker's first calls only record history and start tracks:
    // undecided until the tracks have a reference, then still.
    for (int k = 0; k < 6; ++k) {
        apply(*tc, maker.make(still, 1.0 + 0.1 * k, k), {}, out);
        verdicts.push_back(out.visualStationarity);
    }
    EXPECT_GT(out.features.size(), 50u);
    EXPECT_EQ(verdicts.front(), 1);
    EXPECT_EQ(verdicts[4], 0);
    EXPECT_EQ(verdicts[5], 0);
    EXPECT_TRUE(out.stationary);
    apply(*tc, maker.make(render(0.1), 1.6, 6), {}, out);
    EXPECT_EQ(out.visualStationarity, 2);
    EXPECT_FALSE(out.stationary);
}

}  // namespace
