#include "tracker/kernels/lucas_kanade.hpp"

#include <gtest/gtest.h>

#include <opencv2/video/tracking.hpp>

#include "common/kernel_levels.hpp"
#include "common/test_images.hpp"

namespace {

using tracker::LucasKanadeSettings;

std::vector<cv::Mat> pyramid(const cv::Mat& image, int window, int maxLevel) {
    std::vector<cv::Mat> levels;
    cv::buildOpticalFlowPyramid(
        image, levels, cv::Size(window, window), maxLevel, true, cv::BORDER_REFLECT_101, cv::BORDER_CONSTANT, true);
    return levels;
}

// Runs at every kernel level: below AVX2 every layout is left to OpenCV
// (the optical flow's tests check that path).
class LucasKanadeTest : public test::KernelLevelTest {};

// Bit-identical positions and found flags with OpenCV's tracker (asked for
// its errors, as the tracker asks) over many points: on texture and on flat
// ground, near and beyond the borders (also on both sides of where the
// derivatives start to come from the image), with and without initial positions,
// every supported window size, one to four levels, few and many iterations
// and minimum eigenvalues that reject some points.
TEST_P(LucasKanadeTest, AgreesWithOpenCvBitForBit) {
    cv::Mat real = test::greySample("rubberwhale1.png");
    cv::Mat realNext = test::greySample("rubberwhale2.png");
    QUORVANE_REQUIRE_TEST_DATA(!real.empty() && !realNext.empty(), "OpenCV samples rubberwhale1.png, rubberwhale2.png");
    std::vector<std::pair<cv::Mat, cv::Mat>> pairs = {
        {test::texture(320, 240, 3), test::shifted(test::texture(320, 240, 3), 3.3, -2.1)},
        {test::texture(160, 100, 4), test::shifted(test::texture(160, 100, 4), -7.6, 5.2)}};
    pairs.push_back({real, realNext});
    cv::Mat flat(120, 150, CV_8UC1, cv::Scalar(77));
    flat(cv::Rect(60, 40, 30, 30)).setTo(200);
    pairs.push_back({flat, test::shifted(flat, 1.5, 0.5)});

    cv::RNG rng(5);
    std::size_t compared = 0, tracked = 0;
    for (std::size_t k = 0; k < pairs.size(); ++k) {
        const cv::Mat& a = pairs[k].first;
        const cv::Mat& b = pairs[k].second;
        std::vector<cv::Point2f> points;
        for (int i = 0; i < 300; ++i) {
            points.emplace_back(rng.uniform(-20.f, a.cols + 20.f), rng.uniform(-20.f, a.rows + 20.f));
        }
        points.emplace_back(0.f, 0.f);
        points.emplace_back(a.cols - 1.f, a.rows - 1.f);
        points.emplace_back(a.cols - 0.5f, 3.25f);
        // Windows on both sides of where the derivatives start to come
        // from the image instead of the derivative image (tracker/
        // flow_pyramid.hpp's derivativesFromImage) at level 0, for every
        // window size below: corners from -1 to 2 pixels from the first
        // interior column or row and from the last.
        for (int window : {8, 9, 11, 13, 15}) {
            const float half = (window - 1) * 0.5f;
            for (float d = -1.f; d <= 2.f; d += 0.5f) {
                const float y = rng.uniform(20.f, a.rows - 20.f), x = rng.uniform(20.f, a.cols - 20.f);
                points.emplace_back(1.f + d + half, y);
                points.emplace_back(a.cols - 2.f - window - d + half, y);
                points.emplace_back(x, 1.f + d + half);
                points.emplace_back(x, a.rows - 2.f - window - d + half);
            }
        }
        std::vector<cv::Point2f> initial;
        for (const cv::Point2f& p : points)
            initial.emplace_back(p.x + rng.uniform(-4.f, 4.f), p.y + rng.uniform(-4.f, 4.f));

        struct Case {
            int window, maxLevel, iterations;
            double epsilon, minEigen;
            bool initialFlow;
        };
        for (const Case& c : {Case{11, 3, 20, 0.03, 0.001, true}, Case{11, 3, 20, 0.03, 0.001, false},
                 Case{8, 1, 30, 0.01, 0.0001, true}, Case{15, 2, 5, 0.1, 0.01, false},
                 Case{9, 0, 10, 0.03, 0.001, true}, Case{13, 3, 100, 0.0, 0.05, true}}) {
            SCOPED_TRACE(testing::Message() << "pair " << k << " window " << c.window << " levels " << c.maxLevel);
            const std::vector<cv::Mat> from = pyramid(a, c.window, c.maxLevel);
            const std::vector<cv::Mat> to = pyramid(b, c.window, c.maxLevel);
            const LucasKanadeSettings settings{
                c.window, c.maxLevel, c.iterations, c.epsilon, c.initialFlow, c.minEigen};
            ASSERT_EQ(tracker::lucasKanadeSupports(from, to, settings), atLeast(util::KernelLevel::AVX2));
            if (!atLeast(util::KernelLevel::AVX2)) continue;

            std::vector<cv::Point2f> reference = initial;
            std::vector<uchar> found;
            std::vector<float> errors;
            cv::calcOpticalFlowPyrLK(from, to, points, reference, found, errors, cv::Size(c.window, c.window),
                c.maxLevel, cv::TermCriteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, c.iterations, c.epsilon),
                c.initialFlow ? cv::OPTFLOW_USE_INITIAL_FLOW : 0, c.minEigen);

            std::vector<cv::Point2f> ours = initial;
            std::vector<std::uint8_t> ourFound(points.size());
            tracker::trackLucasKanade(from, to, points.data(), ours.data(), ourFound.data(), points.size(), settings);
            for (std::size_t i = 0; i < points.size(); ++i) {
                SCOPED_TRACE(i);
                EXPECT_EQ(ourFound[i], found[i]);
                // Lost points' positions are whatever the last step left.
                EXPECT_EQ(ours[i].x, reference[i].x);
                EXPECT_EQ(ours[i].y, reference[i].y);
                tracked += found[i] != 0;
            }
            compared += points.size();
        }
    }
    if (atLeast(util::KernelLevel::AVX2)) {
        EXPECT_GT(tracked, compared / 3);
    }
}

// Layouts it does not handle are left to OpenCV: no derivatives, windows
// outside 8..15, levels of different sizes.
TEST_P(LucasKanadeTest, RefusesOtherLayouts) {
    const cv::Mat a = test::texture(100, 80), b = test::texture(100, 80, 9), c = test::texture(90, 80);
    const LucasKanadeSettings settings{11, 2, 20, 0.03, false, 0.001};
    EXPECT_EQ(
        tracker::lucasKanadeSupports(pyramid(a, 11, 2), pyramid(b, 11, 2), settings), atLeast(util::KernelLevel::AVX2));
    std::vector<cv::Mat> plain;
    cv::buildOpticalFlowPyramid(a, plain, cv::Size(11, 11), 2, false);
    EXPECT_FALSE(tracker::lucasKanadeSupports(plain, pyramid(b, 11, 2), settings));
    EXPECT_FALSE(tracker::lucasKanadeSupports(pyramid(a, 11, 2), pyramid(c, 11, 2), settings));
    for (int window : {7, 16, 21}) {
        LucasKanadeSettings s = settings;
        s.windowSize = window;
        EXPECT_FALSE(tracker::lucasKanadeSupports(pyramid(a, window, 2), pyramid(b, window, 2), s));
    }
}

QUORVANE_INSTANTIATE_KERNEL_LEVELS(LucasKanadeTest);

}  // namespace
