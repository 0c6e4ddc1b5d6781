#include <memory>

#include <gtest/gtest.h>

#include "parameters/parameters.hpp"
#include "slam/registration/icp.hpp"
#include "slam/registration/registration_scene.hpp"
#include "slam/search/map_search.hpp"

namespace {

// The walk with key frames 4-9 drifted by a yaw and a translation (4 DoF,
// as odometry drifts), and one ICP over the map.
class IcpOperationsTest : public ::testing::Test {
protected:
    IcpOperationsTest() : walk_(test::poseOf({0, 0, 1}, 0.02, {0.05, -0.04, 0.03}), 4) {}

    slam::ICP& icp() {
        if (!icp_) icp_ = slam::ICP::build(parameters_, search_.get());
        return *icp_;
    }

    odometry::Parameters parameters_;
    test::Walk walk_;
    std::unique_ptr<slam::MapSearch> search_ = slam::MapSearch::build();
    std::unique_ptr<slam::ICP> icp_;
};

TEST_F(IcpOperationsTest, OdometryRefinementCorrectsTheStepAndCarriesTheLinkNoise) {
    const slam::ICP::Result r = icp().refineVioTransform(*walk_.map, walk_.keyFrame(3), walk_.keyFrame(4));
    ASSERT_TRUE(r.success);
    const Eigen::Matrix<double, 6, 1> before = test::relativeError(r.initialPose, walk_.relative(3, 4));
    const Eigen::Matrix<double, 6, 1> after = test::relativeError(r.pose, walk_.relative(3, 4));
    EXPECT_GT(before.tail<3>().norm(), 0.03);
    EXPECT_LT(after.tail<3>().norm(), 0.01);
    EXPECT_LT(after.head<3>().norm(), 0.005);
    EXPECT_EQ(r.noise, walk_.map->odometryLink(3, 4).noise);

    // Without the odometry link the step is not refined.
    walk_.map->removeOdometryLink(3, 4);
    const slam::ICP::Result unlinked = icp().refineVioTransform(*walk_.map, walk_.keyFrame(3), walk_.keyFrame(4));
    EXPECT_FALSE(unlinked.success);
    EXPECT_EQ(unlinked.noise, slam::PoseNoise{});
    EXPECT_EQ(unlinked.overlap, 0.0);  // the chain never ran
}

TEST_F(IcpOperationsTest, LoopClosureRefinementAlignsTheLocalClouds) {
    // Re-recognition's estimate of key frame 8: its drifted map pose.
    const util::SE3 estimate = walk_.keyFrame(8).mapPose;
    const slam::ICP::Result r =
        icp().refineLoopClosureTransform(*walk_.map, walk_.keyFrame(2), walk_.keyFrame(8), estimate);
    ASSERT_TRUE(r.success);
    const Eigen::Matrix<double, 6, 1> after = test::relativeError(r.pose, walk_.relative(2, 8));
    EXPECT_LT(after.tail<3>().norm(), 0.01);
    EXPECT_LT(after.head<3>().norm(), 0.005);
    EXPECT_EQ(r.noise, slam::PoseNoise{});
}

TEST_F(IcpOperationsTest, ProximityDetectionFindsTheRevisitedPlaceAtMostOncePerTimeGap) {
    parameters_.slam.icpProximityExcludedKeyFrames = 3;
    const slam::KeyFrame* candidate = nullptr;
    const slam::ICP::Result r = icp().proximityDetection(*walk_.map, candidate, walk_.keyFrame(9));
    ASSERT_NE(candidate, nullptr);
    EXPECT_LE(candidate->id, 3);  // 6 to 8 are excluded, 4 and 5 lie farther
    ASSERT_TRUE(r.success);
    EXPECT_LT(test::relativeError(r.pose, walk_.relative(candidate->id, 9)).tail<3>().norm(), 0.01);

    // Within reRecognitionMinTimeGap of that success: no search at all.
    slam::KeyFrame soon = walk_.keyFrame(9);
    soon.time += 0.5 * parameters_.slam.reRecognitionMinTimeGap;
    const slam::ICP::Result again = icp().proximityDetection(*walk_.map, candidate, soon);
    EXPECT_FALSE(again.success);
    EXPECT_EQ(candidate, nullptr);

    // A key frame without a cloud has nothing to look for.
    slam::KeyFrame bare = walk_.keyFrame(9);
    bare.time += 100;
    bare.pointCloud.reset();
    EXPECT_FALSE(icp().proximityDetection(*walk_.map, candidate, bare).success);
    EXPECT_EQ(candidate, nullptr);
}

}  // namespace
