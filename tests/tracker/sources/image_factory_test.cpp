/*
 * Tests the standard image factory and the images it makes from bitmaps. It covers which pixel
 * formats are accepted and how they become one 8-bit grey channel, and when images are undistorted
 * or rectified into a new camera. It also checks how the first call sets mono or stereo mode,
 * block-matching stereo depth, duplicate-frame checks, detection around existing points, detector
 * names, a buffer pool limit and the image interface's defaults. The fixture builds its factory
 * lazily from the current parameters on the first make. A test therefore changes parameters first,
 * or resets the factory to rebuild it.
 */
#include "tracker/sources/image_factory.hpp"

#include <gtest/gtest.h>

#include "common/error_text.hpp"

#include <stdexcept>
#include <string>

#include <opencv2/imgproc.hpp>

#include "common/image_test_support.hpp"
#include "common/test_images.hpp"
#include "parameters/parameters.hpp"
#include "tracker/frames/depth_frame.hpp"

namespace {

using tracker::Image;
using tracker::ImageWithDepthMap;

constexpr int kFactoryWidth = 160;
constexpr int kFactoryHeight = 120;

// This is the per-pixel absolute difference; countNonZero of it counts the pixels where a and b
// disagree, which needs single-channel input.
cv::Mat difference(const cv::Mat& a, const cv::Mat& b) {
    cv::Mat d;
    cv::absdiff(a, b, d);
    return d;
}

class ImageFactory : public ::testing::Test {
protected:
    std::unique_ptr<Image> make(const cv::Mat& pixels) {
        // Built lazily so that parameters set earlier in a test take effect; reset the factory to
        // apply later changes.
        if (!factory) factory = Image::Factory::build(parameters);
        return factory->makeImage(*test::bitmapOf(pixels), camera, 0, test::monoImuToCameras());
    }

    odometry::Parameters parameters;
    std::shared_ptr<const tracker::Camera> camera = test::pinhole(kFactoryWidth, kFactoryHeight, 150);
    std::unique_ptr<Image::Factory> factory;
};

// Refused formats name themselves; the factory keeps working afterwards.
TEST_F(ImageFactory, RefusesInputOutsideThe8BitGreyPath) {
    // Builds the factory with a valid image first, so the refusals below come from a factory
    // already in use.
    make(test::texture(kFactoryWidth, kFactoryHeight));
    const struct {
        int type;
        const char* message;
    } cases[] = {
        {CV_16UC1, "Quorvane error: (Legacy) Tracker does not support 16 bit images."},
        {CV_8UC2, "Quorvane error: Legacy tracker does not support YUV images"},
        {CV_32FC1, "Quorvane error: Tracker images need 8-bit pixels (data type 1)"},
        {CV_16SC1, "Quorvane error: Tracker images need 8-bit pixels (data type 5)"},
        {CV_16UC3, "Quorvane error: Tracker images need 8-bit pixels (data type 4)"},
    };
    // Each refused type must produce its own exact message.
    for (const auto& c : cases) {
        const cv::Mat input(kFactoryHeight, kFactoryWidth, c.type, cv::Scalar::all(1000));
        EXPECT_EQ(test::errorText([&] { make(input); }), c.message) << c.type;
    }
    const cv::Mat grey = test::texture(kFactoryWidth, kFactoryHeight, 3);
    // A plain 8-bit grey image still goes through unchanged after the refusals.
    EXPECT_EQ(cv::countNonZero(difference(test::pixelsOf(*make(grey)), grey)), 0);
}

// One, three and four 8-bit channels become one grey channel (R, G, B order;
// a fourth channel is ignored).
TEST_F(ImageFactory, ConvertsToOneGreyChannel) {
    std::vector<cv::Mat> planes = {test::texture(kFactoryWidth, kFactoryHeight, 1),
        test::texture(kFactoryWidth, kFactoryHeight, 2), test::texture(kFactoryWidth, kFactoryHeight, 3),
        test::texture(kFactoryWidth, kFactoryHeight, 4)};
    cv::Mat rgb, rgba, expected;
    // Planes 0 to 2 become R, G and B, and rgba adds plane 3 as a fourth channel.
    cv::merge(std::vector<cv::Mat>(planes.begin(), planes.begin() + 3), rgb);
    cv::merge(planes, rgba);
    cv::cvtColor(rgb, expected, cv::COLOR_RGB2GRAY);
    // Independent weights: 0.299 R + 0.587 G + 0.114 B.
    const cv::Vec3b p = rgb.at<cv::Vec3b>(17, 23);
    // The weights are checked by hand at one pixel, with a tolerance of 1 grey level for rounding.
    EXPECT_NEAR(expected.at<uchar>(17, 23), 0.299 * p[0] + 0.587 * p[1] + 0.114 * p[2], 1.0);

    // The four-channel input must give the same grey as RGB, showing the fourth channel has no
    // effect; a single channel is kept as it is.
    for (const cv::Mat& input : {rgb, rgba, planes[0]}) {
        std::unique_ptr<Image> image = make(input);
        const cv::Mat& grey = test::pixelsOf(*image);
        ASSERT_EQ(grey.type(), CV_8UC1);
        ASSERT_EQ(grey.size(), input.size());
        const cv::Mat& reference = input.channels() == 1 ? planes[0] : expected;
        EXPECT_EQ(cv::countNonZero(difference(grey, reference)), 0) << input.channels();
        EXPECT_EQ(image->getBitmap(), image->getSharedBitmap().get());
        // Pointer equality shows the bitmap wraps the grey buffer instead of holding its own copy.
        EXPECT_EQ(image->getBitmap()->getData(), grey.data);  // wrapped, not copied
        EXPECT_EQ(image->getCamera(), camera);
        EXPECT_TRUE(image->hasImageData());
        EXPECT_FALSE(image->isPreTracked());
        EXPECT_TRUE(image->allowsEpipolarCheck(0));
    }
}

// A distortion-free pinhole is never resampled; any other camera is, into the
// undistorter's target camera, when rectification is asked for.
TEST_F(ImageFactory, UndistortsOnlyCamerasThatNeedIt) {
    // Set before the first make, so the fixture's factory is built with rectification on.
    parameters.tracker.useRectification = true;
    parameters.tracker.undistortWidth = 120;
    const cv::Mat pixels = test::texture(kFactoryWidth, kFactoryHeight);
    std::unique_ptr<Image> plain = make(pixels);
    // The distortion-free pinhole keeps its size, its camera and its pixels.
    EXPECT_EQ(plain->width, kFactoryWidth);
    EXPECT_EQ(plain->height, kFactoryHeight);
    EXPECT_EQ(plain->getCamera(), camera);
    EXPECT_EQ(cv::countNonZero(difference(test::pixelsOf(*plain), pixels)), 0);

    tracker::Camera::Parameters distorted = camera->getParameters();
    distorted.model = 2;
    distorted.distortionCoefficients = {-0.2, 0.05, 0, 0, 0, 0, 0, 0};
    // Model 2 with nonzero coefficients gives a distorted camera of the same size.
    std::shared_ptr<const tracker::Camera> fisheye = tracker::Camera::build(distorted, kFactoryWidth, kFactoryHeight);
    std::unique_ptr<Image::Factory> other = Image::Factory::build(parameters);
    std::unique_ptr<Image> undistorted =
        other->makeImage(*test::bitmapOf(pixels), fisheye, 1, test::monoImuToCameras());
    EXPECT_EQ(undistorted->cameraIndex, 1);
    // The requested width is 120, and the height follows the 160:120 aspect: 120 * 120 / 160 = 90.
    EXPECT_EQ(undistorted->width, 120);
    EXPECT_EQ(undistorted->height, 90);
    EXPECT_NE(undistorted->getCamera(), fisheye);
    int w = 0, h = 0;
    undistorted->getCamera()->getSize(w, h);
    // The image's pixels match the size of the new camera it reports.
    EXPECT_EQ(cv::Size(w, h), test::pixelsOf(*undistorted).size());
    EXPECT_EQ(undistorted->getCamera()->getParameters().model, 0);
}

// The first call fixes the mode: a factory started by makeImage never
// rectifies a stereo pair, one started by makeStereoImages does.
TEST_F(ImageFactory, FirstCallDecidesMonoOrStereo) {
    parameters.tracker.useRectification = true;
    const std::vector<Eigen::Matrix4d> transforms = test::stereoImuToCameras(0.1);
    const auto left = test::bitmapOf(test::texture(kFactoryWidth, kFactoryHeight, 1));
    const auto right = test::bitmapOf(test::texture(kFactoryWidth, kFactoryHeight, 2));

    std::unique_ptr<Image::Factory> mono = Image::Factory::build(parameters);
    // Calling makeImage first sets this factory to mono mode.
    mono->makeImage(*left, camera, 0, transforms);
    auto monoPair = mono->makeStereoImages(*left, *right, camera, camera, transforms);
    EXPECT_EQ(monoPair.first->cameraIndex, 0);
    EXPECT_EQ(monoPair.second->cameraIndex, 1);
    EXPECT_EQ(monoPair.first->getCamera(), camera);
    EXPECT_EQ(monoPair.second->getCamera(), camera);
    // The right image keeps its own pixels, so no rectification happens in mono mode.
    EXPECT_EQ(cv::countNonZero(difference(test::pixelsOf(*monoPair.second), right->asMat())), 0);

    std::unique_ptr<Image::Factory> stereo = Image::Factory::build(parameters);
    // Starting with makeStereoImages rectifies both views into two new, distinct cameras.
    auto stereoPair = stereo->makeStereoImages(*left, *right, camera, camera, transforms);
    EXPECT_NE(stereoPair.first->getCamera(), camera);
    EXPECT_NE(stereoPair.second->getCamera(), camera);
    EXPECT_NE(stereoPair.first->getCamera(), stereoPair.second->getCamera());
    // makeImage on the stereo factory rectifies into the first camera.
    std::unique_ptr<Image> later = stereo->makeImage(*left, camera, 0, transforms);
    EXPECT_EQ(later->getCamera(), stereoPair.first->getCamera());
}

TEST_F(ImageFactory, ImagesWithoutDepthAnswerNegative) {
    std::unique_ptr<Image> image = make(test::texture(kFactoryWidth, kFactoryHeight));
    // A reference dynamic_cast throws std::bad_cast if the factory's image is not an
    // ImageWithDepthMap, which fails the test.
    auto& withDepth = dynamic_cast<ImageWithDepthMap&>(*image);
    // The sevens mark the output point so the test can see that the lookups leave it untouched.
    Eigen::Vector3f point = Eigen::Vector3f::Constant(7);
    EXPECT_FALSE(image->hasDepth());
    EXPECT_EQ(image->getSharedDepthBitmap(), nullptr);
    EXPECT_EQ(image->getDepthFrame(), nullptr);
    // Depth queries answer -1 when there is no depth.
    EXPECT_EQ(image->depthAt(cv::Point2f(80, 60)), -1.0f);
    EXPECT_EQ(withDepth.pointAtPixel(80, 60, point), -1.0f);
    EXPECT_EQ(withDepth.pointAtDepthPixel(80, 60, point), -1.0f);
    EXPECT_EQ(point, Eigen::Vector3f::Constant(7));
    // The point cloud exists but holds no points.
    EXPECT_TRUE(image->getPointCloud()->points.empty());
    EXPECT_EQ(test::errorText([&] { image->getDepthScale(); }),
        "Quorvane error: Depth image not supported. Check that getSharedDepthBitmap() exists first");
    // The depth camera reported is the image's own camera.
    EXPECT_EQ(image->getDepthCamera(), camera);
    cv::Mat picture;
    image->drawDebugImage(picture, 2);
    // Nothing is drawn for an image without depth.
    EXPECT_TRUE(picture.empty());
}

TEST_F(ImageFactory, StereoDepthNeedsRectifiedInput) {
    const auto left = test::bitmapOf(test::texture(kFactoryWidth, kFactoryHeight, 1));
    std::unique_ptr<Image::Factory> stereo = Image::Factory::build(parameters);
    // With parameters left at their defaults, this pair is refused for depth and none is stored.
    auto pair = stereo->makeStereoImages(*left, *left, camera, camera, test::stereoImuToCameras(0.1));
    EXPECT_EQ(test::errorText([&] { pair.first->computeStereoDepth(*pair.second); }), "Quorvane error: x:88");
    EXPECT_FALSE(pair.first->hasDepth());
}

// Block-matching depth of a pair shifted by a known disparity: f * b / d.
TEST_F(ImageFactory, StereoDepthFromBlockMatching) {
    // Declares the input already rectified, the case in which block matching runs here.
    parameters.tracker.alreadyRectified = true;
    const double baseline = 0.1;
    const int disparity = 8;
    // The scene is d columns wider so both full-width crops fit: the left crop takes columns 0 to
    // 159 and the right crop 8 to 167.
    const cv::Mat scene = test::texture(kFactoryWidth + disparity, kFactoryHeight, 5);
    // A scene column s is seen at x = s on the left and x = s - d on the right.
    const auto left = test::bitmapOf(scene(cv::Rect(0, 0, kFactoryWidth, kFactoryHeight)).clone());
    const auto right = test::bitmapOf(scene(cv::Rect(disparity, 0, kFactoryWidth, kFactoryHeight)).clone());
    std::unique_ptr<Image::Factory> stereo = Image::Factory::build(parameters);
    auto pair = stereo->makeStereoImages(*left, *right, camera, camera, test::stereoImuToCameras(baseline));
    Image& first = *pair.first;
    first.computeStereoDepth(*pair.second);
    ASSERT_TRUE(first.hasDepth());
    const std::shared_ptr<util::Bitmap> depth = first.getSharedDepthBitmap();
    ASSERT_NE(depth, nullptr);
    EXPECT_EQ(first.getDepthFrame(), dynamic_cast<ImageWithDepthMap&>(first).depthFrame);
    // With f = 150, b = 0.1 and d = 8, the expected depth is 150 * 0.1 / 8 = 1.875, within 0.02.
    EXPECT_NEAR(first.depthAt(cv::Point2f(100, 60)), 150 * baseline / disparity, 0.02);
    // A second computation keeps the same depth bitmap object.
    first.computeStereoDepth(*pair.second);
    EXPECT_EQ(first.getSharedDepthBitmap(), depth);

    cv::Mat picture;
    // With depth present, the debug picture is a four-channel image of the input size.
    first.drawDebugImage(picture, 3);
    EXPECT_EQ(picture.size(), cv::Size(kFactoryWidth, kFactoryHeight));
    EXPECT_EQ(picture.type(), CV_8UC4);
}

TEST_F(ImageFactory, RepeatedImagesDoNotDiffer) {
    const cv::Mat pixels = test::texture(kFactoryWidth, kFactoryHeight);
    std::unique_ptr<Image> first = make(pixels);
    std::unique_ptr<Image> again = make(pixels);
    // Shifted by (2, 1) pixels, so its content changes while its texture stays similar.
    std::unique_ptr<Image> moved = make(test::shifted(pixels, 2, 1));
    EXPECT_FALSE(again->differsFrom(*first));
    EXPECT_TRUE(moved->differsFrom(again.operator*()));

    // With the texture test, a uniform new image counts as unchanged.
    parameters.tracker.duplicateFrameTextureCheck = true;
    parameters.tracker.duplicateFrameMinTexture = 1;
    std::unique_ptr<Image> flat = make(cv::Mat(kFactoryHeight, kFactoryWidth, CV_8UC1, cv::Scalar(90)));
    // The flat image is a uniform 90, below the minimum texture of 1, so as the new image it
    // counts as unchanged. In the other direction, the textured image does differ.
    EXPECT_FALSE(flat->differsFrom(*moved));
    EXPECT_TRUE(moved->differsFrom(*flat));
}

// Detection leaves the squares around existing points free; with sub-pixel
// refinement the positions leave the integer grid.
TEST_F(ImageFactory, DetectsAroundExistingPoints) {
    const cv::Mat pixels = test::texture(kFactoryWidth, kFactoryHeight);
    std::unique_ptr<Image> image = make(pixels);
    std::vector<cv::Point2f> all, rest;
    // Called with no existing points and zeros for the other arguments, it gives the full
    // detection set used as a reference.
    image->detect({}, 0, all, 0);
    ASSERT_GT(all.size(), 10u);
    const std::vector<cv::Point2f> existing(all.begin(), all.begin() + 5);
    // The first five detections become existing points, with 10 as the second argument.
    image->detect(existing, 10, rest, 0);
    ASSERT_FALSE(rest.empty());
    for (const cv::Point2f& p : rest) {
        for (const cv::Point2f& e : existing) {
            // No new point may lie within 10 pixels on both axes of an existing point truncated to
            // integers, that is, inside its square.
            EXPECT_FALSE(std::abs(p.x - static_cast<int>(e.x)) < 10 && std::abs(p.y - static_cast<int>(e.y)) < 10);
        }
    }
    // Without sub-pixel refinement, every coordinate is an integer.
    for (const cv::Point2f& p : all) EXPECT_EQ(p.x, std::round(p.x));

    parameters.tracker.subPixelIterations = 10;
    // Resetting makes the next make rebuild the factory with the new iteration count.
    factory.reset();
    std::vector<cv::Point2f> refined;
    make(pixels)->detect({}, 0, refined, 0);
    ASSERT_EQ(refined.size(), all.size());
    int moved = 0;
    for (std::size_t i = 0; i < refined.size(); ++i) moved += refined[i] != all[i];
    // The count is the same, and more than half of the points moved off their integer positions.
    EXPECT_GT(moved, static_cast<int>(all.size()) / 2);
}

TEST_F(ImageFactory, DetectorNameIsChecked) {
    // Names are matched exactly. A wrong case, another detector or an empty name is refused, and
    // the name appears in the message.
    for (const char* name : {"fast", "Gftt", "ORB", ""}) {
        parameters.tracker.featureDetector = name;
        factory.reset();
        EXPECT_EQ(test::errorText([&] { make(test::texture(kFactoryWidth, kFactoryHeight)); }),
            std::string("Quorvane error: invalid feature detector ") + name);
    }
    // Among the names tried, only this spelling is accepted.
    parameters.tracker.featureDetector = "GFTT";
    factory.reset();
    std::vector<cv::Point2f> found;
    make(test::texture(kFactoryWidth, kFactoryHeight))->detect({}, 0, found, 0);
    EXPECT_FALSE(found.empty());
}

TEST_F(ImageFactory, NeedsAnImuToCameraTransform) {
    factory = Image::Factory::build(parameters);
    const auto bitmap = test::bitmapOf(test::texture(kFactoryWidth, kFactoryHeight));
    // An empty transform list has no entry for camera 0, so the call throws std::out_of_range.
    EXPECT_THROW(factory->makeImage(*bitmap, camera, 0, {}), std::out_of_range);
}

// Every held image keeps a grey buffer: the pool's limit surfaces by name.
TEST_F(ImageFactory, HeldImagesExhaustTheBufferPool) {
    const cv::Mat pixels = test::texture(32, 24);
    // Small images keep the 100 held buffers cheap, and the camera must match their size.
    camera = test::pinhole(32, 24, 30);
    std::vector<std::unique_ptr<Image>> held;
    // Each held image keeps one buffer, so exactly 100 images fill the pool.
    for (int i = 0; i < 100; ++i) held.push_back(make(pixels));
    EXPECT_EQ(test::errorText([&] { make(pixels); }),
        "Quorvane error: Allocator `image frame buffer` reached max capacity: 100.");
    // Freeing one image returns its buffer, so the next make succeeds.
    held.pop_back();
    EXPECT_NO_THROW(make(pixels));
}

// The defaults of the image interface, seen through a kind that keeps them.
class BareImage : public tracker::Image {
public:
    // Overriding only these methods leaves everything tested below at the base class's behaviour.
    void detect(const std::vector<cv::Point2f>&, int, std::vector<cv::Point2f>&, int) override {}
    void track(
        Image&, const std::vector<cv::Point2f>&, std::vector<cv::Point2f>&, std::vector<int>&, bool, int) override {}
    float depthAt(const cv::Point2f&) override { return -1; }
    bool hasImageData() const override { return false; }
    bool isPreTracked() const override { return false; }
    bool allowsEpipolarCheck(float) const override { return false; }
    bool differsFrom(Image&) override { return true; }
    const util::Bitmap* getBitmap() const override { return nullptr; }
    std::shared_ptr<const tracker::Camera> getCamera() const override { return nullptr; }
    std::shared_ptr<tracker::DepthFrame> getDepthFrame() const override { return nullptr; }
    void drawDebugImage(cv::Mat&, int) override {}
};

TEST(ImageDefaults, FailWithTheirTexts) {
    BareImage image;
    EXPECT_FALSE(image.hasDepth());
    EXPECT_EQ(image.getSharedDepthBitmap(), nullptr);
    // For this kind, the default depth camera is null.
    EXPECT_EQ(image.getDepthCamera(), nullptr);
    // The default stereo-depth computation returns without throwing, even when given the image
    // itself.
    image.computeStereoDepth(image);
    EXPECT_EQ(test::errorText([&] { image.getPointCloud(); }), "Quorvane error: x:380");
    EXPECT_EQ(
        test::errorText([&] { image.getSharedBitmap(); }), "Quorvane error: This image type doesn't support bitmap!");
    EXPECT_EQ(test::errorText([&] { image.getDepthScale(); }),
        "Quorvane error: Depth image not supported. Check that getSharedDepthBitmap() exists first");
    // A zeroed 4x4 RGB bitmap, shared so the getter can be compared by pointer.
    auto colour = std::shared_ptr<util::Bitmap>(util::Bitmap::createZeroed(4, 4, quorvane::ColorFormat::RGB));
    image.setColorBitmap(colour);
    // The colour bitmap is stored and handed back as the same shared pointer.
    EXPECT_EQ(image.getColorBitmap(), colour);
}

}  // namespace
