#include "tracker/kernels/flow_pyramid.hpp"

#include <gtest/gtest.h>

#include <opencv2/video/tracking.hpp>

#include "common/kernel_levels.hpp"
#include "common/test_images.hpp"

namespace {

using tracker::FlowPyramidBuilder;

// Every level of `ours` equals OpenCV's for the same call, borders
// included, and the top level index agrees.
// With `lazy` the derivatives are built lazily and then completed.
void expectSameAsOpenCv(
    FlowPyramidBuilder& builder, const cv::Mat& image, int window, int maxLevel, bool derivatives, bool lazy = false) {
    std::vector<cv::Mat> theirs;
    const int theirTop = cv::buildOpticalFlowPyramid(image, theirs, cv::Size(window, window), maxLevel, derivatives,
        cv::BORDER_REFLECT_101, cv::BORDER_CONSTANT, true);
    std::vector<cv::Mat> ours;
    const int ourTop = builder.build(image, window, maxLevel, derivatives, ours, lazy);
    if (lazy) builder.completeDerivatives();
    EXPECT_EQ(ourTop, theirTop);
    ASSERT_EQ(ours.size(), theirs.size());
    for (std::size_t i = 0; i < ours.size(); ++i) {
        SCOPED_TRACE(testing::Message() << "matrix " << i);
        ASSERT_EQ(ours[i].size(), theirs[i].size());
        ASSERT_EQ(ours[i].type(), theirs[i].type());
        EXPECT_EQ(ours[i].data == image.data, theirs[i].data == image.data);  // the input reused as level 0
        cv::Mat a = ours[i], b = theirs[i];
        a.adjustROI(window, window, window, window);
        b.adjustROI(window, window, window, window);
        ASSERT_EQ(a.size(), b.size());
        EXPECT_EQ(cv::norm(a, b, cv::NORM_INF), 0.0);
    }
}

class FlowPyramidTest : public test::KernelLevelTest {};

// Real and synthetic images of sizes around the vector widths and the
// window, even and odd, down to a single pixel; windows and level counts
// of the tracker and beyond; with and without derivatives; at every kernel
// level (the AVX2 and the portable kernels).
TEST_P(FlowPyramidTest, AgreesWithOpenCv) {
    std::vector<cv::Mat> images = {test::texture(752, 480), test::noise(100, 61, 1), test::noise(67, 35, 2),
        test::noise(33, 34, 3), test::noise(1, 1, 4), test::noise(2, 3, 5), test::noise(5, 2, 6),
        test::noise(13, 13, 7), test::noise(40, 17, 8), test::noise(255, 9, 9),
        cv::Mat(50, 64, CV_8UC1, cv::Scalar(255))};
    const cv::Mat real = test::greySample("rubberwhale1.png");
    QUORVANE_REQUIRE_TEST_DATA(!real.empty(), "OpenCV sample rubberwhale1.png");
    images.push_back(real);
    FlowPyramidBuilder builder;
    for (std::size_t i = 0; i < images.size(); ++i) {
        for (int window : {3, 8, 11, 21}) {
            for (int maxLevel : {0, 1, 3, 6}) {
                for (bool derivatives : {true, false}) {
                    SCOPED_TRACE(testing::Message() << "image " << i << " window " << window << " maxLevel " << maxLevel
                                                    << " derivatives " << derivatives);
                    expectSameAsOpenCv(builder, images[i], window, maxLevel, derivatives);
                }
            }
        }
    }
}

// Regions of a larger image: with room for the window all round (reused as
// level 0), and near the larger image's edges, where the border takes the
// pixels around the region as far as they go and mirrors beyond.
TEST_P(FlowPyramidTest, RegionsOfALargerImage) {
    const cv::Mat whole = test::noise(300, 200, 11);
    const std::vector<cv::Rect> regions = {cv::Rect(20, 15, 150, 100), cv::Rect(0, 0, 120, 90),
        cv::Rect(5, 3, 200, 190), cv::Rect(290, 100, 10, 50), cv::Rect(3, 192, 290, 8)};
    FlowPyramidBuilder builder;
    for (const cv::Rect& r : regions) {
        SCOPED_TRACE(testing::Message() << "region " << r);
        expectSameAsOpenCv(builder, whole(r), 11, 3, true);
    }
}

// Lazy derivatives: after derivativesNearEdges, every derivative that a
// tracking window near a level's edges reads (the window and one more row
// and column) is OpenCV's, after derivativesAround every one of any window;
// completed, all are, also after a partly computed build of another image
// into the same builder.
TEST_P(FlowPyramidTest, LazyDerivativesAgreeWhereRead) {
    const std::vector<cv::Mat> images = {test::texture(752, 480), test::noise(100, 61, 31), test::noise(40, 17, 32)};
    FlowPyramidBuilder builder;
    cv::RNG rng(33);
    for (std::size_t i = 0; i < images.size(); ++i) {
        const cv::Mat& image = images[i];
        for (int window : {8, 11, 21}) {
            SCOPED_TRACE(testing::Message() << "image " << i << " window " << window);
            std::vector<cv::Mat> theirs, ours;
            cv::buildOpticalFlowPyramid(
                image, theirs, cv::Size(window, window), 3, true, cv::BORDER_REFLECT_101, cv::BORDER_CONSTANT, true);
            const int top = builder.build(image, window, 3, true, ours, true);
            // Points inside, on the edges and a little outside.
            std::vector<cv::Point2f> points;
            for (int k = 0; k < 40; ++k) {
                points.emplace_back(rng.uniform(-5.f, image.cols + 5.f), rng.uniform(-5.f, image.rows + 5.f));
            }
            points.emplace_back(0.f, 0.f);
            points.emplace_back(image.cols - 1.f, image.rows - 1.f);
            // First only the windows near the edges (the ones the
            // Lucas-Kanade reads from the derivative images), then all.
            for (const bool edgesOnly : {true, false}) {
                if (edgesOnly) {
                    builder.derivativesNearEdges(points.data(), points.size(), window);
                } else {
                    builder.derivativesAround(points.data(), points.size(), window);
                }
                std::size_t edgeWindows = 0;
                for (int level = 0; level <= top; ++level) {
                    const cv::Mat& a = ours[2 * level + 1];
                    const cv::Mat& b = theirs[2 * level + 1];
                    const float scale = static_cast<float>(1. / (1 << level));
                    for (const cv::Point2f& p : points) {
                        const cv::Point2f corner = p * scale - cv::Point2f((window - 1) * 0.5f, (window - 1) * 0.5f);
                        const cv::Rect read(cvFloor(corner.x), cvFloor(corner.y), window + 1, window + 1);
                        if (edgesOnly && tracker::derivativesFromImage(read.x, read.y, window, a.cols, a.rows)) {
                            continue;
                        }
                        const cv::Rect inside = read & cv::Rect(0, 0, a.cols, a.rows);
                        if (inside.empty()) continue;
                        edgeWindows += edgesOnly;
                        ASSERT_EQ(cv::norm(a(inside), b(inside), cv::NORM_INF), 0.0)
                            << "level " << level << " " << p << (edgesOnly ? " near an edge" : "");
                    }
                }
                if (edgesOnly) {
                    EXPECT_GT(edgeWindows, 0u);
                }
            }
        }
        // Another image into the same builder, completed.
        expectSameAsOpenCv(builder, images[(i + 1) % images.size()], 11, 3, true, true);
    }
}

QUORVANE_INSTANTIATE_KERNEL_LEVELS(FlowPyramidTest);

// Builds of other sizes into the same builder, and back, reuse or remake
// the buffers without leaving anything of the earlier build.
TEST(FlowPyramid, SizesChangeBetweenBuilds) {
    FlowPyramidBuilder builder;
    const std::vector<cv::Mat> images = {test::noise(160, 120, 21), test::noise(64, 48, 22), test::noise(161, 121, 23),
        test::noise(160, 120, 24), test::noise(30, 300, 25)};
    for (std::size_t i = 0; i < images.size(); ++i) {
        SCOPED_TRACE(i);
        expectSameAsOpenCv(builder, images[i], 11, 3, true);
    }
}

// Images OpenCV's builder takes and this one leaves to it.
TEST(FlowPyramid, OtherImageTypesGoToOpenCv) {
    cv::Mat colour(60, 80, CV_8UC3);
    cv::RNG(31).fill(colour, cv::RNG::UNIFORM, 0, 256);
    FlowPyramidBuilder builder;
    expectSameAsOpenCv(builder, colour, 11, 2, true);
    std::vector<cv::Mat> levels;
    EXPECT_THROW(builder.build(test::noise(40, 30, 32), 2, 2, true, levels), cv::Exception);  // window too small
}

}  // namespace
