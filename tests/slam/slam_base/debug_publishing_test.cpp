/*
 * Checks the exact sequence of calls and flags that ClassicDebugMap::publish and publishDebugMap
 * send to a publisher for one small scene. RecordingPublisher turns each override into a line of
 * text. ListQuery answers reports() from a fixed id set and plays the key frame creator or the
 * re-recognition query. Scene builds the map, a globally adjusted bundle adjuster and a pending
 * key frame, fresh for each test. Each test compares the whole call list, so any change in order,
 * count or flags fails it.
 */
#include "slam/slam_base/debug_publishing.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "slam/bundle_adjustment/adjustment_maps.hpp"

namespace {

using slam::DebugPublisher;

// Keeps every call as one line: the operation, then its ids and flags.
class RecordingPublisher final : public DebugPublisher {
public:
    // One entry per call received, in the order received; the tests compare the vector as a whole,
    // so both the order and the count of calls matter.
    std::vector<std::string> calls;

    void beginFrame() override { calls.push_back("beginFrame"); }
    // Positions are dropped; only the id and the flags text are recorded, so these tests cannot
    // see where anything is drawn.
    void showMapPoint(std::int32_t id, const Eigen::Vector3d&, const Flags& flags) override {
        calls.push_back("showMapPoint " + std::to_string(id) + " " + flags.to_string());
    }
    // The time and pose are ignored, so the two pending key frame poses published with id -2
    // differ here only in their flags.
    void showKeyFrame(std::int32_t id, double, const Eigen::Matrix4d&, const Flags& flags) override {
        calls.push_back("showKeyFrame " + std::to_string(id) + " " + flags.to_string());
    }
    // Both ends are recorded in the order given, so a link a->b and a link b->a give different
    // lines; kind is the third field.
    void showKeyFrameLink(std::int32_t a, std::int32_t b, std::int32_t kind) override {
        calls.push_back("showKeyFrameLink " + std::to_string(a) + " " + std::to_string(b) + " " + std::to_string(kind));
    }
    void showKeyFrameImuState(
        std::int32_t id, const Eigen::Vector3f&, const Eigen::Vector3f&, const Eigen::Vector3f&) override {
        calls.push_back("showKeyFrameImuState " + std::to_string(id));
    }
    void showIcpOdometry(const Registration&) override { calls.push_back("showIcpOdometry"); }
    // A default-constructed DebugObservation shows up as "showDebugObservation -1" in the expected
    // list.
    void showDebugObservation(const slam::MapOptimizer::DebugObservation& o) override {
        calls.push_back("showDebugObservation " + std::to_string(o.mapPointId));
    }
    void showLoopClosureStats(const CurrentLoopClosureStats& stats) override {
        // Records the stage as it is when the call is made; the loop state's own stage can change
        // after that.
        calls.push_back("showLoopClosureStats " + std::to_string(stats.stage));
    }
    void showLandmark(const Eigen::Matrix4d&) override { calls.push_back("showLandmark"); }
    void showLandmarkObservation(const Eigen::Matrix4d&, const Eigen::Matrix4d&, std::uint8_t value) override {
        calls.push_back("showLandmarkObservation " + std::to_string(value));
    }
    // The frame count comes first and the id second.
    void showVioFrames(const tracker::FrameSet::FrameList& frames, std::int32_t id) override {
        calls.push_back("showVioFrames " + std::to_string(frames.size()) + " " + std::to_string(id));
    }
    void showMap(const slam::Map&) override { calls.push_back("showMap"); }
    void endFrame() override { calls.push_back("endFrame"); }
};

// Answers reports() by membership in a fixed set: duplicate ids collapse into one, and an empty
// set reports nothing.
class ListQuery final : public slam::MapPointQuery {
public:
    explicit ListQuery(std::set<int> ids) : ids_(std::move(ids)) {}
    bool reports(std::int32_t id) const override { return ids_.count(id) != 0; }

private:
    std::set<int> ids_;
};

// Key frames 1 and 2 seeing map points 100 and 101, adjusted globally (1
// fixed); the pending key frame 3 sees 100 and has a pose prior; marker 7 seen
// by key frame 2 (in the marker map), marker 8 too (not in it).
struct Scene {
    std::unique_ptr<slam::Map> map = batest::lineMap({0, 1}, 2);
    odometry::Parameters parameters = batest::lineParameters();
    // Handed to recordingOptimizer; nothing in these tests reads it afterwards.
    maptest::RecordingAdapter* adapter = nullptr;
    std::unique_ptr<slam::BundleAdjuster> adjuster;
    std::unique_ptr<slam::MapSearch> search = slam::MapSearch::build();

    // The global adjustment runs before key frame 3 is begun, so key frames 1 and 2 carry the
    // lowest flag bit (the slice) and key frame 3 does not.
    Scene() {
        // Set before the adjuster is built, because buildWithOptimizer takes the parameters as
        // they are at that moment.
        parameters.slam.minMapPointsPerSlice = 1;
        adjuster =
            slam::BundleAdjuster::buildWithOptimizer(parameters, batest::recordingOptimizer(parameters, adapter));
        adjuster->globalBundleAdjustment(*map);
        slam::KeyFrame& pending = map->beginKeyFrame(3);
        pending.time = 3;
        map->linkToPreviousKeyFrame(3, 2);
        // This observation gives map point 100 its "seen by the current key frame" flag in both
        // expected lists.
        map->addObservation(3, 100).pixels.push_back({0, 300, 200});
        // The pose prior leads to the extra id -2 key frame line that carries the single
        // pose-prior bit.
        map->addConstraint(3) = slam::KeyFrameConstraint::makePosePrior();
        map->landmarkOrCreate(7);
        map->landmarkOrCreate(8);
        // Marker 7 is accepted and given a size; marker 8 below keeps the defaults. In the classic
        // sequence only one landmark observation is published.
        slam::LandmarkObservation& marker = map->addLandmarkObservation(2, 7, 0);
        marker.size = 0.2f;
        marker.accepted = true;
        map->addLandmarkObservation(2, 8, 0);
    }
};

// Bits, written as std::bitset prints them (bit 10 first).
const char* const kNone = "00000000000";

// The first publish, with no publisher, must leave the loop state alone. The second, with a real
// publisher, must emit the full sequence and then reset the loop state: bestCandidate becomes -1
// and the stage becomes LOOP_STARTED.
TEST(DebugPublishing, ClassicCallSequence) {
    Scene scene;
    const ListQuery creator({101});
    slam::DebugLoopState loop;
    loop.bestCandidate = 1;
    const DebugPublisher::Registration icp;
    // One default observation, published as map point id -1.
    const std::vector<slam::MapOptimizer::DebugObservation> observations(1);
    slam::ClassicDebugMap debugMap;
    slam::ClassicDebugMap::Step step;
    step.map = scene.map.get();
    step.mapSearch = scene.search.get();
    step.bundleAdjuster = scene.adjuster.get();
    step.current = scene.map->pendingKeyFrame();
    step.debugObservations = &observations;
    step.keyFrameCreator = &creator;
    step.icpOdometry = &icp;
    step.loop = &loop;
    step.loopOutcome = DebugPublisher::LOOP_REJECTED;

    // With a null publisher nothing is drawn, and bestCandidate keeps its value of 1.
    debugMap.publish(nullptr, step);
    EXPECT_EQ(loop.bestCandidate, 1);

    RecordingPublisher publisher;
    debugMap.publish(&publisher, step);
    const std::vector<std::string> expected = {
        "beginFrame",
        "showMap",
        "showVioFrames 0 3",
        "showKeyFrame -2 00000010000",  // the pending key frame's odometry pose (pose prior)
        "showLoopClosureStats 6",
        "showKeyFrame -2 11111111111",  // the loop candidate's pose; no link to a pending key frame
        "showKeyFrame 1 00000000011",   // in the slice, fixed
        "showKeyFrame 2 00000000001",
        "showKeyFrameLink 2 1 0",
        "showKeyFrameLink 1 2 1",
        "showLandmarkObservation 1",   // marker 8 is not in the marker map
        "showKeyFrame 3 00000000100",  // the pending key frame last
        "showKeyFrameLink 3 2 0",
        "showKeyFrameLink 1 3 1",
        "showKeyFrameLink 2 3 1",
        "showMapPoint 100 00000110010",  // in the slice, seen by the current key frame, second neighbour
        "showMapPoint 101 00001100010",  // the key frame creator's
        "showIcpOdometry",
        "showDebugObservation -1",
        "showLandmark",
        "showLandmark",
        "endFrame",
    };
    EXPECT_EQ(publisher.calls, expected);
    EXPECT_EQ(loop.bestCandidate, -1);
    EXPECT_EQ(loop.stats.stage, DebugPublisher::LOOP_STARTED);
}

// publishDebugMap with sources that set no VIO frames, ICP registration or loop state, so none of
// their lines appear. Key frame 1 gains the negative frame index and prior variable bits; key
// frame 2 gains the shared and flagged-prior bits and an IMU state line; point 100 gains the
// re-recognition bit.
TEST(DebugPublishing, SharedCallSequence) {
    Scene scene;
    scene.map->keyFrame(1, false).frameIndex = -1;
    scene.map->odometryLinkOrCreate(1, 2);
    scene.map->imuStateOrCreate(2);
    scene.map->addConstraint(2) = slam::KeyFrameConstraint::makeFlaggedImuStatePrior();
    slam::MarginalizationPrior prior;
    // The prior covers key frame 1 only, which sets the "prior variable" bit on key frame 1's line
    // alone.
    scene.map->setMarginalizationPrior(prior, {{slam::VariableId::KEY_FRAME, 1}});
    const absl::flat_hash_set<slam::VariableId> shared = {{slam::VariableId::KEY_FRAME, 2}};
    const ListQuery reRecognition({100});
    slam::DebugMapSources sources;
    sources.bundleAdjuster = scene.adjuster.get();
    sources.sharedVariables = &shared;
    sources.reRecognition = &reRecognition;
    RecordingPublisher publisher;
    slam::publishDebugMap(publisher, *scene.map, *scene.map->pendingKeyFrame(), scene.parameters.slam, sources);
    const std::vector<std::string> expected = {
        "beginFrame",
        "showMap",
        "showKeyFrame 1 00010100011",  // slice, fixed, negative frame index, prior variable
        "showKeyFrame 2 01001000001",  // slice, shared, flagged IMU-state prior
        "showKeyFrameImuState 2",
        "showKeyFrameLink 2 1 0",
        "showKeyFrameLink 1 2 1",
        "showLandmarkObservation 1",
        "showLandmarkObservation 0",   // no filter on the marker map here
        "showKeyFrame 3 00000000100",  // no odometry link 2 -> 3 in the map
        "showKeyFrameLink 1 3 1",
        "showKeyFrameLink 2 3 1",
        "showMapPoint 100 00010110010",
        "showMapPoint 101 00000100010",
        "endFrame",
    };
    EXPECT_EQ(publisher.calls, expected);

    // Once the cameras are cleared, nothing at all is published, not even beginFrame or endFrame.
    scene.map->clearCameras();
    publisher.calls.clear();
    slam::publishDebugMap(publisher, *scene.map, *scene.map->pendingKeyFrame(), scene.parameters.slam, sources);
    EXPECT_TRUE(publisher.calls.empty());
}

// Setting a flag above bit 10 fails as std::bitset does.
TEST(DebugPublishing, FlagsHaveElevenBits) {
    // Flags holds exactly bits 0 through 10: setting bit 11 throws, and set() with no argument
    // sets all eleven.
    DebugPublisher::Flags flags;
    EXPECT_THROW(flags.set(11), std::out_of_range);
    EXPECT_EQ(flags.set().count(), 11u);
}

}  // namespace
