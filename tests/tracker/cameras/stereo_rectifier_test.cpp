/*
 * Checks that StereoRectifier turns two pinhole cameras and their IMU extrinsics into a rectified
 * pair in which every point seen by both cameras lands on one image row, and whose 4x4
 * disparity-to-depth matrix Q recovers the point in camera 0's frame. SetUp fixes one calibrated
 * pair, build() rectifies it at 640 x 480 with the current parameters_, and tests change
 * parameters_ between build() calls to compare variants. expectExactTriangulation is the shared
 * row-and-depth check, run on each variant. The last test expects a pair with no baseline to be
 * refused with an exception.
 */
#include "tracker/cameras/stereo_rectifier.hpp"

#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <random>

namespace {

using tracker::Camera;
using tracker::StereoRectifier;

class StereoRectifierTest : public ::testing::Test {
protected:
    void SetUp() override {
        cameras_[0].focalLengthX = 500;
        cameras_[0].focalLengthY = 510;
        cameras_[0].principalPointX = 330;
        cameras_[0].principalPointY = 245;
        cameras_[1].focalLengthX = 505;
        cameras_[1].focalLengthY = 498;
        cameras_[1].principalPointX = 318;
        cameras_[1].principalPointY = 238;
        // Camera 0 gets an arbitrary rotation of 0.3 rad about the (1, 2, 3) axis, so nothing
        // lines up with the IMU axes by chance.
        Eigen::Matrix4d camera0_T_imu = Eigen::Matrix4d::Identity();
        camera0_T_imu.topLeftCorner<3, 3>() =
            Eigen::AngleAxisd(0.3, Eigen::Vector3d(1, 2, 3).normalized()).toRotationMatrix();
        camera0_T_imu.topRightCorner<3, 1>() << 0.05, -0.02, 0.01;
        camera1_T_camera0_.setIdentity();
        camera1_T_camera0_.topLeftCorner<3, 3>() =
            (Eigen::AngleAxisd(0.03, Eigen::Vector3d::UnitY()) * Eigen::AngleAxisd(0.01, Eigen::Vector3d::UnitX()))
                .toRotationMatrix();
        // The translation is mostly along x, giving a mainly horizontal baseline; the small y and
        // z parts and the rotations above make the rectifying rotation non-trivial.
        camera1_T_camera0_.topRightCorner<3, 1>() << -0.12, 0.004, 0.002;
        // Camera 1's extrinsics are composed from camera 0's, so the relative pose the rectifier
        // derives is exactly camera1_T_camera0_, which the triangulation check uses directly.
        camera_T_imu_ = {camera0_T_imu, camera1_T_camera0_ * camera0_T_imu};
    }

    std::unique_ptr<StereoRectifier> build() const {
        return StereoRectifier::build(640, 480, cameras_, camera_T_imu_, parameters_);
    }

    // Points seen by both cameras project to the same row of the rectified
    // images, and Q triangulates them back from pixel and disparity.
    void expectExactTriangulation(const StereoRectifier& rectifier) const {
        const auto rectified = rectifier.getRectifiedCameras();
        const Eigen::Matrix4d Q = rectifier.getDisparityToDepth();
        // A fixed seed makes the 50 sample points the same on every run.
        std::mt19937 rng(3);
        // Lateral offsets are scaled by depth, so each point stays within about 0.4 of the optical
        // axis in normalised coordinates (about 200 px at f = 500) and is seen by both cameras.
        std::uniform_real_distribution<double> lateral(-0.4, 0.4), depth(0.8, 12.0);
        for (int i = 0; i < 50; ++i) {
            const double z = depth(rng);
            const double x = lateral(rng) * z;
            const double y = lateral(rng) * z;
            const Eigen::Vector3d p_camera0(x, y, z);
            const Eigen::Vector3d p_camera1 =
                camera1_T_camera0_.topLeftCorner<3, 3>() * p_camera0 + camera1_T_camera0_.topRightCorner<3, 1>();
            Eigen::Vector2d u0, u1;
            ASSERT_TRUE(rectified[0]->rayToPixel(p_camera0, u0));
            ASSERT_TRUE(rectified[1]->rayToPixel(p_camera1, u1));
            // Rectification is an exact rotation and reprojection, so rows agree to rounding, not
            // to a pixel.
            EXPECT_NEAR(u0.y(), u1.y(), 1e-9);
            // Disparity is camera 0's column minus camera 1's; the homogeneous result, divided by
            // w, is compared with the point in camera 0's frame rather than in the rectified
            // frame.
            const Eigen::Vector4d h = Q * Eigen::Vector4d(u0.x(), u0.y(), u0.x() - u1.x(), 1.0);
            EXPECT_LT((h.head<3>() / h.w() - p_camera0).norm(), 1e-9 * z);
        }
    }

    std::array<Camera::Parameters, 2> cameras_;
    Eigen::Matrix4d camera1_T_camera0_;
    std::vector<Eigen::Matrix4d> camera_T_imu_;
    odometry::Parameters parameters_;
};

TEST_F(StereoRectifierTest, QTriangulatesKnownPointsExactly) {
    std::unique_ptr<StereoRectifier> rectifier = build();
    expectExactTriangulation(*rectifier);
    // With the parameters as SetUp leaves them, the rectified cameras keep the input size, are
    // model 0, and share focal lengths.
    const auto rectified = rectifier->getRectifiedCameras();
    int w = 0, h = 0;
    rectified[1]->getSize(w, h);
    EXPECT_EQ(w, 640);
    EXPECT_EQ(h, 480);
    const Camera::Parameters r0 = rectified[0]->getParameters(), r1 = rectified[1]->getParameters();
    EXPECT_EQ(r0.model, 0);
    EXPECT_EQ(r0.focalLengthX, r1.focalLengthX);
    EXPECT_EQ(r0.focalLengthY, r1.focalLengthY);
}

TEST_F(StereoRectifierTest, ShiftedAndScaledRectificationStillTriangulates) {
    std::unique_ptr<StereoRectifier> full = build();
    // Halving the output width to 320 gives 240 rows and halves focal length and principal point,
    // e.g. a full-size fx' of 500 becomes 250.
    parameters_.tracker.undistortWidth = 320;
    std::unique_ptr<StereoRectifier> half = build();
    const Camera::Parameters f0 = full->getRectifiedCameras()[0]->getParameters();
    const Camera::Parameters h0 = half->getRectifiedCameras()[0]->getParameters();
    int w = 0, h = 0;
    half->getRectifiedCameras()[0]->getSize(w, h);
    EXPECT_EQ(w, 320);
    EXPECT_EQ(h, 240);
    EXPECT_NEAR(h0.focalLengthX, f0.focalLengthX / 2, 1e-9);
    EXPECT_NEAR(h0.principalPointX, f0.principalPointX / 2, 1e-9);
    EXPECT_NEAR(h0.principalPointY, f0.principalPointY / 2, 1e-9);
    expectExactTriangulation(*half);

    // Shifts are fractions of focal length, and the x shift moves the two cameras' principal
    // points in opposite directions: 0.1 each way gives a gap of 0.2 fx'. undistortWidth is still
    // 320 here, so the y shift is measured against the unshifted half-size camera.
    parameters_.tracker.rectifiedPrincipalPointShiftX = 0.1f;
    parameters_.tracker.rectifiedPrincipalPointShiftY = 0.05f;
    std::unique_ptr<StereoRectifier> shifted = build();
    const Camera::Parameters s0 = shifted->getRectifiedCameras()[0]->getParameters();
    const Camera::Parameters s1 = shifted->getRectifiedCameras()[1]->getParameters();
    EXPECT_NEAR(s0.principalPointX - s1.principalPointX, 0.2 * s0.focalLengthX, 1e-6);
    EXPECT_NEAR(s0.principalPointY - h0.principalPointY, 0.05 * s0.focalLengthY, 1e-4);
    const Eigen::Matrix4d Q = shifted->getDisparityToDepth();
    // Q(3, 2) = -1 / Tx, Q(3, 3) = 0.2 fx' / Tx.
    EXPECT_NEAR(Q(3, 3), 0.2 * s0.focalLengthX * -Q(3, 2), 1e-6 * std::abs(Q(3, 3)));  // shift is a float
    // The disparity u0 - u1 now includes the 0.2 fx' principal point gap, which the Q(3, 3) term
    // offsets, so triangulation must still be exact.
    expectExactTriangulation(*shifted);
}

TEST_F(StereoRectifierTest, FocalScaleAndCylindricalModel) {
    std::unique_ptr<StereoRectifier> plain = build();
    // Halving the focal scale together with the cylindrical model (3) halves fx' only to within
    // 2%, unlike the exact halving by undistortWidth.
    parameters_.tracker.undistortFocalScale = 0.5f;
    parameters_.tracker.cylindricalRectification = true;  // cylindrical rectified cameras
    std::unique_ptr<StereoRectifier> scaled = build();
    const Camera::Parameters p = plain->getRectifiedCameras()[0]->getParameters();
    const Camera::Parameters s = scaled->getRectifiedCameras()[0]->getParameters();
    EXPECT_EQ(s.model, 3);
    EXPECT_NEAR(s.focalLengthX, p.focalLengthX / 2, 0.02 * p.focalLengthX);
}

TEST_F(StereoRectifierTest, PairWithoutBaselineIsRefused) {
    // Identical extrinsics give zero translation between the cameras; FAIL runs only if build()
    // returns instead of throwing.
    camera_T_imu_[1] = camera_T_imu_[0];
    try {
        build();
        FAIL() << "expected the no-baseline error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Quorvane error: Stereo rectifier requires non-zero translation between cameras.");
    }
}

}  // namespace
