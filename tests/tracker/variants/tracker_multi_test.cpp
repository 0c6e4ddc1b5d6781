// The multi-camera tracking variant against scenes with known geometry: a
// rendered stereo rig looking at a textured plane, and OpenCV's real
// Middlebury "Aloe" stereo pair with its ground-truth disparities.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include <opencv2/imgproc.hpp>

#include "common/rendered_rig.hpp"
#include "common/test_images.hpp"
#include "parameters/parameters.hpp"
#include "tracker/detection/feature_detector.hpp"
#include "tracker/variants/tracker_multi.hpp"

namespace {

using tracker::Feature;
using tracker::TrackerMulti;

// NaN for no values, which fails every comparison; callers ASSERT values
// first, so that an empty list stops the test with a clear message.
double median(std::vector<double> values) {
    if (values.empty()) return std::numeric_limits<double>::quiet_NaN();
    std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
    return values[values.size() / 2];
}

Eigen::Vector2d vec(const Feature::Point& p) { return Eigen::Vector2d(p.x, p.y); }

// The rig moves between two frame sets: a few centimetres and a degree.
Eigen::Isometry3d secondPose() {
    Eigen::Isometry3d pose = Eigen::Isometry3d::Identity();
    pose.linear() = Eigen::AngleAxisd(0.017, Eigen::Vector3d::UnitY()).toRotationMatrix();
    pose.translation() = Eigen::Vector3d(0.03, -0.01, 0.05);
    return pose;
}

class TrackerMultiTest : public ::testing::Test {
protected:
    TrackerMultiTest() : rig_(test::PinholeRig::stereo()), plane_(test::TexturedPlane::tilted()) {}

    std::shared_ptr<tracker::FrameSet> render(
        const Eigen::Isometry3d& pose, double time, int number, double secondCameraShiftY = 0, bool stereo = true) {
        std::vector<cv::Mat> images = {rig_.render(plane_, 0, pose)};
        if (stereo) images.push_back(test::shifted(rig_.render(plane_, 1, pose), 0, secondCameraShiftY));
        return maker().make(images, time, number);
    }

    test::FrameSetMaker& maker() {
        if (!maker_) maker_ = std::make_unique<test::FrameSetMaker>(rig_, parameters_);
        return *maker_;
    }

    tracker::Tracker::Input input(const std::shared_ptr<tracker::FrameSet>& set) {
        return {set, &overlaps_, &predictorFunction_, nullptr};
    }

    // Detects in `set`, with a fresh variant unless one exists, and numbers
    // the new features as the tracker front would.
    std::vector<Feature> detectIn(const std::shared_ptr<tracker::FrameSet>& set, int minDistance = 20) {
        if (!variant_) variant_ = TrackerMulti::build(*set, &overlaps_, parameters_);
        std::vector<Feature> found;
        variant_->detect(input(set), {}, found, minDistance, nullptr);
        int id = 1;
        for (Feature& f : found) f.id = id++;
        return found;
    }

    // The features of `list` by home camera, as the front keeps its history.
    static std::vector<std::vector<Feature>> byHome(const std::vector<Feature>& list, std::size_t cameras) {
        std::vector<std::vector<Feature>> out(cameras);
        for (const Feature& f : list) {
            if (Feature::isValid(f.status[0])) out.at(f.cameraIndex[0]).push_back(f);
        }
        return out;
    }

    // Error of observation k of `f` against the true pixel of the plane point
    // that observation 0 of `origin` saw in camera 0 at `poseA`.
    double error(const Feature& origin, const Eigen::Isometry3d& poseA, const Feature& f, int k,
        const Eigen::Isometry3d& poseB) const {
        const Eigen::Vector2d truth = rig_.transfer(plane_, vec(origin.pixel[0]), origin.cameraIndex[0], poseA,
            static_cast<std::size_t>(f.cameraIndex[k]), poseB);
        return (vec(f.pixel[k]) - truth).norm();
    }

    odometry::Parameters parameters_;
    test::PinholeRig rig_;
    test::TexturedPlane plane_;
    std::unique_ptr<test::FrameSetMaker> maker_;
    std::vector<tracker::OverlapRect> overlaps_;
    test::ConstantDepthPredictor predictor_;
    tracker::FlowPredictor predictorFunction_ = predictor_.function();
    std::unique_ptr<TrackerMulti> variant_;
};

// New corners of camera 0 are matched into camera 1 in the frame of their
// detection and land on the true pixel; camera 1 finds corners only outside
// the region camera 0 covers; each detector keeps to the track budget and
// to the minimum distance.
TEST_F(TrackerMultiTest, DetectionMakesStereoFeaturesAtTheTruePixels) {
    parameters_.tracker.maxTracks = 120;
    std::shared_ptr<tracker::FrameSet> set = render(Eigen::Isometry3d::Identity(), 0.0, 0);
    overlaps_ = test::FrameSetMaker::overlaps(*set);
    ASSERT_EQ(overlaps_.size(), 2u);
    const std::vector<Feature> found = detectIn(set, 24);

    int home0 = 0, home1 = 0, stereo = 0;
    std::vector<double> errors;
    for (const Feature& f : found) {
        EXPECT_EQ(f.status[0], 1);
        if (f.cameraIndex[0] == 1) {
            ++home1;
            // Outside the region of camera 1 that camera 0 covers.
            for (const tracker::OverlapRect& r : overlaps_) {
                if (r.from == 0 && r.to == 1) {
                    EXPECT_FALSE(f.pixel[0].x >= r.x0 && f.pixel[0].x < r.x1);
                }
            }
            continue;
        }
        ++home0;
        EXPECT_EQ(f.cameraIndex[1], 1);
        if (f.status[1] != 1) continue;
        ++stereo;
        errors.push_back(error(f, Eigen::Isometry3d::Identity(), f, 1, Eigen::Isometry3d::Identity()));
    }
    EXPECT_GT(home0, 100);
    EXPECT_LE(home0, 120);
    EXPECT_LE(home1, 120);
    EXPECT_GT(stereo, home0 * 9 / 10);
    ASSERT_FALSE(errors.empty()) << "no stereo match";
    EXPECT_LT(median(errors), 0.1);
    EXPECT_LT(*std::max_element(errors.begin(), errors.end()), 1.0);

    // No two corners of one camera closer than the minimum distance.
    for (std::size_t i = 0; i < found.size(); ++i) {
        for (std::size_t j = i + 1; j < found.size(); ++j) {
            if (found[i].cameraIndex[0] != found[j].cameraIndex[0]) continue;
            EXPECT_GE((vec(found[i].pixel[0]) - vec(found[j].pixel[0])).squaredNorm(), 24.0 * 24.0);
        }
    }
}

// Tracks continue into the next frame set at the true pixels of the moved
// rig, in both cameras, and the continuation indices point at them.
TEST_F(TrackerMultiTest, TracksFollowTheTrueMotion) {
    const Eigen::Isometry3d pose0 = Eigen::Isometry3d::Identity(), pose1 = secondPose();
    std::shared_ptr<tracker::FrameSet> set0 = render(pose0, 0.0, 0);
    overlaps_ = test::FrameSetMaker::overlaps(*set0);
    const std::vector<Feature> detected = detectIn(set0);
    const std::vector<std::vector<Feature>> previous = byHome(detected, 2);
    ASSERT_GT(previous[0].size(), 100u);

    std::shared_ptr<tracker::FrameSet> set1 = render(pose1, 0.1, 1);
    std::vector<Feature> features;
    std::vector<std::vector<std::uint64_t>> previousToCurrent(2);
    predictor_.calls.clear();
    variant_->track(input(set1), {set0, set0}, previous, features, previousToCurrent, nullptr);

    ASSERT_EQ(previousToCurrent[0].size(), previous[0].size());
    ASSERT_EQ(previousToCurrent[1].size(), previous[1].size());
    std::vector<double> temporal, stereo;
    for (std::size_t k = 0; k < previous[0].size(); ++k) {
        const Feature& before = previous[0][k];
        const Feature& now = features.at(previousToCurrent[0][k]);
        EXPECT_EQ(now.id, before.id);
        EXPECT_EQ(now.cameraIndex[0], 0);
        if (!Feature::isValid(now.status[0])) continue;
        temporal.push_back(error(before, pose0, now, 0, pose1));
        if (Feature::isValid(now.status[1])) {
            EXPECT_EQ(now.status[1], 1);  // a stereo track stays stereo
            stereo.push_back(error(before, pose0, now, 1, pose1));
        }
    }
    EXPECT_GT(temporal.size(), previous[0].size() * 9 / 10);
    EXPECT_GT(stereo.size(), temporal.size() * 8 / 10);
    ASSERT_FALSE(temporal.empty()) << "no track continued";
    ASSERT_FALSE(stereo.empty()) << "no stereo track continued";
    EXPECT_LT(median(temporal), 0.1);
    EXPECT_LT(median(stereo), 0.1);

    // Home-camera flows come from the previous frame of each camera with the
    // values (1, 0), stereo flows from camera 0 into camera 1 with (0, 0).
    tracker::FrameSet::FrameList before, now;
    set0->getVioFrames(before);
    set1->getVioFrames(now);
    ASSERT_GE(predictor_.calls.size(), 2u);
    EXPECT_EQ(predictor_.calls[0].fromPrevious, 1);
    EXPECT_EQ(predictor_.calls[0].from, before[0]);
    EXPECT_EQ(predictor_.calls[0].to, now[0]);
    const test::ConstantDepthPredictor::Call& last = predictor_.calls.back();
    EXPECT_EQ(last.fromPrevious, 0);
    EXPECT_EQ(last.toPrevious, 0);
    EXPECT_EQ(last.from, now[0]);
    EXPECT_EQ(last.to, now[1]);
}

// A second image off the epipolar geometry (moved 8 px down) is found by
// the flow, but the matches fail the epipolar check: second status 7, the
// home observation is kept.
TEST_F(TrackerMultiTest, MatchesOffTheEpipolarCurveGetStatusSeven) {
    std::shared_ptr<tracker::FrameSet> set = render(Eigen::Isometry3d::Identity(), 0.0, 0, 8.0);
    overlaps_ = test::FrameSetMaker::overlaps(*set);
    int home0 = 0, failed = 0, valid = 0;
    for (const Feature& f : detectIn(set)) {
        if (f.cameraIndex[0] != 0) continue;
        ++home0;
        EXPECT_EQ(f.status[0], 1);
        failed += f.status[1] == 7;
        valid += Feature::isValid(f.status[1]);
    }
    EXPECT_GT(failed, home0 * 8 / 10);
    EXPECT_LE(valid, home0 / 50);

    // Switched off, the same matches are kept.
    parameters_.tracker.stereoEpipolarThreshold = 0;
    variant_.reset();
    valid = 0;
    for (const Feature& f : detectIn(set)) valid += f.cameraIndex[0] == 0 && Feature::isValid(f.status[1]);
    EXPECT_GT(valid, home0 * 8 / 10);
}

// Matches landing outside the overlap rectangle get second status 6; without
// mono tracks the whole feature goes with it. Camera 1 detects only outside
// the rectangle.
TEST_F(TrackerMultiTest, MatchesOutsideTheOverlapGetStatusSix) {
    const float half = rig_.width / 2.0f;
    for (const bool allowMono : {true, false}) {
        SCOPED_TRACE(allowMono);
        parameters_.tracker.allowMonoTracks = allowMono;
        parameters_.tracker.maxTracks = 600;  // corners over the whole image
        overlaps_ = {{0, 1, 0, 0, half, static_cast<float>(rig_.height)}};
        variant_.reset();
        std::shared_ptr<tracker::FrameSet> set = render(Eigen::Isometry3d::Identity(), 0.0, 0);
        int inside = 0, outside = 0, home1 = 0;
        for (const Feature& f : detectIn(set)) {
            if (f.cameraIndex[0] == 1) {
                ++home1;
                EXPECT_GE(f.pixel[0].x, std::trunc(half));
                continue;
            }
            const double x = rig_.transfer(plane_, vec(f.pixel[0]), 0, Eigen::Isometry3d::Identity(), 1,
                                     Eigen::Isometry3d::Identity())
                                 .x();
            if (x > 10 && x < half - 3) {
                ++inside;
                EXPECT_TRUE(Feature::isValid(f.status[1])) << x;
                EXPECT_EQ(f.status[0], 1);
            } else if (x > half + 3) {
                ++outside;
                EXPECT_EQ(f.status[1], 6) << x;
                EXPECT_EQ(f.status[0], allowMono ? 1 : 6);
            }
        }
        EXPECT_GT(inside, 20);
        EXPECT_GT(outside, 20);
        EXPECT_GT(home1, 20);
    }
}

// A mono track whose second observation is found again keeps its number of
// observations (status 1 = 3) unless both stereoPairTracks and
// upgradeMonoTracksToStereo allow the upgrade (status 1 = 2); stereo tracks
// stay stereo (status 1 = 1).
TEST_F(TrackerMultiTest, MonoTracksAreUpgradedOnlyWhenAllowed) {
    struct Case {
        bool pairTracks;
        bool upgrade;
        std::int32_t expected;
    };
    for (const Case c : {Case{false, false, 3}, Case{true, false, 3}, Case{false, true, 3}, Case{true, true, 2}}) {
        SCOPED_TRACE(testing::Message() << c.pairTracks << c.upgrade);
        parameters_.tracker.stereoPairTracks = c.pairTracks;
        parameters_.tracker.upgradeMonoTracksToStereo = c.upgrade;
        variant_.reset();
        std::shared_ptr<tracker::FrameSet> set0 = render(Eigen::Isometry3d::Identity(), 0.0, 0);
        overlaps_ = test::FrameSetMaker::overlaps(*set0);
        std::vector<std::vector<Feature>> previous = byHome(detectIn(set0), 2);
        // Every other stereo feature of camera 0 lost its match last frame.
        for (std::size_t k = 0; k < previous[0].size(); k += 2) previous[0][k].status[1] = Feature::LOST;

        std::shared_ptr<tracker::FrameSet> set1 = render(secondPose(), 0.1, 1);
        std::vector<Feature> features;
        std::vector<std::vector<std::uint64_t>> previousToCurrent(2);
        variant_->track(input(set1), {set0, set0}, previous, features, previousToCurrent, nullptr);
        int mono = 0, stereo = 0;
        for (std::size_t k = 0; k < previous[0].size(); ++k) {
            const Feature& now = features[previousToCurrent[0][k]];
            if (now.status[0] != 1 || now.status[1] == 0 || now.status[1] >= 4) continue;
            if (k % 2 == 0) {
                EXPECT_EQ(now.status[1], c.expected);
                ++mono;
            } else {
                EXPECT_EQ(now.status[1], 1);
                ++stereo;
            }
        }
        EXPECT_GT(mono, 40);
        EXPECT_GT(stereo, 40);
    }
}

// One camera without overlaps: every feature is mono, and only home-camera
// flows run.
TEST_F(TrackerMultiTest, OneCameraGivesMonoFeatures) {
    rig_ = test::PinholeRig::mono();
    const Eigen::Isometry3d pose1 = secondPose();
    std::shared_ptr<tracker::FrameSet> set0 = render(Eigen::Isometry3d::Identity(), 0.0, 0, 0, false);
    overlaps_ = test::FrameSetMaker::overlaps(*set0);
    EXPECT_TRUE(overlaps_.empty());
    const std::vector<Feature> detected = detectIn(set0);
    ASSERT_GT(detected.size(), 100u);
    EXPECT_TRUE(predictor_.calls.empty());

    std::vector<Feature> features;
    std::vector<std::vector<std::uint64_t>> previousToCurrent(1);
    variant_->track(
        input(render(pose1, 0.1, 1, 0, false)), {set0}, byHome(detected, 1), features, previousToCurrent, nullptr);
    ASSERT_EQ(features.size(), detected.size());
    int tracked = 0;
    for (const Feature& f : features) {
        EXPECT_EQ(f.cameraIndex[0], 0);
        EXPECT_EQ(f.cameraIndex[1], -1);
        EXPECT_EQ(f.status[1], 0);
        tracked += f.status[0] == 1;
    }
    EXPECT_GT(tracked, static_cast<int>(detected.size()) * 9 / 10);
    ASSERT_EQ(predictor_.calls.size(), 1u);
    EXPECT_EQ(predictor_.calls[0].fromPrevious, 1);
}

// A camera whose previous frame set is missing is not tracked: its tracks
// are not continued and its continuation list stays empty.
TEST_F(TrackerMultiTest, CameraWithoutPreviousFrameIsSkipped) {
    std::shared_ptr<tracker::FrameSet> set0 = render(Eigen::Isometry3d::Identity(), 0.0, 0);
    overlaps_ = test::FrameSetMaker::overlaps(*set0);
    std::vector<std::vector<Feature>> previous = byHome(detectIn(set0), 2);
    Feature extra;
    extra.id = 999;
    extra.cameraIndex[0] = 1;
    extra.status[0] = 1;
    extra.pixel[0] = {700, 240};
    previous[1].push_back(extra);

    std::vector<Feature> features;
    std::vector<std::vector<std::uint64_t>> previousToCurrent(2);
    variant_->track(
        input(render(secondPose(), 0.1, 1)), {set0, nullptr}, previous, features, previousToCurrent, nullptr);
    EXPECT_EQ(features.size(), previous[0].size());
    EXPECT_TRUE(previousToCurrent[1].empty());
    for (const Feature& f : features) EXPECT_EQ(f.cameraIndex[0], 0);
}

// With sub-pixel refinement the detected corners are the detector's corners
// refined as cv::cornerSubPix refines them.
TEST_F(TrackerMultiTest, DetectedCornersAreRefinedToSubPixels) {
    rig_ = test::PinholeRig::mono();
    parameters_.tracker.subPixelIterations = 10;
    std::shared_ptr<tracker::FrameSet> set = render(Eigen::Isometry3d::Identity(), 0.0, 0, 0, false);
    const std::vector<Feature> found = detectIn(set, 20);

    const cv::Mat& image = set->frames[0]->bitmap->asMat();
    std::unique_ptr<tracker::FeatureDetector> detector =
        tracker::FeatureDetector::build(image.cols, image.rows, parameters_.tracker, nullptr, 0);
    std::vector<Feature::Point> corners;
    detector->detect(image, corners, {}, 20, nullptr);
    std::vector<cv::Point2f> refined;
    for (const Feature::Point& p : corners) refined.emplace_back(p.x, p.y);
    cv::cornerSubPix(image, refined, cv::Size(7, 7), cv::Size(-1, -1),
        cv::TermCriteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 10, 0.03));

    ASSERT_EQ(found.size(), corners.size());
    int moved = 0;
    for (std::size_t i = 0; i < found.size(); ++i) {
        EXPECT_EQ(found[i].pixel[0].x, refined[i].x);
        EXPECT_EQ(found[i].pixel[0].y, refined[i].y);
        moved += found[i].pixel[0].x != corners[i].x;
    }
    EXPECT_GT(moved, static_cast<int>(found.size()) / 2);
}

// OpenCV's real Middlebury "Aloe" pair (rectified), at quarter size, seen by
// a rig of f = 350 px and a 16 cm baseline: stereo matches agree with the
// ground-truth disparities (12 to 40 px), and tracks follow a known image
// motion of both cameras into the next frame set.
TEST(TrackerMultiRealImages, AloePairMatchesGroundTruth) {
    const cv::Mat leftFull = test::greySample("aloeL.jpg");
    const cv::Mat rightFull = test::greySample("aloeR.jpg");
    const cv::Mat truth = test::greySample("aloeGT.png");
    QUORVANE_REQUIRE_TEST_DATA(!(leftFull.empty() || rightFull.empty() || truth.empty()), "OpenCV sample images");
    cv::Mat left, right;
    cv::resize(leftFull, left, cv::Size(), 0.25, 0.25, cv::INTER_AREA);
    cv::resize(rightFull, right, cv::Size(), 0.25, 0.25, cv::INTER_AREA);

    odometry::Parameters parameters;
    test::PinholeRig rig = test::PinholeRig::stereo(0.16);
    rig.width = left.cols;
    rig.height = left.rows;
    rig.focal = 350;
    test::FrameSetMaker maker(rig, parameters);
    std::shared_ptr<tracker::FrameSet> set0 = maker.make({left, right}, 0.0, 0);
    const std::vector<tracker::OverlapRect> overlaps = test::FrameSetMaker::overlaps(*set0);
    test::ConstantDepthPredictor predictor;
    predictor.depth = 2.2;  // about the median depth of the scene
    const tracker::FlowPredictor function = predictor.function();
    std::unique_ptr<TrackerMulti> variant = TrackerMulti::build(*set0, &overlaps, parameters);

    std::vector<Feature> found;
    variant->detect({set0, &overlaps, &function, nullptr}, {}, found, 8, nullptr);
    int stereo = 0, id = 0;
    std::vector<double> disparityErrors;
    for (Feature& f : found) {
        f.id = ++id;
        if (f.cameraIndex[0] != 0 || !Feature::isValid(f.status[1])) continue;
        ++stereo;
        const double d = truth.at<uchar>(static_cast<int>(4 * f.pixel[0].y), static_cast<int>(4 * f.pixel[0].x)) / 4.0;
        if (d < 2) continue;  // unknown
        disparityErrors.push_back(std::abs((f.pixel[0].x - f.pixel[1].x) - d));
    }
    EXPECT_GT(stereo, 100);
    ASSERT_GT(disparityErrors.size(), stereo / 2u);
    // Corners sit on depth edges of the leaves, where one ground-truth pixel
    // need not be the disparity of the whole window: most, not all, agree.
    const std::size_t close =
        std::count_if(disparityErrors.begin(), disparityErrors.end(), [](double e) { return e <= 1.5; });
    EXPECT_GT(close, disparityErrors.size() * 7 / 10);
    EXPECT_LT(median(disparityErrors), 0.5);

    // Both images move by (3.5, -2.25) px.
    std::shared_ptr<tracker::FrameSet> set1 =
        maker.make({test::shifted(left, 3.5, -2.25), test::shifted(right, 3.5, -2.25)}, 0.1, 1);
    std::vector<std::vector<Feature>> previous(2);
    for (const Feature& f : found) previous[f.cameraIndex[0]].push_back(f);
    std::vector<Feature> features;
    std::vector<std::vector<std::uint64_t>> previousToCurrent(2);
    variant->track({set1, &overlaps, &function, nullptr}, {set0, set0}, previous, features, previousToCurrent, nullptr);
    std::vector<double> errors;
    for (std::size_t k = 0; k < previous[0].size(); ++k) {
        const Feature& now = features[previousToCurrent[0][k]];
        if (now.status[0] != 1) continue;
        const Feature::Point& p = previous[0][k].pixel[0];
        errors.push_back(std::hypot(now.pixel[0].x - (p.x + 3.5), now.pixel[0].y - (p.y - 2.25)));
    }
    EXPECT_GT(errors.size(), previous[0].size() * 9 / 10);
    ASSERT_FALSE(errors.empty()) << "no track continued";
    EXPECT_LT(median(errors), 0.05);
    std::sort(errors.begin(), errors.end());
    EXPECT_LT(errors[errors.size() * 95 / 100], 0.3);
}

}  // namespace
