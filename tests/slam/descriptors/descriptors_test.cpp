// Descriptor families: properties, brute-force matching against OpenCV's
// matcher, map-point matching on a fake map, the builders' refusals and the
// OpenCV ORB and SIFT detectors against OpenCV itself.
#include "slam/descriptors/descriptors.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <random>

#include <opencv2/features2d.hpp>

#include "common/error_text.hpp"
#include "common/test_images.hpp"
#include "slam/descriptors/descriptors_opencv.hpp"

namespace {

using slam::DescriptorElement;
using slam::KeyPointDescriptors;

// Random descriptors, `perKeyPoint` of them per keypoint, and the same
// descriptors as an OpenCV matrix (one row each).
struct RandomSet {
    // Keypoints in insertion order, each followed by its `perKeyPoint` descriptors, holding the
    // same bytes as `rows`.
    KeyPointDescriptors set;
    // One row per descriptor: 32 CV_8U bytes for binary elements, 128 CV_32F floats (512 bytes)
    // for FLOAT32, the layout OpenCV's brute-force matcher reads.
    cv::Mat rows;
    // Maps an OpenCV row index back to its keypoint index, so per-row reference matches can be
    // compared with per-keypoint results.
    std::vector<int> keyPointOfRow;
};

// Row of descriptor d of keypoint k is k * perKeyPoint + d; with perKeyPoint 2, keypoint 2 owns
// rows 4 and 5. Each row is filled and then copied into the set straight away, so set order and
// row order agree.
RandomSet randomSet(int keyPoints, int perKeyPoint, DescriptorElement element, std::mt19937& rng) {
    RandomSet out;
    const bool binary = element == DescriptorElement::BINARY;
    out.rows = binary ? cv::Mat(keyPoints * perKeyPoint, 32, CV_8U) : cv::Mat(keyPoints * perKeyPoint, 128, CV_32F);
    std::uniform_int_distribution<int> byte(0, 255);
    std::uniform_real_distribution<float> value(0.0f, 1.0f);
    for (int k = 0; k < keyPoints; ++k) {
        // The keypoint is added before any of its descriptors; only its index matters here, so its
        // fields stay default.
        out.set.addKeyPoint({});
        for (int d = 0; d < perKeyPoint; ++d) {
            const int row = k * perKeyPoint + d;
            for (int c = 0; c < out.rows.cols; ++c) {
                if (binary) {
                    out.rows.at<std::uint8_t>(row, c) = static_cast<std::uint8_t>(byte(rng));
                } else {
                    out.rows.at<float>(row, c) = value(rng);
                }
            }
            // Byte length is cols times element size: 32 * 1 = 32 for binary, 128 * 4 = 512 for
            // float, the lengths the properties report for ORB and SIFT.
            out.set.addDescriptor(out.rows.ptr<std::uint8_t>(row), out.rows.cols * out.rows.elemSize(), element);
            out.keyPointOfRow.push_back(k);
        }
    }
    return out;
}

// Builds the descriptor properties and utilities for one descriptor type from otherwise default
// SLAM parameters. Members are initialised in declaration order, so `properties` exists before
// `utils` is built from it and is destroyed after it.
struct Family {
    odometry::ParametersSlam slam;
    std::unique_ptr<slam::DescriptorProperties> properties;
    std::unique_ptr<slam::DescriptorUtils> utils;

    explicit Family(int type) {
        slam.slamDescriptorType = type;
        properties = slam::DescriptorProperties::build(slam);
        utils = slam::DescriptorUtils::build(*properties, slam);
    }
};

TEST(DescriptorProperties, DistancesAndThresholds) {
    const Family orb(0);
    // 32 bytes are 256 bits; 0.2 of them gives 51.2.
    EXPECT_FLOAT_EQ(orb.properties->distanceThreshold(32, 0.2f), 51.2f);
    EXPECT_FLOAT_EQ(orb.properties->maxScaleRatio(), 2.4f);
    EXPECT_EQ(orb.properties->maxViewingAngle(), 60.0f);
    EXPECT_EQ(orb.properties->descriptorBytes(), 32u);
    std::array<std::uint8_t, 32> a{}, b{};
    b[0] = 0xff;
    b[31] = 0x81;
    // All-zero against 0xff at byte 0 (8 bits) and 0x81 at byte 31 (2 bits): Hamming distance 10,
    // so both ends of the 32 bytes are counted.
    EXPECT_EQ(orb.properties->distance(a.data(), b.data(), 4), 10.0f);

    const Family sift(2);
    EXPECT_FLOAT_EQ(sift.properties->distanceThreshold(512, 0.2f), 200000.0f);
    EXPECT_EQ(sift.properties->descriptorBytes(), 512u);
    EXPECT_EQ(sift.properties->maxScaleRatio(), 10.0f);
    // Float descriptors are passed as raw bytes, 128 floats making the 512-byte length.
    std::array<float, 128> x{}, y{};
    EXPECT_EQ(sift.properties->distance(
                  reinterpret_cast<const std::uint8_t*>(x.data()), reinterpret_cast<const std::uint8_t*>(y.data()), 64),
        0.0f);
    y[5] = 1;
    EXPECT_EQ(sift.properties->distance(
                  reinterpret_cast<const std::uint8_t*>(x.data()), reinterpret_cast<const std::uint8_t*>(y.data()), 64),
        1.0f);
    y[5] = 2;  // squared: no root
    EXPECT_EQ(sift.properties->distance(
                  reinterpret_cast<const std::uint8_t*>(x.data()), reinterpret_cast<const std::uint8_t*>(y.data()), 64),
        4.0f);

    // Types 3 and 8 use 1024-byte descriptors; types 4 and 7 use 512 bytes and give a threshold of
    // 3.0 at ratio 0.5, not the bit-count rule of ORB.
    for (int type : {3, 8}) EXPECT_EQ(Family(type).properties->descriptorBytes(), 1024u) << type;
    for (int type : {4, 7}) {
        const Family f(type);
        EXPECT_EQ(f.properties->descriptorBytes(), 512u);
        EXPECT_FLOAT_EQ(f.properties->distanceThreshold(512, 0.5f), 3.0f);
    }
}

// matchKeyPoints gives, per descriptor of the second set, OpenCV's
// brute-force match (same distance; the same keypoint unless tied).
TEST(DescriptorUtils, MatchKeyPointsAgreesWithOpenCVBruteForce) {
    // Fixed seed, so the random sets, and any ties in them, are the same on every run.
    std::mt19937 rng(5);
    for (const auto& [type, element, norm] : {std::make_tuple(0, DescriptorElement::BINARY, cv::NORM_HAMMING),
             std::make_tuple(2, DescriptorElement::FLOAT32, cv::NORM_L2)}) {
        Family family(type);
        // The first set has two descriptors per keypoint, so a keypoint's distance is that of its
        // nearer descriptor.
        const RandomSet first = randomSet(60, 2, element, rng);
        const RandomSet second = randomSet(40, 1, element, rng);
        std::vector<cv::DMatch> ours;
        family.utils->matchKeyPoints(first.set, second.set, ours);
        std::vector<cv::DMatch> reference;
        // OpenCV matches each row of the second set (query) against every row of the first
        // (train): one match per second-set descriptor, the direction matchKeyPoints(first,
        // second) uses.
        cv::BFMatcher(norm).match(second.rows, first.rows, reference);
        ASSERT_EQ(ours.size(), reference.size());
        for (std::size_t i = 0; i < ours.size(); ++i) {
            // OpenCV reports plain L2 while the family's float distance is squared, so the
            // reference is squared; the tolerance grows with the distance because squared values
            // reach far above 1.
            const float expected =
                norm == cv::NORM_L2 ? reference[i].distance * reference[i].distance : reference[i].distance;
            EXPECT_NEAR(ours[i].distance, expected, 1e-3 * std::max(1.0f, expected)) << type << " " << i;
            // Our queryIdx is a keypoint of the second set, hence the translation through
            // keyPointOfRow.
            EXPECT_EQ(ours[i].queryIdx, second.keyPointOfRow[reference[i].queryIdx]);
            EXPECT_EQ(ours[i].imgIdx, -1);
            // The matched keypoint holds a descriptor at that distance.
            bool found = false;
            // trainIdx is a keypoint, not a row, and a tie may pick another keypoint than OpenCV,
            // so it is enough that one of the matched keypoint's two descriptors lies at the
            // reference distance.
            for (int r = 0; r < first.rows.rows; ++r) {
                if (first.keyPointOfRow[r] != ours[i].trainIdx) continue;
                found = found ||
                    std::abs(cv::norm(second.rows.row(reference[i].queryIdx), first.rows.row(r), norm) -
                        reference[i].distance) < 1e-3;
            }
            EXPECT_TRUE(found) << type << " " << i;
        }
    }
}

TEST(DescriptorUtils, MatchKeyPointsEdgeCases) {
    std::mt19937 rng(9);
    Family orb(0);
    RandomSet first = randomSet(5, 1, DescriptorElement::BINARY, rng);
    RandomSet second = randomSet(3, 2, DescriptorElement::BINARY, rng);
    std::vector<cv::DMatch> out;
    orb.utils->matchKeyPoints(first.set, second.set, out);
    // 3 keypoints times 2 descriptors give 6 matches; queryIdx names the keypoint, so matches 0
    // and 1 both carry keypoint 0 and match 5 keypoint 2.
    ASSERT_EQ(out.size(), 6u);  // one per descriptor of the second set
    EXPECT_EQ(out[0].queryIdx, 0);
    EXPECT_EQ(out[1].queryIdx, 0);
    EXPECT_EQ(out[5].queryIdx, 2);

    // A copy of a first-set descriptor: the earlier of two equal ones wins.
    KeyPointDescriptors twins;
    twins.addKeyPoint({});
    twins.addDescriptor(first.rows.ptr<std::uint8_t>(3), 32);
    KeyPointDescriptors repeated;
    for (int k = 0; k < 2; ++k) {
        repeated.addKeyPoint({});
        repeated.addDescriptor(first.rows.ptr<std::uint8_t>(3), 32);
    }
    // Both keypoints of `repeated` lie at distance 0 from the single twin; trainIdx 0 shows the
    // earlier keypoint is kept.
    orb.utils->matchKeyPoints(repeated, twins, out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].trainIdx, 0);
    EXPECT_EQ(out[0].distance, 0.0f);

    // `out` held one match beforehand and ends empty, so the output is replaced rather than
    // appended to; an empty set on either side yields no match.
    orb.utils->matchKeyPoints(KeyPointDescriptors(), second.set, out);
    EXPECT_TRUE(out.empty());
    orb.utils->matchKeyPoints(first.set, KeyPointDescriptors(), out);
    EXPECT_TRUE(out.empty());

    // Sets of another length or element type are refused instead of read
    // with the wrong stride.
    RandomSet floats = randomSet(2, 1, DescriptorElement::FLOAT32, rng);
    // A binary set against a float set, two float sets under the ORB family, and binary sets under
    // the SIFT family are all refused.
    EXPECT_THROW(orb.utils->matchKeyPoints(first.set, floats.set, out), std::invalid_argument);
    EXPECT_THROW(orb.utils->matchKeyPoints(floats.set, floats.set, out), std::invalid_argument);
    Family sift(2);
    EXPECT_THROW(sift.utils->matchKeyPoints(first.set, second.set, out), std::invalid_argument);
}

// The map's descriptor services over plain tables.
class FakeMap : public slam::MapDescriptors {
public:
    // Each descriptor is appended as 32 bytes to the point's list; an empty list still creates the
    // entry, so the point is known but hasDescriptors reports false.
    void add(std::int32_t point, const std::vector<std::array<std::uint8_t, 32>>& descriptors) {
        for (const auto& d : descriptors) lists_[point].append({}, d.data(), 32);
        if (descriptors.empty()) lists_[point];
    }
    std::vector<std::int32_t> observed;

    // The same observed points are returned for every key frame id.
    std::vector<std::int32_t> observedMapPoints(std::uint32_t) const override { return observed; }
    bool hasDescriptors(std::int32_t id) const override {
        const auto it = lists_.find(id);
        return it != lists_.end() && !it->second.observations.empty();
    }
    std::vector<slam::DescriptorObservationView> descriptorObservations(std::int32_t id) const override {
        std::vector<slam::DescriptorObservationView> out;
        // at() throws for a point never added; `add` with no descriptors avoids that for point 3.
        const slam::DescriptorList& list = lists_.at(id);
        for (std::size_t i = 0; i < list.observations.size(); ++i) out.push_back(list.view(i));
        return out;
    }
    std::uint64_t descriptorBytes() const override { return 32; }
    // Reading an unknown key frame throws, while the OrCreate variant default-constructs one.
    const slam::FrameDescriptors& keyFrameFeatures(std::uint32_t id) const override { return frames_.at(id); }
    slam::FrameDescriptors& keyFrameFeaturesOrCreate(std::uint32_t id) override { return frames_[id]; }

private:
    std::map<std::int32_t, slam::DescriptorList> lists_;
    std::map<std::uint32_t, slam::FrameDescriptors> frames_;
};

// Sets the lowest `bits` bits, from byte 0 upward, so withBits(a) and withBits(b) differ in
// exactly |a - b| bits; withBits(256) is all ones.
std::array<std::uint8_t, 32> withBits(int bits) {
    std::array<std::uint8_t, 32> d{};
    for (int b = 0; b < bits; ++b) d[b / 8] |= static_cast<std::uint8_t>(1u << (b % 8));
    return d;
}

TEST(DescriptorUtils, MatchMapPointsKeepsTheNearestOtherPointWithinTheThreshold) {
    FakeMap map;
    // Threshold 0.2 of 256 bits = 51.2.
    map.add(1, {withBits(0), withBits(256)});
    map.add(2, {withBits(100)});
    map.add(3, {});  // no descriptors: skipped
    map.add(10, {withBits(51)});
    map.add(11, {withBits(130)});
    map.add(12, {withBits(52), withBits(151)});
    // Observed points are the queries and the candidate list the trains; output queryIdx and
    // trainIdx are map point ids, not positions.
    map.observed = {1, 2, 3, 10};
    Family orb(0);
    std::vector<cv::DMatch> out;
    // For point 2, candidate 10 at 49 bits is also within 51.2, but 11 at 30 bits is nearer.
    // Candidate 12 is 52 bits from point 1's first descriptor and 105 from its second, both above
    // the threshold.
    orb.utils->matchMapPoints(map, 0, {10, 11, 12, 1}, out, 0.2f);
    // 1: nearest other candidate 10 at 51 bits (its own descriptors are
    // skipped); 2: nearest 11 at 30 bits; 10: nearest 12 at 1 bit, never 10.
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0].queryIdx, 1);
    EXPECT_EQ(out[0].trainIdx, 10);
    EXPECT_EQ(out[0].distance, 51.0f);
    EXPECT_EQ(out[1].queryIdx, 2);
    EXPECT_EQ(out[1].trainIdx, 11);
    EXPECT_EQ(out[2].queryIdx, 10);
    EXPECT_EQ(out[2].trainIdx, 12);
    EXPECT_EQ(out[2].distance, 1.0f);

    // A distance exactly at the threshold matches, one above does not.
    map.observed = {1};
    // 51 / 256 of 256 bits is exactly 51, so the 51-bit distance between points 1 and 10 passes;
    // at 50 / 256 the threshold is 50 and it fails.
    orb.utils->matchMapPoints(map, 0, {10}, out, 51.0f / 256.0f);
    EXPECT_EQ(out.size(), 1u);
    orb.utils->matchMapPoints(map, 0, {10}, out, 50.0f / 256.0f);
    EXPECT_TRUE(out.empty());
    // An empty candidate list yields no matches even at ratio 1.0, and clears the earlier result.
    orb.utils->matchMapPoints(map, 0, {}, out, 1.0f);
    EXPECT_TRUE(out.empty());
}

// Equal distances keep the first nearest found: the point's own descriptors
// in their order, for each the candidates in the order given (not by id).
TEST(DescriptorUtils, MatchMapPointsKeepsTheFirstOfEqualDistances) {
    struct Case {
        const char* what;
        std::vector<std::int32_t> candidates;
        int expected;
    };
    const Case cases[] = {
        {"two candidates at 10 bits from the first own descriptor", {20, 21}, 20},
        {"the same, listed the other way round", {21, 20}, 21},
        {"5 bits from the first own descriptor before 5 from the second", {31, 30}, 30},
        {"the same, listed the other way round", {30, 31}, 30},
    };
    FakeMap map;
    map.add(1, {withBits(0), withBits(256)});
    map.add(20, {withBits(10)});
    map.add(21, {withBits(10)});
    // Both candidates 30 and 31 lie at 5 bits, so only the scan order decides between them.
    map.add(30, {withBits(5)});    // 5 bits from the first own descriptor
    map.add(31, {withBits(251)});  // 5 bits from the second
    map.observed = {1};
    Family orb(0);
    // A fresh output per case, so a stale match cannot satisfy the size check.
    for (const Case& c : cases) {
        std::vector<cv::DMatch> out;
        orb.utils->matchMapPoints(map, 0, c.candidates, out, 0.2f);
        ASSERT_EQ(out.size(), 1u) << c.what;
        EXPECT_EQ(out[0].trainIdx, c.expected) << c.what;
    }
}

TEST(DescriptorFamilies, BuildersRefuseUnsupportedTypes) {
    odometry::Parameters parameters;
    // errorText turns whatever the build throws into its message, "<no error>" when nothing is
    // thrown.
    const auto familyError = [&](int type) {
        parameters.slam.slamDescriptorType = type;
        return test::errorText([&] { slam::Descriptors::build(parameters); });
    };
    // Types 3 to 7 share one refusal, type 8 its own message, and the types either side of the
    // listed range (-1 and 9) another; only 0, 1 and 2 build a whole family.
    for (int type : {3, 4, 5, 6, 7}) EXPECT_EQ(familyError(type), "Quorvane error: x:600") << type;
    EXPECT_EQ(familyError(8), "Quorvane error: ONNX descriptors are not supported in this build.");
    EXPECT_EQ(familyError(9), "Quorvane error: x:584");
    EXPECT_EQ(familyError(-1), "Quorvane error: x:584");
    for (int type : {0, 1, 2}) EXPECT_EQ(familyError(type), "<no error>") << type;

    odometry::ParametersSlam slam;
    for (int type : {-1, 9}) {
        slam.slamDescriptorType = type;
        // The properties builder alone accepts types that the family builder refuses, such as 3,
        // 4, 7 and 8 above, but still refuses -1 and 9.
        EXPECT_EQ(test::errorText([&] { slam::DescriptorProperties::build(slam); }), "Quorvane error: x:652");
    }
    for (const auto& [type, text] :
        {std::make_pair(0, "Quorvane error: DescriptorsPropertiesFloat32 does not support ORB"),
            std::make_pair(1, "Quorvane error: DescriptorsPropertiesFloat32 does not support ORB"),
            std::make_pair(9, "Quorvane error: x:484")}) {
        slam.slamDescriptorType = type;
        // The float properties refuse both ORB types 0 and 1 with the same message.
        EXPECT_EQ(test::errorText([&] { slam::DescriptorsPropertiesFloat32 p(slam); }), text) << type;
    }

    // Matcher kind 1 makes the utilities builder refuse every type listed, grouped by message: the
    // ORB types, types 2 and 7, and type 8.
    slam.slamDescriptorMatcherKind = 1;
    for (const auto& [type, text] : {std::make_pair(0, "Quorvane error: x:621"),
             std::make_pair(1, "Quorvane error: x:621"), std::make_pair(2, "Quorvane error: x:609"),
             std::make_pair(7, "Quorvane error: x:609"), std::make_pair(8, "Quorvane error: x:630")}) {
        slam.slamDescriptorType = type;
        const auto properties = slam::DescriptorProperties::build(slam);
        EXPECT_EQ(test::errorText([&] { slam::DescriptorUtils::build(*properties, slam); }), text) << type;
    }
    // The own ORB family does not consult the matcher kind.
    parameters.slam.slamDescriptorMatcherKind = 1;
    // Type 0 still builds under matcher kind 1, while type 1 fails with the same message as its
    // utilities builder.
    EXPECT_EQ(familyError(0), "<no error>");
    EXPECT_EQ(familyError(1), "Quorvane error: x:621");

    parameters.slam.slamDescriptorMatcherKind = 0;
    parameters.slam.slamDescriptorType = 1;
    const auto family = slam::Descriptors::build(parameters);
    parameters.slam.slamDescriptorType = 3;
    // The family was built for type 1, yet createDetector is refused once the parameters it is
    // given name type 3.
    EXPECT_EQ(test::errorText([&] { family->createDetector(640, 480, 100, 0, parameters); }), "Quorvane error: x:56");
}

// The OpenCV family stores exactly what OpenCV's detectors give.
TEST(OpenCVDetector, StoresOpenCVKeyPointsAndDescriptors) {
    const cv::Mat image = test::greySample("graf1.png");
    QUORVANE_REQUIRE_TEST_DATA(!image.empty(), "OpenCV sample images");
    odometry::Parameters parameters;
    for (int type : {1, 2}) {
        parameters.slam.slamDescriptorType = type;
        const auto family = slam::Descriptors::build(parameters);
        const auto detector = family->createDetector(image.cols, image.rows, 300, 0.0f, parameters);
        KeyPointDescriptors out;
        detector->detect(image, out, nullptr);

        cv::Ptr<cv::Feature2D> reference;
        if (type == 1) {
            // The references use the settings the family's detectors must reproduce, with the same
            // 300-feature cap, since keypoints and descriptors are compared one for one.
            reference = cv::ORB::create(300, 1.2f, 8, 31, 0, 2, cv::ORB::HARRIS_SCORE, 31, 20);
        } else {
            reference = cv::SIFT::create(300, 4, 0.0066667, 10.0, 1.6);
        }
        std::vector<cv::KeyPoint> keyPoints;
        cv::Mat descriptors;
        reference->detectAndCompute(image, cv::noArray(), keyPoints, descriptors);
        ASSERT_EQ(out.size(), keyPoints.size()) << type;
        ASSERT_GT(out.size(), 100u);
        // ORB gives 32 bytes; SIFT gives 128 floats, 512 bytes.
        const std::uint64_t length = type == 1 ? 32 : 512;
        EXPECT_EQ(out.descriptorBytes(), length);
        EXPECT_EQ(out.descriptorElement(), type == 1 ? DescriptorElement::BINARY : DescriptorElement::FLOAT32);
        EXPECT_EQ(descriptors.cols * descriptors.elemSize(), length);
        for (std::size_t i = 0; i < keyPoints.size(); ++i) {
            const slam::DescriptorKeyPoint& k = out.keyPoint(i);
            ASSERT_TRUE(k.hasResponse && k.hasSize && k.hasAngle);
            EXPECT_EQ(k.x, keyPoints[i].pt.x);
            EXPECT_EQ(k.response, keyPoints[i].response);
            const auto range = out.descriptorsOf(i);
            ASSERT_EQ(range.size(), 1u);
            const slam::DescriptorRef d = *range.begin();
            EXPECT_EQ(std::memcmp(d.bytes, descriptors.ptr(static_cast<int>(i)), length), 0) << type << " " << i;
            // Only ORB descriptors carry a pyramid level and angle from the keypoint; SIFT
            // descriptors store 0 for both.
            EXPECT_EQ(d.level, type == 1 ? keyPoints[i].octave : 0);
            EXPECT_EQ(d.angle, type == 1 ? keyPoints[i].angle : 0.0f);
        }
        cv::Mat picture;
        // These detectors refuse to draw into a picture.
        EXPECT_EQ(test::errorText([&] { detector->write(picture); }), "Quorvane error: x:107");

        // A response threshold drops the weaker keypoints; the rest keep
        // their own descriptors.
        std::vector<float> responses;
        for (const cv::KeyPoint& k : keyPoints) responses.push_back(k.response);
        // nth_element puts the median response at index size / 2, so about half the keypoints fall
        // below the threshold.
        std::nth_element(responses.begin(), responses.begin() + responses.size() / 2, responses.end());
        const float threshold = responses[responses.size() / 2];
        const auto thresholded = family->createDetector(image.cols, image.rows, 300, threshold, parameters);
        KeyPointDescriptors strong;
        thresholded->detect(image, strong, nullptr);
        std::size_t expected = 0;
        for (std::size_t i = 0; i < keyPoints.size(); ++i) {
            // The comparison is strict, so a keypoint at exactly the threshold is kept.
            if (keyPoints[i].response < threshold) continue;
            ASSERT_LT(expected, strong.size());
            EXPECT_EQ(strong.keyPoint(expected).x, keyPoints[i].pt.x);
            // Survivors must come in the reference order and keep the descriptor computed for
            // them, so thresholding only removes entries.
            EXPECT_EQ(std::memcmp((*strong.descriptorsOf(expected).begin()).bytes, descriptors.ptr(static_cast<int>(i)),
                          length),
                0);
            ++expected;
        }
        EXPECT_EQ(strong.size(), expected);
        // At least one keypoint was dropped, so the threshold did take effect.
        EXPECT_LT(expected, keyPoints.size());
    }
}

}  // namespace
