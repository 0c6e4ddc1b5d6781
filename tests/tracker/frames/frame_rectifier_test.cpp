// The frame rectifier: undistorted copies of a colour frame, rectified copies
// of a stereo pair (checked end to end by block-matching depth of a rendered
// plane), the matrix-only mode for rectified input, and its errors.
#include "tracker/frames/frame_rectifier.hpp"

#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <cmath>

#include "common/frame_set_fixtures.hpp"
#include "common/test_images.hpp"
#include "tracker/cameras/stereo_rectifier.hpp"
#include "tracker/frames/depth_frame.hpp"
#include "tracker/frames/depth_frame_factory.hpp"

namespace {

using tracker::Camera;
using tracker::FrameImpl;
using tracker::FrameRectifier;
using tracker::FrameSet;

using test::bitmapOf;

// Reads the FrameImpl behind frame i to reach its own* accessors. at() throws std::out_of_range on
// a bad index instead of reading past the list.
const FrameImpl& impl(const FrameSet& set, std::size_t i) { return tracker::frameImpl(*set.frames.at(i)); }

class FrameRectifierTest : public ::testing::Test {
protected:
    // Builds the set from input specs and then overwrites every frame's camera with a 64 x 48
    // pinhole of focal length 60, so the rectifier's source cameras are known.
    void fill(FrameSet& set, const std::vector<test::FrameSpec>& specs) {
        set.setFromInputFrameSet(input_.build(specs), config_);
        for (auto& frame : set.frames) frame->camera = test::pinhole(64, 48, 60);
    }

    odometry::Parameters parameters_;
    test::InputBuilder input_;
    std::shared_ptr<tracker::FrameSetConfig> config_ = tracker::FrameSetConfig::build();
    test::Calibration calibration_;
};

TEST_F(FrameRectifierTest, ColourFrameGetsAnUndistortedGreyCopy) {
    parameters_.tracker.useRectification = true;
    FrameSet set;
    fill(set, {test::rgb()});
    // A 192 x 48 single-channel texture reshaped to 3 channels gives a 64 x 48 colour picture.
    const cv::Mat colour = test::texture(64 * 3, 48).reshape(3);
    set.frames[0]->bitmap = bitmapOf(colour);
    // A non-zero translation on camera 0 lets the ownImuToCamera check tell the copied transform
    // apart from an identity default.
    calibration_.imuToCamera[0](0, 3) = 0.25;
    std::unique_ptr<FrameRectifier> rectifier =
        FrameRectifier::build(set, calibration_.frameToCamera, calibration_.imuToCamera, parameters_);

    // A second rectify call must reuse the slot it appended: the set still holds 2 frames and the
    // copy checks pass again.
    for (int use = 0; use < 2; ++use) {
        SCOPED_TRACE(use);
        rectifier->rectify(set);
        ASSERT_EQ(set.frames.size(), 2u);
        const FrameImpl& copy = impl(set, 1);
        EXPECT_TRUE(copy.isValid());
        EXPECT_TRUE(copy.ownUndistorted());
        EXPECT_EQ(copy.ownSourceIndex(), 0);
        EXPECT_EQ(copy.ownImuToCamera(), calibration_.imuToCamera[0]);
        // A single colour camera has no stereo partner, so its copy carries a zero
        // disparity-to-depth matrix.
        EXPECT_EQ(copy.disparityToDepth, Eigen::Matrix4d::Zero());
        ASSERT_TRUE(copy.bitmap && copy.colorBitmap);
        ASSERT_EQ(copy.colorBitmap->getChannelCount(), 3);
        // The target pinhole equals the source camera here, so the copy is
        // the picture itself (up to the border); the grey bitmap is its
        // RGB-to-grey conversion.
        const cv::Rect inner(1, 1, 62, 46);  // border pixels may fall just outside the source
        // A tolerance of 1 allows for interpolation rounding when the copy is remapped through the
        // identical pinhole.
        EXPECT_LE(cv::norm(copy.colorBitmap->asMat()(inner), colour(inner), cv::NORM_INF), 1.0);
        cv::Mat grey;
        cv::cvtColor(copy.colorBitmap->asMat(), grey, cv::COLOR_RGB2GRAY);
        ASSERT_EQ(copy.bitmap->getChannelCount(), 1);
        // The grey bitmap must equal the copy's own RGB-to-grey conversion exactly, with no
        // tolerance.
        EXPECT_EQ(cv::norm(copy.bitmap->asMat(), grey, cv::NORM_INF), 0.0);
        EXPECT_EQ(copy.camera->getFocalLength(), 60.0);
        // The copy gets a camera object of its own even though its focal length equals the
        // source's.
        EXPECT_NE(copy.camera, set.frames[0]->camera);
    }

    // The layout lists the copy as the undistorted image frame the odometry
    // processes.
    calibration_.configure(*config_, set, parameters_);
    FrameSet::FrameList vio;
    set.getVioFrames(vio);
    ASSERT_EQ(vio.size(), 1u);
    // Only the appended copy is listed, not the distorted source at index 0.
    EXPECT_EQ(vio[0], set.frames[1].get());
    EXPECT_TRUE(vio[0]->isUndistorted());
    EXPECT_EQ(vio[0]->getSourceIndex(), 0);
}

TEST_F(FrameRectifierTest, DepthFramesAreLeftAloneAndExtraFramesKept) {
    parameters_.tracker.useRectification = true;
    FrameSet set;
    fill(set, {test::depth(), test::gray()});
    std::unique_ptr<FrameRectifier> rectifier =
        FrameRectifier::build(set, calibration_.frameToCamera, calibration_.imuToCamera, parameters_);
    // Keeps the pointer so that identity, not just content, shows the depth bitmap was not
    // replaced.
    const std::shared_ptr<util::Bitmap> depth = set.frames[0]->bitmap;
    rectifier->rectify(set);
    // Two inputs plus one copy: the grey frame gets a copy, the depth frame does not.
    ASSERT_EQ(set.frames.size(), 3u);
    EXPECT_EQ(set.frames[0]->bitmap, depth);
    EXPECT_EQ(impl(set, 2).ownSourceIndex(), 1);
    EXPECT_FALSE(set.frames[2]->colorBitmap);  // grey input: no colour copy

    // A later set with more frames keeps the extra one; only the copy slot
    // is written.
    FrameSet bigger;
    // Four inputs where the rectifier was built for two. The copy for frame 1 still goes to index
    // 2.
    fill(bigger, {test::depth(), test::gray(), test::gray(), test::gray()});
    const std::shared_ptr<util::Bitmap> extra = bigger.frames[3]->bitmap;
    rectifier->rectify(bigger);
    ASSERT_EQ(bigger.frames.size(), 4u);
    EXPECT_EQ(impl(bigger, 2).ownSourceIndex(), 1);
    // The extra input frame at index 3 keeps its own bitmap.
    EXPECT_EQ(bigger.frames[3]->bitmap, extra);
    // Index 3 is the extra input, not a copy, so it is not marked undistorted.
    EXPECT_FALSE(impl(bigger, 3).ownUndistorted());
}

TEST_F(FrameRectifierTest, Errors) {
    FrameSet set;
    fill(set, {test::gray()});
    // Both switches on for a single camera: the undistorter's check.
    parameters_.tracker.useRectification = true;
    parameters_.tracker.alreadyRectified = true;
    try {
        FrameRectifier::build(set, calibration_.frameToCamera, calibration_.imuToCamera, parameters_);
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        // The message is compared exactly, so a change in the thrown text breaks this check.
        EXPECT_STREQ(e.what(), "Quorvane error: x:116");
    }
    parameters_.tracker.alreadyRectified = false;
    // An empty frameToCamera makes build throw std::out_of_range.
    EXPECT_THROW(FrameRectifier::build(set, {}, calibration_.imuToCamera, parameters_), std::out_of_range);

    // A two-channel image has no grey conversion.
    set.frames[0]->bitmap = util::Bitmap::createZeroedWithType(64, 48, 2, util::Bitmap::DataType::UINT8);
    // Build still succeeds with a two-channel image; the failure only shows when rectify converts
    // the picture.
    std::unique_ptr<FrameRectifier> rectifier =
        FrameRectifier::build(set, calibration_.frameToCamera, calibration_.imuToCamera, parameters_);
    try {
        rectifier->rectify(set);
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Quorvane error: unsuppored number of channels 2");
    }

    // A stereo pair without baseline.
    FrameSet pair;
    // Two grey cameras with calibration_'s unchanged imuToCamera transforms have no translation
    // between them, which stereo rectification rejects.
    fill(pair, {test::gray(), test::gray()});
    try {
        FrameRectifier::build(pair, calibration_.frameToCamera, calibration_.imuToCamera, parameters_);
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Quorvane error: Stereo rectifier requires non-zero translation between cameras.");
    }
}

// A distorted, slightly converging stereo pair looking at a textured plane
// z = kPlaneZ of camera 0, rendered by ray casting.
class StereoFrameRectifierTest : public FrameRectifierTest {
protected:
    static constexpr int kWidth = 320;
    static constexpr int kHeight = 240;
    static constexpr double kPlaneZ = 2.0;

    void SetUp() override {
        // The two cameras differ in focal lengths, principal points and distortion, so
        // rectification has to do real resampling.
        intrinsics_[0] = brownConrady(300, 305, 165, 118, -0.08, 0.01);
        intrinsics_[1] = brownConrady(290, 292, 158, 122, 0.05, 0.0);
        Eigen::Matrix4d camera0_T_imu = Eigen::Matrix4d::Identity();
        camera0_T_imu.topLeftCorner<3, 3>() = Eigen::AngleAxisd(0.4, Eigen::Vector3d::UnitZ()).toRotationMatrix();
        camera0_T_imu.topRightCorner<3, 1>() << 0.01, 0.02, -0.03;
        camera1_T_camera0_.setIdentity();
        // A 0.02 rad toe-in about y and a baseline of about 0.1 m along -x give a slightly
        // converging pair.
        camera1_T_camera0_.topLeftCorner<3, 3>() = Eigen::AngleAxisd(0.02, Eigen::Vector3d::UnitY()).toRotationMatrix();
        camera1_T_camera0_.topRightCorner<3, 1>() << -0.1, 0.002, 0.001;
        calibration_.imuToCamera[0] = camera0_T_imu;
        // Composing in this order makes camera1_T_camera0_ the exact relative pose between the two
        // cameras.
        calibration_.imuToCamera[1] = camera1_T_camera0_ * camera0_T_imu;
        cameras_[0] = Camera::build(intrinsics_[0], kWidth, kHeight);
        cameras_[1] = Camera::build(intrinsics_[1], kWidth, kHeight);
    }

    static Camera::Parameters brownConrady(double fx, double fy, double cx, double cy, double k1, double k2) {
        Camera::Parameters p;
        p.focalLengthX = fx;
        p.focalLengthY = fy;
        p.principalPointX = cx;
        p.principalPointY = cy;
        p.model = 2;
        p.distortionCoefficients = {k1, k2, 0, 0, 0, 0, 0, 0};
        return p;
    }

    // Camera i's picture of the plane, whose texture is laid out at 200
    // texels per metre.
    cv::Mat render(int i) const {
        // A 1000 x 800 texture at 200 texels per metre covers 5 m x 4 m of the plane. Texel (500,
        // 400) is the plane point x = y = 0.
        static const cv::Mat texture = test::texture(1000, 800, 5);
        const Eigen::Matrix4d camera0_T_camera =
            i == 0 ? Eigen::Matrix4d(Eigen::Matrix4d::Identity()) : Eigen::Matrix4d(camera1_T_camera0_.inverse());
        cv::Mat mapX(kHeight, kWidth, CV_32F), mapY(kHeight, kWidth, CV_32F);
        for (int y = 0; y < kHeight; ++y) {
            for (int x = 0; x < kWidth; ++x) {
                Eigen::Vector3d ray;
                cameras_[i]->pixelToRay(Eigen::Vector2d(x, y), ray);
                const Eigen::Vector3d origin = camera0_T_camera.topRightCorner<3, 1>();
                const Eigen::Vector3d direction = camera0_T_camera.topLeftCorner<3, 3>() * ray;
                // Solves origin.z + s * direction.z = kPlaneZ. For camera 0 the origin is zero, so
                // a ray with z = 1 gives s = 2.
                const Eigen::Vector3d p = origin + direction * ((kPlaneZ - origin.z()) / direction.z());
                // For example, plane point x = 0.1 m maps to texel column 500 + 20 = 520.
                mapX.at<float>(y, x) = static_cast<float>(500 + 200 * p.x());
                mapY.at<float>(y, x) = static_cast<float>(400 + 200 * p.y());
            }
        }
        cv::Mat image;
        // BORDER_REFLECT fills the rays that land beyond the texture instead of leaving them
        // black.
        cv::remap(texture, image, mapX, mapY, cv::INTER_LINEAR, cv::BORDER_REFLECT);
        return image;
    }

    void fillPair(FrameSet& set) {
        set.setFromInputFrameSet(input_.build({test::gray(kWidth, kHeight), test::gray(kWidth, kHeight)}), config_);
        for (int i = 0; i < 2; ++i) {
            set.frames[i]->bitmap = bitmapOf(render(i));
            set.frames[i]->camera = cameras_[i];
        }
    }

    std::array<Camera::Parameters, 2> intrinsics_;
    std::array<std::shared_ptr<const Camera>, 2> cameras_;
    Eigen::Matrix4d camera1_T_camera0_;
};

TEST_F(StereoFrameRectifierTest, RectifiedCopiesGiveTheDepthOfThePlane) {
    parameters_.tracker.useRectification = true;
    FrameSet set;
    fillPair(set);
    std::unique_ptr<FrameRectifier> rectifier =
        FrameRectifier::build(set, calibration_.frameToCamera, calibration_.imuToCamera, parameters_);
    rectifier->rectify(set);
    // Two sources plus two rectified copies, at indices 2 and 3.
    ASSERT_EQ(set.frames.size(), 4u);

    // An independent StereoRectifier built from the same intrinsics and poses supplies the
    // expected rectified cameras and matrix.
    const std::unique_ptr<tracker::StereoRectifier> reference = tracker::StereoRectifier::build(
        kWidth, kHeight, intrinsics_, {calibration_.imuToCamera[0], calibration_.imuToCamera[1]}, parameters_);
    const auto rectified = reference->getRectifiedCameras();
    for (int i = 0; i < 2; ++i) {
        const FrameImpl& copy = impl(set, 2 + i);
        EXPECT_TRUE(copy.ownUndistorted());
        EXPECT_EQ(copy.ownSourceIndex(), i);
        EXPECT_EQ(copy.ownImuToCamera(), calibration_.imuToCamera[i]);
        EXPECT_EQ(copy.camera->getParameters().focalLengthX, rectified[i]->getParameters().focalLengthX);
        EXPECT_EQ(copy.camera->getParameters().principalPointX, rectified[i]->getParameters().principalPointX);
        EXPECT_EQ(set.frames[i]->disparityToDepth, Eigen::Matrix4d::Zero());
    }
    // Only the first copy carries the disparity-to-depth matrix, and the depth factory reads it
    // from the first frame of the pair.
    EXPECT_EQ(set.frames[2]->disparityToDepth, reference->getDisparityToDepth());
    EXPECT_EQ(set.frames[3]->disparityToDepth, Eigen::Matrix4d::Zero());

    // Block matching on the copies finds the plane along each pixel's ray.
    calibration_.configure(*config_, set, parameters_);
    std::unique_ptr<tracker::DepthFrameFactory> factory = tracker::DepthFrameFactory::build(parameters_);
    // The copies, not the distorted sources, form the pair that is matched.
    factory->attachStereoDepth({set.frames[2].get(), set.frames[3].get()});
    const std::shared_ptr<tracker::DepthFrame> depth = set.frames[2]->depthFrame;
    ASSERT_TRUE(depth);
    int checked = 0;
    // The grid samples y = 40 to 180 and x = 80 to 260 in steps of 20, 80 points in all. Pixels
    // without depth are skipped, but more than 40 must be valid.
    for (int y = 40; y < kHeight - 40; y += 20) {
        for (int x = 80; x < kWidth - 40; x += 20) {
            Eigen::Vector3d p_camera0;
            if (depth->pointAt(cv::Point2f(x, y), p_camera0) <= 0) continue;
            ++checked;
            // A tolerance of 1.5 % of 2 m allows 3 cm of depth error.
            EXPECT_NEAR(p_camera0.z(), kPlaneZ, 0.015 * kPlaneZ) << x << ", " << y;
            Eigen::Vector3d ray;
            ASSERT_TRUE(set.frames[2]->camera->pixelToRay(Eigen::Vector2d(x, y), ray));
            // The point must also lie on the rectified copy camera's ray through the same pixel,
            // not only at the right depth.
            EXPECT_LT(p_camera0.normalized().cross(ray).norm(), 1e-3);
        }
    }
    EXPECT_GT(checked, 40);
}

TEST_F(StereoFrameRectifierTest, RectifiedInputOnlyGetsTheMatrix) {
    parameters_.tracker.alreadyRectified = true;
    FrameSet set;
    fillPair(set);
    std::unique_ptr<FrameRectifier> rectifier =
        FrameRectifier::build(set, calibration_.frameToCamera, calibration_.imuToCamera, parameters_);
    // The expected matrix comes from a separate rectifier built on the same calibration.
    const Eigen::Matrix4d Q = tracker::StereoRectifier::build(
        kWidth, kHeight, intrinsics_, {calibration_.imuToCamera[0], calibration_.imuToCamera[1]}, parameters_)
                                  ->getDisparityToDepth();
    for (int use = 0; use < 2; ++use) {
        // Zeroing the matrix before each call shows rectify writes it on every call, not only the
        // first.
        set.frames[0]->disparityToDepth.setZero();
        rectifier->rectify(set);
        // Input that is already rectified gets no appended copies: the set stays at two frames.
        ASSERT_EQ(set.frames.size(), 2u);
        EXPECT_EQ(set.frames[0]->disparityToDepth, Q);
        EXPECT_EQ(set.frames[1]->disparityToDepth, Eigen::Matrix4d::Zero());
    }
}

}  // namespace
