// The SLAM step behind the window: merging keeps the SLAM's estimate, the
// response follows the shared key frames and hands over only adjusted ones, an empty shared set skips culling
// and response, and shutdown saves the map unless the final adjustment fails.
#include "slam/vio_slam/sync_slam.hpp"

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
#include "slam/map/binary_map_file.hpp"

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

TEST(SyncSlamBehindWindow, AnEmptySharedSetSkipsCullingAndResponse) {
    auto slam = aft::SyncSlam::build(slamParameters(), nullptr);
    aft::SlamToVioResponse response;
    response.sharedVariables = {{VariableId::KEY_FRAME, 99}};
    auto m = message({1, 2}, {});
    slam->process(m, response);
    EXPECT_FALSE(response.failed);
    EXPECT_TRUE(response.sharedVariables.empty());
}

TEST(SyncSlamBehindWindow, ShutdownSavesTheMapOrReportsAFailedFinalAdjustment) {
    test::TempFolder folder;
    const std::string saved = folder / "saved.bin", skipped = folder / "skipped.bin";
    {
        odometry::Parameters p = slamParameters();
        p.slam.mapSavePath = saved;
        auto slam = aft::SyncSlam::build(p, nullptr);
        aft::SlamToVioResponse response;
        auto m = savableMessage({1, 2, 3}, {3});
        slam->process(m, response);
    }
    // A whole map: a failed save leaves no file.
    auto loaded = slam::Map::build();
    ASSERT_NO_THROW(slam::loadMap(*loaded, saved, false));
    EXPECT_EQ(loaded->keyFrameCount(), 3u);
    {
        odometry::Parameters p = slamParameters();
        p.slam.mapSavePath = skipped;
        p.slam.finalGlobalBundleAdjustment = true;
        p.slam.finalPasses = 3;
        auto slam = aft::SyncSlam::build(p, nullptr);
        aft::SlamToVioResponse response;
        auto m = message({1, 2, 3}, {});
        m.map->keyFrame(2, false).mapPose.translation.x() = std::numeric_limits<double>::quiet_NaN();
        slam->process(m, response);
        testing::internal::CaptureStderr();
        slam.reset();
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err, "Quorvane ERROR: final BA failed, skipping serialization\n");
    }
    EXPECT_FALSE(test::exists(skipped));
}

TEST(SyncSlamBehindWindow, RefusesAZeroReRecognitionPeriod) {
    odometry::Parameters p = slamParameters();
    p.slam.reRecognitionPeriod = 0;
    EXPECT_THROW(aft::SyncSlam::build(p, nullptr), std::invalid_argument);
}

}  // namespace
