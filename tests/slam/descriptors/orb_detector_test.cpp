// The own ORB detector: its tables, budgets and border rule, and its
// orientations and descriptors against OpenCV's ORB on a real image.
#include "slam/descriptors/orb_detector.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <map>
#include <sstream>

#include <opencv2/features2d.hpp>
#include <opencv2/imgproc.hpp>

#include "common/test_images.hpp"

namespace {

using slam::KeyPointDescriptors;

std::unique_ptr<slam::Descriptors::Detector> ownOrb(
    int width, int height, int maxKeyPoints, const odometry::Parameters& parameters) {
    return slam::Descriptors::build(parameters)->createDetector(width, height, maxKeyPoints, 0.0f, parameters);
}

// Black image with Gaussian spots (sigma 1, peak 250) centred on pixels.
cv::Mat spots(int width, int height, const std::vector<cv::Point>& centres) {
    cv::Mat image(height, width, CV_8UC1, cv::Scalar(0));
    for (const cv::Point& c : centres) {
        for (int dy = -4; dy <= 4; ++dy) {
            for (int dx = -4; dx <= 4; ++dx) {
                image.at<std::uint8_t>(c.y + dy, c.x + dx) =
                    cv::saturate_cast<std::uint8_t>(250.0 * std::exp(-(dx * dx + dy * dy) / 2.0));
            }
        }
    }
    return image;
}

TEST(OrbDetector, TablesMatchOpenCVsOrb) {
    const std::array<int, 17> extent = slam::orbRowExtent();
    const std::array<int, 16> expected = {15, 15, 15, 15, 14, 14, 14, 13, 13, 12, 11, 10, 9, 8, 6, 3};
    for (std::size_t v = 0; v < expected.size(); ++v) EXPECT_EQ(extent[v], expected[v]) << v;

    // The pattern is exactly the copy of OpenCV's bit_pattern_31_ kept with the tests.
    std::ifstream csv(std::string(QUORVANE_TEST_DATA_DIR) + "/orb_pattern_31.csv");
    ASSERT_TRUE(csv.good());
    const auto& pattern = slam::orbTestPattern();
    std::string line;
    std::size_t pair = 0;
    while (std::getline(csv, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        int v[4];
        char comma;
        fields >> v[0] >> comma >> v[1] >> comma >> v[2] >> comma >> v[3];
        ASSERT_LT(pair, 256u);
        EXPECT_EQ(pattern[2 * pair][0], v[0]) << pair;
        EXPECT_EQ(pattern[2 * pair][1], v[1]) << pair;
        EXPECT_EQ(pattern[2 * pair + 1][0], v[2]) << pair;
        EXPECT_EQ(pattern[2 * pair + 1][1], v[3]) << pair;
        ++pair;
    }
    EXPECT_EQ(pair, 256u);
}

TEST(OrbDetector, LevelZeroTakesTheRemainderOfTheBudget) {
    odometry::Parameters parameters;
    slam::OrbDetector detector(640, 480, 500, parameters);
    // Level areas of the 1.2 pyramid: 307200, 213200, ... (950532 in all);
    // levels 1-7 get floor(500 * area / total), level 0 the rest.
    EXPECT_EQ(detector.levelBudgets(), (std::vector<int>{164, 112, 77, 54, 37, 26, 18, 12}));
}

TEST(OrbDetector, DropsCornersWithin19PixelsOfTheBorder) {
    odometry::Parameters parameters;
    parameters.slam.orbLevels = 1;
    const int w = 640, h = 480;
    // Columns 18 and w - 19 are dropped, 19 and w - 20 kept; rows alike.
    const std::vector<cv::Point> dropped = {{18, 100}, {w - 19, 200}, {100, 18}, {200, h - 19}};
    const std::vector<cv::Point> kept = {{19, 150}, {w - 20, 250}, {150, 19}, {250, h - 20}};
    std::vector<cv::Point> all = dropped;
    all.insert(all.end(), kept.begin(), kept.end());
    auto detector = ownOrb(w, h, 100, parameters);
    KeyPointDescriptors out;
    detector->detect(spots(w, h, all), out, nullptr);
    ASSERT_EQ(out.size(), kept.size());
    for (const cv::Point& p : kept) {
        bool found = false;
        for (std::uint64_t k = 0; k < out.size(); ++k) {
            const slam::DescriptorKeyPoint& kp = out.keyPoint(k);
            found = found || (kp.x == p.x && kp.y == p.y);
            // Only the position: the angle is in the descriptor's tag.
            EXPECT_FALSE(kp.hasResponse || kp.hasSize || kp.hasAngle);
        }
        EXPECT_TRUE(found) << p;
    }
}

TEST(OrbDetector, MergesTheSameCornerAcrossLevels) {
    odometry::Parameters parameters;
    parameters.slam.orbLevels = 2;
    const std::vector<cv::Point> centres = {{100, 100}, {300, 200}, {500, 300}};
    const cv::Mat image = spots(640, 480, centres);
    KeyPointDescriptors separate;
    ownOrb(640, 480, 100, parameters)->detect(image, separate, nullptr);
    EXPECT_EQ(separate.size(), 2 * centres.size());  // each spot on both levels

    parameters.slam.orbMergeRadius = 3;
    KeyPointDescriptors merged;
    ownOrb(640, 480, 100, parameters)->detect(image, merged, nullptr);
    ASSERT_EQ(merged.size(), centres.size());
    for (std::uint64_t k = 0; k < merged.size(); ++k) {
        std::vector<int> levels;
        for (const slam::DescriptorRef& d : merged.descriptorsOf(k)) levels.push_back(d.level);
        EXPECT_EQ(levels, (std::vector<int>{0, 1})) << k;
        // The level-0 position stays.
        EXPECT_EQ(merged.keyPoint(k).x, static_cast<float>(centres[k].x));
    }
}

TEST(OrbDetector, UnrotatedKeyPointReadsThePatternWithTheDescribedRounding) {
    // Pair 0 compares pattern point (8, -3) with (9, 5). Offsets are rounded
    // by truncating after adding 0.5, so even unrotated the row offset -3
    // becomes (int)(-2.5) = -2: darkening the pixel at column +8, row -2
    // sets bit 0; the pixel at row -3 and the transposed pixel do not.
    for (const auto& [dx, dy, bit] :
        {std::make_tuple(8, -2, 1), std::make_tuple(8, -3, 0), std::make_tuple(-3, 8, 0)}) {
        cv::Mat image(64, 64, CV_8UC1, cv::Scalar(128));
        image.at<std::uint8_t>(32 + dy, 32 + dx) = 0;
        std::uint8_t descriptor[32];
        slam::orbDescriptor(image, 32.0f, 32.0f, 0.0f, descriptor);
        EXPECT_EQ(descriptor[0] & 1, bit) << dx << "," << dy;
    }
}

// OpenCV's ORB on level 0 only: same FAST corners are not required, only
// that our orientation and descriptor of OpenCV's own keypoints agree.
TEST(OrbDetector, OrientationAndDescriptorsAgreeWithOpenCV) {
    const cv::Mat image = test::greySample("graf1.png");
    QUORVANE_REQUIRE_TEST_DATA(!image.empty(), "OpenCV sample images");
    cv::Ptr<cv::ORB> orb = cv::ORB::create(500, 1.2f, 1, 31, 0, 2, cv::ORB::HARRIS_SCORE, 31, 20);
    std::vector<cv::KeyPoint> keyPoints;
    orb->detect(image, keyPoints);
    ASSERT_GT(keyPoints.size(), 300u);
    cv::Mat reference;
    std::vector<cv::KeyPoint> described = keyPoints;
    orb->compute(image, described, reference);
    ASSERT_EQ(described.size(), keyPoints.size());

    cv::Mat blurred;
    cv::GaussianBlur(image, blurred, cv::Size(7, 7), 2.0, 2.0, cv::BORDER_REFLECT_101);
    const std::array<int, 17> extent = slam::orbRowExtent();
    std::size_t sameBits = 0;
    for (std::size_t i = 0; i < described.size(); ++i) {
        const cv::KeyPoint& k = described[i];
        // OpenCV's keypoints sit on pixels at level 0.
        EXPECT_NEAR(slam::orbOrientation(image, k.pt.x, k.pt.y, extent), k.angle, 1e-3) << i;
        std::uint8_t ours[32];
        slam::orbDescriptor(blurred, k.pt.x, k.pt.y, k.angle, ours);
        for (int b = 0; b < 32; ++b) {
            sameBits +=
                8 - static_cast<std::size_t>(__builtin_popcount(ours[b] ^ reference.at<std::uint8_t>(int(i), b)));
        }
    }
    // Rotated offsets are rounded by truncating after adding 0.5 where OpenCV
    // rounds to nearest, so negative offsets can land one pixel over.
    const double agreement = static_cast<double>(sameBits) / (256.0 * static_cast<double>(described.size()));
    std::cout << "bits equal to OpenCV's ORB: " << agreement * 100 << " %\n";
    EXPECT_GT(agreement, 0.9);
}

TEST(OrbDetector, RotatingTheImageRotatesTheAngles) {
    const cv::Mat image = test::greySample("graf1.png");
    QUORVANE_REQUIRE_TEST_DATA(!image.empty(), "OpenCV sample images");
    cv::Mat rotated;
    cv::rotate(image, rotated, cv::ROTATE_90_CLOCKWISE);  // (x, y) -> (h - 1 - y, x)
    odometry::Parameters parameters;
    parameters.slam.orbLevels = 1;
    KeyPointDescriptors a, b;
    ownOrb(image.cols, image.rows, 400, parameters)->detect(image, a, nullptr);
    ownOrb(rotated.cols, rotated.rows, 400, parameters)->detect(rotated, b, nullptr);
    std::map<std::pair<int, int>, float> anglesAfter;
    for (std::uint64_t k = 0; k < b.size(); ++k) {
        anglesAfter[{int(b.keyPoint(k).x), int(b.keyPoint(k).y)}] = (*b.descriptorsOf(k).begin()).angle;
    }
    int pairs = 0, agreeing = 0;
    for (std::uint64_t k = 0; k < a.size(); ++k) {
        const auto it = anglesAfter.find({image.rows - 1 - int(a.keyPoint(k).y), int(a.keyPoint(k).x)});
        if (it == anglesAfter.end()) continue;
        ++pairs;
        // Image rows grow downwards, so a clockwise turn adds 90 degrees.
        const float expected = std::fmod((*a.descriptorsOf(k).begin()).angle + 90.0f, 360.0f);
        float difference = std::abs(it->second - expected);
        difference = std::min(difference, 360.0f - difference);
        if (difference < 1.0f) ++agreeing;
    }
    EXPECT_GT(pairs, 200);
    EXPECT_GE(agreeing, pairs * 95 / 100);
}

}  // namespace
