// Depth alignment: against a reprojection of the depth image through
// OpenCV's undistortPoints and projectPoints into a z-buffer, against the
// closed-form depth of the imaged plane, and the z-buffer rules (nearest
// wins, splat blocks, saturation, points behind the target).
#include "slam/mapper_output/aligner.hpp"

#include <cmath>
#include <cstdint>

#include <gtest/gtest.h>
#include <opencv2/calib3d.hpp>

#include "camera_frames.hpp"

namespace {

using test::TestCamera;

// Normalised coordinates of every depth pixel by OpenCV.
std::vector<cv::Point2d> depthRays(const TestCamera& camera, int width, int height) {
    // Pixels run row-major, so index i = y·width + x. The reference and the plane builder depend
    // on this when they index with i / cols and i % cols.
    std::vector<cv::Point2d> pixels, rays;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) pixels.emplace_back(x, y);
    }
    // Without R and P the output is in normalised coordinates. The tight criteria, 200 iterations
    // and 1e-14, make the iterative inverse of the distortion close to exact.
    cv::undistortPoints(pixels, rays, camera.K, camera.distortion, cv::noArray(), cv::noArray(),
        cv::TermCriteria(cv::TermCriteria::COUNT | cv::TermCriteria::EPS, 200, 1e-14));
    return rays;
}

// The z-buffer of the depth samples re-projected by OpenCV: truncated pixel,
// nearest depth wins over a (2 rx + 1) x (2 ry + 1) block.
cv::Mat referenceAlignment(const cv::Mat& depth, double scale, const TestCamera& depthCamera, const TestCamera& target,
    cv::Size targetSize, const Eigen::Matrix4d& depthToTarget) {
    // The splat radius is int(ratio − 0.01), clamped at 0. For example, 640/320 → 1.99 → 1,
    // 600/200 → 2.99 → 2, and 201/200 → 0.995 → 0.
    const int rx = std::max(0, int(double(targetSize.width) / depth.cols - 0.01));
    const int ry = std::max(0, int(double(targetSize.height) / depth.rows - 0.01));
    const auto rays = depthRays(depthCamera, depth.cols, depth.rows);
    std::vector<cv::Point3d> points;
    std::vector<double> depths;
    for (int i = 0; i < depth.cols * depth.rows; ++i) {
        const std::uint16_t d = depth.at<std::uint16_t>(i / depth.cols, i % depth.cols);
        // The sample is scaled in single precision and then widened, so its rounding matches a
        // float computation. Zero samples are pushed anyway to keep indices aligned with rays.
        const double z = d == 0 ? 0.0 : double(float(d * scale));
        const Eigen::Vector4d q = depthToTarget * Eigen::Vector4d(z * rays[i].x, z * rays[i].y, z, 1.0);
        points.emplace_back(q.x(), q.y(), q.z());
        depths.push_back(d == 0 ? -1.0 : q.z());
    }
    std::vector<cv::Point2d> pixels;
    // Zero rotation and translation because the points are already in target coordinates.
    cv::projectPoints(points, cv::Vec3d(0, 0, 0), cv::Vec3d(0, 0, 0), target.K, target.distortion, pixels);
    cv::Mat out(targetSize, CV_16UC1, cv::Scalar(0));
    for (std::size_t i = 0; i < points.size(); ++i) {
        if (!(depths[i] > 0.0)) continue;
        // Pixels are truncated, not rounded, so pixel x covers [x, x+1).
        const double u = std::trunc(pixels[i].x), v = std::trunc(pixels[i].y);
        if (u < 0 || v < 0 || u >= targetSize.width || v >= targetSize.height) continue;
        // Depths beyond the 16-bit range clamp to 65535 instead of wrapping.
        const auto value = std::uint16_t(std::min(std::trunc(depths[i] / scale), 65535.0));
        for (int k = int(v) - ry; k <= int(v) + ry; ++k) {
            for (int l = int(u) - rx; l <= int(u) + rx; ++l) {
                if (k < 0 || l < 0 || k >= targetSize.height || l >= targetSize.width) continue;
                std::uint16_t& pixel = out.at<std::uint16_t>(k, l);
                // 0 means empty, so the first sample fills a pixel and later ones replace it only
                // when smaller.
                if (pixel == 0 || pixel > value) pixel = value;
            }
        }
    }
    return out;
}

// A slanted plane seen by the depth camera: n . p = 1 in depth coordinates.
const Eigen::Vector3d kPlane = Eigen::Vector3d(0.1, -0.05, 1.0) / 2.5;

cv::Mat planeDepth(const TestCamera& camera, int width, int height, double scale) {
    const auto rays = depthRays(camera, width, height);
    cv::Mat depth(height, width, CV_16UC1);
    for (int i = 0; i < width * height; ++i) {
        const Eigen::Vector3d ray(rays[i].x, rays[i].y, 1.0);
        // On the plane n·(z·ray) = 1, so z = 1/(n·ray), rounded to whole units of scale.
        depth.at<std::uint16_t>(i / width, i % width) = std::uint16_t(std::lround(1.0 / kPlane.dot(ray) / scale));
    }
    return depth;
}

struct AlignmentCase {
    const char* name;
    TestCamera depthCamera, target;
    cv::Size depthSize, targetSize;
};

TEST(DepthAlignment, MatchesAReprojectionByOpenCvAndThePlane) {
    const Eigen::Matrix3d R = Eigen::AngleAxisd(0.05, Eigen::Vector3d(0.2, 1.0, -0.1).normalized()).matrix();
    Eigen::Matrix4d depthToTarget = Eigen::Matrix4d::Identity();
    depthToTarget.topLeftCorner<3, 3>() = R;
    depthToTarget.topRightCorner<3, 1>() = Eigen::Vector3d(-0.05, 0.01, 0.02);
    const AlignmentCase cases[] = {
        {"same size", test::testCamera(200, 200, 80, 60, 0, {}, 160, 120),
            test::testCamera(210, 205, 81.5, 59.2, 0, {}, 160, 120), {160, 120}, {160, 120}},
        {"target twice as large, distorted", test::testCamera(100, 100, 40, 30, 0, {}, 80, 60),
            test::testCamera(200, 205, 79.5, 61.2, 2, {-0.2, 0.05, 0.001, -0.001, -0.004, 0, 0, 0}, 160, 120), {80, 60},
            {160, 120}},
        {"distorted depth, smaller target", test::testCamera(250, 250, 80, 60, 0, {-0.1, 0.02, 0.0}, 160, 120),
            test::testCamera(125, 125, 40, 30, 0, {}, 80, 60), {160, 120}, {80, 60}},
    };
    // One unit is 1 mm, so a plane about 2.5 m away stores values near 2500.
    const double scale = 0.001;
    for (const AlignmentCase& c : cases) {
        SCOPED_TRACE(c.name);
        const cv::Mat depth = planeDepth(c.depthCamera, c.depthSize.width, c.depthSize.height, scale);
        const auto depthFrame = test::frameOf(c.depthCamera, depth, {}, scale);
        const auto target = test::frameOf(c.target, cv::Mat(c.targetSize, CV_8UC1, cv::Scalar(0)));
        const slam::Aligner aligner(c.depthCamera.camera, c.target.camera, c.targetSize.width, c.targetSize.height,
            c.depthSize.width, c.depthSize.height);
        const auto aligned = aligner.align(*target, *depthFrame, depthToTarget);
        const cv::Mat ours = test::matOf(*aligned);
        ASSERT_EQ(ours.size(), c.targetSize);
        EXPECT_EQ(aligned->depthScale, scale);
        EXPECT_EQ(aligned->cameraPose.camera, c.target.camera);

        const cv::Mat reference =
            referenceAlignment(depth, scale, c.depthCamera, c.target, c.targetSize, depthToTarget);
        int same = 0, filled = 0;
        // The plane in target coordinates: m . q = 1.
        const Eigen::Matrix3d Rt = depthToTarget.topLeftCorner<3, 3>();
        const Eigen::Vector3d t = depthToTarget.topRightCorner<3, 1>();
        // Substituting p = Rᵀ(q − t) into n·p = 1 gives (Rn)·q = 1 + n·Rᵀt, hence m = Rn / (1 +
        // n·Rᵀt).
        const Eigen::Vector3d m = Rt * kPlane / (1.0 + kPlane.dot(Rt.transpose() * t));
        std::vector<cv::Point2d> centres;
        std::vector<double> values;
        for (int y = 0; y < ours.rows; ++y) {
            for (int x = 0; x < ours.cols; ++x) {
                same += ours.at<std::uint16_t>(y, x) == reference.at<std::uint16_t>(y, x);
                if (ours.at<std::uint16_t>(y, x) == 0) continue;
                ++filled;
                // Pixel centres are used because a stored pixel covers [x, x+1) under truncation.
                centres.emplace_back(x + 0.5, y + 0.5);
                values.push_back(ours.at<std::uint16_t>(y, x) * scale);
            }
        }
        // At least 99.5% of pixels must match the OpenCV reference exactly, and more than 75% must
        // be filled.
        EXPECT_GE(same, int(ours.total()) * 995 / 1000);
        EXPECT_GT(filled, int(ours.total()) * 3 / 4);
        // Every stored depth is the plane's depth near that target pixel.
        std::vector<cv::Point2d> rays;
        cv::undistortPoints(centres, rays, c.target.K, c.target.distortion);
        double worst = 0.0;
        for (std::size_t i = 0; i < rays.size(); ++i) {
            // The plane's depth along the ray through this centre is 1/(m·ray).
            const double z = 1.0 / m.dot(Eigen::Vector3d(rays[i].x, rays[i].y, 1.0));
            worst = std::max(worst, std::abs(values[i] - z));
        }
        EXPECT_LT(worst, 0.03);  // a few pixels of a slanted plane 2.5 m away
    }
}

TEST(DepthAlignment, SplatRadii) {
    struct Case {
        int targetWidth, targetHeight, depthWidth, depthHeight, rx, ry;
    };
    const auto camera = test::testCamera(100, 100, 50, 50).camera;
    // Each expected radius follows int(ratio − 0.01). For example, 480/240 → 1, 400/200 → 1, and
    // 100/200 → 0.49 → 0.
    for (const Case& c : {Case{640, 480, 320, 240, 1, 1}, Case{640, 480, 640, 480, 0, 0},
             Case{201, 201, 200, 200, 0, 0}, Case{600, 400, 200, 200, 2, 1}, Case{100, 100, 200, 200, 0, 0}}) {
        const slam::Aligner aligner(camera, camera, c.targetWidth, c.targetHeight, c.depthWidth, c.depthHeight);
        EXPECT_EQ(aligner.splatRadiusX(), c.rx) << c.targetWidth << "/" << c.depthWidth;
        EXPECT_EQ(aligner.splatRadiusY(), c.ry) << c.targetHeight << "/" << c.depthHeight;
    }
}

// Depth 4 x 4 pixels, target 2 x 2 at half the focal length: every target
// pixel receives a 2 x 2 block of samples and keeps the smallest.
TEST(DepthAlignment, NearestSampleWins) {
    const TestCamera depthCamera = test::testCamera(10, 10, 2, 2, 0, {}, 4, 4);
    const TestCamera targetCamera = test::testCamera(5, 5, 1, 1, 0, {}, 2, 2);
    cv::Mat depth =
        (cv::Mat_<std::uint16_t>(4, 4) << 900, 800, 0, 700, 650, 999, 720, 710, 100, 0, 300, 200, 400, 500, 60000, 250);
    const double scale = 0.25;  // exact in single precision
    const auto frame = test::frameOf(depthCamera, depth, {}, scale);
    const auto target = test::frameOf(targetCamera, cv::Mat(2, 2, CV_8UC1, cv::Scalar(0)));
    // 2/4 − 0.01 gives radius 0, so each sample lands on exactly one target pixel.
    const slam::Aligner aligner(depthCamera.camera, targetCamera.camera, 2, 2, 4, 4);
    const cv::Mat out = test::matOf(*aligner.align(*target, *frame, Eigen::Matrix4d::Identity()));
    EXPECT_EQ(out.at<std::uint16_t>(0, 0), 650);
    EXPECT_EQ(out.at<std::uint16_t>(0, 1), 700);
    EXPECT_EQ(out.at<std::uint16_t>(1, 0), 100);
    EXPECT_EQ(out.at<std::uint16_t>(1, 1), 200);
}

// One sample into a target twice the size fills the 3 x 3 block around its
// pixel, clipped at the border; a nearer sample's block keeps its values.
TEST(DepthAlignment, SplatBlocks) {
    const TestCamera depthCamera = test::testCamera(10, 10, 0, 0, 0, {}, 3, 3);
    const TestCamera targetCamera = test::testCamera(20, 20, 0, 0, 0, {}, 6, 6);
    cv::Mat depth(3, 3, CV_16UC1, cv::Scalar(0));
    // Depth pixel 1 at focal 10 is normalised coordinate 0.1, which is pixel 2 at focal 20. 6/3 −
    // 0.01 gives radius 1, a 3 × 3 block.
    depth.at<std::uint16_t>(1, 1) = 40;  // lands on (2, 2)
    // Its block is clipped to 2 × 2 at the corner. The shared pixel (1, 1) keeps 40 because it is
    // nearer.
    depth.at<std::uint16_t>(0, 0) = 80;  // lands on (0, 0)
    // With scale 0.5, 40 becomes 20 m and converts back to 40 in the target.
    const auto frame = test::frameOf(depthCamera, depth, {}, 0.5);
    const auto target = test::frameOf(targetCamera, cv::Mat(6, 6, CV_8UC1, cv::Scalar(0)));
    const slam::Aligner aligner(depthCamera.camera, targetCamera.camera, 6, 6, 3, 3);
    const cv::Mat out = test::matOf(*aligner.align(*target, *frame, Eigen::Matrix4d::Identity()));
    const cv::Mat expected = (cv::Mat_<std::uint16_t>(6, 6) << 80, 80, 0, 0, 0, 0, 80, 40, 40, 40, 0, 0, 0, 40, 40, 40,
        0, 0, 0, 40, 40, 40, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
    EXPECT_EQ(cv::norm(out, expected, cv::NORM_INF), 0.0) << out;
}

// Depths beyond the 16-bit range saturate instead of wrapping; points
// behind the target camera leave no trace.
TEST(DepthAlignment, SaturationAndPointsBehind) {
    const TestCamera camera = test::testCamera(50, 50, 10, 10, 0, {}, 20, 20);
    // 60000 units at 0.001 is 60 m.
    const cv::Mat depth(20, 20, CV_16UC1, cv::Scalar(60000));  // 60 m
    const auto frame = test::frameOf(camera, depth, {}, 0.001);
    const auto target = test::frameOf(camera, cv::Mat(20, 20, CV_8UC1, cv::Scalar(0)));
    const slam::Aligner aligner(camera.camera, camera.camera, 20, 20, 20, 20);
    Eigen::Matrix4d back = Eigen::Matrix4d::Identity();
    // The sample at 60 m ends up 70 m deep, i.e. 70000 units, above 65535.
    back(2, 3) = 10.0;  // the target 10 m behind the depth camera
    const cv::Mat far = test::matOf(*aligner.align(*target, *frame, back));
    // The centre pixel is checked because the shift along the axis keeps the central ray at the
    // principal point.
    EXPECT_EQ(far.at<std::uint16_t>(10, 10), 65535);
    // Every sample is now at −40 m in the target, so none is drawn.
    back(2, 3) = -100.0;
    EXPECT_EQ(cv::countNonZero(test::matOf(*aligner.align(*target, *frame, back))), 0);
}

}  // namespace
