// Absolute pose samples: interpolation of key-frame poses, attachment to the
// key frame after the sample, and the one-time alignment of the window.
#include "slam/window/key_frames/absolute_pose_aligner.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace {

constexpr double kPi = 3.14159265358979323846;

// Key frames 1..n at times 1, 2, ..., turning about z by 0.2 rad per key
// frame while moving along `direction`.
void addTrack(slam::Map& map, int n, const Eigen::Vector3d& direction) {
    // Key frame id doubles as its time, and the position is direction times id. With direction (5,
    // 0, 0) the first key frame sits at x = 5 and the eighth at x = 40, 35 m apart.
    for (int id = 1; id <= n; ++id) {
        slam::KeyFrame& k = map.createKeyFrame(id);
        k.time = id;
        k.mapPose.translation = direction * id;
        k.mapPose.rotation = Eigen::Quaterniond(Eigen::AngleAxisd(0.2 * id, Eigen::Vector3d::UnitZ()));
    }
}

slam::WindowFrameInput withSample(double t, const Eigen::Vector3d& position, const Eigen::Vector4d& orientation) {
    slam::WindowFrameInput input;
    input.hasAbsolutePose = true;
    input.absolutePose.time = t;
    input.absolutePose.position = position;
    input.absolutePose.orientation = orientation;
    // The position covariance of 4 and orientation variance of 0.5 are the raw values that the
    // attach tests expect to see scaled by the squared global pose noise parameters.
    input.absolutePose.positionCovariance = Eigen::Matrix3d::Identity() * 4;
    input.absolutePose.orientationVariance = 0.5;
    return input;
}

TEST(InterpolateKeyFramePose, BetweenTwoKeyFramesOnly) {
    auto map = slam::Map::build();
    addTrack(*map, 3, Eigen::Vector3d(1, 0, 0));
    double newerTime = 0;
    int newerId = 0;
    util::SE3 relative;
    // Time 2.25 lies between key frame 2 (t = 2) and key frame 3 (t = 3), a quarter of the way
    // along. The result names key frame 3 as the newer one and gives the pose relative to it.
    ASSERT_TRUE(slam::interpolateKeyFramePose(*map, 2.25, newerTime, newerId, &relative));
    EXPECT_EQ(newerId, 3);
    EXPECT_EQ(newerTime, 3.0);
    const slam::KeyFrame& o = map->keyFrame(2, false);
    const slam::KeyFrame& n = map->keyFrame(3, false);
    // Expected pose at a fraction of 0.25: the translation is 0.75 of the older plus 0.25 of the
    // newer, and the rotation is slerped a quarter of the way.
    const util::SE3 expected(o.mapPose.translation * 0.75 + n.mapPose.translation * 0.25,
        o.mapPose.rotation.slerp(0.25, n.mapPose.rotation));
    const util::SE3 interpolated = n.mapPose * relative;
    EXPECT_LT((interpolated.translation - expected.translation).norm(), 1e-12);
    EXPECT_LT(interpolated.rotation.angularDistance(expected.rotation), 1e-9);
    // A time equal to the newer key frame's time is accepted, and the relative pose may be skipped
    // with nullptr.
    EXPECT_TRUE(slam::interpolateKeyFramePose(*map, 3.0, newerTime, newerId, nullptr)) << "t ≤ newer time";
    EXPECT_EQ(newerId, 3);
    // Times after the newest key frame (3.01), at the first key frame (1.0) and before it (0.5)
    // are all expected to fail.
    for (const double t : {3.01, 1.0, 0.5}) {
        EXPECT_FALSE(slam::interpolateKeyFramePose(*map, t, newerTime, newerId, nullptr)) << t;
    }
}

TEST(AttachAbsolutePoseSample, OnlyWhenSwitchedOnAndBracketed) {
    auto map = slam::Map::build();
    addTrack(*map, 3, Eigen::Vector3d(1, 0, 0));
    odometry::Parameters p;
    aft::PendingAbsolutePoses pending;
    const Eigen::Vector4d none = Eigen::Vector4d::Zero();
    aft::attachAbsolutePoseSample(*map, withSample(2.5, Eigen::Vector3d(9, 9, 9), none), pending, p);
    EXPECT_TRUE(pending.empty()) << "useAbsolutePosePrior off";
    p.slam.useAbsolutePosePrior = true;
    aft::attachAbsolutePoseSample(*map, withSample(3.5, Eigen::Vector3d(9, 9, 9), none), pending, p);
    EXPECT_TRUE(pending.empty()) << "after the newest key frame";

    // Both samples fall between key frames 2 and 3, so both attach to key frame 3. The later one
    // replaces the earlier, leaving one entry.
    aft::attachAbsolutePoseSample(*map, withSample(2.2, Eigen::Vector3d(1, 1, 1), none), pending, p);
    aft::attachAbsolutePoseSample(*map, withSample(2.6, Eigen::Vector3d(2, 2, 2), none), pending, p);
    ASSERT_EQ(pending.size(), 1u);
    const slam::AbsolutePoseSample& entry = pending.at(3);
    EXPECT_EQ(entry.position, Eigen::Vector3d(2, 2, 2)) << "the later sample, not moved to the key frame";
    EXPECT_EQ(entry.time, 3.0) << "the key frame's time";
    const double a = p.globalPoseNoiseA(0);
    // The sample's covariance of 4 is scaled by a squared, giving 4 a².
    EXPECT_TRUE(entry.positionCovariance.isApprox(Eigen::Matrix3d::Identity() * 4 * a * a));
    // An all-zero orientation vector gives an entry with no orientation, an identity rotation and
    // an infinite orientation covariance.
    EXPECT_FALSE(entry.hasOrientation);
    EXPECT_TRUE(entry.orientation.isApprox(Eigen::Quaterniond::Identity()));
    EXPECT_EQ(entry.orientationCovariance(0, 0), std::numeric_limits<double>::infinity());
    EXPECT_EQ(entry.orientationCovariance(0, 1), 0.0);
}

TEST(AttachAbsolutePoseSample, WithOrientationThePoseMovesToTheKeyFrame) {
    auto map = slam::Map::build();
    addTrack(*map, 3, Eigen::Vector3d(1, 0, 0));
    odometry::Parameters p;
    p.slam.useAbsolutePosePrior = true;
    aft::PendingAbsolutePoses pending;
    // A sample that agrees with the window at t = 1.5 (shifted by s): its
    // entry is the newer key frame's pose, shifted.
    double newerTime = 0;
    int newerId = 0;
    util::SE3 relative;
    // Time 1.5 lies between key frames 1 and 2, so the newer key frame is 2.
    ASSERT_TRUE(slam::interpolateKeyFramePose(*map, 1.5, newerTime, newerId, &relative));
    const Eigen::Vector3d s(10, 20, 30);
    const util::SE3 atSample = map->keyFrame(2, false).mapPose * relative;
    const Eigen::Quaterniond& q = atSample.rotation;
    aft::attachAbsolutePoseSample(
        *map, withSample(1.5, atSample.translation + s, Eigen::Vector4d(q.w(), q.x(), q.y(), q.z())), pending, p);
    const slam::AbsolutePoseSample& entry = pending.at(2);
    EXPECT_LT((entry.position - (map->keyFrame(2, false).mapPose.translation + s)).norm(), 1e-12);
    EXPECT_LT(entry.orientation.angularDistance(map->keyFrame(2, false).mapPose.rotation), 1e-9);
    EXPECT_TRUE(entry.hasOrientation);
    const double b = p.globalPoseNoiseB(0);
    // The orientation variance of 0.5 is scaled by b².
    EXPECT_TRUE(entry.orientationCovariance.isApprox(Eigen::Matrix3d::Identity() * 0.5 * b * b));
}

// Constraints as the VIO enters them: a position per key frame.
void constrain(slam::Map& map, int id, const Eigen::Vector3d& absolute) {
    // Only a position is given, with an identity orientation, so these constraints drive the
    // position mode.
    slam::AbsolutePoseSample sample;
    sample.position = absolute;
    sample.orientation = Eigen::Quaterniond::Identity();
    map.addConstraint(id) = slam::KeyFrameConstraint::makeAbsolutePose(sample);
}

TEST(AbsolutePoseAligner, PositionModeWaitsForSpreadThenFitsYawAndShift) {
    odometry::Parameters p;
    p.slam.useAbsolutePosePrior = true;
    auto aligner = aft::AbsolutePoseAligner::build(p);
    auto map = slam::Map::build();
    addTrack(*map, 8, Eigen::Vector3d(5, 0, 0));  // 35 m between the first and the last
    // With no constraints at all, the aligner reports that it has seen nothing.
    EXPECT_EQ(aligner->update(*map), aft::AbsolutePoseAligner::NOTHING_SEEN);
    // The absolute frame: the window turned by 90° about z and moved.
    const util::SE3 truth(
        Eigen::Vector3d(100, -50, 3), Eigen::Quaterniond(Eigen::AngleAxisd(kPi / 2, Eigen::Vector3d::UnitZ())));
    constrain(*map, 1, map->keyFrame(1, false).mapPose.translation);  // no orientation: position mode
    EXPECT_EQ(aligner->update(*map), aft::AbsolutePoseAligner::NOTHING_SEEN) << "leaves the orientation mode";
    // The single window-frame constraint is dropped so that it does not mix with the constraints
    // in the absolute frame below.
    map->clearConstraints(1);
    for (int id = 1; id <= 6; ++id)
        constrain(*map, id, truth.transformPoint(map->keyFrame(id, false).mapPose.translation));
    // Key frames 1 to 6 span x = 5 to 30, which is 25 m of spread, so the aligner keeps
    // collecting.
    EXPECT_EQ(aligner->update(*map), aft::AbsolutePoseAligner::COLLECTING) << "25 m: not yet 30 m";
    for (int id = 7; id <= 8; ++id)
        constrain(*map, id, truth.transformPoint(map->keyFrame(id, false).mapPose.translation));
    // Key frames 7 and 8 stretch the spread to 35 m. The constraints are exact, so the fitted yaw
    // and shift equal the truth.
    ASSERT_EQ(aligner->update(*map), aft::AbsolutePoseAligner::ALIGNED);
    const util::SE3 t = aligner->transform();
    EXPECT_LT(t.rotation.angularDistance(truth.rotation), 1e-9);
    EXPECT_LT((t.translation - truth.translation).norm(), 1e-9);
    // Once aligned, later updates stay aligned without refitting.
    EXPECT_EQ(aligner->update(*map), aft::AbsolutePoseAligner::ALIGNED);
}

TEST(AbsolutePoseAligner, OrientationModeTakesTheFirstSampleHeadingOnly) {
    odometry::Parameters p;
    p.slam.useAbsolutePosePrior = true;
    auto aligner = aft::AbsolutePoseAligner::build(p);
    auto map = slam::Map::build();
    addTrack(*map, 3, Eigen::Vector3d(1, 0, 0));
    const util::SE3 truth(
        Eigen::Vector3d(1, 2, 3), Eigen::Quaterniond(Eigen::AngleAxisd(0.7, Eigen::Vector3d::UnitZ())));
    const util::SE3 tilt(
        Eigen::Vector3d::Zero(), Eigen::Quaterniond(Eigen::AngleAxisd(0.05, Eigen::Vector3d::UnitX())));
    slam::AbsolutePoseSample sample;
    // The measured pose is the truth composed with a 0.05 rad tilt about x, applied to key frame
    // 2.
    const util::SE3 pose = truth * tilt * map->keyFrame(2, false).mapPose;  // a slightly tilted measurement
    sample.position = pose.translation;
    sample.orientation = pose.rotation;
    sample.hasOrientation = true;
    map->addConstraint(2) = slam::KeyFrameConstraint::makeAbsolutePose(sample);
    // One sample with orientation is enough to align.
    ASSERT_EQ(aligner->update(*map), aft::AbsolutePoseAligner::ALIGNED);
    const util::SE3 t = aligner->transform();
    EXPECT_LT(t.rotation.angularDistance(truth.rotation), 1e-9) << "the tilt is dropped";
    // The tilt has no translation, so the expected shift is the truth's translation.
    EXPECT_LT(
        (t.transformPoint(Eigen::Vector3d::Zero()) - (truth * tilt).transformPoint(Eigen::Vector3d::Zero())).norm(),
        1e-9);
}

}  // namespace
