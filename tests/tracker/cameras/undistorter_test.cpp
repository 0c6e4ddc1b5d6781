// tracker::Undistorter: the target camera from the tracker parameters, the
// output against OpenCV's undistortion of the same camera, and the handling
// of strided, resized and recoloured input and of the output pool.
#include <gtest/gtest.h>

#include "common/smooth_image.hpp"

#include <cmath>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "common/image_test_support.hpp"
#include "parameters/parameters.hpp"
#include "tracker/cameras/camera.hpp"
#include "tracker/cameras/undistorter.hpp"

namespace {

using tracker::Camera;
using tracker::Undistorter;

// Turns on rectification and leaves every other tracker field at its default;
// FollowsTheTrackerParameters shows that both build overloads return null without it.
odometry::ParametersTracker rectifying() {
    odometry::ParametersTracker p;
    p.useRectification = true;
    return p;
}

using test::intrinsics;

// A 320 x 240 lens with its principal point off the centre.
const test::Lens kUndistorterLens{300, 310, 161.3, 118.7};

// Passes mat.step as the row stride, so a region of a wider Mat is described with its real stride;
// the Mat must outlive the returned bitmap.
std::unique_ptr<util::Bitmap> bitmapOver(const cv::Mat& mat) {
    auto bitmap = util::Bitmap::createEmpty();
    bitmap->setReference(
        mat.cols, mat.rows, mat.channels(), util::Bitmap::DataType::UINT8, mat.data, static_cast<int>(mat.step));
    return bitmap;
}

cv::Mat matOf(const util::Bitmap& bitmap) { return bitmap.asMat(); }

// Largest difference where OpenCV's source position has all four bilinear
// neighbours inside the image; `compared` counts those pixels.
int maxDifference(
    const cv::Mat& ours, const cv::Mat& reference, const cv::Mat& mapX, const cv::Mat& mapY, int& compared) {
    int worst = 0;
    compared = 0;
    for (int y = 0; y < ours.rows; ++y) {
        for (int x = 0; x < ours.cols; ++x) {
            const float u = mapX.at<float>(y, x), v = mapY.at<float>(y, x);
            // Written as a negation so NaN map entries fail the test and are skipped; u must stay
            // below cols - 1, e.g. u = 319.0 in a 320-wide image is skipped because its right
            // neighbour is outside.
            if (!(u >= 0 && v >= 0 && u < ours.cols - 1 && v < ours.rows - 1)) continue;
            ++compared;
            for (int c = 0; c < ours.channels(); ++c) {
                const int a = ours.ptr<std::uint8_t>(y)[x * ours.channels() + c];
                const int b = reference.ptr<std::uint8_t>(y)[x * ours.channels() + c];
                worst = std::max(worst, std::abs(a - b));
            }
        }
    }
    return worst;
}

// model 0 takes three coefficients, used as k1 k2 k3; model 1 takes four fisheye coefficients.
// targetFocal is the focal length of the undistorted camera.
struct OpenCvCase {
    std::string name;
    int model;
    std::vector<double> coefficients;
    float targetFocal;
    bool reachesOutside;  // some target pixels see beyond the image
};

// Lets gtest print the case name instead of raw bytes in failure messages.
void PrintTo(const OpenCvCase& c, std::ostream* os) { *os << c.name; }

class UndistortVersusOpenCv : public ::testing::TestWithParam<OpenCvCase> {};

TEST_P(UndistortVersusOpenCv, SameImageAsOpenCvsUndistortion) {
    const OpenCvCase& c = GetParam();
    const int w = 320, h = 240;
    const Camera::Parameters p = intrinsics(c.model, c.coefficients, kUndistorterLens);
    std::shared_ptr<const Camera> camera = Camera::build(p, w, h);
    // Source and target are both 320 x 240, so OpenCV's map can be built on the same size.
    auto undistorter = Undistorter::build(w, h, c.targetFocal, rectifying(), false);
    ASSERT_TRUE(undistorter);

    const cv::Mat image = test::smoothImage(w, h, 1);
    const auto result = undistorter->undistort(*bitmapOver(image), camera);
    // The result carries the undistorter's own target camera object, not a copy.
    EXPECT_EQ(result.camera.get(), undistorter->getTargetCamera());

    const cv::Matx33d K(p.focalLengthX, 0, p.principalPointX, 0, p.focalLengthY, p.principalPointY, 0, 0, 1);
    // The reference target puts its principal point at the exact image centre, as the
    // undistorter's own target does (320, 180 for a 640 x 360 target in
    // FollowsTheTrackerParameters).
    const cv::Matx33d newK(c.targetFocal, 0, w * 0.5, 0, c.targetFocal, h * 0.5, 0, 0, 1);
    cv::Mat mapX, mapY;
    if (c.model == 0) {
        const auto& k = c.coefficients;
        // OpenCV's five-coefficient order puts the tangential p1 p2 before k3; this lens has none,
        // so they are zero.
        const std::vector<double> D = {k[0], k[1], 0, 0, k[2]};  // k1 k2 p1 p2 k3
        cv::initUndistortRectifyMap(K, D, cv::noArray(), newK, cv::Size(w, h), CV_32FC1, mapX, mapY);
    } else {
        const cv::Vec4d D(c.coefficients[0], c.coefficients[1], c.coefficients[2], c.coefficients[3]);
        // An identity rectification rotation undistorts only, with no rotation.
        cv::fisheye::initUndistortRectifyMap(K, D, cv::Matx33d::eye(), newK, cv::Size(w, h), CV_32FC1, mapX, mapY);
    }
    cv::Mat reference;
    // Constant zero border, so samples outside the source also read 0 in the reference.
    cv::remap(image, reference, mapX, mapY, cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar(0));

    int compared = 0;
    // One grey level allows for rounding in the bilinear interpolation; requiring over half the
    // pixels compared stops a map that skips most of the image from passing.
    EXPECT_LE(maxDifference(matOf(*result.bitmap), reference, mapX, mapY, compared), 1);
    EXPECT_GT(compared, w * h / 2);

    // Target pixels whose ray the image camera does not see come out 0.
    int outside = 0;
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const float u = mapX.at<float>(y, x), v = mapY.at<float>(y, x);
            // A one-pixel margin is kept because bilinear samples just outside the image can still
            // blend with border pixels; only clearly outside pixels must be exactly 0.
            if (u >= -1 && v >= -1 && u < w + 1 && v < h + 1) continue;
            ++outside;
            ASSERT_EQ(matOf(*result.bitmap).at<std::uint8_t>(y, x), 0) << x << "," << y;
        }
    }
    // A target focal below the lens's 300 zooms out and sees past the image edge; 420 zooms in and
    // stays inside.
    EXPECT_EQ(outside > 0, c.reachesOutside);
}

INSTANTIATE_TEST_SUITE_P(Cameras, UndistortVersusOpenCv,
    ::testing::Values(OpenCvCase{"PinholeRadial", 0, {-0.2, 0.05, -0.004}, 220, true},
        OpenCvCase{"PinholeZoomedIn", 0, {-0.2, 0.05, -0.004}, 420, false},
        OpenCvCase{"Fisheye", 1, {0.05, -0.01, 0.002, -0.0005}, 200, true}),
    [](const auto& info) { return info.param.name; });

// The height follows the width's scale s rounded to nearest, floor(h s + 0.5):
// a fraction of .875 or .51 rounds up, one of .25 down.
TEST(UndistorterTarget, ScaledHeightIsRoundedToNearest) {
    struct Case {
        int width, height, undistortWidth, expectedHeight;
    };
    for (const Case& c : {Case{1280, 720, 350, 197}, Case{1280, 720, 500, 281}, Case{752, 480, 640, 409}}) {
        odometry::ParametersTracker p;
        p.useRectification = true;
        p.undistortWidth = c.undistortWidth;
        // The free function and the Undistorter's target camera must agree, e.g. 720 * 500 / 1280
        // = 281.25 gives 281 both ways.
        const tracker::UndistortedSize size = tracker::undistortedSize(c.width, c.height, p);
        EXPECT_EQ(size.width, c.undistortWidth);
        EXPECT_EQ(size.height, c.expectedHeight) << c.width << "x" << c.height << " to width " << c.undistortWidth;
        int w = 0, h = 0;
        Undistorter::build(c.width, c.height, 500, p, false)->getTargetCamera()->getSize(w, h);
        EXPECT_EQ(h, c.expectedHeight);
    }
}

TEST(UndistorterTarget, FollowsTheTrackerParameters) {
    odometry::ParametersTracker p;
    // Without useRectification both overloads return null.
    EXPECT_FALSE(Undistorter::build(1280, 720, 500, p, false));
    std::shared_ptr<const Camera> someCamera = Camera::build(intrinsics(0, {}, kUndistorterLens), 320, 240);
    EXPECT_FALSE(Undistorter::build(0, 0, someCamera, p));

    p.useRectification = true;
    // Width 1280 to 640 is a scale of 0.5: height 720 becomes 360, focal 500 becomes 250, and the
    // principal point is the target's centre, (320, 180).
    p.undistortWidth = 640;
    auto half = Undistorter::build(1280, 720, 500, p, false);
    ASSERT_TRUE(half);
    int w = 0, h = 0;
    half->getTargetCamera()->getSize(w, h);
    EXPECT_EQ(w, 640);
    EXPECT_EQ(h, 360);
    Camera::Parameters target = half->getTargetCamera()->getParameters();
    EXPECT_DOUBLE_EQ(target.focalLengthX, 250);
    EXPECT_DOUBLE_EQ(target.focalLengthY, 250);
    EXPECT_DOUBLE_EQ(target.principalPointX, 320);
    EXPECT_DOUBLE_EQ(target.principalPointY, 180);
    EXPECT_EQ(target.model, 0);

    // undistortWidth 0 keeps the input size; focal scale 1.5 gives 500 * 1.5 = 750, and the
    // principal point stays at the centre, 640.
    p.undistortWidth = 0;
    p.undistortFocalScale = 1.5f;
    p.cylindricalRectification = true;  // field 98: cylindrical target
    auto same = Undistorter::build(1280, 720, 500, p, false);
    same->getTargetCamera()->getSize(w, h);
    EXPECT_EQ(w, 1280);
    EXPECT_EQ(h, 720);
    target = same->getTargetCamera()->getParameters();
    EXPECT_DOUBLE_EQ(target.focalLengthX, 750);
    EXPECT_DOUBLE_EQ(target.principalPointX, 640);
    EXPECT_EQ(target.model, 3);

    // A given target camera is used as it is.
    auto given = Undistorter::build(0, 0, someCamera, p);
    ASSERT_TRUE(given);
    EXPECT_EQ(given->getTargetCamera(), someCamera.get());

    // With alreadyRectified, the overload taking a focal length throws when its last argument is
    // false and builds when it is true, while the overload taking a given camera returns null.
    p.alreadyRectified = true;
    try {
        Undistorter::build(1280, 720, 500, p, false);
        FAIL() << "already rectified input accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Quorvane error: x:116");
    }
    EXPECT_TRUE(Undistorter::build(1280, 720, 500, p, true));
    EXPECT_FALSE(Undistorter::build(0, 0, someCamera, p));
}

class UndistorterInput : public ::testing::Test {
protected:
    // A distorted pinhole camera whose principal point is moved to the exact image centre; f sets
    // both focal lengths.
    std::shared_ptr<const Camera> camera(int w, int h, double f = 300) {
        Camera::Parameters p = intrinsics(0, {-0.2, 0.05, -0.004}, {f, f, 161.3, 118.7});
        p.principalPointX = w / 2.0;
        p.principalPointY = h / 2.0;
        return Camera::build(p, w, h);
    }

    // NORM_INF is the largest absolute difference, so one differing byte makes the bitmaps
    // unequal.
    static bool equal(const util::Bitmap& a, const util::Bitmap& b) {
        return a.getWidth() == b.getWidth() && a.getHeight() == b.getHeight() &&
            a.getChannelCount() == b.getChannelCount() && cv::norm(a.asMat(), b.asMat(), cv::NORM_INF) == 0;
    }

    odometry::ParametersTracker parameters = rectifying();
};

TEST_F(UndistorterInput, PaddedRowsComeOutAsPackedOnes) {
    const cv::Mat packed = test::smoothImage(320, 240, 1);
    // The 333-column buffer is filled with noise, so any read that ignores the 333-byte row stride
    // of the 320-wide region picks up noise and differs from the packed result.
    cv::Mat wide(240, 333, CV_8UC1);
    cv::randu(wide, 0, 255);
    packed.copyTo(wide(cv::Rect(0, 0, 320, 240)));
    // Two separate undistorters, so neither result depends on state left by the other.
    auto a = Undistorter::build(320, 240, 250, parameters, false);
    auto b = Undistorter::build(320, 240, 250, parameters, false);
    const auto fromPacked = a->undistort(*bitmapOver(packed), camera(320, 240));
    const auto fromPadded = b->undistort(*bitmapOver(wide(cv::Rect(0, 0, 320, 240))), camera(320, 240));
    EXPECT_TRUE(equal(*fromPacked.bitmap, *fromPadded.bitmap));
}

TEST_F(UndistorterInput, AnotherSizeOrChannelCountGetsItsOwnMappingAndBuffers) {
    auto undistorter = Undistorter::build(320, 240, 250, parameters, false);
    const cv::Mat large = test::smoothImage(320, 240, 1);
    undistorter->undistort(*bitmapOver(large), camera(320, 240));

    // A smaller image with its own camera: never read with the first mapping.
    const cv::Mat small = test::smoothImage(160, 120, 1);
    // Comparing with a fresh undistorter shows that the mapping built for 320 x 240 is not reused
    // for 160 x 120.
    const auto resized = undistorter->undistort(*bitmapOver(small), camera(160, 120, 150));
    auto fresh = Undistorter::build(320, 240, 250, parameters, false);
    EXPECT_TRUE(equal(*resized.bitmap, *fresh->undistort(*bitmapOver(small), camera(160, 120, 150)).bitmap));

    // Colour after grey: three-channel buffers, not the grey ones.
    const cv::Mat colour = test::smoothImage(160, 120, 3);
    const auto coloured = undistorter->undistort(*bitmapOver(colour), camera(160, 120, 150));
    EXPECT_EQ(coloured.bitmap->getChannelCount(), 3);
    auto freshColour = Undistorter::build(320, 240, 250, parameters, false);
    EXPECT_TRUE(equal(*coloured.bitmap, *freshColour->undistort(*bitmapOver(colour), camera(160, 120, 150)).bitmap));

    // A 16-bit single-channel input is refused with a runtime_error.
    const cv::Mat deep(120, 160, CV_16UC1, cv::Scalar(5));
    auto deepBitmap = util::Bitmap::createEmpty();
    deepBitmap->setReference(160, 120, 1, util::Bitmap::DataType::UINT16, deep.data, static_cast<int>(deep.step));
    EXPECT_THROW(undistorter->undistort(*deepBitmap, camera(160, 120)), std::runtime_error);
}

TEST_F(UndistorterInput, OtherFocalLengthsWarnAndKeepTheFirstMapping) {
    auto undistorter = Undistorter::build(320, 240, 250, parameters, false);
    const cv::Mat image = test::smoothImage(320, 240, 1);
    const auto first = undistorter->undistort(*bitmapOver(image), camera(320, 240, 300));
    testing::internal::CaptureStderr();
    // A focal change of 0.001 warns and, as checked next, gives the same image as the first call:
    // the first mapping is kept.
    const auto second = undistorter->undistort(*bitmapOver(image), camera(320, 240, 300.001));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
        "Quorvane WARN: Per-frame camera parameters ignored in undistortion (diff 0.001)\n");
    EXPECT_TRUE(equal(*first.bitmap, *second.bitmap));
    testing::internal::CaptureStderr();
    // A change of 1e-7 prints nothing on this call.
    undistorter->undistort(*bitmapOver(image), camera(320, 240, 300.0000001));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(UndistorterInput, OutputBitmapsComeFromAReusedPool) {
    auto undistorter = Undistorter::build(320, 240, 250, parameters, false);
    const cv::Mat image = test::smoothImage(320, 240, 1);
    const auto input = bitmapOver(image);
    std::set<const util::Bitmap*> bitmaps;
    std::set<const std::uint8_t*> buffers;
    // previous keeps the last result's bitmap referenced while the next undistort() runs.
    Undistorter::Result previous;
    for (int k = 0; k < 50; ++k) {
        Undistorter::Result result = undistorter->undistort(*input, camera(320, 240));
        EXPECT_NE(result.bitmap, previous.bitmap);  // the one still held is not handed out again
        bitmaps.insert(result.bitmap.get());
        buffers.insert(result.bitmap->getData());
        previous = result;
    }
    // Fifty calls use only five distinct bitmaps and buffers.
    EXPECT_EQ(bitmaps.size(), 5u);  // one growth step of the pool, reused ever after
    EXPECT_EQ(buffers.size(), 5u);
}

}  // namespace
