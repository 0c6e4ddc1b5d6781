// The map's value records: shared clouds, depth conventions, the swapping
// moves of links and constraints, defaults, the image-info presence rule and
// the variable-id hash.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include <absl/container/flat_hash_set.h>

#include "slam/map/map_records.hpp"

namespace {

// Copying a KeyFrame copies the shared_ptr, not the cloud. The weak_ptr watches the count without
// adding to it: 2 while the copy lives, back to 1 when the block ends, with the point still there.
TEST(SlamMapRecords, CopiedKeyFrameSharesItsCloud) {
    auto source = std::make_unique<slam::KeyFrame>();
    source->pointCloud = std::make_shared<util::PointCloud>();
    source->pointCloud->points.push_back(Eigen::Vector3f(1, 2, 3));
    const std::weak_ptr<util::PointCloud> watch = source->pointCloud;
    {
        const slam::KeyFrame copy = *source;
        EXPECT_EQ(copy.pointCloud, source->pointCloud);
        EXPECT_EQ(watch.use_count(), 2);
    }
    EXPECT_EQ(watch.use_count(), 1);
    EXPECT_EQ(source->pointCloud->points.size(), 1u);
    // A default-built key frame starts with no previous key frame and no cloud.
    const slam::KeyFrame fresh;
    EXPECT_EQ(fresh.previous, nullptr);
    EXPECT_EQ(fresh.pointCloud, nullptr);
}

TEST(SlamMapRecords, NegativeOrNanDepthIsNoDepth) {
    slam::MapPointObservation o;
    EXPECT_EQ(o.mapPointId, 0);
    EXPECT_FALSE(o.flag);
    EXPECT_TRUE(o.pixels.empty());
    // hasDepth must reject NaN just like a negative value. Any negative value, however small or
    // large, means no depth.
    for (const float depth : {-1.0f, -0.001f, -1e9f, NAN}) {
        o.depth = depth;
        EXPECT_FALSE(o.hasDepth()) << depth;
    }
    // Zero counts as a depth, so the rule is not "depth must be positive".
    for (const float depth : {0.0f, 0.5f}) {
        o.depth = depth;
        EXPECT_TRUE(o.hasDepth()) << depth;
    }
}

TEST(SlamMapRecords, MovingALinkExchangesAllPayloads) {
    slam::PoseNoise noise{};
    noise[4] = 2.5f;
    const util::SE3 pose(Eigen::Vector3d(1, 2, 3), Eigen::Quaterniond(0, 1, 0, 0));
    slam::KeyFrameLink stored = slam::KeyFrameLink::makeRelativePose(pose, noise);
    aft::NonLinearRecoveredImuFactor factor;
    factor.jacobian(14, 22) = 7;
    factor.deltaTime = 0.25f;
    slam::KeyFrameLink temporary = slam::KeyFrameLink::makeImuFactor(factor);
    temporary.imuSample[5] = 9.81f;

    // Move assignment exchanges the two links whole. The source ends up holding the target's old
    // kind, pose and noise rather than being emptied.
    stored = std::move(temporary);
    EXPECT_EQ(stored.kind, slam::KeyFrameLink::IMU_FACTOR);
    EXPECT_EQ(stored.imuFactor.jacobian(14, 22), 7);
    EXPECT_EQ(stored.imuFactor.deltaTime, 0.25f);
    EXPECT_EQ(stored.imuSample[5], 9.81f);
    // The relative pose is zero because makeImuFactor never set one on the temporary.
    EXPECT_EQ(stored.relativePose.translation, Eigen::Vector3d::Zero());
    EXPECT_EQ(temporary.kind, slam::KeyFrameLink::RELATIVE_POSE);
    EXPECT_EQ(temporary.relativePose.translation, pose.translation);
    EXPECT_EQ(temporary.noise[4], 2.5f);
    // The target's old IMU factor was default-built, so its Jacobian entry is 0.
    EXPECT_EQ(temporary.imuFactor.jacobian(14, 22), 0);

    // A copy keeps every payload.
    slam::VioFactorPayload vio;
    vio.motionJacobian(25, 0) = -3;
    slam::KeyFrameLink copy;
    copy = slam::KeyFrameLink::makeVioFactor(vio);
    // Copy construction keeps the kind and the VIO payload.
    const slam::KeyFrameLink second = copy;
    EXPECT_EQ(second.kind, slam::KeyFrameLink::VIO_FACTOR);
    EXPECT_EQ(second.vioFactor.motionJacobian(25, 0), -3);
    // makeImuSample stores the six values in order, so index 3 holds 4.
    EXPECT_EQ(slam::KeyFrameLink::makeImuSample({1, 2, 3, 4, 5, 6}).imuSample[3], 4);
    EXPECT_EQ(slam::KeyFrameLink().kind, slam::KeyFrameLink::UNASSIGNED);
}

TEST(SlamMapRecords, MovingAConstraintExchangesIt) {
    slam::AbsolutePoseSample sample;
    sample.time = 3;
    sample.hasOrientation = true;
    slam::KeyFrameConstraint stored = slam::KeyFrameConstraint::makePosePrior();
    slam::KeyFrameConstraint temporary = slam::KeyFrameConstraint::makeAbsolutePose(sample);
    // The constraint move swaps too. The temporary ends with POSE_PRIOR and the pose prior's
    // default absolutePose, whose hasOrientation is false.
    stored = std::move(temporary);
    EXPECT_EQ(stored.kind, slam::KeyFrameConstraint::ABSOLUTE_POSE);
    EXPECT_EQ(stored.absolutePose.time, 3);
    EXPECT_EQ(temporary.kind, slam::KeyFrameConstraint::POSE_PRIOR);
    EXPECT_FALSE(temporary.absolutePose.hasOrientation);
    // The kinds are compared as raw integers, which pins the enumerators' numeric values.
    EXPECT_EQ(slam::KeyFrameConstraint::makeFlaggedImuStatePrior().kind, 2);
    EXPECT_EQ(slam::KeyFrameConstraint::makeImuStatePrior().kind, 4);
    EXPECT_FALSE(slam::KeyFrameConstraint::makeImuStatePrior().absolutePose.hasOrientation);
}

TEST(SlamMapRecords, Defaults) {
    const slam::Landmark landmark;
    EXPECT_EQ(landmark.pose.translation, Eigen::Vector3d::Zero());
    // Eigen's coeffs() order is x, y, z, w, so (0, 0, 0, 1) is the identity rotation.
    EXPECT_EQ(landmark.pose.rotation.coeffs(), Eigen::Vector4d(0, 0, 0, 1));
    EXPECT_TRUE(landmark.corners.empty());
    const slam::LandmarkObservation observation;
    EXPECT_EQ(observation.landmarkId, -1);
    EXPECT_FALSE(observation.accepted || observation.hasPose || observation.hasDepth);
    EXPECT_TRUE(observation.cornerPixels.empty() && observation.cornerDepths.empty());
    EXPECT_EQ(observation.size, 0);
    const slam::LoopClosureEdge edge;
    // A new loop-closure edge starts with weight 1, not 0.
    EXPECT_EQ(edge.weight, 1.0);
    const slam::KeyFrameImuState imu;
    EXPECT_EQ(imu.velocity, Eigen::Vector3d::Zero());
    EXPECT_EQ(imu.accelerometerBias, Eigen::Vector3d::Zero());
}

TEST(SlamMapRecords, ImageInfoIsAbsentWhenItsReadoutTimeIsZeroOrNotFinite) {
    slam::KeyFrameImageInfo info;
    EXPECT_FALSE(info.present());
    // A reference row alone does not make the info present. Only rollingShutterSecondsPerUnit
    // decides.
    info.rollingShutterReference = 240;
    EXPECT_FALSE(info.present());
    info.rollingShutterSecondsPerUnit = 1e-5f;
    EXPECT_TRUE(info.present());
    // Only zero and non-finite values count as absent, so a negative rate still counts as present.
    info.rollingShutterSecondsPerUnit = -1e-5f;
    EXPECT_TRUE(info.present());
    for (const float bad : {NAN, INFINITY}) {
        info.rollingShutterSecondsPerUnit = bad;
        EXPECT_FALSE(info.present());
    }
}

TEST(SlamMapRecords, VariableIdHashIsKindShiftedPlusId) {
    // The hash is kind shifted left 25 bits plus id. For example, {1, 5} gives 33554432 + 5 =
    // 33554437.
    EXPECT_EQ((slam::VariableId{1, 5}.hashValue()), (std::size_t{1} << 25) + 5);
    EXPECT_EQ((slam::VariableId{2, 0}.hashValue()), std::size_t{2} << 25);
    // The duplicate {0, 7} collapses, so the three kinds with the same id stay distinct and leave
    // 3 entries.
    absl::flat_hash_set<slam::VariableId> set = {{0, 7}, {1, 7}, {2, 7}, {0, 7}};
    EXPECT_EQ(set.size(), 3u);
    EXPECT_TRUE(set.contains(slam::VariableId{1, 7}));
    EXPECT_FALSE(set.contains(slam::VariableId{1, 8}));
    // Ordering compares kind first, so any id of kind 0 sorts before kind 1.
    EXPECT_LT((slam::VariableId{0, 9}), (slam::VariableId{1, 0}));
}

TEST(SlamMapRecords, PriorCopyResizesTheTarget) {
    slam::MarginalizationPrior source;
    source.status = 1;
    source.matrix = Eigen::MatrixXd::Identity(6, 6);
    source.vector = Eigen::VectorXd::Ones(6);
    source.linearizationPoint = Eigen::VectorXd::Constant(7, 2);
    slam::MarginalizationPrior target;
    // The target starts 2×3 so the test can check that assignment resizes it to the source's 6×6
    // rather than failing on the size mismatch.
    target.matrix = Eigen::MatrixXd::Zero(2, 3);
    target = source;
    EXPECT_EQ(target.status, 1);
    EXPECT_EQ(target.matrix, source.matrix);
    EXPECT_EQ(target.vector, source.vector);
    // Each vector takes its own source size; the linearization point keeps 7 entries even though
    // the matrix is 6×6.
    EXPECT_EQ(target.linearizationPoint.size(), 7);
}

}  // namespace
