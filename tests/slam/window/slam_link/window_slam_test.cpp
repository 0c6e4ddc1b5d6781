// The SLAM step behind the window: merging keeps the SLAM's estimate, the
// response follows the shared key frames and hands over only adjusted ones, an empty shared set skips culling
// and response, and shutdown saves the map unless the final adjustment fails.
#include "slam/window/slam_link/window_slam.hpp"

#include <limits>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/imu_window.hpp"
#include "common/temp_folder.hpp"
#include "slam/driver/mapper_callback_processor.hpp"
#include "slam/map/binary_map_file.hpp"
#include "util/timing_stats.hpp"

namespace {

using slam::VariableId;

// A message of key frames `ids` at x = xOf(id), camera 0; consecutive key
// frames share 12 map points (ids 100·k + j for the pair (k − 1, k)).
std::unique_ptr<slam::Map> messageMap(const std::vector<int>& ids, double shift = 0) {
    auto map = slam::Map::build();
    map->cameraOrCreate(0);
    for (int id : ids) {
        slam::KeyFrame& k = map->createKeyFrame(id);
        k.frameIndex = id;
        k.mapPose.translation = Eigen::Vector3d(id + shift, 0, 0);
        k.odometryPose = k.mapPose;
        if (map->findKeyFrame(id - 1, false)) map->linkToPreviousKeyFrame(id, id - 1);
    }
    for (int id : ids) {
        if (!map->findKeyFrame(id - 1, false)) continue;
        for (int j = 0; j < 12; ++j) {
            const int m = 100 * id + j;
            map->createMapPoint(m);
            map->addObservation(id - 1, m);
            map->addObservation(id, m);
        }
    }
    return map;
}

aft::VioToSlamMessage message(const std::vector<int>& ids, const std::vector<int>& shared, double shift = 0) {
    aft::VioToSlamMessage m;
    m.map = messageMap(ids, shift);
    for (int id : shared) m.sharedVariables.insert({VariableId::KEY_FRAME, id});
    return m;
}

// The same with what the binary map file needs: a model for camera 0 and a
// pixel on every observation.
aft::VioToSlamMessage savableMessage(const std::vector<int>& ids, const std::vector<int>& shared) {
    aft::VioToSlamMessage m = message(ids, shared);
    const double pinhole[4] = {400, 400, 320, 240};
    m.map->cameraOrCreate(0).model = slam::Camera::Model::build(slam::Camera::Model::PINHOLE, pinhole, 4);
    for (int id : ids) {
        for (int point : m.map->observedMapPoints(id)) m.map->observation(id, point).pixels = {{0, 10, 20}};
    }
    return m;
}

// Key-frame id → x of the position, from a pose-trail file.
std::map<int, double> trailX(const std::string& path) {
    std::map<int, double> x;
    std::istringstream lines(test::readFileBytes(path));
    for (std::string line; std::getline(lines, line);) {
        const nlohmann::json j = nlohmann::json::parse(line);
        x[j.at("id").get<int>()] = j.at("position").at("x").get<double>();
    }
    return x;
}

std::vector<int> handedOverIds(const slam::Map& map) {
    std::vector<int> ids;
    for (const slam::KeyFrame& k : map.keyFrames()) ids.push_back(k.id);
    return ids;
}

std::vector<int> sharedIds(const aft::SlamToVioResponse& r) {
    std::vector<int> ids;
    for (const VariableId& v : r.sharedVariables) ids.push_back(v.id);
    return ids;
}

odometry::Parameters slamParameters() {
    odometry::Parameters p;
    p.slam.visualOnly = true;
    return p;
}

TEST(SyncSlamBehindWindow, MergeKeepsTheSlamEstimateAndTheResponseFollowsTheSharedKeyFrames) {
    test::TempFolder folder;
    const std::string trail = folder / "trail.jsonl";
    odometry::Parameters p = slamParameters();
    p.slam.poseTrailPath = trail;
    auto slam = aft::SyncSlam::build(p, nullptr);
    aft::SlamToVioResponse response;
    auto first = message({1, 2, 3}, {3});
    slam->process(first, response);
    EXPECT_FALSE(response.failed);
    // 2 sees 12 points with 3 but the window does not share it.
    EXPECT_EQ(sharedIds(response), std::vector<int>({3}));
    ASSERT_NE(response.map, nullptr);
    // No adjustment ran: the SLAM holds only the window's own estimates and
    // hands over no key frame to hold fixed.
    EXPECT_EQ(response.map->keyFrameCount(), 0u);
    EXPECT_FALSE(response.aligned);

    // The window sends 3 again, moved by 27 m, with the new 4, which also sees
    // the points 3 shares with 2 (the SLAM map has them already; observations
    // of the key frame it holds are not merged). The SLAM keeps its own 3.
    auto second = message({3, 4}, {3, 4}, 27);
    for (int j = 0; j < 12; ++j) {
        second.map->createMapPoint(300 + j);
        second.map->addObservation(4, 300 + j);
    }
    slam->process(second, response);
    EXPECT_FALSE(response.failed);
    EXPECT_EQ(sharedIds(response), std::vector<int>({4, 3}));
    EXPECT_EQ(response.map->keyFrameCount(), 0u);
    slam.reset();  // writes the SLAM map's poses
    EXPECT_EQ(trailX(trail), (std::map<int, double>{{1, 1}, {2, 2}, {3, 3}, {4, 31}}));
}

// The window holds the response's key frames fixed, so the SLAM hands over
// only those its map held at its last adjustment: with the adjustment every
// 2nd step, the newest key frame of the step in between is shared but not
// handed over.
TEST(SyncSlamBehindWindow, HandsOverOnlyKeyFramesItHasAdjusted) {
    odometry::Parameters p;
    p.slam.localBundleAdjustmentEnabled = true;
    p.slam.reRecognitionPeriod = 2;
    p.slam.gravityAlignmentKeyFrames = 0;
    p.slam.minMapPointsPerSlice = 0;  // the IMU factors alone
    auto slam = aft::SyncSlam::build(p, nullptr);
    aft::SlamToVioResponse response;
    aft::VioToSlamMessage first;
    first.map = test::imuWindow(4);
    first.map->cameraOrCreate(0);
    first.sharedVariables = {{VariableId::KEY_FRAME, 4}};
    slam->process(first, response);
    ASSERT_FALSE(response.failed);
    EXPECT_EQ(sharedIds(response), std::vector<int>({4}));
    EXPECT_EQ(handedOverIds(*response.map), std::vector<int>({4}));

    aft::VioToSlamMessage second;
    second.map = test::imuWindow(5);
    second.map->cameraOrCreate(0);
    second.sharedVariables = {{VariableId::KEY_FRAME, 5}, {VariableId::KEY_FRAME, 4}};
    slam->process(second, response);
    ASSERT_FALSE(response.failed);
    EXPECT_EQ(sharedIds(response), std::vector<int>({5}));
    EXPECT_EQ(handedOverIds(*response.map), std::vector<int>());
}

// After an odometry reset the window's key frames (17 on) are in a new
// world: they join the SLAM map behind the old ones without an odometry
// link, so that the culling keeps both ends and merges nothing across, and
// the answers give the new world's number.
TEST(SyncSlamBehindWindow, ARestartedWindowsKeyFramesJoinTheMapUnlinked) {
    test::TempFolder folder;
    const std::string trail = folder / "trail.jsonl";
    odometry::Parameters p;
    p.slam.poseTrailPath = trail;
    p.slam.maxKeyFrames = 0;
    auto slam = aft::SyncSlam::build(p, nullptr);
    aft::SlamToVioResponse response;
    for (const int first : {1, 17}) {
        aft::VioToSlamMessage m;
        m.map = test::imuWindow(16, first);
        m.map->cameraOrCreate(0);
        for (slam::KeyFrame& k : m.map->keyFrames()) k.frameIndex = k.id;
        m.sharedVariables = {{VariableId::KEY_FRAME, first + 15}};
        m.odometryRestarted = first > 1;
        slam->process(m, response);
        ASSERT_FALSE(response.failed) << first;
        EXPECT_EQ(response.world, first > 1 ? 1 : 0);
        EXPECT_TRUE(response.moves.empty()) << "no place of the old world recognised";
    }
    slam.reset();
    const std::map<int, double> kept = trailX(trail);
    EXPECT_EQ(kept.count(16), 1u) << "the old chain's end";
    EXPECT_EQ(kept.count(17), 1u) << "the new chain's start";
}

// The window, outside the prior and selection modes, culls as it would
// alone: the last key frame it sent (4) may be gone by its next message,
// which then begins at the key frame before it (3). The SLAM drops its 4,
// and the new key frames follow 3: one chain.
TEST(SyncSlamBehindWindow, KeyFramesTheWindowCulledAfterSendingThemLeaveTheChain) {
    test::TempFolder folder;
    const std::string saved = folder / "map.bin";
    odometry::Parameters p = slamParameters();
    p.slam.mapSavePath = saved;
    auto slam = aft::SyncSlam::build(p, nullptr);
    aft::SlamToVioResponse response;
    auto first = savableMessage({1, 2, 3, 4}, {4});
    slam->process(first, response);
    ASSERT_FALSE(response.failed);
    auto second = savableMessage({3, 5, 6}, {6});
    second.map->linkToPreviousKeyFrame(5, 3);
    slam->process(second, response);
    ASSERT_FALSE(response.failed);
    EXPECT_EQ(sharedIds(response), std::vector<int>({6}));
    slam.reset();
    auto map = slam::Map::build();
    ASSERT_NO_THROW(slam::loadMap(*map, saved, false));
    EXPECT_EQ(handedOverIds(*map), std::vector<int>({1, 2, 3, 5, 6}));
    ASSERT_NE(map->keyFrame(5, false).previous, nullptr);
    EXPECT_EQ(map->keyFrame(5, false).previous->id, 3);
}

TEST(SyncSlamBehindWindow, AnEmptySharedSetSkipsCullingAndResponse) {
    auto slam = aft::SyncSlam::build(slamParameters(), nullptr);
    aft::SlamToVioResponse response;
    response.sharedVariables = {{VariableId::KEY_FRAME, 99}};
    auto m = message({1, 2}, {});
    slam->process(m, response);
    EXPECT_FALSE(response.failed);
    EXPECT_TRUE(response.sharedVariables.empty());
}

// The shutdown saves the map and the pose trail. A failed final adjustment
// writes nothing back: the files are still written, from the map as the
// steps left it, and the failure, naming them, goes to the output processor
// (which the front door raises it from). A map the file cannot hold (a
// pose that is not finite) is then refused by its own save, which says so
// the same way; with no file asked for, the failure is only warned about.
TEST(SyncSlamBehindWindow, ShutdownSavesTheMapAndReportsAFailedFinalAdjustment) {
    struct Case {
        const char* name;
        bool finalAdjustment;
        bool brokenVelocity;  // the adjustment fails, the map file can hold the map
        bool brokenPose;      // the adjustment fails, the map file refuses the map
        bool files;
        bool saved;                         // the map
        std::vector<std::string> failures;  // beginnings
    };
    const std::string written = "the final adjustment: the optimisation failed; written without it: ";
    const std::vector<Case> cases = {
        {"adjusted", true, false, false, true, true, {}},
        {"the adjustment fails", true, true, false, true, true, {written + "MAP, TRAIL"}},
        {"the adjustment fails on a pose the map file refuses", true, false, true, true, false,
            {written + "MAP, TRAIL", "saving the map: "}},
        {"the adjustment fails with no file asked for", true, true, false, false, false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempFolder folder;
        const std::string map = folder / "map.bin", trail = folder / "trail.jsonl";
        odometry::Parameters p;
        p.slam.finalGlobalBundleAdjustment = c.finalAdjustment;
        p.slam.finalPasses = 2;
        p.slam.minMapPointsPerSlice = 0;  // the IMU factors alone
        if (c.files) {
            p.slam.mapSavePath = map;
            p.slam.poseTrailPath = trail;
        }
        test::MapperCallbackProcessor processor;
        auto slam = aft::SyncSlam::build(p, nullptr, aft::SyncSlam::Shutdown::FINISH, &processor);
        aft::VioToSlamMessage m;
        m.map = test::imuWindow(4);
        const double pinhole[4] = {400, 400, 320, 240};
        m.map->cameraOrCreate(0).model = slam::Camera::Model::build(slam::Camera::Model::PINHOLE, pinhole, 4);
        const double nan = std::numeric_limits<double>::quiet_NaN();
        if (c.brokenVelocity) m.map->imuState(3).velocity.x() = nan;
        if (c.brokenPose) m.map->keyFrame(3, false).mapPose.translation.x() = nan;
        aft::SlamToVioResponse response;
        slam->process(m, response);
        testing::internal::CaptureStderr();
        slam.reset();
        const std::string warnings = testing::internal::GetCapturedStderr();
        EXPECT_EQ(warnings.find("SLAM shutdown: the final adjustment failed") != std::string::npos,
            c.brokenVelocity || c.brokenPose)
            << warnings;
        EXPECT_EQ(test::exists(map), c.saved);
        EXPECT_EQ(test::exists(trail), c.files);
        if (c.saved) {
            auto loaded = slam::Map::build();
            ASSERT_NO_THROW(slam::loadMap(*loaded, map, false));
            EXPECT_EQ(loaded->keyFrameCount(), 4u);
        }
        ASSERT_EQ(processor.outputFailures.size(), c.failures.size());
        for (std::size_t i = 0; i < c.failures.size(); ++i) {
            std::string expected = c.failures[i];
            if (expected.find("MAP") != std::string::npos) expected.replace(expected.find("MAP"), 3, map);
            if (expected.find("TRAIL") != std::string::npos) expected.replace(expected.find("TRAIL"), 5, trail);
            EXPECT_EQ(processor.outputFailures[i].rfind(expected, 0), 0u) << processor.outputFailures[i];
        }
    }
}

// The shutdown judges and writes the calibration the adjustments optimised
// when calibrationResultPath is set, the engine's calibration is known and a
// camera-pose switch is on (here with nothing collected: the failure record);
// with neither switch the build says that nothing will be written. A
// failed final adjustment does not keep it from being written (from the
// map before it; the map here, with a pose that is not finite, is refused by
// its own save); a SLAM built only to check a configuration writes nothing
// at all.
TEST(SyncSlamBehindWindow, ShutdownValidatesTheOptimisedCalibration) {
    struct Case {
        const char* name;
        bool positions, orientations;
        aft::SyncSlam::Shutdown shutdown;
        bool failedFinalAdjustment;
        bool written;
        bool warned;
    };
    using Shutdown = aft::SyncSlam::Shutdown;
    const std::vector<Case> cases = {
        {"positions optimised", true, false, Shutdown::FINISH, false, true, false},
        {"orientations optimised", false, true, Shutdown::FINISH, false, true, false},
        {"nothing optimised", false, false, Shutdown::FINISH, false, false, true},
        {"failed final adjustment", true, false, Shutdown::FINISH, true, true, false},
        {"only a check", true, false, Shutdown::DISCARD, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempFolder folder;
        const std::string result = folder / "calibration.json", saved = folder / "map.bin";
        odometry::Parameters p = slamParameters();
        p.calibrationJson = R"({"cameras": []})";
        p.slam.calibrationResultPath = result;
        p.slam.mapSavePath = saved;
        p.slam.optimizeCameraPositions = c.positions;
        p.slam.optimizeCameraOrientations = c.orientations;
        p.slam.finalGlobalBundleAdjustment = c.failedFinalAdjustment;
        testing::internal::CaptureStderr();
        auto slam = aft::SyncSlam::build(p, nullptr, c.shutdown);
        const std::string built = testing::internal::GetCapturedStderr();
        EXPECT_EQ(built.find("calibrationResultPath is set but no calibration will be written") != std::string::npos,
            c.warned)
            << built;
        aft::SlamToVioResponse response;
        auto m = savableMessage({1, 2, 3}, {3});
        if (c.failedFinalAdjustment) {
            m.map->keyFrame(2, false).mapPose.translation.x() = std::numeric_limits<double>::quiet_NaN();
        }
        slam->process(m, response);
        testing::internal::CaptureStderr();
        slam.reset();
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(test::exists(result), c.written);
        EXPECT_EQ(test::exists(saved), c.shutdown == Shutdown::FINISH && !c.failedFinalAdjustment);
        if (c.written) {
            const nlohmann::json j = nlohmann::json::parse(test::readFileBytes(result));
            EXPECT_EQ(j.at("calibrationResult").at("status"), "FAILED");
            EXPECT_EQ(j.at("calibrationResult").at("error"), "No data for calibration");
        }
    }
}

// Every step counts a frame of the process-wide "SLAM" timing table and times
// its stages there. Re-recognition runs only from a key frame the step has
// processed: messages without a frame set never start it, even where every
// message begins a re-recognition period.
TEST(SyncSlamBehindWindow, StepsCountTimingFramesAndTimeTheirStages) {
    util::enableGlobalTimingStats(false);
    {
        odometry::Parameters p = slamParameters();
        p.slam.reRecognitionPeriod = 1;
        auto slam = aft::SyncSlam::build(p, nullptr);
        aft::SlamToVioResponse response;
        auto first = message({1, 2, 3}, {3});
        slam->process(first, response);
        auto second = message({3, 4}, {3, 4});
        slam->process(second, response);
    }
    const util::TimingStats::Snapshot timing = util::globalTimingStats(util::GlobalTiming::SLAM)->snapshot();
    util::disableGlobalTimingStats();
    EXPECT_EQ(timing.frameCount, 2);
    for (const char* stage : {"merge", "key-frame culling", "response"}) {
        ASSERT_EQ(timing.totals.count(stage), 1u) << stage;
        EXPECT_EQ(timing.totals.at(stage).second, 2) << stage;
    }
    EXPECT_EQ(timing.totals.count("re-recognition"), 0u);
}

// A debug publisher that records what it was shown.
struct RecordingPublisher : slam::DebugPublisher {
    int frames = 0;
    std::vector<std::int32_t> keyFrames;
    std::vector<Flags> keyFrameFlags;
    void beginFrame() override {
        ++frames;
        keyFrames.clear();
        keyFrameFlags.clear();
    }
    void showKeyFrame(std::int32_t id, double, const Eigen::Matrix4d&, const Flags& flags) override {
        keyFrames.push_back(id);
        keyFrameFlags.push_back(flags);
    }
};

// After every step the SLAM shows its map, its key frames flagged when the
// window shares them (bit 6).
TEST(SyncSlamBehindWindow, StepsShowTheMapToTheDebugPublisher) {
    RecordingPublisher publisher;
    auto slam = aft::SyncSlam::build(slamParameters(), &publisher);
    aft::SlamToVioResponse response;
    auto first = message({1, 2, 3}, {3});
    slam->process(first, response);
    EXPECT_EQ(publisher.frames, 1);
    EXPECT_EQ(publisher.keyFrames, std::vector<std::int32_t>({1, 2, 3}));
    // 4 sees the points 3 shares with 2 in the SLAM map.
    auto second = message({3, 4}, {3, 4});
    for (int j = 0; j < 12; ++j) {
        second.map->createMapPoint(300 + j);
        second.map->addObservation(4, 300 + j);
    }
    slam->process(second, response);
    ASSERT_EQ(sharedIds(response), std::vector<int>({4, 3}));
    EXPECT_EQ(publisher.frames, 2);
    ASSERT_EQ(publisher.keyFrames, std::vector<std::int32_t>({1, 2, 3, 4}));
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(publisher.keyFrameFlags[i][6], i >= 2) << i;
}

// A message key frame's image info (its rolling-shutter timing and rates)
// reaches the SLAM map with it: the key frame the SLAM hands back carries it.
TEST(SyncSlamBehindWindow, MergeKeepsTheKeyFramesImageInfo) {
    odometry::Parameters p;
    p.slam.localBundleAdjustmentEnabled = true;
    p.slam.gravityAlignmentKeyFrames = 0;
    p.slam.minMapPointsPerSlice = 0;
    auto slam = aft::SyncSlam::build(p, nullptr);
    aft::SlamToVioResponse response;
    aft::VioToSlamMessage m;
    m.map = test::imuWindow(4);
    m.map->cameraOrCreate(0);
    m.sharedVariables = {{VariableId::KEY_FRAME, 4}};
    slam::KeyFrameImageInfo& info = m.map->keyFrameImageInfoOrCreate(4);
    info.angularVelocity = Eigen::Vector3d(1, 2, 3);
    info.velocity = Eigen::Vector3d(-1, 0, 0.5);
    info.rollingShutterReference = 0.1f;
    info.rollingShutterSecondsPerUnit = 0.02f;
    slam->process(m, response);
    ASSERT_FALSE(response.failed);
    ASSERT_EQ(handedOverIds(*response.map), std::vector<int>({4}));
    ASSERT_TRUE(response.map->hasKeyFrameImageInfo(4));
    const slam::KeyFrameImageInfo& merged = response.map->keyFrameImageInfo(4);
    EXPECT_EQ(merged.angularVelocity, info.angularVelocity);
    EXPECT_EQ(merged.velocity, info.velocity);
    EXPECT_EQ(merged.rollingShutterReference, info.rollingShutterReference);
    EXPECT_EQ(merged.rollingShutterSecondsPerUnit, info.rollingShutterSecondsPerUnit);
}

TEST(SyncSlamBehindWindow, RefusesAZeroReRecognitionPeriod) {
    odometry::Parameters p = slamParameters();
    p.slam.reRecognitionPeriod = 0;
    EXPECT_THROW(aft::SyncSlam::build(p, nullptr), std::invalid_argument);
}

}  // namespace
