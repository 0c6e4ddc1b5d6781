// Public geometry records and free functions (include/quorvane/types.hpp).
// The Euler conversions are checked against SciPy in
// tests/python/test_api_types.py.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <Eigen/Dense>
#include <Eigen/Geometry>
#include <quorvane/types.hpp>

#include "util/type_conversions.hpp"

namespace {

using quorvane::Quaternion;

// Converts the public 4×4 array so that Eigen block, row and norm operations can be used in
// comparisons.
Eigen::Matrix4d asEigen(const std::array<std::array<double, 4>, 4>& m) { return util::arrayToMatrix4(m); }

// The fields are time 12.25, position (1.5, −2, 0.25) and a 2.1-radian rotation about a normalised
// axis. The expected positions in later tests come from here.
quorvane::Pose somePose() {
    const Eigen::Quaterniond q(Eigen::AngleAxisd(2.1, Eigen::Vector3d(0.3, -1, 0.4).normalized()));
    return {12.25, {1.5, -2, 0.25}, util::copyQuaternion(q)};
}

// A camera that reports the pixel (x, y) as the ray (x, y, 1) and back, with a
// flag chosen by the test.
class RecordingCamera : public quorvane::Camera {
public:
    // The flag is returned by both methods. Either way the outputs are still written, so a test
    // can check what happens when the camera reports failure.
    bool result = true;
    bool pixelToRay(const quorvane::PixelCoordinates& pixel, quorvane::Vector3d& ray) const override {
        ray = {pixel.x, pixel.y, 1};
        return result;
    }
    bool rayToPixel(const quorvane::Vector3d& ray, quorvane::PixelCoordinates& pixel) const override {
        // Records the camera-frame point that a caller hands in. It is mutable because rayToPixel
        // is const.
        lastRay = ray;
        // Perspective divide: the pixel is where the ray crosses z = 1.
        pixel = {static_cast<float>(ray.x / ray.z), static_cast<float>(ray.y / ray.z)};
        return result;
    }
    // Both matrices are all zeros; no test here reads them.
    std::array<std::array<double, 3>, 3> getIntrinsicMatrix() const override { return {}; }
    std::array<std::array<double, 4>, 4> getProjectionMatrixOpenGL(double, double) const override { return {}; }
    mutable quorvane::Vector3d lastRay{};
};

TEST(EulerAngles, DocumentedExamples) {
    // The arguments are yaw, pitch and roll in degrees, as the getters' return values of 10, 20
    // and 30 confirm.
    const Quaternion q = quorvane::eulerToQuaternion(10, 20, 30);
    EXPECT_NEAR(q.w, 0.951549, 5e-7);
    EXPECT_NEAR(q.x, 0.239298, 5e-7);
    EXPECT_NEAR(q.y, 0.189308, 5e-7);
    EXPECT_NEAR(q.z, 0.038135, 5e-7);
    EXPECT_NEAR(quorvane::getQuaternionYaw(q), 10, 1e-12);
    EXPECT_NEAR(quorvane::getQuaternionPitch(q), 20, 1e-12);
    EXPECT_NEAR(quorvane::getQuaternionRoll(q), 30, 1e-12);

    // A negative heading angle comes back on the other branch: the same rotation.
    const Quaternion r = quorvane::eulerToQuaternion(-30, 20, 10);
    // The angles come back on the other branch of the same rotation: −30 + 180 = 150, 180 − 20 =
    // 160 and 10 − 180 = −170.
    EXPECT_NEAR(quorvane::getQuaternionYaw(r), 150, 1e-12);
    EXPECT_NEAR(quorvane::getQuaternionPitch(r), 160, 1e-12);
    EXPECT_NEAR(quorvane::getQuaternionRoll(r), -170, 1e-12);

    const Quaternion yaw90 = quorvane::eulerToQuaternion(90, 0, 0);
    EXPECT_NEAR(quorvane::getQuaternionYaw(yaw90), 90, 1e-12);
    EXPECT_NEAR(quorvane::getQuaternionPitch(yaw90), 0, 1e-12);
    EXPECT_NEAR(quorvane::getQuaternionRoll(yaw90), 0, 1e-12);
}

TEST(EulerAngles, NonUnitQuaternionsAreNormalisedAndZeroIsSafe) {
    Quaternion q = quorvane::eulerToQuaternion(40, -15, 70);
    // Quaternion braces are in (x, y, z, w) order. Multiplying all four by 3 must leave every
    // angle unchanged.
    const Quaternion scaled{3 * q.x, 3 * q.y, 3 * q.z, 3 * q.w};
    EXPECT_NEAR(quorvane::getQuaternionYaw(scaled), 40, 1e-12);
    EXPECT_NEAR(quorvane::getQuaternionPitch(scaled), -15, 1e-12);
    EXPECT_NEAR(quorvane::getQuaternionRoll(scaled), 70, 1e-12);

    // For the zero quaternion only finiteness is required; no particular angle is expected.
    const Quaternion zero{0, 0, 0, 0};
    EXPECT_TRUE(std::isfinite(quorvane::getQuaternionYaw(zero)));
    EXPECT_TRUE(std::isfinite(quorvane::getQuaternionPitch(zero)));
    EXPECT_TRUE(std::isfinite(quorvane::getQuaternionRoll(zero)));
}

TEST(PoseMatrix, LayoutAndRoundTrip) {
    const quorvane::Pose pose = somePose();
    // Layout: the rotation sits in the top-left 3×3 block, the position in the last column, and
    // the bottom row is (0, 0, 0, 1).
    const Eigen::Matrix4d M = asEigen(pose.asMatrix());
    const Eigen::Quaterniond q = util::copyQuaternion(pose.orientation);
    EXPECT_LT((M.topLeftCorner<3, 3>() - q.toRotationMatrix()).cwiseAbs().maxCoeff(), 1e-15);
    EXPECT_EQ(Eigen::Vector3d(M.topRightCorner<3, 1>()), Eigen::Vector3d(1.5, -2, 0.25));
    EXPECT_EQ(Eigen::RowVector4d(M.row(3)), Eigen::RowVector4d(0, 0, 0, 1));

    // fromMatrix takes the time separately, so 7.5 replaces the pose's 12.25.
    const quorvane::Pose back = quorvane::Pose::fromMatrix(7.5, pose.asMatrix());
    EXPECT_EQ(back.time, 7.5);
    EXPECT_NEAR(back.position.x, 1.5, 1e-15);
    EXPECT_NEAR(back.position.y, -2, 1e-15);
    EXPECT_NEAR(back.position.z, 0.25, 1e-15);
    // Equal up to sign.
    const double dot = util::copyQuaternion(back.orientation).coeffs().dot(q.coeffs());
    EXPECT_NEAR(std::abs(dot), 1, 1e-14);
}

TEST(PoseMatrix, FromMatrixTakesEveryBranchOfTheTraceMethod) {
    // Rotations of 179 degrees about each axis make each diagonal element the
    // largest in turn; a small one takes the positive-trace branch.
    const Eigen::Vector3d axes[] = {Eigen::Vector3d::UnitX(), Eigen::Vector3d::UnitY(), Eigen::Vector3d::UnitZ(),
        Eigen::Vector3d(1, 2, 3).normalized()};
    for (const Eigen::Vector3d& axis : axes) {
        // The trace is 1 + 2cos θ: about 2.91 at 0.3 rad, but about −1 at 3.12 rad. At 3.12 rad
        // about a unit axis, that axis's diagonal entry is 1 and the other two are about −1.
        for (double angle : {0.3, 3.12}) {
            const Eigen::Quaterniond q(Eigen::AngleAxisd(angle, axis));
            const quorvane::Pose pose{0, {0, 0, 0}, util::copyQuaternion(q)};
            const quorvane::Pose back = quorvane::Pose::fromMatrix(0, pose.asMatrix());
            EXPECT_NEAR(std::abs(util::copyQuaternion(back.orientation).coeffs().dot(q.coeffs())), 1, 1e-14)
                << axis.transpose() << " " << angle;
        }
    }
}

TEST(PoseMatrix, QuaternionIsUsedAsItStands) {
    quorvane::Pose pose = somePose();
    const Eigen::Matrix4d unit = asEigen(pose.asMatrix());
    // The rotation entries are quadratic in the quaternion, so doubling it multiplies the block by
    // 4. asMatrix applies no normalisation.
    pose.orientation = {2 * pose.orientation.x, 2 * pose.orientation.y, 2 * pose.orientation.z, 2 * pose.orientation.w};
    const Eigen::Matrix4d scaled = asEigen(pose.asMatrix());
    EXPECT_LT((scaled.topLeftCorner<3, 3>() - 4 * unit.topLeftCorner<3, 3>()).cwiseAbs().maxCoeff(), 1e-14);

    // The last row of a matrix is not read.
    std::array<std::array<double, 4>, 4> m = somePose().asMatrix();
    // After overwriting the bottom row with (5, 6, 7, 8), the position is still read from the top
    // three entries of the last column.
    m[3] = {5, 6, 7, 8};
    const quorvane::Pose back = quorvane::Pose::fromMatrix(0, m);
    EXPECT_EQ(back.position.x, 1.5);
}

TEST(CameraPoseTest, MatricesAreInverse) {
    quorvane::CameraPose cameraPose;
    cameraPose.pose = somePose();
    const Eigen::Matrix4d product =
        asEigen(cameraPose.getWorldToCameraMatrix()) * asEigen(cameraPose.getCameraToWorldMatrix());
    EXPECT_LT((product - Eigen::Matrix4d::Identity()).cwiseAbs().maxCoeff(), 1e-14);
    // Camera-to-world is exactly the pose matrix. The position's y of −2 comes from somePose.
    EXPECT_EQ(asEigen(cameraPose.getCameraToWorldMatrix()), asEigen(cameraPose.pose.asMatrix()));
    EXPECT_EQ(cameraPose.getPosition().y, -2);
}

TEST(CameraPoseTest, PixelToWorldAndBack) {
    auto camera = std::make_shared<RecordingCamera>();
    quorvane::CameraPose cameraPose;
    cameraPose.pose = {0, {1, 2, 3}, {0, 0, 0, 1}};
    cameraPose.camera = camera;

    // Identity orientation: the camera ray unchanged, the camera position as origin.
    quorvane::Vector3d origin{}, direction{};
    // RecordingCamera turns this pixel into (0.5, −0.25, 1). The exact comparison shows the
    // direction is not normalised.
    ASSERT_TRUE(cameraPose.pixelToWorld({0.5f, -0.25f}, origin, direction));
    EXPECT_EQ(Eigen::Vector3d(origin.x, origin.y, origin.z), Eigen::Vector3d(1, 2, 3));
    EXPECT_EQ(Eigen::Vector3d(direction.x, direction.y, direction.z), Eigen::Vector3d(0.5, -0.25, 1));

    // Turned: the direction is rotated whatever the camera's flag, which is passed on.
    cameraPose.pose = somePose();
    camera->result = false;
    // The false flag is passed on, yet origin and direction are still written with the rotated
    // ray.
    EXPECT_FALSE(cameraPose.pixelToWorld({0.5f, -0.25f}, origin, direction));
    const Eigen::Vector3d expected = util::copyQuaternion(cameraPose.pose.orientation) * Eigen::Vector3d(0.5, -0.25, 1);
    EXPECT_LT((util::toVector3d(direction) - expected).norm(), 1e-14);

    // worldToPixel hands the camera-frame point to the camera: a point along
    // that direction comes back as the pixel.
    camera->result = true;
    // In the camera frame this point is 3·(0.5, −0.25, 1). Its z is 3, and dividing by it gives
    // back the pixel (0.5, −0.25).
    const Eigen::Vector3d point = util::toVector3d(cameraPose.pose.position) + 3 * expected;
    quorvane::PixelCoordinates pixel{};
    ASSERT_TRUE(cameraPose.worldToPixel(util::toVector3d(point), pixel));
    // A depth of 3 shows worldToPixel passes the camera-frame point itself, not a unit direction.
    EXPECT_NEAR(camera->lastRay.z, 3, 1e-13);
    EXPECT_NEAR(pixel.x, 0.5f, 1e-6);
    EXPECT_NEAR(pixel.y, -0.25f, 1e-6);
}

TEST(CameraPoseTest, WithoutCameraProjectionFailsAndWritesNothing) {
    quorvane::CameraPose cameraPose;
    cameraPose.pose = somePose();
    // The 9s are sentinels: with no camera set, all three outputs must keep them.
    quorvane::Vector3d origin{9, 9, 9}, direction{9, 9, 9};
    quorvane::PixelCoordinates pixel{9, 9};
    EXPECT_FALSE(cameraPose.pixelToWorld({1, 1}, origin, direction));
    EXPECT_FALSE(cameraPose.worldToPixel({1, 1, 1}, pixel));
    EXPECT_EQ(origin.x, 9);
    EXPECT_EQ(direction.x, 9);
    EXPECT_EQ(pixel.x, 9);
}

TEST(Covariance, BuildAndUncertainties) {
    // The arguments act as standard deviations: 2 gives variances of 4 on x and y, and 3 gives 9
    // on z.
    const auto C = quorvane::buildCovarianceMatrix(2, 3);
    EXPECT_EQ(util::arrayToMatrix3(C), Eigen::Vector3d(4, 4, 9).asDiagonal().toDenseMatrix());
    // The square root of the z variance of 9.
    EXPECT_EQ(quorvane::getVerticalUncertainty(C), 3);
    // The fourth root of the sum of squares: 2 times the fourth root of 2.
    EXPECT_NEAR(quorvane::getHorizontalUncertainty(C), 2 * std::pow(2.0, 0.25), 1e-15);
    // 4² + 4² = 32, and the fourth root of 32 is 2·2^0.25 ≈ 2.378414.
    EXPECT_NEAR(quorvane::getHorizontalUncertainty(C), 2.378414, 1e-6);
    // Off-diagonal horizontal terms count too.
    EXPECT_NEAR(quorvane::getHorizontalUncertainty({{{1, 2, 9}, {3, 4, 9}, {9, 9, 9}}}), std::pow(30.0, 0.25), 1e-15);
}

// The exact version string is asserted.
TEST(SdkVersion, IsFixed) { EXPECT_EQ(quorvane::getSdkVersion(), "1.53.1"); }

}  // namespace
