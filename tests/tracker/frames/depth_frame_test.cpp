// Depth frames on synthetic planes, aligned and from a separate depth camera,
// against the closed-form ray-plane geometry; lookups without depth; the
// cached point cloud with normals; stereo depth attached to a frame pair.
#include "tracker/frames/depth_frame.hpp"

#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <cmath>

#include "common/frame_set_fixtures.hpp"
#include "common/test_images.hpp"
#include "tracker/frames/depth_frame_factory.hpp"
#include "tracker/kernels/stereo_disparity.hpp"

namespace {

using tracker::DepthFrame;

constexpr int kWidth = 64;
constexpr int kHeight = 48;
constexpr double kFocal = 50;
constexpr double kScale = 0.001;  // metres per raw unit

using test::bitmapOf;
using test::depthBitmap;

// The point of the pinhole camera (kFocal, principal point at the centre) at
// pixel (x, y) with depth z.
Eigen::Vector3f pinholePoint(double x, double y, double z, int width = kWidth, int height = kHeight) {
    return Eigen::Vector3f(static_cast<float>((x - width / 2.0) / kFocal * z),
        static_cast<float>((y - height / 2.0) / kFocal * z), static_cast<float>(z));
}

class DepthFrameTest : public ::testing::Test {
protected:
    void SetUp() override {
        camera_ = test::pinhole(kWidth, kHeight, kFocal);
        frame_ = DepthFrame::build(parameters_);
    }

    // Aligned depth of a fronto-parallel plane at `z` metres.
    void alignedPlane(double z, int depthWidth = kWidth, int depthHeight = kHeight) {
        frame_->reset(kWidth, kHeight, kScale, true, camera_, nullptr, nullptr, nullptr);
        frame_->setDepth(
            depthBitmap(depthWidth, depthHeight, static_cast<std::uint16_t>(std::lround(z / kScale))), nullptr);
    }

    odometry::Parameters parameters_;
    std::shared_ptr<const tracker::Camera> camera_;
    std::unique_ptr<DepthFrame> frame_;
};

TEST_F(DepthFrameTest, AlignedLookupsMatchThePlane) {
    alignedPlane(2.0);
    EXPECT_TRUE(frame_->hasDepth());
    Eigen::Vector3f p;
    for (const auto& xy : {Eigen::Vector2i(0, 0), Eigen::Vector2i(10, 5), Eigen::Vector2i(63, 47)}) {
        const Eigen::Vector3f expected = pinholePoint(xy.x(), xy.y(), 2.0);
        EXPECT_NEAR(frame_->pointAtPixel(xy.x(), xy.y(), p), expected.squaredNorm(), 1e-5);
        EXPECT_LT((p - expected).norm(), 1e-6f);
        EXPECT_NEAR(frame_->pointAtDepthPixel(xy.x(), xy.y(), p), expected.squaredNorm(), 1e-5);
        EXPECT_LT((p - expected).norm(), 1e-6f);
    }
    // Sub-pixel queries truncate to the pixel.
    Eigen::Vector3d pd;
    const Eigen::Vector3f expected = pinholePoint(10, 5, 2.0);
    EXPECT_NEAR(frame_->pointAt(cv::Point2f(10.7f, 5.2f), pd), expected.squaredNorm(), 1e-5);
    EXPECT_LT((pd - expected.cast<double>()).norm(), 1e-6);
    EXPECT_NEAR(frame_->depthAt(cv::Point2f(10.7f, 5.2f)), expected.norm(), 1e-6);
}

TEST_F(DepthFrameTest, AlignedHalfResolutionReadsTheScaledPixel) {
    frame_->reset(kWidth, kHeight, kScale, true, camera_, nullptr, nullptr, nullptr);
    std::shared_ptr<util::Bitmap> depth = depthBitmap(kWidth / 2, kHeight / 2, 0);
    for (int y = 0; y < kHeight / 2; ++y) {
        for (int x = 0; x < kWidth / 2; ++x)
            depth->asMat().at<std::uint16_t>(y, x) = static_cast<std::uint16_t>(1000 + x + 100 * y);
    }
    frame_->setDepth(depth, nullptr);
    Eigen::Vector3f p;
    // Image pixel (13, 9) reads depth pixel (6, 4), whose ray is that of image
    // pixel (12, 8).
    const double z = (1000 + 6 + 400) * kScale;
    frame_->pointAtPixel(13, 9, p);
    EXPECT_LT((p - pinholePoint(12, 8, z)).norm(), 1e-6f);
    frame_->pointAtDepthPixel(6, 4, p);
    EXPECT_LT((p - pinholePoint(12, 8, z)).norm(), 1e-6f);
}

TEST_F(DepthFrameTest, NoDepthIsMinusOneAndLeavesThePointUnwritten) {
    const Eigen::Vector3f untouched = Eigen::Vector3f::Constant(7);
    auto expectNoDepth = [&](const char* what) {
        SCOPED_TRACE(what);
        Eigen::Vector3f p = untouched;
        Eigen::Vector3d pd = untouched.cast<double>();
        EXPECT_EQ(frame_->pointAtPixel(5, 5, p), -1.0f);
        EXPECT_EQ(frame_->pointAtDepthPixel(5, 5, p), -1.0f);
        EXPECT_EQ(frame_->pointAt(cv::Point2f(5, 5), pd), -1.0f);
        EXPECT_EQ(frame_->depthAt(cv::Point2f(5, 5)), -1.0f);
        EXPECT_EQ(p, untouched);
        EXPECT_EQ(pd, untouched.cast<double>());
    };
    expectNoDepth("fresh frame");
    EXPECT_FALSE(frame_->hasDepth());
    EXPECT_TRUE(frame_->getPointCloud()->points.empty());

    frame_->reset(kWidth, kHeight, kScale, true, camera_, nullptr, nullptr, nullptr);
    expectNoDepth("aligned, no bitmap");
    const Eigen::Matrix4d depth_T_imu = Eigen::Matrix4d::Identity();
    frame_->reset(kWidth, kHeight, kScale, false, camera_, camera_, nullptr, &depth_T_imu);
    expectNoDepth("unaligned, no bitmap");
    EXPECT_TRUE(frame_->getPointCloud()->points.empty());

    // A raw 0 at the pixel, and pixels outside the bitmap.
    alignedPlane(2.0);
    frame_->getDepthBitmap()->asMat().at<std::uint16_t>(5, 5) = 0;
    expectNoDepth("raw value 0");
    Eigen::Vector3f p = untouched;
    EXPECT_EQ(frame_->pointAtDepthPixel(kWidth, 0, p), -1.0f);
    EXPECT_EQ(frame_->pointAtDepthPixel(-1, 3, p), -1.0f);
    EXPECT_EQ(frame_->pointAtPixel(3, kHeight, p), -1.0f);
    EXPECT_EQ(p, untouched);
}

TEST_F(DepthFrameTest, MetricDepthMustBeSixteenBit) {
    frame_->reset(kWidth, kHeight, kScale, true, camera_, nullptr, nullptr, nullptr);
    std::shared_ptr<util::Bitmap> grey(util::Bitmap::createZeroed(kWidth, kHeight, quorvane::ColorFormat::GRAY));
    EXPECT_THROW(frame_->setDepth(grey, nullptr), std::runtime_error);
    EXPECT_FALSE(frame_->hasDepth());
}

// A separate depth camera at depth_T_camera looking at the plane z = 2 of its
// own frame.
class UnalignedDepthTest : public DepthFrameTest {
protected:
    void SetUp() override {
        DepthFrameTest::SetUp();
        camera_ = test::pinhole(640, 480, 500);
        depthCamera_ = test::pinhole(320, 240, 250);
        depth_T_camera_.setIdentity();
        depth_T_camera_.topLeftCorner<3, 3>() =
            Eigen::AngleAxisd(0.05, Eigen::Vector3d(0.2, 1, 0.1).normalized()).toRotationMatrix();
        depth_T_camera_.topRightCorner<3, 1>() << -0.08, 0.01, 0.005;
        camera_T_imu_.setIdentity();
        camera_T_imu_.topLeftCorner<3, 3>() = Eigen::AngleAxisd(1.2, Eigen::Vector3d::UnitX()).toRotationMatrix();
        camera_T_imu_.topRightCorner<3, 1>() << 0.3, -0.1, 0.2;
        const Eigen::Matrix4d depth_T_imu = depth_T_camera_ * camera_T_imu_;
        frame_->reset(640, 480, kScale, false, camera_, depthCamera_, &camera_T_imu_, &depth_T_imu);
        frame_->setDepth(depthBitmap(320, 240, 2000), nullptr);
    }

    // Where the ray of `pixel` meets the plane z = 2 of the depth camera.
    Eigen::Vector3d rayPlaneIntersection(const cv::Point2f& pixel) const {
        Eigen::Vector3d ray;
        EXPECT_TRUE(camera_->pixelToRay(Eigen::Vector2d(pixel.x, pixel.y), ray));
        const Eigen::Matrix3d R = depth_T_camera_.topLeftCorner<3, 3>();
        const Eigen::Vector3d t = depth_T_camera_.topRightCorner<3, 1>();
        // (R (s ray) + t).z = 2
        const double s = (2.0 - t.z()) / (R * ray).z();
        return s * ray;
    }

    std::shared_ptr<const tracker::Camera> depthCamera_;
    Eigen::Matrix4d depth_T_camera_;
    Eigen::Matrix4d camera_T_imu_;
};

TEST_F(UnalignedDepthTest, DepthPixelsMapIntoTheImageCamera) {
    Eigen::Vector3f p;
    for (const auto& xy : {Eigen::Vector2i(0, 0), Eigen::Vector2i(100, 50), Eigen::Vector2i(319, 239)}) {
        Eigen::Vector3d ray_depth;
        ASSERT_TRUE(depthCamera_->pixelToRay(xy.cast<double>(), ray_depth));
        const Eigen::Vector3d p_depth = ray_depth * (2.0 / ray_depth.z());
        const Eigen::Vector3d expected = (depth_T_camera_.inverse() * p_depth.homogeneous()).head<3>();
        EXPECT_NEAR(frame_->pointAtDepthPixel(xy.x(), xy.y(), p), expected.squaredNorm(), 1e-5);
        EXPECT_LT((p.cast<double>() - expected).norm(), 1e-6);
        // Unaligned: image pixels are used as depth pixels unchanged.
        EXPECT_EQ(frame_->pointAtPixel(xy.x(), xy.y(), p), frame_->pointAtDepthPixel(xy.x(), xy.y(), p));
    }
}

TEST_F(UnalignedDepthTest, EpipolarSearchFindsThePlaneAlongTheRay) {
    for (const cv::Point2f& pixel : {cv::Point2f(320, 240), cv::Point2f(100.5f, 60.25f), cv::Point2f(560, 400)}) {
        const Eigen::Vector3d expected = rayPlaneIntersection(pixel);
        Eigen::Vector3d p;
        const float s = frame_->pointAt(pixel, p);
        ASSERT_GT(s, 0) << pixel;
        // The result is the crossing sample projected onto the ray: on the
        // ray, and within one depth pixel's footprint (2 m / 250 px) of the
        // plane.
        EXPECT_LT(p.cross(expected).norm() / expected.norm(), 1e-6);
        EXPECT_LT((p - expected).norm(), 2.0 * 2.0 / 250) << pixel;
        EXPECT_NEAR(s, p.squaredNorm(), 1e-4);
        EXPECT_NEAR(frame_->depthAt(pixel), p.norm(), 1e-5);
    }
}

TEST_F(UnalignedDepthTest, SearchFailuresAreNegativeNeverZero) {
    Eigen::Vector3d p = Eigen::Vector3d::Constant(7);
    // Nothing measured along the segment.
    frame_->getDepthBitmap()->asMat().setTo(0);
    EXPECT_EQ(frame_->pointAt(cv::Point2f(320, 240), p), -1.0f);
    EXPECT_EQ(frame_->depthAt(cv::Point2f(320, 240)), -1.0f);
    // A depth camera facing the other way cannot project the segment.
    Eigen::Matrix4d behind_T_camera = Eigen::Matrix4d::Identity();
    behind_T_camera.topLeftCorner<3, 3>() = Eigen::AngleAxisd(M_PI, Eigen::Vector3d::UnitY()).toRotationMatrix();
    const Eigen::Matrix4d depth_T_imu = behind_T_camera * camera_T_imu_;
    frame_->reset(640, 480, kScale, false, camera_, depthCamera_, &camera_T_imu_, &depth_T_imu);
    frame_->setDepth(depthBitmap(320, 240, 2000), nullptr);
    EXPECT_EQ(frame_->pointAt(cv::Point2f(320, 240), p), -1.0f);
    EXPECT_EQ(frame_->depthAt(cv::Point2f(320, 240)), -1.0f);
    EXPECT_EQ(p, Eigen::Vector3d::Constant(7));
}

TEST_F(UnalignedDepthTest, PointCloudNormalsFaceTheImageCamera) {
    parameters_.tracker.pointCloudNormalsEnabled = true;
    parameters_.tracker.stereoPointCloudStride = 10;
    const util::PointCloud* cloud = frame_->getPointCloud();
    // Border columns and rows (x = 0 or y = 0) lack a neighbour and are left out.
    ASSERT_EQ(cloud->points.size(), 31u * 23u);
    ASSERT_EQ(cloud->normals.size(), cloud->points.size());
    // The plane's normal -z of the depth frame, in the image camera's frame.
    const Eigen::Vector3f expected =
        (depth_T_camera_.topLeftCorner<3, 3>().transpose() * Eigen::Vector3d(0, 0, -1)).cast<float>();
    for (std::size_t i = 0; i < cloud->points.size(); ++i) {
        EXPECT_LT((cloud->normals[i] - expected).norm(), 1e-4f) << i;
        const Eigen::Vector3d p_depth = (depth_T_camera_ * cloud->points[i].cast<double>().homogeneous()).head<3>();
        EXPECT_NEAR(p_depth.z(), 2.0, 1e-5);
    }
}

TEST_F(DepthFrameTest, PointCloudOfAPlaneIsStridedAndCached) {
    alignedPlane(2.0);
    const util::PointCloud* cloud = frame_->getPointCloud();
    // Stride 5 over 64 x 48: 13 columns, 10 rows.
    ASSERT_EQ(cloud->points.size(), 130u);
    EXPECT_TRUE(cloud->normals.empty());
    Eigen::Vector3d sum = Eigen::Vector3d::Zero();
    std::size_t i = 0;
    for (int y = 0; y < kHeight; y += 5) {
        for (int x = 0; x < kWidth; x += 5, ++i) {
            EXPECT_LT((cloud->points[i] - pinholePoint(x, y, 2.0)).norm(), 1e-6f);
            sum += pinholePoint(x, y, 2.0).cast<double>();
        }
    }
    EXPECT_LT((cloud->centroid.cast<double>() - sum / 130).norm(), 1e-6);

    // Cached: changed depth does not show until the next reset.
    frame_->getDepthBitmap()->asMat().setTo(3000);
    EXPECT_EQ(frame_->getPointCloud(), cloud);
    EXPECT_EQ(cloud->points.size(), 130u);
    EXPECT_FLOAT_EQ(cloud->points[0].z(), 2.0f);
    frame_->reset(kWidth, kHeight, kScale, true, camera_, nullptr, nullptr, nullptr);
    EXPECT_TRUE(cloud->points.empty());
    EXPECT_EQ(cloud->centroid, Eigen::Vector3f::Zero());
    alignedPlane(3.0);
    EXPECT_EQ(frame_->getPointCloud(), cloud);
    EXPECT_FLOAT_EQ(cloud->points[0].z(), 3.0f);
}

TEST_F(DepthFrameTest, PointCloudKeepsOnlyDistancesInsideTheLimits) {
    alignedPlane(0.15);  // below the 0.2 m minimum everywhere
    EXPECT_TRUE(frame_->getPointCloud()->points.empty());
    EXPECT_EQ(frame_->getPointCloud()->centroid, Eigen::Vector3f::Zero());
    parameters_.tracker.stereoPointCloudMaxDepth = 2.5f;
    // Distances grow towards the corners: only the centre is below 2.5 m.
    alignedPlane(2.0);
    const util::PointCloud* cloud = frame_->getPointCloud();
    ASSERT_FALSE(cloud->points.empty());
    EXPECT_LT(cloud->points.size(), 130u);
    for (const Eigen::Vector3f& p : cloud->points) EXPECT_LT(p.norm(), 2.5f);
}

// A tilted plane n . X = d seen by the aligned camera: every normal equals n
// (facing the camera) up to the depth quantisation.
TEST_F(DepthFrameTest, NormalsOfATiltedPlane) {
    parameters_.tracker.pointCloudNormalsEnabled = true;
    parameters_.tracker.lidarNormalMaxDistance = 0.5f;
    parameters_.tracker.stereoPointCloudStride = 3;
    const Eigen::Vector3d n = Eigen::Vector3d(0.3, -0.2, -1).normalized();
    const double d = -2.0;  // n . X = d with X.z > 0 in front of the camera
    const double scale = 1e-4;
    frame_->reset(kWidth, kHeight, scale, true, camera_, nullptr, nullptr, nullptr);
    std::shared_ptr<util::Bitmap> depth = depthBitmap(kWidth, kHeight, 0);
    for (int y = 0; y < kHeight; ++y) {
        for (int x = 0; x < kWidth; ++x) {
            const Eigen::Vector3d ray((x - kWidth / 2.0) / kFocal, (y - kHeight / 2.0) / kFocal, 1);
            depth->asMat().at<std::uint16_t>(y, x) = static_cast<std::uint16_t>(std::lround(d / n.dot(ray) / scale));
        }
    }
    frame_->setDepth(depth, nullptr);
    const util::PointCloud* cloud = frame_->getPointCloud();
    // x = 3, ..., 60 and y = 3, ..., 45: columns 0 and 63 lack a neighbour.
    ASSERT_EQ(cloud->points.size(), 20u * 15u);
    ASSERT_EQ(cloud->normals.size(), cloud->points.size());
    for (std::size_t i = 0; i < cloud->points.size(); ++i) {
        EXPECT_LT((cloud->normals[i].cast<double>() - n).norm(), 5e-3) << i;
        EXPECT_NEAR(n.dot(cloud->points[i].cast<double>()), d, 1e-3);
    }
}

TEST_F(DepthFrameTest, IsolatedPointsGetNoNormal) {
    parameters_.tracker.pointCloudNormalsEnabled = true;
    frame_->reset(kWidth, kHeight, kScale, true, camera_, nullptr, nullptr, nullptr);
    std::shared_ptr<util::Bitmap> depth = depthBitmap(kWidth, kHeight, 0);
    // A 3 x 3 patch around (20, 20): its centre has four neighbours at
    // radius 1, so it alone keeps a normal; (40, 20) has none.
    depth->asMat()(cv::Rect(19, 19, 3, 3)).setTo(2000);
    depth->asMat().at<std::uint16_t>(20, 40) = 2000;
    frame_->setDepth(depth, nullptr);
    const util::PointCloud* cloud = frame_->getPointCloud();
    ASSERT_EQ(cloud->points.size(), 1u);
    EXPECT_LT((cloud->points[0] - pinholePoint(20, 20, 2.0)).norm(), 1e-6f);
    EXPECT_LT((cloud->normals[0] - Eigen::Vector3f(0, 0, -1)).norm(), 1e-6f);
}

// Stereo depth from a rectified pair whose right image is the left one moved
// by a constant disparity: a fronto-parallel plane at f b / d.
class DepthFrameFactoryTest : public ::testing::Test {
protected:
    static constexpr int kStereoWidth = 160;
    static constexpr int kStereoHeight = 120;
    static constexpr int kDisparity = 8;
    static constexpr double kStereoFocal = 100;
    static constexpr double kBaseline = 0.1;

    static Eigen::Matrix4d idealQ(double baseline) {
        Eigen::Matrix4d Q;
        Q << 1, 0, 0, -kStereoWidth / 2.0, 0, 1, 0, -kStereoHeight / 2.0, 0, 0, 0, kStereoFocal, 0, 0, 1 / baseline, 0;
        return Q;
    }

    // A configured two-frame set with the stereo pair and `Q` on frame 0.
    void fill(tracker::FrameSet& set, const Eigen::Matrix4d& Q) {
        set.setFromInputFrameSet(
            input_.build({test::gray(kStereoWidth, kStereoHeight), test::gray(kStereoWidth, kStereoHeight)}), config_);
        test::Calibration().configure(*config_, set, parameters_);
        const cv::Mat scene = test::texture(kStereoWidth + kDisparity, kStereoHeight);
        set.frames[0]->bitmap = bitmapOf(scene(cv::Rect(0, 0, kStereoWidth, kStereoHeight)));
        set.frames[1]->bitmap = bitmapOf(scene(cv::Rect(kDisparity, 0, kStereoWidth, kStereoHeight)));
        set.frames[0]->camera = test::pinhole(kStereoWidth, kStereoHeight, kStereoFocal);
        set.frames[0]->disparityToDepth = Q;
    }

    std::vector<tracker::Frame*> pair(tracker::FrameSet& set) { return {set.frames[0].get(), set.frames[1].get()}; }

    odometry::Parameters parameters_;
    test::InputBuilder input_;
    std::shared_ptr<tracker::FrameSetConfig> config_ = tracker::FrameSetConfig::build();
};

TEST_F(DepthFrameFactoryTest, AttachesBlockMatchingDepthToTheFirstFrame) {
    std::unique_ptr<tracker::DepthFrameFactory> factory = tracker::DepthFrameFactory::build(parameters_);
    tracker::FrameSet set;
    fill(set, idealQ(kBaseline));
    factory->attachStereoDepth(pair(set));
    std::shared_ptr<DepthFrame> depth = set.frames[0]->depthFrame;
    ASSERT_TRUE(depth);
    EXPECT_FALSE(set.frames[1]->depthFrame);
    EXPECT_TRUE(depth->hasDepth());
    EXPECT_EQ(depth->getDepthScale(), 1.0);
    EXPECT_EQ(depth->getCamera(), set.frames[0]->camera);
    const double z = kStereoFocal * kBaseline / kDisparity;
    Eigen::Vector3d p;
    for (const cv::Point2f& pixel : {cv::Point2f(80, 60), cv::Point2f(120.5f, 30.5f)}) {
        ASSERT_GT(depth->pointAt(pixel, p), 0);
        EXPECT_NEAR(p.z(), z, 0.02 * z);
        EXPECT_NEAR(p.x(), (static_cast<int>(pixel.x) - kStereoWidth / 2.0) * p.z() / kStereoFocal, 1e-4);
        EXPECT_NEAR(depth->depthAt(pixel), p.norm(), 1e-5);
    }

    // A frame that already has depth is left alone.
    factory->attachStereoDepth(pair(set));
    EXPECT_EQ(set.frames[0]->depthFrame, depth);

    // The matcher keeps the first pair's matrix: a later pair with another
    // baseline still gets depths of the first.
    tracker::FrameSet second;
    fill(second, idealQ(2 * kBaseline));
    factory->attachStereoDepth(pair(second));
    ASSERT_TRUE(second.frames[0]->depthFrame);
    EXPECT_NE(second.frames[0]->depthFrame, depth);
    EXPECT_NEAR(second.frames[0]->depthFrame->depthAt(cv::Point2f(80, 60)), depth->depthAt(cv::Point2f(80, 60)), 1e-6);
}

TEST_F(DepthFrameFactoryTest, PairsThatDoNotQualifyChangeNothing) {
    std::unique_ptr<tracker::DepthFrameFactory> factory = tracker::DepthFrameFactory::build(parameters_);
    tracker::FrameSet set;
    fill(set, Eigen::Matrix4d::Zero());
    factory->attachStereoDepth(pair(set));
    EXPECT_FALSE(set.frames[0]->depthFrame);
    fill(set, idealQ(kBaseline));
    factory->attachStereoDepth({set.frames[0].get()});
    EXPECT_FALSE(set.frames[0]->depthFrame);
    set.frames[1]->bitmap.reset();
    factory->attachStereoDepth(pair(set));
    EXPECT_FALSE(set.frames[0]->depthFrame);
    fill(set, idealQ(kBaseline));
    set.frames[1]->setIsDepth(true);
    factory->attachStereoDepth(pair(set));
    EXPECT_FALSE(set.frames[0]->depthFrame);
}

}  // namespace
