// What the odometry receives of the pose inputs: which global poses reach it
// at all, their WGS-84 position, covariance, kind and time, and the
// orientation in the odometry's own component order (w, x, y, z) unless
// orientations are switched off.
#include "front_door/pose_inputs.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace {

using quorvane::InputGlobalPose;

// Runs f with stderr captured and returns everything it printed, so warnings can be compared
// exactly.
template <typename F>
std::string warningsOf(F&& f) {
    testing::internal::CaptureStderr();
    f();
    return testing::internal::GetCapturedStderr();
}

// A unit quaternion with four different components (x, y, z, w).
const quorvane::Quaternion kTurn = {0.1, 0.2, 0.3, std::sqrt(1 - 0.14)};
// The same rotation with w first: 0.1² + 0.2² + 0.3² = 0.14, so w = sqrt(0.86) and the norm is
// exactly 1.
const Eigen::Vector4d kTurnEngineOrder(std::sqrt(1 - 0.14), 0.1, 0.2, 0.3);
// A symmetric covariance with distinct diagonal entries and a 0.5 off-diagonal, so entries (0,1),
// (1,0) and (2,2) reveal a misplaced copy.
const api::Matrix3Array kCovariance = {{{2, 0.5, 0}, {0.5, 3, 0}, {0, 0, 4}}};

// Sets only the three switches under test; every other odometry parameter keeps its default.
odometry::ParametersOdometry switches(bool gnss, bool external, bool orientation) {
    odometry::ParametersOdometry p;
    p.useGnss = gnss;
    p.useExternalPoses = external;
    p.useExternalPoseOrientation = orientation;
    return p;
}

InputGlobalPose globalPose(int type, const quorvane::Quaternion& orientation) {
    // Fields in order: time 7.5, latitude, longitude and altitude, position covariance,
    // orientation, orientation variance 0.01, and the type (0 GNSS, 1 external, 2 ground truth, as
    // the test uses them).
    return {7.5, {60.1, 24.9, 12.5}, kCovariance, orientation, 0.01, type};
}

TEST(PoseInputs, GlobalPosesOfEachKindAndTheirOrientation) {
    const auto on = switches(true, true, true);
    const auto gnss = api::globalPoseSample(globalPose(0, kTurn), on);
    ASSERT_TRUE(gnss);
    EXPECT_EQ(gnss->time, 7.5);
    EXPECT_EQ(gnss->kind, slam::PoseSample::GNSS);
    EXPECT_TRUE(gnss->hasWgs);
    EXPECT_EQ(gnss->wgs.latitude, 60.1);
    EXPECT_EQ(gnss->wgs.longitude, 24.9);
    EXPECT_EQ(gnss->wgs.altitude, 12.5);
    EXPECT_EQ(gnss->orientation, kTurnEngineOrder);
    EXPECT_EQ(gnss->orientationVariance, 0.01);
    EXPECT_EQ(gnss->positionCovariance(0, 1), 0.5);
    EXPECT_EQ(gnss->positionCovariance(2, 2), 4);
    const auto external = api::globalPoseSample(globalPose(1, kTurn), on);
    ASSERT_TRUE(external);
    EXPECT_EQ(external->kind, slam::PoseSample::EXTERNAL_POSE);
    EXPECT_EQ(external->orientation, kTurnEngineOrder);
    EXPECT_FALSE(api::globalPoseSample(globalPose(2, kTurn), on)) << "ground truth never reaches the odometry";

    struct Case {
        odometry::ParametersOdometry parameters;
        int type;
        bool reaches;
        bool withOrientation;
    };
    // Per the table, GNSS needs useGnss and external poses need useExternalPoses. A fix keeps its
    // orientation only when useExternalPoses and useExternalPoseOrientation are both on, so even
    // GNSS loses it with external poses off.
    for (const Case& c :
        {Case{switches(false, true, true), 0, false, false}, Case{switches(true, false, true), 1, false, false},
            Case{switches(true, false, true), 0, true, false}, Case{switches(true, true, false), 0, true, false},
            Case{switches(true, true, false), 1, true, false}, Case{switches(true, true, true), 0, true, true}}) {
        const auto sample = api::globalPoseSample(globalPose(c.type, kTurn), c.parameters);
        ASSERT_EQ(static_cast<bool>(sample), c.reaches) << c.type;
        if (sample) {
            EXPECT_EQ(sample->hasOrientation(), c.withOrientation) << c.type;
        }
    }
    // A fix without orientation passes one; a bad orientation drops the fix.
    EXPECT_FALSE(api::globalPoseSample(globalPose(0, {0, 0, 0, 0}), on)->hasOrientation());
    const std::string warnings = warningsOf([&] {
        EXPECT_FALSE(api::globalPoseSample(globalPose(0, {0.7, 0, 0, 0}), on));
    });
    EXPECT_EQ(warnings,
        "Quorvane WARN: Discarding global pose with invalid quaternion [0.700, 0.000 0.000 0.000], norm 0.700 "
        "(should be 1)\n");
}

// An absolute pose keeps its position unchanged as an external pose with no WGS-84 part. It is
// gated by useExternalPoses, while the orientation switch removes only the orientation.
TEST(PoseInputs, AbsolutePosesInTheOdometrysWorld) {
    const quorvane::Pose pose{3.25, {1, -2, 0.5}, kTurn};
    const auto sample = api::absolutePoseSample(pose, kCovariance, 0.02, switches(true, true, true));
    ASSERT_TRUE(sample);
    EXPECT_EQ(sample->time, 3.25);
    EXPECT_EQ(sample->position, Eigen::Vector3d(1, -2, 0.5));
    EXPECT_EQ(sample->orientation, kTurnEngineOrder);
    EXPECT_EQ(sample->orientationVariance, 0.02);
    EXPECT_EQ(sample->positionCovariance(1, 0), 0.5);
    EXPECT_EQ(sample->kind, slam::PoseSample::EXTERNAL_POSE);
    EXPECT_FALSE(sample->hasWgs);
    const auto withoutOrientation = api::absolutePoseSample(pose, kCovariance, 0.02, switches(true, true, false));
    ASSERT_TRUE(withoutOrientation);
    EXPECT_FALSE(withoutOrientation->hasOrientation());
    EXPECT_EQ(withoutOrientation->position, Eigen::Vector3d(1, -2, 0.5));
    EXPECT_FALSE(api::absolutePoseSample(pose, kCovariance, 0.02, switches(true, false, true)));
    const std::string warnings = warningsOf([&] {
        // A quaternion of norm 2 is rejected; only the start of the warning is checked.
        EXPECT_FALSE(api::absolutePoseSample({0, {0, 0, 0}, {0, 0, 0, 2}}, kCovariance, 1, switches(true, true, true)));
    });
    EXPECT_NE(warnings.find("Quorvane WARN: Discarding absolute pose with invalid quaternion"), std::string::npos);
}

}  // namespace
