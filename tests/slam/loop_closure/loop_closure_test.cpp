// Loop closure over a synthetic map built from drifting odometry: a camera
// circles a round room and comes back to its start. Re-recognition runs at
// every new key frame as the SLAM driver runs it; the first recognition is
// closed by the loop-closure optimiser. The loop must be found only where the
// camera truly returns (also when a quarter of the wall repeats the texture of
// another at other places), the closure must merge the duplicated points and
// shrink the aligned key-frame error.
#include <gtest/gtest.h>

#include <cmath>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "parameters/parameters.hpp"
#include "slam/loop_closure/loop_closure_optimizer.hpp"
#include "slam/loop_closure/loop_scene.hpp"
#include "slam/loop_closure/re_recognition.hpp"
#include "slam/mapping/deduplicator.hpp"

namespace {

using looptest::LoopScene;
using looptest::SceneOptions;

constexpr int kLastKeyFrame = 40;  // the lap closes at key frame 36

SceneOptions driftingLoop(bool repeatedTexture) {
    SceneOptions options;
    options.yawDriftDegrees = 0.15;
    options.shiftDrift = Eigen::Vector3d(0.012, -0.008, 0);
    options.repeatedTexture = repeatedTexture;
    return options;
}

struct LoopRun {
    int recognizedAt = -1;  // key frame at which re-recognition first succeeded
    int recognizedKeyFrame = -1;
    bool closed = false;
    std::vector<int> falseRecognitions;  // key frames recognised against a truly distant one
    double errorBefore = 0;
    double errorAfter = 0;
    double loopEndDrift = 0;  // metres from the true position of the key frame closing the loop, before
    double loopEndError = 0;  // and after the closure
    std::size_t mapPointsBefore = 0;
    std::size_t mapPointsAfter = 0;
    std::vector<cv::DMatch> matches;
    int merged = 0;  // matched old points gone from the map, their observers moved to the kept point
};

// Grows the map key frame by key frame and closes the first loop found.
LoopRun runLoop(LoopScene& scene, const odometry::Parameters& parameters) {
    const auto deduplicator = slam::Deduplicator::build(parameters.slam);
    const auto reRecognition = slam::ReRecognition::build(parameters, nullptr);
    const auto optimizer = slam::LoopClosureOptimizer::build(deduplicator.get(), parameters, nullptr);
    slam::Map& map = scene.map();
    LoopRun run;
    slam::ReRecognition::Result result;
    for (int i = 0; i <= kLastKeyFrame && !run.closed; ++i) {
        slam::KeyFrame& k = scene.addKeyFrame(i);
        reRecognition->matchMapPointsOutsideLocalMap(map, k, scene.camera(), false, true, result);
        if (result.keyFrame == nullptr) continue;
        const double trueDistance =
            (scene.truePose(result.keyFrame->id).translation - scene.truePose(i).translation).norm();
        if (trueDistance > 1.5) run.falseRecognitions.push_back(i);
        if (run.recognizedAt >= 0) continue;
        run.recognizedAt = i;
        run.recognizedKeyFrame = result.keyFrame->id;
        run.errorBefore = scene.alignedError();
        run.mapPointsBefore = map.mapPointCount();
        run.matches = result.matches;
        std::vector<cv::DMatch> matches = result.matches;
        slam::LoopClosureRequest request;
        request.matches = &matches;
        request.maxIdGap = parameters.slam.loopChainLimit;
        run.closed = optimizer->closeLoop(map, k, *result.keyFrame, request, result.statistics);
        run.errorAfter = scene.alignedError();
        run.loopEndError = (k.mapPose.translation - scene.truePose(i).translation).norm();
        run.loopEndDrift = (scene.driftedPose(i).translation - scene.truePose(i).translation).norm();
        run.mapPointsAfter = map.mapPointCount();
        for (const cv::DMatch& m : run.matches) {
            if (!map.hasMapPoint(m.trainIdx) && map.hasMapPoint(m.queryIdx) && map.observerCount(m.queryIdx) > 1) {
                ++run.merged;
            }
        }
    }
    return run;
}

odometry::Parameters loopParameters() {
    odometry::Parameters parameters;
    // The chain back to the recognised key frame spans the whole lap.
    parameters.slam.loopChainLimit = 0;
    // The scene is laid out for 75 matches: the loop is found from key
    // frame 33 on.
    parameters.slam.reRecognitionMinReprojectionMatches = 75;
    parameters.slam.reRecognitionMinInliers = 75;
    return parameters;
}

class LoopClosureSequence : public ::testing::TestWithParam<bool> {};

TEST_P(LoopClosureSequence, FindsClosesAndMergesTheTrueLoopOnly) {
    LoopScene scene(driftingLoop(GetParam()));
    const LoopRun run = runLoop(scene, loopParameters());

    ASSERT_GE(run.recognizedAt, 33) << "a loop before the camera came back";
    EXPECT_TRUE(run.falseRecognitions.empty());
    const double trueDistance =
        (scene.truePose(run.recognizedKeyFrame).translation - scene.truePose(run.recognizedAt).translation).norm();
    EXPECT_LT(trueDistance, 1.5);
    ASSERT_TRUE(run.closed);
    EXPECT_GE(run.merged, 75);
    EXPECT_EQ(run.mapPointsBefore - run.mapPointsAfter, run.matches.size());
    EXPECT_LT(run.errorAfter, 0.5 * run.errorBefore);
    EXPECT_GT(run.loopEndDrift, 0.3);
    EXPECT_LT(run.loopEndError, 0.1 * run.loopEndDrift);
    std::cout << "loop at key frame " << run.recognizedAt << " to " << run.recognizedKeyFrame
              << (GetParam() ? " (repeated texture)" : "") << ": aligned key-frame error " << run.errorBefore
              << " m before, " << run.errorAfter << " m after; closing key frame " << run.loopEndDrift
              << " m off before, " << run.loopEndError << " m after; " << run.matches.size() << " points merged\n";
    RecordProperty("errorBefore", std::to_string(run.errorBefore));
    RecordProperty("errorAfter", std::to_string(run.errorAfter));

    // At the engine's default counts the loop comes earlier, at a place the
    // camera truly sees again, and closes as well.
    LoopScene again(driftingLoop(GetParam()));
    odometry::Parameters defaults = loopParameters();
    const odometry::ParametersSlam engine;
    defaults.slam.reRecognitionMinReprojectionMatches = engine.reRecognitionMinReprojectionMatches;
    defaults.slam.reRecognitionMinInliers = engine.reRecognitionMinInliers;
    const LoopRun early = runLoop(again, defaults);
    ASSERT_GE(early.recognizedAt, 0);
    EXPECT_TRUE(early.falseRecognitions.empty());
    EXPECT_LT(
        (again.truePose(early.recognizedKeyFrame).translation - again.truePose(early.recognizedAt).translation).norm(),
        1.5);
    ASSERT_TRUE(early.closed);
    EXPECT_LT(early.errorAfter, 0.5 * early.errorBefore);
    EXPECT_LT(early.loopEndError, 0.1 * early.loopEndDrift);
}

INSTANTIATE_TEST_SUITE_P(Texture, LoopClosureSequence, ::testing::Values(false, true));

}  // namespace
