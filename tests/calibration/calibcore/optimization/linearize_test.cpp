// The corner residual of both phases: Huber weights and costs, what a corner
// that cannot be projected leaves untouched, and the refused corner ids.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include <Eigen/Dense>

#include "calibcore/camera/pinhole_camera.hpp"
#include "calibcore/optimization/linearize.hpp"
#include "common/error_text.hpp"

namespace {

using Base = calibcore::LinearizeBase<double>;
using Blocks = Base::PoseCalibH<4>;

struct CornerSums {
    double error = 0;
    int count = 0;
    double reproj = 0;
};

class LinearizePoint : public ::testing::Test {
protected:
    LinearizePoint() {
        // Corner 0 on the optical axis 2 m away, projecting to (320, 240).
        corners_ = {Eigen::Vector4d(0, 0, 2, 1), Eigen::Vector4d(0.5, -0.2, 1, 1), Eigen::Vector4d(0, 0, 1e-6, 1)};
        base_.common_data.calib_corner_pos_3d = &corners_;
        base_.common_data.huber_threshold = 4.0;
    }

    CornerSums run(const Eigen::Vector2d& detected, int id, Blocks* blocks,
        const Eigen::Matrix4d& T_c_w = Eigen::Matrix4d::Identity()) const {
        CornerSums sums;
        base_.linearize_point(detected, id, T_c_w, camera_, blocks, sums.error, sums.count, sums.reproj);
        return sums;
    }

    std::vector<Eigen::Vector4d> corners_;
    Base base_;
    calibcore::PinholeCamera<double> camera_{Eigen::Vector4d(400, 410, 320, 240)};
};

TEST_F(LinearizePoint, HuberCosts) {
    struct Case {
        double offset;  // residual norm, pixels
        double error;   // w·e²·(2 − w) with threshold 4
    };
    for (const Case& c : {Case{0, 0}, Case{3, 9}, Case{4, 16}, Case{8, 48}, Case{40, 2 * 4 * 40 - 16}}) {
        SCOPED_TRACE(c.offset);
        // Residual = projection − detection, along (0.6, 0.8).
        const Eigen::Vector2d detected = Eigen::Vector2d(320, 240) - c.offset * Eigen::Vector2d(0.6, 0.8);
        Blocks blocks;
        const CornerSums sums = run(detected, 0, &blocks);
        EXPECT_NEAR(sums.error, c.error, 1e-12 * (1 + c.error));
        EXPECT_NEAR(sums.reproj, c.offset, 1e-12);
        EXPECT_EQ(sums.count, 1);
        // The same sums without blocks.
        const CornerSums plain = run(detected, 0, nullptr);
        EXPECT_EQ(plain.error, sums.error);
        EXPECT_EQ(plain.reproj, sums.reproj);
        EXPECT_EQ(plain.count, 1);
        // The weighted gradient: w·Jpᵀ·r, with w = min(1, 4/e) and
        // du/dcx = dv/dcy = 1.
        const double w = c.offset > 4 ? 4 / c.offset : 1.0;
        EXPECT_NEAR(blocks.intrinsics_gradient[2], w * 0.6 * c.offset, 1e-9);
        EXPECT_NEAR(blocks.intrinsics_gradient[3], w * 0.8 * c.offset, 1e-9);
        EXPECT_NEAR(blocks.intrinsics_hessian(2, 2), w, 1e-12);
    }
}

TEST_F(LinearizePoint, ExactProjectionAddsCurvatureButNoGradient) {
    Blocks blocks;
    const Eigen::Matrix4d T_c_w =
        (Eigen::Matrix4d() << 1, 0, 0, 0.1, 0, 1, 0, 0.05, 0, 0, 1, 0.2, 0, 0, 0, 1).finished();
    const Eigen::Vector4d p = T_c_w * corners_[1];
    const Eigen::Vector2d projected(400 * p.x() / p.z() + 320, 410 * p.y() / p.z() + 240);
    const CornerSums sums = run(projected, 1, &blocks, T_c_w);
    EXPECT_NEAR(sums.error, 0, 1e-20);
    EXPECT_EQ(sums.count, 1);
    EXPECT_GT(blocks.pose_hessian.norm(), 0);
    EXPECT_GT(blocks.intrinsics_hessian.norm(), 0);
    EXPECT_GT(blocks.intrinsics_pose_hessian.norm(), 0);
    EXPECT_LT(blocks.pose_gradient.norm(), 1e-9);
    EXPECT_LT(blocks.intrinsics_gradient.norm(), 1e-9);
    // One corner: symmetric blocks, the pose block of rank 2.
    EXPECT_EQ(blocks.pose_hessian, blocks.pose_hessian.transpose());
    EXPECT_EQ(blocks.intrinsics_hessian, blocks.intrinsics_hessian.transpose());
    Eigen::FullPivLU<Eigen::Matrix<double, 6, 6>> lu(blocks.pose_hessian);
    lu.setThreshold(1e-10);
    EXPECT_EQ(lu.rank(), 2);
}

// A corner the model cannot project, or whose pixel or residual norm is not
// finite, is left out: sums and blocks as they were.
TEST_F(LinearizePoint, CornersLeftOut) {
    Eigen::Matrix4d behind = Eigen::Matrix4d::Identity();
    behind(2, 3) = -3;  // corner 0 at z = −1
    struct Case {
        const char* name;
        int id;
        Eigen::Vector2d detected;
        Eigen::Matrix4d T_c_w;
    };
    const double huge = 1e300;
    for (const Case& c :
        {Case{"behind", 0, {320, 240}, behind}, Case{"too close", 2, {320, 240}, Eigen::Matrix4d::Identity()},
            Case{"residual norm overflows", 0, {huge, huge}, Eigen::Matrix4d::Identity()},
            Case{"detection not finite", 0, {NAN, 240}, Eigen::Matrix4d::Identity()}}) {
        SCOPED_TRACE(c.name);
        Blocks blocks;
        blocks.pose_hessian(0, 0) = 7;
        CornerSums sums{1.5, 3, 2.5};
        base_.linearize_point(c.detected, c.id, c.T_c_w, camera_, &blocks, sums.error, sums.count, sums.reproj);
        EXPECT_EQ(sums.error, 1.5);
        EXPECT_EQ(sums.count, 3);
        EXPECT_EQ(sums.reproj, 2.5);
        EXPECT_EQ(blocks.pose_hessian(0, 0), 7);
        EXPECT_EQ(blocks.pose_hessian.norm(), 7);
        EXPECT_TRUE(blocks.intrinsics_hessian.isZero(0) && blocks.intrinsics_gradient.isZero(0));
    }
    // With a non-finite pixel from the model itself (fx NaN) as well.
    const calibcore::PinholeCamera<double> broken(Eigen::Vector4d(NAN, 410, 320, 240));
    CornerSums sums;
    base_.linearize_point(Eigen::Vector2d(320, 240), 1, Eigen::Matrix4d::Identity(), broken, nullptr, sums.error,
        sums.count, sums.reproj);
    EXPECT_EQ(sums.count, 0);
}

TEST_F(LinearizePoint, CornerIdOutsideTheTargetIsRefused) {
    for (const int id : {3, 100, -1}) {
        SCOPED_TRACE(id);
        const std::string text = test::errorText([&] { run(Eigen::Vector2d(0, 0), id, nullptr); });
        EXPECT_EQ(text.rfind("Quorvane assert failed: 'corner_id >= 0 && corner_id < corner_count' at ", 0), 0u)
            << text;
    }
    // Without a corner list every id is outside.
    base_.common_data.calib_corner_pos_3d = nullptr;
    EXPECT_NE(test::errorText([&] { run(Eigen::Vector2d(0, 0), 0, nullptr); }), "<no error>");
}

}  // namespace
