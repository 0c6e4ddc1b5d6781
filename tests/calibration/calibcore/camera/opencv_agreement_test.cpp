// The pinhole-radtan8 and four-coefficient Kannala-Brandt models against
// OpenCV's rational model (cv::projectPoints with 8 coefficients, the model
// of cv::calibrateCamera with CALIB_RATIONAL_MODEL) and its fisheye model
// (cv::fisheye::projectPoints), on the same parameters: pixels to 1e-9 and
// OpenCV's own analytic Jacobians against ours.
#include <gtest/gtest.h>

#include <opencv2/calib3d.hpp>

#include "camera_model_cases.hpp"

namespace {

constexpr double kAgreementPixels = 1e-9;

std::vector<cv::Point3d> toCv(const std::vector<Eigen::Vector4d>& points) {
    std::vector<cv::Point3d> out;
    for (const auto& p : points) out.emplace_back(p[0], p[1], p[2]);
    return out;
}

cv::Matx33d cameraMatrix(const Eigen::VectorXd& p) { return cv::Matx33d(p[0], 0, p[2], 0, p[1], p[3], 0, 0, 1); }

// Largest |a − b| relative to max(1, |b|) over the entries.
double relativeDifference(const Eigen::MatrixXd& a, const Eigen::MatrixXd& b) {
    return ((a - b).array().abs() / b.array().abs().max(1.0)).maxCoeff();
}

TEST(OpenCvAgreement, PinholeRadtan8IsOpenCvsRationalModel) {
    const Eigen::VectorXd p = test::typicalParameters("pinhole-radtan8");
    const calibcore::PinholeRadtan8Camera<double> model(p);
    const std::vector<Eigen::Vector4d> points = test::pointsWithin(test::usefulAngle("pinhole-radtan8"));

    // OpenCV's order is ours: k1, k2, p1, p2, k3, k4, k5, k6.
    const std::vector<double> distortion(p.data() + 4, p.data() + 12);
    std::vector<cv::Point2d> pixels;
    cv::Mat jacobian;  // 2N x 18: rvec, tvec, (fx, fy), (cx, cy), distortion
    cv::projectPoints(
        toCv(points), cv::Vec3d(0, 0, 0), cv::Vec3d(0, 0, 0), cameraMatrix(p), distortion, pixels, jacobian);
    ASSERT_EQ(jacobian.cols, 18);

    for (std::size_t i = 0; i < points.size(); ++i) {
        SCOPED_TRACE(::testing::Message() << "point " << points[i].transpose());
        Eigen::Vector2d pixel;
        calibcore::PinholeRadtan8Camera<double>::Mat24 d_proj_d_p3d;
        calibcore::PinholeRadtan8Camera<double>::Mat2N d_proj_d_param;
        ASSERT_TRUE(model.project(points[i], pixel, d_proj_d_p3d, d_proj_d_param));
        EXPECT_LT((pixel - Eigen::Vector2d(pixels[i].x, pixels[i].y)).norm(), kAgreementPixels);

        Eigen::Matrix<double, 2, 18> cvJ;
        for (int r = 0; r < 2; ++r)
            for (int c = 0; c < 18; ++c) cvJ(r, c) = jacobian.at<double>(int(2 * i) + r, c);
        // With the rotation and translation zero, d/dtvec is d/dpoint.
        EXPECT_LT(relativeDifference(d_proj_d_p3d.leftCols<3>(), cvJ.middleCols<3>(3)), 1e-9);
        EXPECT_LT(relativeDifference(d_proj_d_param, cvJ.rightCols<12>()), 1e-9);
    }
}

TEST(OpenCvAgreement, KannalaBrandt4IsOpenCvsFisheyeModel) {
    const Eigen::VectorXd p = test::typicalParameters("kb4");
    const calibcore::KannalaBrandtCamera4<double> model(p);
    // OpenCV's fisheye model takes points in front of the camera.
    const std::vector<Eigen::Vector4d> points = test::pointsWithin(1.4);

    const cv::Vec4d distortion(p[4], p[5], p[6], p[7]);
    std::vector<cv::Point2d> pixels;
    cv::Mat jacobian;  // 2N x 15: (fx, fy), (cx, cy), k1..k4, rvec, tvec, skew
    cv::fisheye::projectPoints(
        toCv(points), pixels, cv::Vec3d(0, 0, 0), cv::Vec3d(0, 0, 0), cameraMatrix(p), distortion, 0.0, jacobian);
    ASSERT_EQ(jacobian.cols, 15);

    for (std::size_t i = 0; i < points.size(); ++i) {
        SCOPED_TRACE(::testing::Message() << "point " << points[i].transpose());
        Eigen::Vector2d pixel;
        calibcore::KannalaBrandtCamera4<double>::Mat24 d_proj_d_p3d;
        calibcore::KannalaBrandtCamera4<double>::Mat2N d_proj_d_param;
        ASSERT_TRUE(model.project(points[i], pixel, d_proj_d_p3d, d_proj_d_param));
        EXPECT_LT((pixel - Eigen::Vector2d(pixels[i].x, pixels[i].y)).norm(), kAgreementPixels);

        Eigen::Matrix<double, 2, 15> cvJ;
        for (int r = 0; r < 2; ++r)
            for (int c = 0; c < 15; ++c) cvJ(r, c) = jacobian.at<double>(int(2 * i) + r, c);
        // OpenCV's fisheye model treats the axis itself by a limit of its
        // own, not the pinhole projection; compare the Jacobians off it.
        if (points[i][0] == 0 && points[i][1] == 0) continue;
        EXPECT_LT(relativeDifference(d_proj_d_p3d.leftCols<3>(), cvJ.middleCols<3>(11)), 1e-9);
        EXPECT_LT(relativeDifference(d_proj_d_param, cvJ.leftCols<8>()), 1e-9);
    }
}

}  // namespace
