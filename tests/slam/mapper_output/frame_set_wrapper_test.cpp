// The public frame set's depth alignment: refusals, the aligned shortcut, the
// transform of each call (a shared cache serves key frames at other poses),
// target sizes that change, and copies.
#include "slam/mapper_output/frame_set_wrapper.hpp"

#include <gtest/gtest.h>

#include "camera_frames.hpp"
#include "common/error_text.hpp"

namespace {

using test::TestCamera;

struct Rig {
    TestCamera depthCamera = test::testCamera(120, 120, 40, 30, 0, {}, 80, 60);
    TestCamera rgbCamera = test::testCamera(250, 245, 80.5, 59.5, 0, {-0.05, 0.01, 0.0}, 160, 120);
    std::shared_ptr<slam::AlignerCache> aligners = std::make_shared<slam::AlignerCache>();
    std::shared_ptr<slam::UndistorterCache> undistorters = std::make_shared<slam::UndistorterCache>();

    // A key frame at `pose` whose depth camera sits 3 cm beside its RGB camera
    // and sees a wall 2 m ahead.
    std::shared_ptr<slam::FrameSetWrapper> keyFrame(const quorvane::Pose& pose, bool aligned = false) {
        auto set = std::make_shared<slam::FrameSetWrapper>(aligned, aligners, undistorters, slam::KeyFrameMotion());
        set->rgbFrame = test::frameOf(rgbCamera, cv::Mat(120, 160, CV_8UC3, cv::Scalar(1, 2, 3)), pose);
        quorvane::Pose depthPose = pose;
        const Eigen::Quaterniond q(pose.orientation.w, pose.orientation.x, pose.orientation.y, pose.orientation.z);
        const Eigen::Vector3d offset = q * Eigen::Vector3d(0.03, 0.0, 0.0);
        depthPose.position = {pose.position.x + offset.x(), pose.position.y + offset.y(), pose.position.z + offset.z()};
        set->depthFrame = test::frameOf(depthCamera, cv::Mat(60, 80, CV_16UC1, cv::Scalar(2000)), depthPose, 0.001);
        return set;
    }
};

quorvane::Pose at(double angle, double x) {
    return test::poseOf(Eigen::AngleAxisd(angle, Eigen::Vector3d::UnitY()), Eigen::Vector3d(x, 0.1, -0.2));
}

cv::Mat alignedImage(const slam::FrameSetWrapper& set, const std::shared_ptr<quorvane::mapping::Frame>& target) {
    return test::matOf(*set.getAlignedDepthFrame(target)).clone();
}

bool same(const cv::Mat& a, const cv::Mat& b) {
    return a.size() == b.size() && a.type() == b.type() && cv::norm(a, b, cv::NORM_INF) == 0.0;
}

TEST(FrameSetAlignment, Refusals) {
    Rig rig;
    const auto set = rig.keyFrame(at(0, 0));
    EXPECT_EQ(test::errorText([&] { set->getAlignedDepthFrame(nullptr); }),
        "Quorvane error: getAlignedDepthFrame called with null target");
    auto withoutImage = std::make_shared<quorvane::mapping::Frame>(*set->rgbFrame);
    withoutImage->image = nullptr;
    EXPECT_EQ(test::errorText([&] { set->getAlignedDepthFrame(withoutImage); }),
        "Quorvane error: getAlignedDepthFrame called with target frame without image or camera");
    set->depthFrame->image = nullptr;
    EXPECT_EQ(test::errorText([&] { set->getAlignedDepthFrame(set->rgbFrame); }),
        "Quorvane error: getAlignedDepthFrame called with null depth frame");
    set->depthFrame = nullptr;
    EXPECT_EQ(test::errorText([&] { set->getAlignedDepthFrame(set->rgbFrame); }),
        "Quorvane error: getAlignedDepthFrame called with null depth frame");
    const auto unscaled = rig.keyFrame(at(0, 0));
    unscaled->depthFrame->depthScale = -1.0;
    EXPECT_EQ(test::errorText([&] { unscaled->getAlignedDepthFrame(unscaled->rgbFrame); }),
        "Quorvane error: getAlignedDepthFrame called with depth frame without camera or depth scale");
}

TEST(FrameSetAlignment, AlignedDepthOfTheSameCameraAndSizeIsReturnedItself) {
    Rig rig;
    const auto set = rig.keyFrame(at(0, 0), true);
    auto sameCamera = std::make_shared<quorvane::mapping::Frame>(*set->depthFrame);
    sameCamera->image = util::Bitmap::createZeroed(80, 60, quorvane::ColorFormat::RGB);
    EXPECT_EQ(set->getAlignedDepthFrame(sameCamera), set->depthFrame);
    // Another size, or another camera: aligned with the identity transform.
    sameCamera->image = util::Bitmap::createZeroed(160, 120, quorvane::ColorFormat::RGB);
    const auto larger = set->getAlignedDepthFrame(sameCamera);
    EXPECT_NE(larger, set->depthFrame);
    EXPECT_EQ(test::matOf(*larger).at<std::uint16_t>(60, 80), 2000);
    EXPECT_NE(set->getAlignedDepthFrame(set->rgbFrame), set->depthFrame);
    EXPECT_EQ(rig.keyFrame(at(0, 0), false)->getAlignedDepthFrame(set->depthFrame)->image->getWidth(), 80);
}

// The cache holds one aligner per target camera, yet each call uses its own
// frames' poses: a key frame aligned after another equals its alignment
// with a cache of its own.
TEST(FrameSetAlignment, EachCallUsesItsOwnPoses) {
    Rig shared;
    const auto first = shared.keyFrame(at(0.0, 0.0));
    const auto second = shared.keyFrame(at(0.3, 1.0));
    const auto third = shared.keyFrame(at(-0.2, 0.5));
    const cv::Mat a = alignedImage(*first, first->rgbFrame);
    const cv::Mat b = alignedImage(*second, second->rgbFrame);
    // Depth of one key frame into the RGB frame of another.
    const cv::Mat c = alignedImage(*first, third->rgbFrame);
    EXPECT_EQ(shared.aligners->size(), 1u);

    Rig own;
    own.depthCamera = shared.depthCamera;
    own.rgbCamera = shared.rgbCamera;
    EXPECT_TRUE(same(b, alignedImage(*own.keyFrame(at(0.3, 1.0)), second->rgbFrame)));
    EXPECT_TRUE(same(a, alignedImage(*own.keyFrame(at(0.0, 0.0)), first->rgbFrame)));
    EXPECT_TRUE(same(c, alignedImage(*own.keyFrame(at(0.0, 0.0)), third->rgbFrame)));
    EXPECT_FALSE(same(a, c));  // the relative pose matters
    EXPECT_GT(cv::countNonZero(a), 10000);
}

// A target of another size than the cached one gets an image of its own size.
TEST(FrameSetAlignment, TargetSizeChanges) {
    Rig rig;
    const auto set = rig.keyFrame(at(0.1, 0.0));
    const cv::Mat full = alignedImage(*set, set->rgbFrame);
    auto small = std::make_shared<quorvane::mapping::Frame>(*set->rgbFrame);
    small->image = util::Bitmap::createZeroed(100, 75, quorvane::ColorFormat::GRAY);
    const cv::Mat part = alignedImage(*set, small);
    EXPECT_EQ(part.size(), cv::Size(100, 75));
    // The same camera and splat radius: the small image is the top-left corner
    // of the large one, but for its last row and column, which miss the
    // splats of samples beyond them.
    const cv::Rect corner(0, 0, 99, 74);
    EXPECT_TRUE(same(part(corner), full(corner)));
    EXPECT_GT(cv::countNonZero(part), 5000);
    EXPECT_TRUE(same(alignedImage(*set, set->rgbFrame), full));

    // A depth image of another size (same camera) rebuilds the rays.
    const auto coarse = rig.keyFrame(at(0.1, 0.0));
    coarse->depthFrame->image = util::Bitmap::createZeroed(40, 30, quorvane::ColorFormat::GRAY16);
    coarse->depthFrame->image->asOpenCV(false).setTo(cv::Scalar(2000));
    const cv::Mat fromCoarse = alignedImage(*coarse, coarse->rgbFrame);
    Rig own;
    const auto fresh = own.keyFrame(at(0.1, 0.0));
    fresh->depthFrame->image = coarse->depthFrame->image;
    EXPECT_TRUE(same(fromCoarse, alignedImage(*fresh, fresh->rgbFrame)));
    EXPECT_FALSE(same(fromCoarse, full));
    EXPECT_GT(cv::countNonZero(fromCoarse), 5000);
}

TEST(FrameSetAlignment, CopiesShareImagesAndCaches) {
    Rig rig;
    const auto set = rig.keyFrame(at(0.1, 0.2));
    set->depthFrame->sparseFeatures = {{3, {1.0f, 2.0f}, {0, 0, 1}, 1}};
    const auto copy = set->copy();
    EXPECT_NE(copy->depthFrame, set->depthFrame);
    EXPECT_EQ(copy->depthFrame->image, set->depthFrame->image);
    EXPECT_EQ(copy->depthFrame->sparseFeatures.size(), 1u);
    EXPECT_EQ(copy->primaryFrame, nullptr);
    EXPECT_TRUE(same(alignedImage(*copy, copy->rgbFrame), alignedImage(*set, set->rgbFrame)));
    EXPECT_EQ(rig.aligners->size(), 1u);
}

}  // namespace
