/*
 * Checks how slam pose samples are tied to a VIO pose trail, using a body whose motion has a
 * closed form, so every expected pose can be written out exactly. `Motion` gives poses and 4x4
 * matrices at any time and builds a `FakeTrail` with the current pose at 1.0 and trail poses at
 * 0.9 down to 0.1. `interpolateTrailPose` is expected to find the two poses around a time, report
 * the newer pose's time and optionally the sample's pose relative to it. `toSlamPoseConstraint` is
 * expected to carry a sample to the camera pose at that newer trail pose and scale its covariances
 * by per-kind noise parameters. `ConstraintFixture` supplies one frame with non-trivial extrinsics
 * and makes samples that lie exactly on the trajectory.
 */
#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>
#include <Eigen/Geometry>

#include "common/error_text.hpp"
#include "odometry/slam_handoff/slam_pose_constraint.hpp"
#include "odometry/tracking/fake_trail.hpp"
#include "parameters/parameters.hpp"
#include "tracker/frames/frame.hpp"
#include "tracker/frames/frame_set_config.hpp"
#include "util/pose_matrix.hpp"

namespace {

// A body moving with constant velocity and constant yaw rate: linear
// interpolation and slerp between any two of its poses are exact.
struct Motion {
    Eigen::Vector3d start{1, 2, 0.5};
    Eigen::Vector3d velocity{0.8, -0.3, 0.1};
    // Orientation is a yaw of yawRate·t about world z applied after the fixed tilt about x, so yaw
    // grows linearly with time.
    double yawRate = 0.9;
    Eigen::Quaterniond tilt{Eigen::AngleAxisd(0.3, Eigen::Vector3d::UnitX())};

    test::FakeTrail::Pose at(double t) const {
        return {t, start + t * velocity,
            Eigen::Quaterniond(Eigen::AngleAxisd(yawRate * t, Eigen::Vector3d::UnitZ())) * tilt};
    }
    // Homogeneous IMU-to-world matrix of the pose at t, which is the convention the expected
    // relative poses below are built in.
    Eigen::Matrix4d world_T_imu(double t) const {
        const test::FakeTrail::Pose p = at(t);
        Eigen::Matrix4d T = Eigen::Matrix4d::Identity();
        T.topLeftCorner<3, 3>() = p.orientation.toRotationMatrix();
        T.block<3, 1>(0, 3) = p.position;
        return T;
    }
    // Trail poses at 0.9, 0.8, ..., 0.1 (index 0 newest), current pose at 1.
    test::FakeTrail trail() const {
        test::FakeTrail out;
        out.current = at(1.0);
        // k from 9 to 1 pushes times 0.9, 0.8, …, 0.1, giving trail[0] = 0.9 and trail[8] = 0.1,
        // which matches FakeTrail's newest-first indexing.
        for (int k = 9; k >= 1; --k) out.trail.push_back(at(0.1 * k));
        return out;
    }
};

Eigen::Matrix4d matrixOf(const util::SE3& T) { return T.matrix(); }

TEST(InterpolateTrailPose, BracketsAndRelativePoses) {
    const Motion motion;
    const test::FakeTrail trail = motion.trail();
    struct Case {
        const char* name;
        double t;
        bool update;
        bool found;
        double referenceTime;  // the bracket's newer pose time
    };
    // Examples: 0.43 lies between trail poses 0.4 and 0.5, so the reference is 0.5. 0.6 falls
    // exactly on a trail time and refers to that pose. 0.1 is the oldest pose, with nothing older
    // to bracket it, and is refused like 0.05 and 1.01.
    const std::vector<Case> cases = {
        {"between current and newest", 0.95, false, true, 1.0},
        {"between current and newest, update", 0.95, true, true, 1.0},
        {"older sample: referred to the newer trail pose", 0.43, false, true, 0.5},
        {"older sample, update", 0.43, true, true, 0.5},
        {"on a trail time: that pose is the newer one", 0.6, true, true, 0.6},
        {"on the current time", 1.0, false, true, 1.0},
        {"after the current pose", 1.01, false, false, 0},
        {"after the current pose, update", 1.01, true, false, 0},
        {"on the oldest pose", 0.1, false, false, 0},
        {"before the trail", 0.05, true, false, 0},
    };
    for (const Case& c : cases) {
        // -1 is no pose time, so an unwritten r would fail the near check.
        double r = -1;
        util::SE3 relative;
        const bool found = odometry::interpolateTrailPose(trail, c.update, c.t, r, &relative);
        ASSERT_EQ(found, c.found) << c.name;
        if (!found) continue;
        EXPECT_NEAR(r, c.referenceTime, 1e-12) << c.name;
        // j_T_t in closed form.
        const Eigen::Matrix4d expected = motion.world_T_imu(c.referenceTime).inverse() * motion.world_T_imu(c.t);
        EXPECT_LT((matrixOf(relative) - expected).norm(), 1e-9) << c.name << "\n" << matrixOf(relative);
        // The relative pose output is optional; leaving it out must not change the reference time.
        double withoutPose = -1;
        EXPECT_TRUE(odometry::interpolateTrailPose(trail, c.update, c.t, withoutPose));
        EXPECT_EQ(withoutPose, r) << c.name;
    }

    // A trail holding only the current pose has no older pose, so even 0.99, just below current,
    // cannot be bracketed.
    test::FakeTrail empty;
    empty.current = motion.at(1.0);
    double r = 0;
    EXPECT_FALSE(odometry::interpolateTrailPose(empty, false, 0.99, r));
}

struct ConstraintFixture {
    Motion motion;
    test::FakeTrail trail = motion.trail();
    tracker::FrameSetConfig::FrameEntry entry;
    tracker::FrameImpl frame;
    std::vector<const tracker::Frame*> frames;
    odometry::Parameters parameters;

    ConstraintFixture() {
        entry.imuToCamera = Eigen::Matrix4d::Identity();
        // A -90° rotation about a tilted axis plus an offset makes imuToCamera far from identity,
        // so a transposed or uninverted extrinsic would show in the comparisons.
        entry.imuToCamera.topLeftCorner<3, 3>() =
            Eigen::AngleAxisd(-M_PI / 2, Eigen::Vector3d(1, 0.2, 0).normalized()).toRotationMatrix();
        entry.imuToCamera.block<3, 1>(0, 3) = Eigen::Vector3d(0.03, 0.1, -0.02);
        frame.setEntry(&entry);
        frames = {&frame};
        // Each of the four scales is distinct. Kind 0 samples use the gnss pair and kind 1 the
        // external-pose pair, as the expectations below check.
        parameters.odometry.gnssPositionNoiseScale = 2;
        parameters.odometry.gnssOrientationNoiseScale = 0.5;
        parameters.odometry.externalPosePositionNoiseScale = 3;
        parameters.odometry.externalPoseOrientationNoiseScale = 0.25;
    }

    // A sample exactly on the trajectory at t.
    slam::PoseSample sampleAt(double t, int kind) const {
        slam::PoseSample s;
        s.time = t;
        s.kind = kind;
        const test::FakeTrail::Pose p = motion.at(t);
        s.position = p.position;
        // The sample stores orientation as (w, x, y, z) in a Vector4d.
        s.orientation = Eigen::Vector4d(p.orientation.w(), p.orientation.x(), p.orientation.y(), p.orientation.z());
        s.positionCovariance = Eigen::Vector3d(0.1, 0.2, 0.3).asDiagonal();
        s.orientationVariance = 0.04;
        return s;
    }
};

TEST(SlamPoseConstraint, SampleOnTheTrajectoryBecomesTheCameraPoseAtTheNewerTrailPose) {
    ConstraintFixture f;
    for (const int kind : {0, 1}) {
        for (const double t : {0.97, 0.43}) {
            const slam::PoseSample sample = f.sampleAt(t, kind);
            const odometry::SlamPoseConstraint c =
                odometry::toSlamPoseConstraint(sample, f.trail, false, f.frames, f.parameters);
            ASSERT_TRUE(c.valid);
            // Transported by the odometry's motion to the bracket's newer
            // pose, whose time the record carries.
            const double tj = t > 0.9 ? 1.0 : 0.5;
            EXPECT_NEAR(c.pose.time, tj, 1e-12);
            // world_T_camera = world_T_imu · inverse(imuToCamera), the same composition
            // FakeTrail::cameraPose uses.
            const Eigen::Matrix4d world_T_camera =
                f.motion.world_T_imu(tj) * util::inversePoseMatrix(f.entry.imuToCamera);
            EXPECT_LT((c.pose.position - world_T_camera.block<3, 1>(0, 3)).norm(), 1e-9) << t;
            EXPECT_LT((c.pose.orientation.toRotationMatrix() - world_T_camera.topLeftCorner<3, 3>()).norm(), 1e-9);
            EXPECT_TRUE(c.pose.hasOrientation);
            const double a = kind == 0 ? 2 : 3;
            const double b = kind == 0 ? 0.5 : 0.25;
            // Covariances scale by the squared noise scale. For kind 0, position diagonal 0.1
            // becomes 4·0.1 = 0.4 and orientation becomes 0.5²·0.04 = 0.01 per axis. For kind 1
            // the factors are 9 and 0.25²·0.04 = 0.0025.
            EXPECT_LT((c.pose.positionCovariance - a * a * sample.positionCovariance).norm(), 1e-15);
            EXPECT_LT((c.pose.orientationCovariance - Eigen::Matrix3d::Identity() * b * b * 0.04).norm(), 1e-15);
        }
    }
    // With the update flag the frame matrix is the identity: the IMU pose.
    const odometry::SlamPoseConstraint c =
        odometry::toSlamPoseConstraint(f.sampleAt(0.43, 0), f.trail, true, {}, f.parameters);
    ASSERT_TRUE(c.valid);
    EXPECT_LT((c.pose.position - f.motion.at(0.5).position).norm(), 1e-9);
}

TEST(SlamPoseConstraint, PositionOnlyAndRefusedSamples) {
    ConstraintFixture f;
    // Position-only results keep the sample position unmoved, carry an identity orientation, and
    // put infinite orientation variance on the diagonal with zeros elsewhere.
    const auto expectPositionOnly = [&](const slam::PoseSample& sample, const char* name) {
        const odometry::SlamPoseConstraint c =
            odometry::toSlamPoseConstraint(sample, f.trail, false, f.frames, f.parameters);
        ASSERT_TRUE(c.valid) << name;
        EXPECT_FALSE(c.pose.hasOrientation) << name;
        EXPECT_EQ(c.pose.position, sample.position) << name << ": not transported";
        EXPECT_TRUE(c.pose.orientation.coeffs().isApprox(Eigen::Quaterniond::Identity().coeffs())) << name;
        for (int k = 0; k < 3; ++k)
            EXPECT_EQ(c.pose.orientationCovariance(k, k), std::numeric_limits<double>::infinity());
        EXPECT_EQ(c.pose.orientationCovariance(0, 1), 0.0);
    };
    slam::PoseSample positionOnly = f.sampleAt(0.43, 0);
    // An all-zero orientation marks the sample as having none.
    positionOnly.orientation.setZero();
    expectPositionOnly(positionOnly, "no orientation");
    f.parameters.slam.useSampleOrientation = false;
    expectPositionOnly(f.sampleAt(0.43, 0), "orientation switched off");

    // 1.2 is past the current pose at 1.0, and 0.05 is before the oldest trail pose at 0.1.
    EXPECT_FALSE(odometry::toSlamPoseConstraint(f.sampleAt(1.2, 0), f.trail, false, f.frames, f.parameters).valid)
        << "after the current pose";
    EXPECT_FALSE(odometry::toSlamPoseConstraint(f.sampleAt(0.05, 0), f.trail, false, f.frames, f.parameters).valid)
        << "older than the trail";
    test::FakeTrail empty;
    // A default FakeTrail has no trail poses and a current pose at time 0.
    EXPECT_FALSE(odometry::toSlamPoseConstraint(f.sampleAt(0.0, 0), empty, false, f.frames, f.parameters).valid);
    // Without the update flag the frame's extrinsics are needed.
    EXPECT_EQ(test::errorText([&] {
        odometry::toSlamPoseConstraint(f.sampleAt(0.43, 0), f.trail, false, {}, f.parameters);
    }).rfind("Quorvane error: x:", 0),
        0u);
}

}  // namespace
