/*
 * Checks the tracker's image pyramid factory against OpenCV's optical-flow pyramid builder and
 * covers how it reuses memory. The factory is made from tracker parameters and builds pooled
 * pyramids from either a matrix or a bitmap; it reads the window size and level count again at
 * each build. Tests cover pool exhaustion, handing a released object back, and that a reused
 * pyramid never writes into an earlier caller's image. The last test wraps a real factory in a
 * counting one to show that a frame builds its pyramid once and drops it on reset.
 */
#include "tracker/kernels/image_pyramid.hpp"

#include <gtest/gtest.h>

#include <opencv2/video/tracking.hpp>

#include "common/test_images.hpp"
#include "tracker/frames/frame.hpp"
#include "util/engine_bitmap.hpp"

namespace {

using tracker::ImagePyramid;

// Same parameters, same matrices as OpenCV's builder.
TEST(ImagePyramid, AgreesWithOpenCvBuilder) {
    cv::Mat image = test::greySample("rubberwhale1.png");
    QUORVANE_REQUIRE_TEST_DATA(!image.empty(), "OpenCV sample rubberwhale1.png");
    odometry::ParametersTracker parameters;
    parameters.opticalFlowWindowSize = 15;
    parameters.opticalFlowMaxLevel = 2;
    std::unique_ptr<ImagePyramid::Factory> factory = ImagePyramid::Factory::build(parameters);
    std::shared_ptr<ImagePyramid> pyramid = factory->build(image);

    std::vector<cv::Mat> reference;
    // Same border modes the factory is expected to use (reflect-101 for images, constant for
    // derivatives), with input reuse allowed; the return value is the top level index, so maxLevel
    // 2 gives 2.
    const int levels = cv::buildOpticalFlowPyramid(
        image, reference, cv::Size(15, 15), 2, true, cv::BORDER_REFLECT_101, cv::BORDER_CONSTANT, true);
    EXPECT_EQ(levels, 2);
    ASSERT_EQ(pyramid->levels().size(), reference.size());
    // Levels alternate image then derivatives, so (2 + 1) levels × 2 = 6 matrices, and index 1 is
    // level 0's derivative matrix.
    ASSERT_EQ(reference.size(), 6u);  // image and derivatives of three levels
    for (size_t i = 0; i < reference.size(); ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(pyramid->levels()[i].size(), reference[i].size());
        ASSERT_EQ(pyramid->levels()[i].type(), reference[i].type());
        EXPECT_EQ(cv::norm(pyramid->levels()[i], reference[i], cv::NORM_INF), 0.0);
    }
    EXPECT_EQ(pyramid->levels()[1].type(), CV_16SC2);  // derivatives
}

TEST(ImagePyramid, BitmapBuildUsesTheBitmapsMatrix) {
    const cv::Mat image = test::texture(64, 48);
    std::unique_ptr<util::Bitmap> bitmap = util::Bitmap::createLike(image);
    // The bitmap gets the same pixels as `image`, so both builds must match element for element.
    image.copyTo(bitmap->asMat());
    odometry::ParametersTracker parameters;
    std::unique_ptr<ImagePyramid::Factory> factory = ImagePyramid::Factory::build(parameters);
    std::shared_ptr<ImagePyramid> fromBitmap = factory->build(*bitmap);
    std::shared_ptr<ImagePyramid> fromMat = factory->build(image);
    ASSERT_EQ(fromBitmap->levels().size(), fromMat->levels().size());
    for (size_t i = 0; i < fromMat->levels().size(); ++i) {
        EXPECT_EQ(cv::norm(fromBitmap->levels()[i], fromMat->levels()[i], cv::NORM_INF), 0.0);
    }
}

// Parameters are read at every build, not at construction.
TEST(ImagePyramid, ReadsLiveParameters) {
    const cv::Mat image = test::texture(200, 150);
    odometry::ParametersTracker parameters;
    std::unique_ptr<ImagePyramid::Factory> factory = ImagePyramid::Factory::build(parameters);
    // Each level adds two matrices: (3 + 1) × 2 = 8, and after the change (1 + 1) × 2 = 4.
    EXPECT_EQ(factory->build(image)->levels().size(), 8u);  // maxLevel 3 by default
    parameters.opticalFlowMaxLevel = 1;
    EXPECT_EQ(factory->build(image)->levels().size(), 4u);
}

TEST(ImagePyramid, PoolCapacityAndReuse) {
    const cv::Mat image = test::texture(32, 24);
    odometry::ParametersTracker parameters;
    std::unique_ptr<ImagePyramid::Factory> factory = ImagePyramid::Factory::build(parameters);
    std::vector<std::shared_ptr<ImagePyramid>> held;
    // Keeping every pointer alive keeps all 100 pool objects checked out, so the next build has
    // nothing to hand back.
    for (int i = 0; i < 100; ++i) held.push_back(factory->build(image));
    try {
        factory->build(image);
        FAIL() << "expected the capacity error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Quorvane error: Allocator `CPU image pyramid` reached max capacity: 100.");
    }
    // Dropping the last owner of one pyramid returns it to the pool, and the next build must
    // return that very object.
    ImagePyramid* released = held[37].get();
    held[37].reset();
    std::shared_ptr<ImagePyramid> again = factory->build(image);
    EXPECT_EQ(again.get(), released);
}

// A region of a larger image with room for the window around it becomes
// level 0 itself. When that pyramid returns to the pool, the next builds
// from other images must not write into the region's buffer.
TEST(ImagePyramid, ReusedPyramidLeavesAnEarlierInputImageAlone) {
    odometry::ParametersTracker parameters;
    std::unique_ptr<ImagePyramid::Factory> factory = ImagePyramid::Factory::build(parameters);
    const int w = parameters.opticalFlowWindowSize;
    // A margin of one window width on every side lets the region be reused as level 0 instead of
    // being copied.
    const cv::Mat whole = test::texture(64 + 2 * w, 48 + 2 * w, 3);
    const cv::Mat region = whole(cv::Rect(w, w, 64, 48));
    // A deep copy, taken before any build, to detect later writes anywhere in `whole`, margins
    // included.
    const cv::Mat before = whole.clone();
    std::shared_ptr<ImagePyramid> pyramid = factory->build(region);
    EXPECT_EQ(pyramid->levels()[0].data, region.data);  // level 0 is the input itself
    // The pyramid goes back to the pool while its level 0 still points into `whole`'s buffer.
    pyramid.reset();

    const cv::Mat other = test::texture(64, 48, 11);
    // The pool hands its objects out in turn: cover every one of them.
    for (int i = 0; i < 10; ++i) {
        // Each `next` is released at the end of its iteration, so successive builds draw on pooled
        // objects.
        std::shared_ptr<ImagePyramid> next = factory->build(other);
        EXPECT_EQ(cv::norm(next->levels()[0], other, cv::NORM_INF), 0.0);
    }
    EXPECT_EQ(cv::norm(whole, before, cv::NORM_INF), 0.0);
}

}  // namespace

// Counts the builds it forwards to a real factory.
class CountingFactory : public ImagePyramid::Factory {
public:
    explicit CountingFactory(const odometry::ParametersTracker& parameters) : inner_(Factory::build(parameters)) {}
    std::shared_ptr<ImagePyramid> build(const cv::Mat& image) override {
        // Both overloads count, so `builds` measures every real build whatever the input kind.
        ++builds;
        return inner_->build(image);
    }
    std::shared_ptr<ImagePyramid> build(const util::Bitmap& bitmap) override {
        ++builds;
        return inner_->build(bitmap);
    }
    int builds = 0;

private:
    std::unique_ptr<Factory> inner_;
};

TEST(ImagePyramid, FrameBuildsItsPyramidOnceAndDropsItOnReset) {
    odometry::ParametersTracker parameters;
    CountingFactory factory(parameters);
    tracker::FrameImpl frame;
    frame.ensureImagePyramid(factory);  // no bitmap: nothing to build
    EXPECT_FALSE(frame.imagePyramid);
    EXPECT_EQ(factory.builds, 0);

    // A single-channel 8-bit bitmap, the kind the factory's bitmap build reads through its matrix.
    std::shared_ptr<util::Bitmap> bitmap = util::Bitmap::createWithType(64, 48, 1, util::Bitmap::DataType::UINT8);
    test::texture(64, 48).copyTo(bitmap->asMat());
    frame.bitmap = bitmap;
    frame.ensureImagePyramid(factory);
    const std::shared_ptr<ImagePyramid> first = frame.imagePyramid;
    ASSERT_TRUE(first);
    EXPECT_EQ(cv::norm(first->levels()[0], bitmap->asMat(), cv::NORM_INF), 0.0);  // built from the bitmap
    // A second call with a pyramid already present must neither rebuild nor replace it, leaving
    // the count at one.
    frame.ensureImagePyramid(factory);
    EXPECT_EQ(frame.imagePyramid, first);
    EXPECT_EQ(factory.builds, 1);

    // Reset must drop the frame's shared pointer.
    frame.reset();
    EXPECT_FALSE(frame.imagePyramid);
}
