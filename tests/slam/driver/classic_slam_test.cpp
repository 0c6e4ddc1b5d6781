// The classic SLAM driver: map loading rules and id counters, the loaded
// fixed map's lost and relocalise cycle, the shutdown sequence with its
// files (and failures reported, never thrown), the per-frame step over the
// synthetic sequence, the key-frame decision, errors handed to the caller,
// and how the dense reconstruction keeps pace with the steps.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <Eigen/Geometry>
#include <opencv2/core.hpp>

#include "common/error_text.hpp"
#include "common/temp_folder.hpp"
#include "driver_rig.hpp"
#include "reconstruction/mesh.hpp"
#include "reconstruction/reconstruction.hpp"
#include "slam/map/binary_map_file.hpp"
#include "slam/map/map_export.hpp"

namespace {

using drivertest::DriverRig;

std::unique_ptr<slam::Map> loadedMap(const std::string& path) {
    auto map = slam::Map::build();
    slam::loadMap(*map, path, false);
    return map;
}

int largestMapPointId(const slam::Map& map) {
    int largest = 0;
    for (const slam::MapPoint& p : map.mapPoints()) largest = std::max(largest, p.id);
    return largest;
}

std::size_t lineCount(const std::string& path) {
    std::ifstream in(path);
    std::size_t n = 0;
    for (std::string line; std::getline(in, line);) n += line.empty() ? 0 : 1;
    return n;
}

// Runs frames first, first + 5, ... below `end` through the driver.
void run(
    DriverRig& scene, slam::SyncSlam& driver, int first, int end, std::vector<slam::Slam::Result>* results = nullptr) {
    for (int n = first; n < end; n += 5) {
        slam::Slam::Result result;
        ASSERT_TRUE(driver.process(*scene.input(n), result));
        if (results) results->push_back(result);
    }
}

// Saves the map of a first run over frames 0 to 195 to `path`.
void saveFirstMap(const std::string& path) {
    DriverRig scene;
    scene.parameters().slam.mapSavePath = path;
    auto driver = scene.build();
    run(scene, *driver, 0, 200);
}

// RMS position error, after the rigid alignment onto the truth (Eigen's
// Umeyama), of the SLAM's key frames or of the odometry at their frames.
double alignedRms(const DriverRig& scene, const drivertest::MapperLog::View& view, bool odometry) {
    Eigen::Matrix3Xd estimate(3, view.keyFrames.size()), truth(3, view.keyFrames.size());
    int i = 0;
    for (const auto& [id, entry] : view.keyFrames) {
        estimate.col(i) = odometry ? scene.odometryPose(entry.first).translation : entry.second.translation;
        truth.col(i) = scene.truePose(entry.first).translation;
        ++i;
    }
    const Eigen::Matrix4d T = Eigen::umeyama(estimate, truth, false);
    const Eigen::Matrix3Xd aligned = (T.topLeftCorner<3, 3>() * estimate).colwise() + T.topRightCorner<3, 1>();
    return std::sqrt((aligned - truth).colwise().squaredNorm().mean());
}

TEST(SlamDriverMapLoading, RulesOfTheLoadedMap) {
    test::TempFolder folder;
    auto keyFramesOnly = slam::Map::build();
    keyFramesOnly->createKeyFrame(1);
    slam::saveMap(*keyFramesOnly, folder / "key_frames.bin");
    auto pointsOnly = slam::Map::build();
    pointsOnly->createMapPoint(3).position = Eigen::Vector3d(1, 2, 3);
    slam::saveMap(*pointsOnly, folder / "points.bin");

    struct Case {
        std::string path;
        bool fixedMap;
        std::string error;
    };
    const Case cases[] = {
        {folder / "missing.bin", false,
            "Quorvane error: `mapLoadPath: " + (folder / "missing.bin") +
                "` needs `fixedMap: true`: a loaded map is held fixed while the run localises in it. Add "
                "`fixedMap: true`."},
        {folder / "key_frames.bin", true,
            "Quorvane error: mapLoadPath " + (folder / "key_frames.bin") +
                ": the map holds 1 key frames and 0 map points, and the SLAM can use a map only with both: give "
                "`mapLoadPath` a map the SLAM saved (`mapSavePath`)"},
        {folder / "points.bin", true, "holds 0 key frames and 1 map points"},
        {folder / "missing.bin", true, "failed to open"},
    };
    for (const Case& c : cases) {
        DriverRig scene;
        scene.parameters().slam.mapLoadPath = c.path;
        scene.parameters().slam.fixedMap = c.fixedMap;
        const std::string error = test::errorText([&] { scene.build(); });
        EXPECT_NE(error.find(c.error), std::string::npos) << c.path << ": " << error;
    }
}

TEST(SlamDriverMapLoading, NewIdsContinueAfterTheLoadedOnesAndRelocalisationFindsThePlace) {
    test::TempFolder folder;
    const std::string path = folder / "map.bin";
    saveFirstMap(path);
    const auto saved = loadedMap(path);
    ASSERT_GT(saved->keyFrameCount(), 3u);
    const int largestPoint = largestMapPointId(*saved);
    const int newestKeyFrame = saved->keyFramesReversed().begin()->id;

    // A second run whose odometry frame is turned 90 degrees about the
    // vertical and shifted against the loaded map's.
    DriverRig scene;
    scene.parameters().slam.mapLoadPath = path;
    scene.parameters().slam.fixedMap = true;
    scene.odometry_T_world = util::SE3(Eigen::Vector3d(3, -1, 0.5), drivertest::about90z());
    auto driver = scene.build(40);
    slam::Slam::Result result;
    driver->process(*scene.input(40), result);
    EXPECT_EQ(scene.counters.singleShots, 1);  // never tracked: straight to single-shot localisation
    EXPECT_EQ(scene.counters.reRecognitions, 0);
    ASSERT_EQ(scene.mapperLog.committed.size(), 1u);
    EXPECT_EQ(scene.mapperLog.committed[0], newestKeyFrame + 1);
    int smallestNew = std::numeric_limits<int>::max();
    for (const int m : scene.mapperLog.committedObservations[0]) {
        if (!saved->hasMapPoint(m)) smallestNew = std::min(smallestNew, m);
    }
    EXPECT_EQ(smallestNew, largestPoint + 1);
    EXPECT_TRUE(result.localized);
    ASSERT_FALSE(result.keyFrames.empty());
    const util::SE3 estimate = util::SE3::fromMatrix(result.keyFrames[0].camera_T_world).inverse();
    EXPECT_LT((estimate.translation - scene.truePose(40).translation).norm(), 0.01);
    EXPECT_FALSE(result.mapPoints.empty());

    // Tracking goes on in the loaded map's frame; the fixed map keeps only
    // the newest of its own key frames.
    for (int n = 45; n < 80; n += 5) {
        driver->process(*scene.input(n), result);
        ASSERT_FALSE(result.mapPoints.empty()) << n;
        const util::SE3 p = util::SE3::fromMatrix(result.keyFrames[0].camera_T_world).inverse();
        EXPECT_LT((p.translation - scene.truePose(n).translation).norm(), 0.02) << n;
        EXPECT_EQ(scene.mapperLog.latest.keyFrames.size(), saved->keyFrameCount() + 1) << n;
    }
}

TEST(SlamDriverMapLoading, FixedMapIsLostAfterThreeFailuresAndRelocalised) {
    test::TempFolder folder;
    const std::string path = folder / "map.bin";
    saveFirstMap(path);
    const std::size_t loaded = loadedMap(path)->keyFrameCount();

    DriverRig scene;
    scene.parameters().slam.mapLoadPath = path;
    scene.parameters().slam.fixedMap = true;
    auto driver = scene.build(40);
    run(scene, *driver, 40, 50);
    ASSERT_EQ(scene.mapperLog.committed.size(), 2u);

    // New tracks at every step: the key frame sees nothing of the map.
    slam::Slam::Result result;
    for (int i = 0; i < 3; ++i) {
        driver->process(*scene.input(50 + 5 * i, 100000 * (i + 1)), result);
        EXPECT_TRUE(result.mapPoints.empty()) << i;
        EXPECT_TRUE(result.localized) << i;  // has tracked once
    }
    // The first two failures commit their key frame, the third one does not
    // and removes the previous one.
    EXPECT_EQ(scene.mapperLog.committed.size(), 4u);
    EXPECT_EQ(scene.mapperLog.latest.keyFrames.size(), loaded);
    EXPECT_EQ(scene.counters.reRecognitions, 0);

    // Not tracking: re-recognition (no candidate twice), then a candidate.
    scene.recognise = false;
    driver->process(*scene.input(65), result);
    driver->process(*scene.input(70), result);
    EXPECT_EQ(scene.counters.reRecognitions, 2);
    EXPECT_EQ(scene.counters.singleShots, 1);
    EXPECT_TRUE(result.mapPoints.empty());
    EXPECT_EQ(scene.mapperLog.committed.size(), 4u);
    scene.recognise = true;
    driver->process(*scene.input(75), result);
    EXPECT_EQ(scene.counters.reRecognitions, 3);
    EXPECT_EQ(scene.counters.singleShots, 1);
    EXPECT_FALSE(result.mapPoints.empty());
    EXPECT_EQ(scene.mapperLog.committed.size(), 5u);
    driver->process(*scene.input(80), result);
    EXPECT_FALSE(result.mapPoints.empty());

    // Lost again; three re-recognitions without candidates bring in the
    // single-shot localiser in the third one's step.
    for (int i = 0; i < 3; ++i) driver->process(*scene.input(85 + 5 * i, 100000 * (i + 4)), result);
    scene.recognise = false;
    const int before = scene.counters.reRecognitions;
    driver->process(*scene.input(100), result);
    driver->process(*scene.input(105), result);
    EXPECT_EQ(scene.counters.singleShots, 1);
    EXPECT_TRUE(result.mapPoints.empty());
    driver->process(*scene.input(110), result);
    EXPECT_EQ(scene.counters.reRecognitions, before + 3);
    EXPECT_EQ(scene.counters.singleShots, 2);
    EXPECT_FALSE(result.mapPoints.empty());
}

// Lost in a loaded fixed map, a relocalisation whose local-map tracking
// fails after moving the key frame leaves the key frame where the odometry
// put it: the result's pose is that of a pose optimiser that fails without
// moving anything.
TEST(SlamDriverMapLoading, AFailedRelocalisationRestoresThePose) {
    test::TempFolder folder;
    const std::string path = folder / "map.bin";
    saveFirstMap(path);
    std::vector<Eigen::Matrix4d> poses;
    for (const auto mode :
        {drivertest::SwitchedPoseOptimizer::FAIL, drivertest::SwitchedPoseOptimizer::MOVE_AND_FAIL}) {
        DriverRig scene;
        scene.parameters().slam.mapLoadPath = path;
        scene.parameters().slam.fixedMap = true;
        auto driver = scene.build(40);
        run(scene, *driver, 40, 50);
        slam::Slam::Result result;
        for (int i = 0; i < 3; ++i) driver->process(*scene.input(50 + 5 * i, 100000 * (i + 1)), result);
        scene.poseMode = mode;
        const int before = scene.counters.poseOptimizations;
        driver->process(*scene.input(65), result);
        EXPECT_EQ(scene.counters.reRecognitions, 1);
        EXPECT_EQ(scene.counters.poseOptimizations, before + 1) << "the relocalisation's local-map tracking";
        EXPECT_TRUE(result.mapPoints.empty()) << "not relocalised";
        ASSERT_EQ(result.keyFrames.size(), 1u);
        poses.push_back(result.keyFrames[0].camera_T_world);
    }
    EXPECT_EQ(poses[0], poses[1]);
}

// The odometry restarts in a new world (turned and shifted against the old
// one), its track ids starting over: the SLAM searches its whole map for the
// next key frame at once (the places of the last seconds included), without
// taking the reused track ids for its old points. In the loaded map the
// stand-in localiser recognises the place at once and places the key frame
// at its true pose; in the growing map it finds nothing (the stand-in
// recognises no key frame of the last six), and the map goes on from the
// new world, unlinked, after relocalizationAttemptsAfterRestart tries: its
// results in world 1. Each key frame in the new world then searches the key
// frames from before the restart; when the device comes back to where it
// was at frame 40, the search recognises the place and the new world's key
// frames move onto their true poses, into world 0.
TEST(SlamDriverStep, AfterAnOdometryRestartTheWholeMapIsSearched) {
    for (const bool fixedMap : {false, true}) {
        SCOPED_TRACE(fixedMap ? "fixed map" : "growing map");
        test::TempFolder folder;
        const std::string path = folder / "map.bin";
        DriverRig scene;
        if (fixedMap) {
            saveFirstMap(path);
            scene.parameters().slam.mapLoadPath = path;
            scene.parameters().slam.fixedMap = true;
        } else {
            scene.customPoses[60] = scene.truePose(40);
        }
        scene.parameters().slam.relocalizationAttemptsAfterRestart = 2;
        auto driver = scene.build();
        run(scene, *driver, 0, 50);
        const std::size_t before = scene.mapperLog.committed.size();
        const int reRecognitions = scene.counters.reRecognitions;
        std::set<int> oldPoints;
        for (const auto& observed : scene.mapperLog.committedObservations)
            oldPoints.insert(observed.begin(), observed.end());
        scene.recognise = false;
        scene.odometry_T_world = util::SE3(Eigen::Vector3d(0.8, -0.3, 0.1), drivertest::about90z());
        const auto offTruth = [&](int frame) {
            for (const auto& [id, keyFrame] : scene.mapperLog.latest.keyFrames) {
                if (keyFrame.first == frame)
                    return (keyFrame.second.translation - scene.truePose(frame).translation).norm();
            }
            return -1.0;
        };
        std::vector<bool> tracking;
        std::vector<int> worlds;
        double offBeforeTheReturn = -1;
        slam::Slam::Result result;
        for (int n = 50; n < 65; n += 5) {
            std::shared_ptr<slam::Slam::Input> in = scene.input(n);
            in->odometryRestarted = n == 50;
            if (n == 60) {
                offBeforeTheReturn = offTruth(55);
                scene.recognise = true;
            }
            driver->process(*in, result);
            tracking.push_back(result.tracking);
            worlds.push_back(result.world);
        }
        if (fixedMap) {
            EXPECT_EQ(scene.counters.singleShots, 2) << "the start's and the restart's first key frame";
            EXPECT_EQ(scene.counters.reRecognitions, reRecognitions);
            EXPECT_EQ(tracking, (std::vector<bool>{true, true, true}));
            const util::SE3 placed = util::SE3::fromMatrix(result.keyFrames.at(0).camera_T_world).inverse();
            EXPECT_LT((placed.translation - scene.truePose(60).translation).norm(), 0.02);
            EXPECT_EQ(worlds, (std::vector<int>{0, 0, 0}));
            EXPECT_EQ(scene.counters.unlinkedSearches, 0);
            continue;
        }
        EXPECT_EQ(scene.counters.singleShots, 2) << "the whole map at the first try";
        EXPECT_EQ(scene.counters.reRecognitions, reRecognitions) << "no loop detection: the return found the place";
        EXPECT_EQ(tracking, (std::vector<bool>{false, true, true}));
        ASSERT_EQ(scene.mapperLog.committed.size(), before + 2);
        for (const int m : scene.mapperLog.committedObservations[before]) {
            EXPECT_EQ(oldPoints.count(m), 0u) << "map point " << m << " taken from a reused track id";
        }
        EXPECT_EQ(worlds, (std::vector<int>{0, 1, 0}));
        EXPECT_EQ(scene.counters.unlinkedSearches, 1) << "the second key frame in the new world";
        EXPECT_GT(offBeforeTheReturn, 0.5) << "in the odometry's new world";
        for (const int frame : {55, 60}) {
            EXPECT_GE(offTruth(frame), 0) << frame;
            EXPECT_LT(offTruth(frame), 0.02) << frame;
        }
        driver->process(*scene.input(65), result);
        EXPECT_EQ(result.world, 0);
        EXPECT_EQ(scene.counters.unlinkedSearches, 1) << "back in the map's world: no more searches";
        EXPECT_EQ(scene.counters.reRecognitions, reRecognitions + 1) << "the loop detection again";
    }
}

// A loop closure from a world begun after a restart into the map's world is
// no loop closure of one world (its chain would stop at the new world's
// first key frame, held fixed): the new world moves as a whole to where the
// recognition places the key frame, and only then takes the map's number.
// Here the search among the key frames before the restart, the usual way
// back, recognises nothing, the loop detection does.
TEST(SlamDriverStep, ALoopIntoAnotherWorldMovesTheWholeWorldIntoIt) {
    DriverRig scene;
    scene.customPoses[60] = scene.truePose(20);
    scene.parameters().slam.relocalizationAttemptsAfterRestart = 2;
    scene.acceptLoops = true;
    auto driver = scene.build();
    run(scene, *driver, 0, 50);
    scene.recognise = false;
    scene.odometry_T_world = util::SE3(Eigen::Vector3d(0.8, -0.3, 0.1), drivertest::about90z());
    slam::Slam::Result result;
    for (const int n : {50, 55}) {
        std::shared_ptr<slam::Slam::Input> in = scene.input(n);
        in->odometryRestarted = n == 50;
        driver->process(*in, result);
    }
    ASSERT_EQ(result.world, 1);
    scene.recognise = true;
    scene.recogniseUnlinked = false;
    const int loopClosures = scene.counters.loopClosures;
    driver->process(*scene.input(60), result);
    EXPECT_EQ(result.world, 0);
    EXPECT_EQ(scene.counters.loopClosures, loopClosures) << "no loop closure across worlds";
    int checked = 0;
    for (const auto& [id, keyFrame] : scene.mapperLog.latest.keyFrames) {
        if (keyFrame.first < 55) continue;
        EXPECT_LT((keyFrame.second.translation - scene.truePose(keyFrame.first).translation).norm(), 0.02)
            << "frame " << keyFrame.first;
        ++checked;
    }
    EXPECT_EQ(checked, 2) << "frames 55 and 60";
}

TEST(SlamDriverShutdown, SavesTheMapThePointCloudAndThePoseTrail) {
    test::TempFolder folder;
    std::size_t keyFrames = 0;
    DriverRig scene;
    {
        scene.parameters().slam.mapSavePath = folder / "map.bin";
        scene.parameters().slam.poseTrailPath = folder / "trail.jsonl";
        auto driver = scene.build();
        run(scene, *driver, 0, 150);
        keyFrames = scene.mapperLog.latest.keyFrames.size();
        ASSERT_GT(keyFrames, 5u);
        scene.mapperLog.calls.clear();
    }
    const std::vector<std::string> expectedCalls = {"updateKeyFrames", "final", "waitForFinalOutput"};
    EXPECT_EQ(scene.mapperLog.calls, expectedCalls);
    // The three newest key frames are dropped before saving.
    EXPECT_EQ(loadedMap(folder / "map.bin")->keyFrameCount(), keyFrames - 3);
    EXPECT_EQ(lineCount(folder / "trail.jsonl"), keyFrames - 3);

    DriverRig cloud;
    {
        cloud.parameters().slam.mapSavePath = folder / "points.ply";
        auto driver = cloud.build();
        run(cloud, *driver, 0, 60);
    }
    std::ifstream ply(folder / "points.ply");
    std::string magic;
    ply >> magic;
    EXPECT_EQ(magic, "ply");

    DriverRig small;
    {
        small.parameters().slam.mapSavePath = folder / "small.bin";
        auto driver = small.build();
        run(small, *driver, 0, 10);
        ASSERT_EQ(small.mapperLog.latest.keyFrames.size(), 2u);
    }
    EXPECT_EQ(loadedMap(folder / "small.bin")->keyFrameCount(), 0u);
}

TEST(SlamDriverShutdown, AFixedMapIsNotAdjustedAtShutdown) {
    test::TempFolder folder;
    const std::string path = folder / "map.bin";
    saveFirstMap(path);
    const auto saved = loadedMap(path);
    {
        DriverRig scene;
        scene.driftPerFrame = 2e-4;  // the run's own poses disagree with the map's
        scene.parameters().slam.mapLoadPath = path;
        scene.parameters().slam.fixedMap = true;
        scene.parameters().slam.finalGlobalBundleAdjustment = true;
        scene.parameters().slam.mapSavePath = folder / "again.bin";
        auto driver = scene.build(40);
        run(scene, *driver, 40, 80);
    }
    const auto again = loadedMap(folder / "again.bin");
    std::size_t compared = 0;
    for (const slam::KeyFrame& k : saved->keyFrames()) {
        const slam::KeyFrame* found = again->findKeyFrame(k.id, false);
        if (!found) continue;
        ++compared;
        const slam::KeyFrame& a = *found;
        EXPECT_EQ(a.mapPose.translation, k.mapPose.translation) << k.id;
        EXPECT_EQ(a.mapPose.rotation.coeffs(), k.mapPose.rotation.coeffs()) << k.id;
    }
    for (const slam::MapPoint& p : saved->mapPoints()) {
        if (again->hasMapPoint(p.id)) {
            EXPECT_EQ(again->mapPoint(p.id).position, p.position) << p.id;
        }
    }
    // Shutdown drops only the run's own newest key frames.
    EXPECT_EQ(compared, saved->keyFrameCount());
    EXPECT_EQ(again->keyFrameCount(), saved->keyFrameCount());
}

TEST(SlamDriverShutdown, FailuresAreReportedAndTheOtherFilesStillWritten) {
    test::TempFolder folder;
    DriverRig scene;
    // A file where the map's folder should be.
    test::writeFile(folder / "blocker", "x");
    const std::string mapPath = folder / "blocker/map.bin";
    scene.parameters().slam.mapSavePath = mapPath;
    scene.parameters().slam.poseTrailPath = folder / "trail.jsonl";
    scene.parameters().slam.finalGlobalBundleAdjustment = true;
    auto driver = scene.build();
    run(scene, *driver, 0, 60);
    testing::internal::CaptureStderr();
    EXPECT_NO_THROW(driver.reset());
    const std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_NE(errors.find("Quorvane WARN: SLAM shutdown: saving the map failed: Quorvane error: failed to open"),
        std::string::npos)
        << errors;
    EXPECT_GT(lineCount(folder / "trail.jsonl"), 0u);
    // The failed file also reaches the output processor, which the front
    // door raises it from; the written ones do not.
    EXPECT_EQ(scene.processor.outputFailures,
        std::vector<std::string>{
            "saving the map: failed to open " + mapPath + " for writing: creating its folder: Not a directory"});
}

TEST(SlamDriverStep, MapGrowsAndKeyFramesFollowTheTruth) {
    DriverRig scene;
    scene.driftPerFrame = 2e-4;  // 4 mm/s along x
    scene.yawDriftPerFrame = 1e-4;
    scene.parameters().slam.localBundleAdjustmentEnabled = true;
    auto driver = scene.build();
    std::size_t previousPoints = 0;
    std::size_t growth = 0;
    std::vector<slam::Slam::Result> results;
    for (int n = 0; n < 400; n += 5) {
        slam::Slam::Result result;
        ASSERT_TRUE(driver->process(*scene.input(n), result));
        EXPECT_LE(result.keyFrames.size(), 5u);
        EXPECT_FALSE(result.numericalError) << n;
        growth += scene.mapperLog.latest.mapPoints > previousPoints ? 1 : 0;
        previousPoints = scene.mapperLog.latest.mapPoints;
        results.push_back(result);
    }
    EXPECT_TRUE(results.back().localized);
    EXPECT_EQ(results.back().keyFrames.size(), 5u);
    const auto& view = scene.mapperLog.latest;
    EXPECT_GT(view.keyFrames.size(), 20u);
    EXPECT_GT(view.mapPoints, 500u);
    EXPECT_GT(growth, 20u);

    const double slamError = alignedRms(scene, view, false);
    const double odometryError = alignedRms(scene, view, true);
    std::printf("key frames %zu, map points %zu, aligned RMS error: SLAM %.4f m, odometry %.4f m\n",
        view.keyFrames.size(), view.mapPoints, slamError, odometryError);
    EXPECT_LT(slamError, 0.05);
}

TEST(SlamDriverStep, RealModulesRunTheWholeTrajectory) {
    // The engine's own re-recognition, loop-closure optimiser and
    // localisers; only the mapper records.
    DriverRig scene;
    scene.driftPerFrame = 2e-4;
    scene.yawDriftPerFrame = 1e-4;
    scene.parameters().slam.localBundleAdjustmentEnabled = true;
    slam::SyncSlam::Modules modules;
    modules.mapper = scene.modules().mapper;
    auto driver = slam::SyncSlam::build(scene.parameters(), *scene.input(0), &scene.processor, nullptr, modules);
    slam::Slam::Result result;
    for (int n = 0; n < 400; n += 5) ASSERT_TRUE(driver->process(*scene.input(n), result)) << n;
    const auto& view = scene.mapperLog.latest;
    const double slamError = alignedRms(scene, view, false);
    const double odometryError = alignedRms(scene, view, true);
    std::printf(
        "key frames %zu, map points %zu, loop-closure edges %zu, aligned RMS error: SLAM %.4f m, odometry "
        "%.4f m\n",
        view.keyFrames.size(), view.mapPoints, view.edges.size(), slamError, odometryError);
    EXPECT_TRUE(result.localized);
    EXPECT_GT(view.keyFrames.size(), 20u);
    EXPECT_GT(view.edges.size(), 0u);
    EXPECT_LT(slamError, odometryError);
}

TEST(SlamDriverStep, LandmarkLocaliserRestartClearsTheMapOnce) {
    DriverRig scene;
    scene.parameters().slam.landmarkLocalization = true;
    auto driver = scene.build();
    run(scene, *driver, 0, 60);
    EXPECT_GT(scene.mapperLog.latest.keyFrames.size(), 2u);
    const int lastId = scene.mapperLog.committed.back();
    // A localiser that asks for a new map even on an empty one: the step
    // restarts once on the cleared map.
    scene.resetLandmarkMap = true;
    slam::Slam::Result result;
    ASSERT_TRUE(driver->process(*scene.input(60), result));
    EXPECT_EQ(scene.mapperLog.latest.keyFrames.size(), 1u);
    EXPECT_EQ(scene.mapperLog.committed.back(), lastId + 2);  // ids go on past the cleared step's
}

TEST(SlamDriverStep, RealModulesRelocaliseInASavedMap) {
    // A first run saves its map; a second one, whose odometry frame is
    // turned 90 degrees about the vertical and shifted, loads it as a fixed
    // map and relocalises with the engine's own single-shot localiser. Its
    // clock is another session's: re-recognition leaves out key frames
    // recorded within a few seconds of the key frame's time.
    test::TempFolder folder;
    const std::string path = folder / "map.bin";
    {
        DriverRig first;
        first.parameters().slam.mapSavePath = path;
        slam::SyncSlam::Modules modules;
        modules.mapper = first.modules().mapper;
        auto driver = slam::SyncSlam::build(first.parameters(), *first.input(0), &first.processor, nullptr, modules);
        run(first, *driver, 0, 200);
    }
    DriverRig scene;
    scene.parameters().slam.mapLoadPath = path;
    scene.parameters().slam.fixedMap = true;
    scene.odometry_T_world = util::SE3(Eigen::Vector3d(3, -1, 0.5), drivertest::about90z());
    scene.timeOffset = 1000;
    slam::SyncSlam::Modules modules;
    modules.mapper = scene.modules().mapper;
    auto driver = slam::SyncSlam::build(scene.parameters(), *scene.input(40), &scene.processor, nullptr, modules);
    int firstLocalised = -1;
    double worst = 0;
    for (int n = 40; n < 120; n += 5) {
        slam::Slam::Result result;
        driver->process(*scene.input(n), result);
        if (!result.localized) continue;
        if (firstLocalised < 0) firstLocalised = n;
        const util::SE3 p = util::SE3::fromMatrix(result.keyFrames.at(0).camera_T_world).inverse();
        worst = std::max(worst, (p.translation - scene.truePose(n).translation).norm());
    }
    std::printf("first relocalised input: frame %d (%d inputs in), largest position error after it %.2e m\n",
        firstLocalised, (firstLocalised - 40) / 5 + 1, worst);
    ASSERT_GE(firstLocalised, 40);
    EXPECT_LT(worst, 0.05);
}

TEST(SlamDriverStep, KeyFrameDecisionMergesANearbyKeyFrame) {
    // Key frame 2 lies `d` from key frame 1 with its viewing axis 20 degrees
    // away; once key frame 3 (far off) is committed, key frame 2 is merged
    // away at 0.1 and kept at 0.2.
    for (const double d : {0.1, 0.2}) {
        DriverRig scene;
        const util::SE3 first = scene.truePose(100);
        scene.customPoses[100] = first;
        scene.customPoses[101] = first *
            util::SE3(Eigen::Vector3d(d, 0, 0),
                Eigen::Quaterniond(Eigen::AngleAxisd(20 * M_PI / 180, Eigen::Vector3d::UnitY())));
        scene.customPoses[102] = first * util::SE3(Eigen::Vector3d(0, 0, 0.6), Eigen::Quaterniond::Identity());
        auto driver = scene.build(100);
        for (int n = 100; n <= 102; ++n) {
            slam::Slam::Result result;
            driver->process(*scene.input(n), result);
        }
        const auto& keyFrames = scene.mapperLog.latest.keyFrames;
        EXPECT_EQ(keyFrames.size(), d < 0.15 ? 2u : 3u) << d;
        EXPECT_EQ(keyFrames.count(2), d < 0.15 ? 0u : 1u) << d;
    }
}

// The trajectory's first frames, then a return to frame 20's place seen
// through new tracks (as after a tracking gap): re-recognition finds the old
// points and the loop-closure optimiser is asked.
class SlamDriverLoops : public ::testing::Test {
protected:
    void runLoop(DriverRig& scene) {
        scene.acceptLoops = true;
        driver = scene.build();
        run(scene, *driver, 0, 60);
        EXPECT_EQ(scene.counters.loopClosures, 0);
        scene.customPoses[60] = scene.truePose(20);
        driver->process(*scene.input(60, 500000), result);
    }

    DriverRig scene;
    DriverRig second;
    // Kept (shutdown drops the newest key frames); destroyed before the
    // scenes it refers to.
    std::unique_ptr<slam::SyncSlam> driver;
    slam::Slam::Result result;
};

TEST_F(SlamDriverLoops, AcceptedLoopAddsAnEdgeWithScaledOdometryNoise) {
    runLoop(scene);
    EXPECT_EQ(scene.counters.loopClosures, 1);
    EXPECT_FALSE(result.mapPoints.empty());  // a loop counts as tracked
    const auto& edges = scene.mapperLog.latest.edges;
    ASSERT_EQ(edges.size(), 1u);
    EXPECT_EQ(edges[0].from, scene.mapperLog.committed.back());
    for (std::size_t i = 0; i < edges[0].noise.size(); ++i) {
        EXPECT_FLOAT_EQ(edges[0].noise[i], 3 * edges[0].linkNoise[i]) << i;
    }
    EXPECT_GT(edges[0].linkNoise[0], 0.0f);

    second.parameters().slam.addLoopClosureEdges = false;
    runLoop(second);
    EXPECT_EQ(second.counters.loopClosures, 1);
    EXPECT_TRUE(second.mapperLog.latest.edges.empty());
}

// Counts what the driver publishes; every channel is on. Per frame: the
// current key frame, whether the bundle adjuster's last slice holds it, the
// map points shown with the key-frame creator's (6) and the re-recognition's
// (7) flag, and the key frames with a pose prior.
class CountingPublisher : public slam::DebugPublisher {
public:
    struct Frame {
        int current = -1;
        bool currentInSlice = false;
        int creatorPoints = 0;
        int recognitionPoints = 0;
        int posePriors = 0;
        int keyFrames = 0;
        int mapPoints = 0;
    };

    bool isEnabled(std::int32_t) override { return true; }
    void beginFrame() override {
        ++frames;
        perFrame.emplace_back();
    }
    void endFrame() override { ++ends; }
    void publishImage(std::int32_t channel, const cv::Mat& image) override {
        ++images[channel];
        EXPECT_FALSE(image.empty()) << channel;
        if (channel == KEY_FRAME_IMAGE_INFO) lastImageInfo = image.clone();
    }
    void showLoopClosureStage(std::int32_t stage) override { stages.push_back(stage); }
    void showVioFrames(const tracker::FrameSet::FrameList&, std::int32_t current) override {
        perFrame.back().current = current;
    }
    void showKeyFrame(std::int32_t id, double, const Eigen::Matrix4d&, const Flags& flags) override {
        if (id == perFrame.back().current) perFrame.back().currentInSlice = flags.test(0);
    }
    void showMapPoint(std::int32_t, const Eigen::Vector3d&, const Flags& flags) override {
        perFrame.back().creatorPoints += flags.test(6);
        perFrame.back().recognitionPoints += flags.test(7);
    }
    void showMap(const slam::Map& map) override {
        for (const slam::KeyFrame& k : map.keyFrames()) {
            perFrame.back().posePriors += map.findConstraint(k.id, slam::KeyFrameConstraint::POSE_PRIOR) != nullptr;
            ++perFrame.back().keyFrames;
        }
        perFrame.back().mapPoints = static_cast<int>(map.mapPointCount());
    }

    int frames = 0;
    int ends = 0;
    std::map<int, int> images;
    std::vector<int> stages;
    std::vector<Frame> perFrame;
    cv::Mat lastImageInfo;
};

TEST_F(SlamDriverLoops, DebugPublisherSeesEveryStepAndTheAcceptedLoop) {
    CountingPublisher publisher;
    scene.publisher = &publisher;
    runLoop(scene);
    EXPECT_EQ(publisher.frames, 13);
    EXPECT_EQ(publisher.ends, 13);
    EXPECT_GT(publisher.images[slam::DebugPublisher::POSE_OPTIMIZER], 0);
    EXPECT_EQ(publisher.images[slam::DebugPublisher::RE_RECOGNITION], 1);
    EXPECT_EQ(publisher.images[slam::DebugPublisher::KEY_FRAME_IMAGE_INFO], 13);
    ASSERT_FALSE(publisher.stages.empty());
    EXPECT_EQ(publisher.stages.back(), slam::DebugPublisher::LOOP_ACCEPTED);
    // The recognition's map points carry flag 7 in the loop's frame only.
    ASSERT_EQ(publisher.perFrame.size(), 13u);
    for (std::size_t k = 0; k + 1 < publisher.perFrame.size(); ++k) {
        EXPECT_EQ(publisher.perFrame[k].recognitionPoints, 0) << k;
    }
    EXPECT_GE(publisher.perFrame.back().recognitionPoints, 10);
    // The image-info picture: the blank grey image in colour, with the key
    // frame's observations and its numbers drawn over it.
    const cv::Mat& picture = publisher.lastImageInfo;
    ASSERT_EQ(picture.type(), CV_8UC3);
    EXPECT_EQ(picture.size(), cv::Size(752, 480));
    cv::Mat grey;
    cv::extractChannel(picture, grey, 0);
    EXPECT_GT(cv::countNonZero(grey != 80), 100);
    driver.reset();
    scene.publisher = nullptr;
}

// With globalAfterLoopClosure the accepted loop's step adjusts the whole map
// (the current key frame is in the slice); without it that step adjusts
// nothing (local adjustment is off).
TEST_F(SlamDriverLoops, GlobalAdjustmentAfterAnAcceptedLoop) {
    for (const bool global : {false, true}) {
        SCOPED_TRACE(global);
        DriverRig rig;
        CountingPublisher publisher;
        rig.publisher = &publisher;
        rig.parameters().slam.globalAfterLoopClosure = global;
        runLoop(rig);
        ASSERT_EQ(rig.counters.loopClosures, 1);
        ASSERT_EQ(publisher.perFrame.size(), 13u);
        for (std::size_t k = 0; k + 1 < publisher.perFrame.size(); ++k) {
            EXPECT_FALSE(publisher.perFrame[k].currentInSlice) << k;
        }
        EXPECT_EQ(publisher.perFrame.back().currentInSlice, global);
        driver.reset();
    }
}

TEST_F(SlamDriverLoops, FailedRegistrationAttemptsNoLoopClosure) {
    // Registration is on, but the key frames' clouds are too small for it.
    scene.parameters().slam.icpEnabled = true;
    scene.parameters().slam.icpPointToPlane = false;
    scene.parameters().slam.icpMaxCorrespondenceAngle = 0;
    scene.parameters().odometry.pointCloudFromSlamInput = true;
    scene.cloudPoints = 10;
    runLoop(scene);
    EXPECT_GT(scene.counters.reRecognitions, 0);
    EXPECT_EQ(scene.counters.loopClosures, 0);
    EXPECT_TRUE(scene.mapperLog.latest.edges.empty());
}

// The filter's SLAM with icpEnabled and key frames that carry clouds: ICP
// refines the odometry link of each new key frame (the sliding window's
// SLAM refuses icpEnabled: tests/odometry/aft_session/sync_vio_test.cpp).
TEST(SlamDriverStep, RegistrationRefinesTheOdometryLinks) {
    DriverRig scene;
    scene.parameters().slam.icpEnabled = true;
    scene.parameters().slam.icpPointToPlane = false;
    scene.parameters().slam.icpMaxCorrespondenceAngle = 0;
    scene.parameters().slam.icpVioUse4Dof = false;
    scene.parameters().odometry.pointCloudFromSlamInput = true;
    scene.cloudPoints = 100000;
    auto driver = scene.build();
    std::vector<slam::Slam::Result> results;
    run(scene, *driver, 0, 100, &results);
    ASSERT_EQ(results.size(), 20u);
    int refined = 0;
    for (const slam::Slam::Result& result : results) refined += result.icpRefined ? 1 : 0;
    EXPECT_GE(refined, 15);
}

// globalEveryKeyFrames 3 (local adjustment off): a step adjusts the whole
// map once three previous key frames have survived since the last global
// adjustment, so two global steps are at least three steps apart, and there
// are several over the run.
TEST(SlamDriverStep, GlobalAdjustmentEveryFewKeyFrames) {
    DriverRig scene;
    CountingPublisher publisher;
    scene.publisher = &publisher;
    scene.parameters().slam.globalEveryKeyFrames = 3;
    {
        auto driver = scene.build();
        run(scene, *driver, 0, 200);
    }
    std::vector<int> globalSteps;
    for (std::size_t k = 0; k < publisher.perFrame.size(); ++k) {
        if (publisher.perFrame[k].currentInSlice) globalSteps.push_back(static_cast<int>(k));
    }
    EXPECT_GE(globalSteps.size(), 3u);
    for (std::size_t i = 1; i < globalSteps.size(); ++i) {
        EXPECT_GE(globalSteps[i] - globalSteps[i - 1], 3) << globalSteps[i];
    }
}

// keepPosePriorOnNewestOnly: after each step only the newest key frame keeps
// its pose prior; without it every key frame keeps its own.
TEST(SlamDriverStep, PosePriorOnTheNewestKeyFrameOnly) {
    for (const bool newestOnly : {false, true}) {
        SCOPED_TRACE(newestOnly);
        DriverRig scene;
        CountingPublisher publisher;
        scene.publisher = &publisher;
        scene.parameters().slam.keepPosePriorOnNewestOnly = newestOnly;
        {
            auto driver = scene.build();
            run(scene, *driver, 0, 100);
        }
        ASSERT_EQ(publisher.perFrame.size(), 20u);
        EXPECT_GT(publisher.perFrame.back().keyFrames, 5);
        for (std::size_t k = 0; k < publisher.perFrame.size(); ++k) {
            EXPECT_EQ(publisher.perFrame[k].posePriors, newestOnly ? 1 : publisher.perFrame[k].keyFrames) << k;
        }
    }
}

// outputAllMapPoints: the result lists every map point of the map (without
// track ids), not only those of the key frame; by default only the key
// frame's points that have descriptors, never those of tracks without one.
TEST(SlamDriverStep, ResultMapPoints) {
    DriverRig all;
    CountingPublisher publisher;
    all.publisher = &publisher;
    all.parameters().slam.outputAllMapPoints = true;
    {
        auto driver = all.build();
        for (int n = 0; n < 60; n += 5) {
            slam::Slam::Result result;
            ASSERT_TRUE(driver->process(*all.input(n), result));
            std::set<int> ids;
            for (const slam::Slam::Result::MapPoint& p : result.mapPoints) {
                ids.insert(p.id);
                EXPECT_EQ(p.trackId, -1);
            }
            EXPECT_EQ(ids.size(), result.mapPoints.size());
            // Culling after the result only removes map points.
            EXPECT_GE(static_cast<int>(result.mapPoints.size()), publisher.perFrame.back().mapPoints) << n;
        }
        EXPECT_GT(publisher.perFrame.back().mapPoints, 300);
    }

    DriverRig some;
    some.withoutDescriptor = [](int point) { return point % 3 == 0; };
    auto driver = some.build();
    std::size_t listed = 0;
    for (int n = 0; n < 60; n += 5) {
        slam::Slam::Result result;
        ASSERT_TRUE(driver->process(*some.input(n), result));
        for (const slam::Slam::Result::MapPoint& p : result.mapPoints) {
            ASSERT_GE(p.trackId, 1);
            EXPECT_NE((p.trackId - 1) % 3, 0) << "track " << p.trackId << " has no descriptor";
            ++listed;
        }
    }
    EXPECT_GT(listed, 100u);
}

TEST(SlamDriverErrors, AMarkerMapThatCannotBeReadIsRefusedAtBuild) {
    // The marker detector reads its marker map when the driver is built.
    DriverRig tags;
    tags.parameters().slam.aprilTagsEnabled = true;
    tags.parameters().slam.aprilTagPath = "/nonexistent/markers.json";
    EXPECT_NE(
        test::errorText([&] { tags.build(); }).find("Cannot open file: /nonexistent/markers.json"), std::string::npos);
}

TEST(SlamDriverStep, NoMapperWithoutAMapperCallbackOrReconstruction) {
    DriverRig scene;
    int built = 0;
    slam::SyncSlam::Modules modules = scene.modules();
    const auto mapper = modules.mapper;
    modules.mapper = [&](api::OutputProcessor* o, slam::Mapper::Hook h, const tracker::FrameSet& f) {
        ++built;
        return mapper(o, std::move(h), f);
    };
    auto driver = slam::SyncSlam::build(scene.parameters(), *scene.input(0), nullptr, nullptr, modules);
    run(scene, *driver, 0, 20);
    EXPECT_EQ(built, 0);
    auto withCallback = slam::SyncSlam::build(scene.parameters(), *scene.input(0), &scene.processor, nullptr, modules);
    EXPECT_EQ(built, 1);
    // Reconstruction publishes through the mapper's hook; without a mesh
    // factory of the caller's it uses the engine's own mesh record.
    scene.parameters().slam.reconstructionEnabled = true;
    modules.meshFactory = nullptr;
    auto meshing = slam::SyncSlam::build(scene.parameters(), *scene.input(0), nullptr, nullptr, modules);
    run(scene, *meshing, 0, 20);
    EXPECT_EQ(built, 2);
}

// A reconstruction that finishes a batch only when waited for: a meshing
// thread slower than any SLAM step. Batch k's mesh has k + 1 vertices; a
// batch under way when the map is cleared publishes nothing.
class WaitedReconstruction : public reconstruction::Reconstruction {
public:
    struct Log {
        std::vector<std::vector<std::int64_t>> batches;  // key-frame ids per addKeyFrames
        bool busyAtClose = false;
    };
    explicit WaitedReconstruction(Log& log) : log_(log) {}
    // The driver's reconstruction module: one of these writing to `log`.
    static auto module(Log& log) {
        return [&log](const odometry::ParametersSlam&, reconstruction::MeshFactory) {
            return std::make_unique<WaitedReconstruction>(log);
        };
    }
    void close() override { log_.busyAtClose = busy_; }
    void clear() override {
        latest_ = nullptr;
        dropBatch_ = busy_;
    }
    void addKeyFrames(std::shared_ptr<quorvane::mapping::MapperOutput> output) override {
        if (busy_) throw std::logic_error("key frames added while busy");
        std::vector<std::int64_t> ids;
        for (const auto& entry : output->map->keyFrames) ids.push_back(entry.first);
        log_.batches.push_back(ids);
        busy_ = true;
    }
    void addKeyFrameImage(const quorvane::mapping::KeyFrame&) override {}
    std::shared_ptr<reconstruction::StoredMesh> getMesh() override { return latest_; }
    bool isBusy() override { return busy_; }
    void waitUntilIdle() override {
        if (!busy_) return;
        auto mesh = std::make_shared<reconstruction::Mesh>();
        mesh->vertices.assign(log_.batches.size(), Eigen::Vector3f::Zero());
        if (!dropBatch_) latest_ = mesh;
        busy_ = false;
        dropBatch_ = false;
    }
    std::exception_ptr takeError() override { return nullptr; }

private:
    Log& log_;
    bool busy_ = false;
    bool dropBatch_ = false;  // the batch under way is of a cleared map
    std::shared_ptr<reconstruction::StoredMesh> latest_;
};

int batchOf(const reconstruction::StoredMesh* mesh) {
    const auto* record = dynamic_cast<const reconstruction::Mesh*>(mesh);
    return record ? static_cast<int>(record->vertices.size()) - 1 : -1;
}

// Per mapper output: final or not, its key-frame ids, and the batch whose
// mesh it carries (-1 for none).
class MeshLogProcessor : public test::ProcessorBase {
public:
    struct Output {
        bool finalMap = false;
        std::vector<std::int64_t> keyFrames;
        int meshBatch = -1;
    };
    void addMapperOutput(std::shared_ptr<api::MapperOutputTask> task) override {
        Output out{task->output->finalMap, {}, -1};
        for (const auto& entry : task->output->map->keyFrames) out.keyFrames.push_back(entry.first);
        if (task->output->mesh) out.meshBatch = static_cast<int>(task->output->mesh->vertexCount()) - 1;
        outputs.push_back(out);
    }
    std::vector<Output> outputs;
};

// The driver with its own mapper (which runs the meshing hook) and a waited
// reconstruction, its outputs to `processor`.
std::unique_ptr<slam::SyncSlam> meshingDriver(
    DriverRig& scene, WaitedReconstruction::Log& log, MeshLogProcessor& processor) {
    scene.parameters().slam.reconstructionEnabled = true;
    slam::SyncSlam::Modules modules = scene.modules();
    modules.mapper = nullptr;
    modules.reconstruction = WaitedReconstruction::module(log);
    return slam::SyncSlam::build(scene.parameters(), *scene.input(0), &processor, nullptr, modules);
}

TEST(SlamDriverMeshing, InTheCallersThreadTheMapsGrowthPacesItBehindASlamThreadBusyMeshingSkipsOutputs) {
    // Twenty steps and the final output, the meshing never done unless
    // waited for. In the caller's thread an output is meshed once it holds a
    // quarter more key frames than the last meshed one (and more), the final
    // one always, and each step waits for the meshing under way, whose mesh
    // its output and result carry; behind a SLAM thread the outputs that
    // find the meshing busy are skipped.
    struct Case {
        bool slamThread;
        bool waitForFinal;
        bool busyAtClose;
    };
    const Case cases[] = {{false, true, false}, {false, false, false}, {true, true, false}, {true, false, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "slamThread " << c.slamThread << " waitForFinal " << c.waitForFinal);
        DriverRig scene;
        scene.parameters().slam.slamThread = c.slamThread;
        scene.parameters().slam.waitForFinalReconstruction = c.waitForFinal;
        WaitedReconstruction::Log log;
        MeshLogProcessor processor;
        auto driver = meshingDriver(scene, log, processor);
        std::vector<slam::Slam::Result> results;
        run(scene, *driver, 0, 100, &results);
        driver.reset();

        const auto& outputs = processor.outputs;
        ASSERT_EQ(outputs.size(), 21u);
        ASSERT_TRUE(outputs.back().finalMap);
        ASSERT_GT(outputs.back().keyFrames.size(), 10u);
        // The outputs meshed, and per output the batch whose mesh it carries.
        std::vector<std::vector<std::int64_t>> meshed;
        std::vector<int> carried;
        std::size_t last = 0;
        for (const MeshLogProcessor::Output& output : outputs) {
            const std::size_t n = output.keyFrames.size();
            const bool grown = n > last && 4 * n >= 5 * last;
            const bool taken =
                c.slamThread ? meshed.empty() || (output.finalMap && c.waitForFinal) : grown || output.finalMap;
            // Behind a thread the meshing never ends unless waited for.
            int batch = c.slamThread ? -1 : static_cast<int>(meshed.size()) - 1;
            if (taken) {
                meshed.push_back(output.keyFrames);
                last = n;
            }
            if (output.finalMap && c.waitForFinal) batch = static_cast<int>(meshed.size()) - 1;
            carried.push_back(batch);
        }
        if (!c.slamThread) EXPECT_LT(meshed.size(), outputs.size() - 1);  // some outputs passed over
        EXPECT_EQ(log.batches, meshed);
        for (std::size_t k = 0; k < outputs.size(); ++k) {
            EXPECT_EQ(outputs[k].meshBatch, carried[k]) << k;
            if (k < results.size()) EXPECT_EQ(batchOf(results[k].mesh.get()), carried[k]) << k;
        }
        EXPECT_EQ(log.busyAtClose, c.busyAtClose);
    }
}

// A new map from the landmark localiser is meshed afresh: its first output
// at once (the pace starts over from its own size), and no output or result
// after the clear carries a mesh of the cleared map.
TEST(SlamDriverMeshing, ANewMapFromTheLandmarkLocaliserIsMeshedAfresh) {
    DriverRig scene;
    scene.parameters().slam.landmarkLocalization = true;
    scene.parameters().slam.slamThread = false;  // the map's growth paces the meshing
    WaitedReconstruction::Log log;
    MeshLogProcessor processor;
    auto driver = meshingDriver(scene, log, processor);
    run(scene, *driver, 0, 100);
    const std::size_t oldBatches = log.batches.size();
    const std::size_t oldOutputs = processor.outputs.size();
    ASSERT_GT(processor.outputs.back().keyFrames.size(), 10u);
    const std::int64_t newestOld = processor.outputs.back().keyFrames.back();

    scene.resetLandmarkMap = true;
    std::vector<slam::Slam::Result> results;
    run(scene, *driver, 100, 105, &results);
    scene.resetLandmarkMap = false;
    run(scene, *driver, 105, 130, &results);

    ASSERT_EQ(processor.outputs.size(), oldOutputs + results.size());
    // The pace of the other meshing test, from nothing meshed.
    std::vector<std::vector<std::int64_t>> meshed;
    std::size_t last = 0;
    int latest = -1;
    for (std::size_t k = 0; k < results.size(); ++k) {
        const MeshLogProcessor::Output& output = processor.outputs[oldOutputs + k];
        ASSERT_FALSE(output.keyFrames.empty()) << k;
        EXPECT_GT(output.keyFrames.front(), newestOld) << "only the new map's key frames, output " << k;
        EXPECT_EQ(output.meshBatch, latest) << k;
        EXPECT_EQ(batchOf(results[k].mesh.get()), latest) << k;
        const std::size_t n = output.keyFrames.size();
        if (n > last && 4 * n >= 5 * last) {
            meshed.push_back(output.keyFrames);
            last = n;
            latest = static_cast<int>(oldBatches + meshed.size()) - 1;
        }
    }
    EXPECT_GE(meshed.size(), 3u);
    EXPECT_EQ(std::vector<std::vector<std::int64_t>>(
                  log.batches.begin() + static_cast<std::ptrdiff_t>(oldBatches), log.batches.end()),
        meshed);
}

// The final passes stop at the first failed global adjustment; the files are
// still written, from the map as it was, and the failure names them (the
// mesh too: it is made from the key frames at the poses the passes leave);
// with no file asked for it is only warned about.
TEST(SlamDriverShutdown, AFailedFinalAdjustmentIsReportedNamingTheFilesWrittenWithoutIt) {
    struct Case {
        const char* name;
        bool fail;
        bool files;
        bool mesh;
        const char* failure;  // with MAP, TRAIL and MESH for the paths; empty: none reported
    };
    const std::string written = "the final adjustment: the optimisation failed; written without it: ";
    const Case cases[] = {
        {"adjusted", false, true, false, ""},
        {"the adjustment fails", true, true, false, "MAP, TRAIL"},
        {"the adjustment fails with a mesh asked for", true, true, true, "MAP, TRAIL, MESH"},
        {"the adjustment fails with no file asked for", true, false, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempFolder folder;
        const std::string map = folder / "map.bin", trail = folder / "trail.jsonl", mesh = folder / "mesh.obj";
        DriverRig scene;
        scene.parameters().slam.finalGlobalBundleAdjustment = true;
        scene.parameters().slam.finalPasses = 3;
        if (c.files) {
            scene.parameters().slam.mapSavePath = map;
            scene.parameters().slam.poseTrailPath = trail;
        }
        slam::SyncSlam::Modules modules = scene.modules();
        WaitedReconstruction::Log log;
        if (c.mesh) {
            scene.parameters().slam.reconstructionEnabled = true;
            scene.parameters().slam.meshOutputPath = mesh;
            modules.reconstruction = WaitedReconstruction::module(log);
        }
        auto driver = slam::SyncSlam::build(scene.parameters(), *scene.input(0), &scene.processor, nullptr, modules);
        run(scene, *driver, 0, 60);
        const std::size_t keyFrames = scene.mapperLog.latest.keyFrames.size();
        ASSERT_GT(keyFrames, 5u);
        scene.counters.globalAdjustments = 0;
        scene.failGlobalAdjustments = c.fail;
        testing::internal::CaptureStderr();
        EXPECT_NO_THROW(driver.reset());
        const std::string warnings = testing::internal::GetCapturedStderr();

        EXPECT_EQ(scene.counters.globalAdjustments, c.fail ? 1 : 3);
        EXPECT_EQ(
            warnings.find("SLAM shutdown: the final adjustment failed: Quorvane error: the optimisation failed") !=
                std::string::npos,
            c.fail)
            << warnings;
        EXPECT_EQ(test::exists(trail), c.files);
        if (c.files) EXPECT_EQ(loadedMap(map)->keyFrameCount(), keyFrames - 3);
        std::vector<std::string> failures;
        if (*c.failure) {
            std::string expected = written + c.failure;
            for (const auto& [name, path] :
                {std::pair<std::string, std::string>{"MAP", map}, {"TRAIL", trail}, {"MESH", mesh}}) {
                const std::size_t at = expected.find(name);
                if (at != std::string::npos) expected.replace(at, name.size(), path);
            }
            failures.push_back(expected);
        }
        EXPECT_EQ(scene.processor.outputFailures, failures);
    }
}

TEST(SlamDriverStep, AbsoluteAlignmentModeLocalisesOnceTheSamplesHaveMoved) {
    // Absolute samples at the true positions; the trajectory, at rest for
    // its first 0.4 s, moves beyond 0.1 m of its start within 60 frames.
    DriverRig scene;
    scene.parameters().slam.absoluteAlignmentMode = true;
    scene.parameters().slam.useAbsolutePosePrior = true;
    scene.parameters().slam.absoluteAlignmentDistance = 0.1;
    const double moved = (scene.truePose(60).translation - scene.truePose(0).translation).norm();
    ASSERT_GT(moved, 0.1);
    auto driver = scene.build();
    std::vector<bool> localized;
    for (int n = 0; n <= 60; n += 5) {
        auto in = scene.input(n);
        in->hasAbsolutePose = n != 30;  // a sample missing keeps the state
        in->absolutePose.position = scene.truePose(n).translation;
        in->absolutePose.positionCovariance = 1e-4 * Eigen::Matrix3d::Identity();
        slam::Slam::Result result;
        driver->process(*in, result);
        const bool far = (scene.truePose(n).translation - scene.truePose(0).translation).norm() > 0.1;
        EXPECT_EQ(result.localized, far) << n;
        localized.push_back(result.localized);
    }
    EXPECT_TRUE(localized.back());
}

TEST(SlamDriverErrors, StepErrorsReachTheCallerAndTheDriverGoesOn) {
    DriverRig scene;
    auto driver = scene.build();
    slam::Slam::Result result;
    driver->process(*scene.input(0), result);
    auto empty = scene.input(5);
    empty->poseTrail.clear();
    EXPECT_EQ(test::errorText([&] { driver->process(*empty, result); }),
        "Quorvane error: a SLAM input without a pose trail: Slam::Input::poseTrail must hold at least the key frame's "
        "own pose (first)");
    scene.poseMode = drivertest::SwitchedPoseOptimizer::THROW;
    EXPECT_EQ(test::errorText([&] { driver->process(*scene.input(10), result); }), "pose optimiser failure");
    scene.poseMode = drivertest::SwitchedPoseOptimizer::REAL;
    EXPECT_TRUE(driver->process(*scene.input(15), result));
    EXPECT_FALSE(result.mapPoints.empty());
    EXPECT_EQ(scene.mapperLog.committed.size(), 2u);
}

}  // namespace

// After tracking in its map, the SLAM places the points only the new key
// frame sees again from their depths at the key frame's map pose. With
// rolling-shutter cameras a depth is seen as its row is read, the camera
// moving at the key frame's rates: the points land on the world points only
// when the placement takes the row's time (at the frame time they miss by
// centimetres).
TEST(SlamDriverStep, TrackingPlacesNewDepthPointsAtTheirRowsTimes) {
    DriverRig scene(0.02);
    scene.angularVelocity = Eigen::Vector3d(0.6, -0.9, 0.4);
    scene.velocity = Eigen::Vector3d(0.5, -0.3, 0.8);
    auto driver = scene.build();
    int checked = 0;
    for (int n = 0; n <= 40; n += 5) {
        slam::Slam::Result result;
        ASSERT_TRUE(driver->process(*scene.input(n), result));
        if (n > 0) ASSERT_TRUE(result.tracking) << n;
        for (const slam::Slam::Result::MapPoint& p : result.mapPoints) {
            // Seen by the current frame's key frame alone.
            if (n == 0 || p.observations.size() != 1 || p.observations[0].keyFrameIndex != 0) continue;
            const Eigen::Vector3d& world = scene.points.at(static_cast<std::size_t>(p.trackId - 1));
            EXPECT_LT((p.position - world).norm(), 2e-3) << "frame " << n << ", track " << p.trackId;
            ++checked;
        }
    }
    EXPECT_GT(checked, 100);
}
