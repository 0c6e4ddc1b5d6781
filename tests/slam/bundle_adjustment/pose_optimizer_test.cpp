#include "slam/bundle_adjustment/pose_optimizer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "slam/bundle_adjustment/adjustment_maps.hpp"

namespace {

using slam::PoseOptimizer;

const util::SE3 kTruePose(
    Eigen::Vector3d(1.0, 0.1, 0.0), Eigen::Quaterniond(Eigen::AngleAxisd(0.05, Eigen::Vector3d::UnitY())));

// Key frames 1 and 2 and `points` map points 4 to 8 m ahead (the first
// `withDescriptors` with a descriptor) seen by both; the pending key frame 3
// sees them all, the `outliers` first ones 30 pixels off, and starts 5 cm
// and 2 degrees off its true pose.
std::unique_ptr<slam::Map> trackingMap(int points, int withDescriptors, int outliers) {
    auto map = batest::lineMap({0, 0.5}, 0);
    std::mt19937 rng(3);
    std::uniform_real_distribution<double> uniform(-1, 1);
    for (int j = 0; j < points; ++j) {
        const int id = 100 + j;
        const double z = 6 + 2 * uniform(rng);
        map->createMapPoint(id).position = Eigen::Vector3d(0.5 * z * uniform(rng), 0.4 * z * uniform(rng), z);
        if (j < withDescriptors) maptest::addDescriptor(*map, id, static_cast<std::uint8_t>(j), 1.0f);
        for (const int k : {1, 2}) {
            map->addObservation(k, id).pixels.push_back(
                batest::project(*map, map->keyFrame(k, false).mapPose, 0, map->mapPoint(id).position));
        }
    }
    slam::KeyFrame& pending = map->beginKeyFrame(3);
    pending.time = 3;
    pending.mapPose = pending.odometryPose = kTruePose;
    map->linkToPreviousKeyFrame(3, 2);
    for (int j = 0; j < points; ++j) {
        slam::PixelObservation pixel = batest::project(*map, kTruePose, 0, map->mapPoint(100 + j).position);
        // Offsets in turning directions, which no pose change absorbs.
        if (j < outliers) {
            const double angle = 2.1 * j;
            pixel.x += static_cast<float>(30 * std::cos(angle));
            pixel.y += static_cast<float>(30 * std::sin(angle));
        }
        map->addObservation(3, 100 + j).pixels.push_back(pixel);
    }
    pending.mapPose.translation += Eigen::Vector3d(0.03, -0.03, 0.03);
    pending.mapPose.rotation =
        pending.mapPose.rotation * Eigen::Quaterniond(Eigen::AngleAxisd(0.035, Eigen::Vector3d::UnitX()));
    return map;
}

odometry::Parameters trackingParameters(bool ownSolver) {
    odometry::Parameters parameters = batest::lineParameters();
    parameters.slam.observationNoise = 0.5f;
    parameters.slam.solverMaxIterations = 50;
    parameters.slam.vioWindowMode = ownSolver;
    // Four deviations (2 pixels): the offset observations pull the pose a
    // little, not the others out of the test.
    parameters.slam.outlierThreshold = 4;
    return parameters;
}

class PoseOptimizerBackEnd : public ::testing::TestWithParam<bool> {};

// 40 map points, 5 of them seen 30 pixels off: the pose comes back to within
// millimetres of the truth (the robust loss limits, but does not remove, the
// pull of the offset observations; there is no second solve without them)
// and exactly those observations leave the map.
TEST_P(PoseOptimizerBackEnd, RecoversThePoseAndDropsTheOutliers) {
    const odometry::Parameters parameters = trackingParameters(GetParam());
    auto map = trackingMap(40, 40, 5);
    const auto optimizer = PoseOptimizer::build(parameters);
    slam::KeyFrame& pending = *map->pendingKeyFrame();
    ASSERT_TRUE(optimizer->optimize(*map, pending, false));
    EXPECT_LT((pending.mapPose.translation - kTruePose.translation).norm(), 0.015);
    EXPECT_LT(pending.mapPose.rotation.angularDistance(kTruePose.rotation), 0.0015);
    for (int j = 0; j < 40; ++j) {
        EXPECT_EQ(map->hasObservation(3, 100 + j), j >= 5) << j;
        EXPECT_EQ(optimizer->isOutlier(100 + j), j < 5) << j;
    }
}

// 12 observations, 3 of them off: 9 inliers are too few (10 needed). The
// pose stays, the outlier observations are gone all the same.
TEST_P(PoseOptimizerBackEnd, TooFewInliersFailAfterRemovingTheOutliers) {
    const odometry::Parameters parameters = trackingParameters(GetParam());
    auto map = trackingMap(12, 12, 3);
    const auto optimizer = PoseOptimizer::build(parameters);
    slam::KeyFrame& pending = *map->pendingKeyFrame();
    const util::SE3 start = pending.mapPose;
    EXPECT_FALSE(optimizer->optimize(*map, pending, false));
    EXPECT_EQ(pending.mapPose.translation, start.translation);
    EXPECT_EQ(pending.mapPose.rotation.coeffs(), start.rotation.coeffs());
    for (int j = 0; j < 12; ++j) EXPECT_EQ(map->hasObservation(3, 100 + j), j >= 3) << j;
}

INSTANTIATE_TEST_SUITE_P(BothSolvers, PoseOptimizerBackEnd, ::testing::Values(false, true),
    [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "OwnSolver" : "Ceres"; });

struct Recorded {
    std::unique_ptr<PoseOptimizer> optimizer;
    maptest::RecordingAdapter* adapter = nullptr;
};

Recorded recordingPoseOptimizer(const odometry::Parameters& parameters, int solveResult = 0) {
    Recorded r;
    r.optimizer =
        PoseOptimizer::buildWithOptimizer(parameters, batest::recordingOptimizer(parameters, r.adapter, solveResult));
    return r;
}
// The optimiser keeps a reference to the parameters: never a temporary.
Recorded recordingPoseOptimizer(const odometry::Parameters&&, int = 0) = delete;

// Only map points with descriptors count: 9 of them are refused before any
// solve, 10 are enough.
TEST(PoseOptimizer, TooFewMapPointsAreRefusedBeforeSolving) {
    for (const int withDescriptors : {9, 10}) {
        auto map = trackingMap(20, withDescriptors, 0);
        const odometry::Parameters parameters = trackingParameters(false);
        Recorded r = recordingPoseOptimizer(parameters);
        const bool enough = withDescriptors >= 10;
        EXPECT_EQ(r.optimizer->optimize(*map, *map->pendingKeyFrame(), false), enough) << withDescriptors;
        EXPECT_EQ(r.adapter->count("point"), enough ? withDescriptors : 0);
        EXPECT_EQ(r.adapter->count("finalize"), enough ? 1 : 0);
    }
}

// After a registration: no map points, the key frame's pose prior left out of
// the scratch copy (but kept in the map), no inlier check. A failed solve
// leaves the pose.
TEST(PoseOptimizer, AfterRegistration) {
    odometry::Parameters parameters = trackingParameters(false);
    parameters.slam.visualOnly = false;
    for (const bool afterIcp : {false, true}) {
        auto map = trackingMap(20, 20, 0);
        map->addConstraint(3) = slam::KeyFrameConstraint::makePosePrior();
        Recorded r = recordingPoseOptimizer(parameters);
        EXPECT_TRUE(r.optimizer->optimize(*map, *map->pendingKeyFrame(), afterIcp));
        EXPECT_EQ(r.adapter->count("point"), afterIcp ? 0 : 20);
        EXPECT_EQ(r.adapter->count("posePrior"), afterIcp ? 0 : 1);
        EXPECT_NE(map->findConstraint(3, slam::KeyFrameConstraint::POSE_PRIOR), nullptr);
    }
    auto map = trackingMap(20, 20, 0);
    Recorded failing = recordingPoseOptimizer(parameters, slam::MapOptimizer::FAILED);
    const util::SE3 start = map->pendingKeyFrame()->mapPose;
    EXPECT_FALSE(failing.optimizer->optimize(*map, *map->pendingKeyFrame(), true));
    EXPECT_EQ(map->pendingKeyFrame()->mapPose.translation, start.translation);
}

// With an absolute pose sample the refinement is a pose graph over every key
// frame, the pending one included, without map points.
TEST(PoseOptimizer, AbsolutePoseSampleRefinesThePoseGraph) {
    odometry::Parameters parameters = trackingParameters(false);
    parameters.slam.useAbsolutePosePrior = true;
    auto map = trackingMap(20, 20, 0);
    map->addConstraint(3) = slam::KeyFrameConstraint::makeAbsolutePose(maptest::absolutePoseSample(3));
    Recorded r = recordingPoseOptimizer(parameters);
    EXPECT_TRUE(r.optimizer->optimize(*map, *map->pendingKeyFrame(), false));
    EXPECT_EQ(r.adapter->count("pose"), 3);
    EXPECT_EQ(r.adapter->count("point"), 0);
    EXPECT_EQ(r.adapter->count("posePrior"), 1);
    Recorded failing = recordingPoseOptimizer(parameters, slam::MapOptimizer::FAILED);
    EXPECT_FALSE(failing.optimizer->optimize(*map, *map->pendingKeyFrame(), false));
}

}  // namespace
