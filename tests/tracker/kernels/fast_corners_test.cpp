#include "tracker/kernels/fast_corners.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include <opencv2/features2d.hpp>

#include "common/kernel_levels.hpp"
#include "common/test_images.hpp"

namespace {

using tracker::FastCorners;

// OpenCV's FAST 9/16 with non-maximum suppression, then its mask filter.
std::vector<cv::KeyPoint> reference(const cv::Mat& image, const cv::Mat& mask, int threshold) {
    std::vector<cv::KeyPoint> keyPoints;
    cv::FastFeatureDetector::create(threshold, true, cv::FastFeatureDetector::TYPE_9_16)
        ->detect(image, keyPoints, mask);
    return keyPoints;
}

void expectSame(const std::vector<cv::KeyPoint>& ours, const std::vector<cv::KeyPoint>& theirs) {
    ASSERT_EQ(ours.size(), theirs.size());
    for (std::size_t i = 0; i < ours.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(ours[i].pt, theirs[i].pt);
        EXPECT_EQ(ours[i].response, theirs[i].response);
    }
}

// Masks of the kinds the tracker makes: none, squares blanked around
// scattered points, a few open boxes, scattered single open pixels, open
// pixels only along the image edges.
std::vector<cv::Mat> masks(const cv::Size& size, unsigned seed) {
    cv::RNG rng(seed);
    std::vector<cv::Mat> out = {cv::Mat()};
    cv::Mat squares(size, CV_8UC1, cv::Scalar(1));
    for (int k = 0; k < 60; ++k) {
        const int x = rng.uniform(0, size.width), y = rng.uniform(0, size.height), r = rng.uniform(2, 30);
        squares(cv::Rect(x - r, y - r, 2 * r, 2 * r) & cv::Rect(cv::Point(), size)).setTo(0);
    }
    out.push_back(squares);
    cv::Mat boxes(size, CV_8UC1, cv::Scalar(0));
    for (int k = 0; k < 5; ++k) {
        const int x = rng.uniform(0, size.width), y = rng.uniform(0, size.height);
        boxes(cv::Rect(x, y, rng.uniform(1, 70), rng.uniform(1, 50)) & cv::Rect(cv::Point(), size)).setTo(255);
    }
    out.push_back(boxes);
    cv::Mat dots(size, CV_8UC1, cv::Scalar(0));
    for (int k = 0; k < 300; ++k) dots.at<uchar>(rng.uniform(0, size.height), rng.uniform(0, size.width)) = 1;
    out.push_back(dots);
    cv::Mat edges(size, CV_8UC1, cv::Scalar(1));
    edges(cv::Rect(5, 5, size.width - 10, size.height - 10) & cv::Rect(cv::Point(), size)).setTo(0);
    out.push_back(edges);
    return out;
}

class FastCornersTest : public test::KernelLevelTest {};

// The same corners, scores and order as OpenCV over real and synthetic
// images, image sizes around the vector width, thresholds from 0 to beyond
// 255 and every kind of mask, at every kernel level (the AVX2 path and the
// portable one).
TEST_P(FastCornersTest, AgreesWithOpenCv) {
    std::vector<cv::Mat> images = {test::texture(752, 480), test::noise(100, 60, 1), test::noise(38, 9, 2),
        test::noise(39, 7, 3), test::noise(70, 40, 4), cv::Mat(50, 64, CV_8UC1, cv::Scalar(90)),
        test::texture(37, 20, 5), test::noise(20, 20, 6)};
    const cv::Mat real = test::greySample("rubberwhale1.png");
    QUORVANE_REQUIRE_TEST_DATA(!real.empty(), "OpenCV sample rubberwhale1.png");
    images.push_back(real);
    // A region of a larger image: rows further apart than its width.
    const cv::Mat whole = test::noise(200, 100, 8);
    images.push_back(whole(cv::Rect(13, 7, 150, 80)));
    FastCorners corners;
    std::vector<cv::KeyPoint> ours;
    std::size_t found = 0;
    for (std::size_t i = 0; i < images.size(); ++i) {
        const cv::Mat& image = images[i];
        for (int threshold : {-3, 0, 1, 10, 40, 254, 255, 300}) {
            const std::vector<cv::Mat> maskList = masks(image.size(), static_cast<unsigned>(i + 10));
            for (std::size_t m = 0; m < maskList.size(); ++m) {
                SCOPED_TRACE(testing::Message() << "image " << i << " threshold " << threshold << " mask " << m);
                corners.detect(image, maskList[m], threshold, ours);
                expectSame(ours, reference(image, maskList[m], threshold));
                found += ours.size();
            }
        }
    }
    EXPECT_GT(found, 1000u);
}

// A mask changed in place between calls, with the changed spans given: the
// same corners as OpenCV under each new mask, also when squares reopen, when
// a call in between goes to OpenCV, and when the matrix is a new one.
TEST_P(FastCornersTest, MaskChangedInPlaceAgreesWithOpenCv) {
    const cv::Mat image = test::texture(752, 480);
    // Open on the left only, so that below AVX2 the own path runs too.
    cv::Mat base(image.size(), CV_8UC1, cv::Scalar(0));
    base.colRange(0, 300).setTo(1);
    cv::Mat mask = base.clone();
    std::vector<int> first(mask.rows), end(mask.rows);
    const auto clearSpans = [&] {
        std::fill(first.begin(), first.end(), mask.cols);
        std::fill(end.begin(), end.end(), 0);
    };
    const auto mark = [&](const cv::Rect& r) {
        for (int y = r.y; y < r.y + r.height; ++y) {
            first[y] = std::min(first[y], r.x);
            end[y] = std::max(end[y], r.x + r.width);
        }
    };
    cv::RNG rng(3);
    std::vector<cv::Rect> blanked;
    FastCorners corners;
    std::vector<cv::KeyPoint> ours;
    corners.detect(image, mask, 10, ours);
    expectSame(ours, reference(image, mask, 10));
    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE(round);
        clearSpans();
        // Reopen the squares of the round before, blank new ones.
        for (const cv::Rect& r : blanked) {
            base(r).copyTo(mask(r));
            mark(r);
        }
        blanked.clear();
        // Many squares over the whole width (spans over most of a row), then
        // a few large ones in the open part (narrow spans, whole chunks
        // closed and opened again).
        const bool many = round < 4;
        for (int k = 0; k < (many ? 80 : 6); ++k) {
            const int x = rng.uniform(0, many ? mask.cols : 300), y = rng.uniform(0, mask.rows);
            const int r = many ? rng.uniform(1, 45) : rng.uniform(30, 60);
            const cv::Rect square = cv::Rect(x - r, y - r, 2 * r, 2 * r) & cv::Rect(cv::Point(), mask.size());
            if (square.empty()) continue;
            mask(square).setTo(0);
            mark(square);
            blanked.push_back(square);
        }
        // Round 5 goes to OpenCV (threshold out of range): the map is made anew after it.
        const int threshold = round == 5 ? 300 : 10;
        corners.detect(image, mask, threshold, ours, {first.data(), end.data()});
        expectSame(ours, reference(image, mask, threshold));
    }
    // Another matrix: the spans are not about it.
    const cv::Mat other = mask.clone();
    other(cv::Rect(100, 100, 300, 200)).setTo(0);
    clearSpans();
    corners.detect(image, other, 10, ours, {first.data(), end.data()});
    expectSame(ours, reference(image, other, 10));
}

QUORVANE_INSTANTIATE_KERNEL_LEVELS(FastCornersTest);

}  // namespace
