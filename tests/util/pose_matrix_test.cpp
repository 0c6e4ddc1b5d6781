#include "util/pose_matrix.hpp"

#include <gtest/gtest.h>
#include <Eigen/Geometry>

#include "util/rotation.hpp"

namespace {

Eigen::Vector4d unitQuaternion(double angle, const Eigen::Vector3d& axis) {
    const Eigen::Quaterniond q(Eigen::AngleAxisd(angle, axis.normalized()));
    return Eigen::Vector4d(q.w(), q.x(), q.y(), q.z());
}

Eigen::Matrix4d rigid(double angle, const Eigen::Vector3d& axis, const Eigen::Vector3d& t) {
    Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
    m.topLeftCorner<3, 3>() = Eigen::AngleAxisd(angle, axis.normalized()).toRotationMatrix();
    m.topRightCorner<3, 1>() = t;
    return m;
}

double maxDiff(const Eigen::Matrix4d& a, const Eigen::Matrix4d& b) { return (a - b).cwiseAbs().maxCoeff(); }

class PoseMatrixTest : public ::testing::Test {
protected:
    const Eigen::Vector3d p{1.5, -2.0, 0.3};
    const Eigen::Vector4d q = unitQuaternion(0.8, Eigen::Vector3d(1, -1, 2));
    const Eigen::Matrix4d M = rigid(-2.2, Eigen::Vector3d(0.3, 1, 0.1), Eigen::Vector3d(4, 0.5, -1));
};

TEST_F(PoseMatrixTest, PoseMatrixMapsBodyToWorld) {
    const Eigen::Matrix4d world_T_body = util::poseMatrix(p, q);
    // A body point at the origin is the position; body axes are R(q)ᵀ's columns.
    EXPECT_EQ(Eigen::Vector3d(world_T_body.col(3).head(3)), p);
    EXPECT_EQ((Eigen::Matrix3d(world_T_body.topLeftCorner<3, 3>())), util::rotationMatrix(q).transpose());
    EXPECT_EQ(Eigen::RowVector4d(world_T_body.row(3)), Eigen::RowVector4d(0, 0, 0, 1));
}

TEST_F(PoseMatrixTest, InversesAndProductsMatchTheGeneralInverse) {
    EXPECT_LT(maxDiff(util::inversePoseMatrix(M), M.inverse()), 1e-14);
    EXPECT_LT(maxDiff(util::inversePoseTimes(p, q, M), util::poseMatrix(p, q) * M.inverse()), 1e-14);
    EXPECT_LT(maxDiff(util::inversePoseTimesOrIdentity(p, q, M), M * util::poseMatrix(p, q).inverse()), 1e-14);

    Eigen::Matrix4d garbageBottom = M;
    garbageBottom.row(3) << 1, 2, 3, 4;  // only the upper 3x4 block is read
    EXPECT_EQ(util::inversePoseMatrix(garbageBottom), util::inversePoseMatrix(M));
}

TEST_F(PoseMatrixTest, AllZeroQuaternionGivesIdentityButTinyOneDoesNot) {
    EXPECT_EQ(util::inversePoseTimesOrIdentity(p, Eigen::Vector4d::Zero(), M), Eigen::Matrix4d::Identity());
    // Any non-zero q takes the normal path, even one whose squared norm underflows.
    const Eigen::Vector4d tiny(1e-200, 0, 0, 0);
    // R(tiny) underflows to zero, so T(p, q)⁻¹ keeps only its bottom-right 1.
    Eigen::Matrix4d inverseOfTiny = Eigen::Matrix4d::Zero();
    inverseOfTiny(3, 3) = 1;
    const Eigen::Matrix4d expected = M * inverseOfTiny;
    EXPECT_LT(maxDiff(util::inversePoseTimesOrIdentity(p, tiny, M), expected), 1e-14);
}

TEST_F(PoseMatrixTest, TransformPoseRecoversThePose) {
    Eigen::Vector3d pOut;
    Eigen::Vector4d qOut;
    util::transformPose(Eigen::Matrix4d::Identity(), util::poseMatrix(p, q), pOut, qOut);
    EXPECT_LT((pOut - p).norm(), 1e-14);
    EXPECT_LT((qOut - q).norm(), 1e-14);  // q has w >= 0, the sign the conversion picks

    // In general T(p', q') = A⁻¹·B.
    util::transformPose(M, util::poseMatrix(p, q), pOut, qOut);
    EXPECT_LT(maxDiff(util::poseMatrix(pOut, qOut), M.inverse() * util::poseMatrix(p, q)), 1e-14);
}

}  // namespace
