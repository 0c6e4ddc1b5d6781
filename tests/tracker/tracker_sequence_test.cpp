// The whole tracker over sequences: a rendered stereo rig moving through a
// scene with an independently moving object (known truth), and OpenCV's real
// optical-flow and stereo image pairs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>

#include <opencv2/video/tracking.hpp>

#include "common/rendered_rig.hpp"
#include "common/test_images.hpp"
#include "tracker/tracker.hpp"

namespace {

using tracker::Feature;
using tracker::Tracker;

// Sorts a copy and returns the element at index floor(q·(n−1)). For 21 values, q = 0.5 picks index
// 10 and q = 0.95 picks index 19. Every caller asserts a large enough list before calling.
double quantile(std::vector<double> values, double q) {
    std::sort(values.begin(), values.end());
    return values.at(static_cast<std::size_t>(q * (values.size() - 1)));
}

// The rig moves steadily; a textured square slides across both images in a
// way that no rigid motion of the rig explains.
class RenderedSequence : public ::testing::Test {
protected:
    // Track statistics are turned on here so that the last frame set carries a statistics report
    // for the test to check.
    RenderedSequence() : rig_(test::PinholeRig::stereo()), plane_(test::TexturedPlane::tilted()) {
        parameters_.tracker.trackStatistics = true;
        patch_ = test::blockTexture(70, 70, 5, 11);
    }

    // The rotation grows by 0.003 rad per frame about the normalised axis (0.2, 1, 0), and the
    // translation grows linearly. At k = 10 that is 0.03 rad and a translation of (0.15, 0.04,
    // 0.1).
    Eigen::Isometry3d poseAt(int k) const {
        Eigen::Isometry3d pose = Eigen::Isometry3d::Identity();
        pose.linear() = Eigen::AngleAxisd(0.003 * k, Eigen::Vector3d(0.2, 1, 0).normalized()).toRotationMatrix();
        pose.translation() = Eigen::Vector3d(0.015 * k, 0.004 * k, 0.01 * k);
        return pose;
    }
    // The same rectangle is used in both cameras, so the square has no shift between the stereo
    // images. It moves 7 px right and 3 px down per frame: (200,150) at k = 0 and (291,189) at k =
    // 13.
    cv::Rect patchAt(int k) const { return cv::Rect(200 + 7 * k, 150 + 3 * k, patch_.cols, patch_.rows); }

    // Each camera's render is overwritten by the patch at the frame's rectangle. The frame time is
    // 0.05·k and the frame number is k. A fresh TrackerDebug is attached so the tracker can fill
    // this set's report.
    std::shared_ptr<tracker::FrameSet> frameSet(int k) {
        std::vector<cv::Mat> images;
        for (int c = 0; c < 2; ++c) {
            cv::Mat image = rig_.render(plane_, c, poseAt(k));
            patch_.copyTo(image(patchAt(k)));
            images.push_back(image);
        }
        // The maker is built once, with parameters_ as already configured, and then reused by
        // every frame set.
        if (!maker_) maker_ = std::make_unique<test::FrameSetMaker>(rig_, parameters_);
        std::shared_ptr<tracker::FrameSet> set = maker_->make(images, 0.05 * k, k);
        set->trackerDebug = std::make_unique<tracker::TrackerDebug>();
        return set;
    }

    odometry::Parameters parameters_;
    test::PinholeRig rig_;
    test::TexturedPlane plane_;
    cv::Mat patch_;
    std::unique_ptr<test::FrameSetMaker> maker_;
};

// Tracks survive the sequence at the true pixels of the scene; tracks on the
// sliding square are rejected; the statistics report the ended tracks.
TEST_F(RenderedSequence, TracksFollowTheSceneAndOutliersAreRejected) {
    std::unique_ptr<Tracker> t = Tracker::build(parameters_);
    test::ConstantDepthPredictor predictor;
    // The tracker gets the address of this function object, so it has to outlive every process
    // call.
    const tracker::FlowPredictor function = predictor.function();
    std::vector<tracker::OverlapRect> overlaps;
    struct Origin {
        int frame;
        Eigen::Vector2d pixel;
    };
    std::map<int, Origin> origins;  // where each track was first output
    std::vector<Feature> out;
    std::shared_ptr<tracker::FrameSet> last;
    const int frames = 14;
    std::size_t firstTracks = 0;
    int onPatch = 0;
    std::vector<double> errors, stereoErrors;
    for (int k = 0; k < frames; ++k) {
        last = frameSet(k);
        // The overlaps are computed from the first frame set only and reused, since the rig never
        // changes.
        if (overlaps.empty()) overlaps = test::FrameSetMaker::overlaps(*last);
        t->process({last, &overlaps, &function, nullptr}, out);
        // Frame 2 is the first frame with tracks in the output: the oldest final age of frames − 2
        // = 12 fits tracks born here with age 1.
        if (k == 2) firstTracks = out.size();
        for (const Feature& f : out) {
            // Only the first appearance is stored, so origin holds the frame and the camera-0
            // pixel where the track was first output.
            if (!origins.count(f.id)) origins[f.id] = {k, Eigen::Vector2d(f.pixel[0].x, f.pixel[0].y)};
            // The sliding square's tracks that got through its first frames.
            const cv::Rect inner = patchAt(k) - cv::Point(-8, -8) - cv::Size(16, 16);
            // The square is inset by 8 px on each side, e.g. x 208..261 and y 158..211 at k = 0.
            // This keeps tracks on its border from counting. Tracks of age 3 or more inside it are
            // ones that escaped rejection.
            if (f.age >= 3 &&
                inner.contains(cv::Point(static_cast<int>(f.pixel[0].x), static_cast<int>(f.pixel[0].y)))) {
                ++onPatch;
            }
            const Origin& o = origins[f.id];
            // Tracks are skipped on their first output frame, where there is nothing to compare.
            // Tracks that started on the sliding square are skipped too, because the plane
            // transfer does not describe their motion.
            if (o.frame == k ||
                patchAt(o.frame).contains(cv::Point(static_cast<int>(o.pixel.x()), static_cast<int>(o.pixel.y())))) {
                continue;
            }
            // The true position comes from mapping the origin pixel through the plane, from camera
            // 0 at the origin pose to camera 0 at the current pose.
            const Eigen::Vector2d truth = rig_.transfer(plane_, o.pixel, 0, poseAt(o.frame), 0, poseAt(k));
            errors.push_back((truth - Eigen::Vector2d(f.pixel[0].x, f.pixel[0].y)).norm());
            // A stereo error is scored only when camera 1 has a valid match. The truth is mapped
            // into camera 1 at the current pose.
            if (Feature::isValid(f.status[1])) {
                const Eigen::Vector2d truth1 = rig_.transfer(plane_, o.pixel, 0, poseAt(o.frame), 1, poseAt(k));
                stereoErrors.push_back((truth1 - Eigen::Vector2d(f.pixel[1].x, f.pixel[1].y)).norm());
            }
        }
    }
    ASSERT_GT(firstTracks, 100u);
    int survivors = 0;
    // Counts tracks first output at frame 2 that are still present after the last frame, i.e.
    // tracks that lived 12 frames.
    for (const Feature& f : out) survivors += origins[f.id].frame == 2;
    EXPECT_GT(survivors, static_cast<int>(firstTracks) / 2);
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(
        std::max_element(out.begin(), out.end(), [](auto& a, auto& b) { return a.age < b.age; })->age, frames - 2);

    // The pixel errors are counted over all frames, so the sizes are totals of track observations.
    ASSERT_GT(errors.size(), 1000u);
    EXPECT_LT(quantile(errors, 0.5), 0.1);
    EXPECT_LT(quantile(errors, 0.95), 0.5);
    ASSERT_GT(stereoErrors.size(), 500u);
    EXPECT_LT(quantile(stereoErrors, 0.5), 0.1);
    // Across the whole run at most two square observations of age 3 or more may pass.
    EXPECT_LE(onPatch, 2);

    ASSERT_TRUE(last->trackerDebug->statisticsReport);
    EXPECT_GT(last->trackerDebug->statisticsReport->endTotal.sum(), 0.0);
    EXPECT_GT(last->trackerDebug->statisticsReport->startRecent.sum(), 0.0);
}

// OpenCV's real optical-flow pairs, as a mono sequence (first image twice,
// then the second): the surviving tracks are where OpenCV's own
// Lucas-Kanade puts the detected corners in the second image.
TEST(RealSequence, TracksAgreeWithOpenCvOnRealPairs) {
    // Each sample pair runs with its own tracker and maker, and SCOPED_TRACE names the failing
    // pair.
    for (const char* name : {"rubberwhale", "basketball"}) {
        SCOPED_TRACE(name);
        const cv::Mat first = test::greySample(std::string(name) + "1.png");
        const cv::Mat second = test::greySample(std::string(name) + "2.png");
        QUORVANE_REQUIRE_TEST_DATA(!(first.empty() || second.empty()), "OpenCV sample images");
        odometry::Parameters parameters;
        parameters.tracker.trackerDebugMode = 1;
        test::PinholeRig rig = test::PinholeRig::mono();
        rig.width = first.cols;
        rig.height = first.rows;
        rig.focal = 500;
        test::FrameSetMaker maker(rig, parameters);
        std::unique_ptr<Tracker> t = Tracker::build(parameters);
        test::ConstantDepthPredictor predictor;
        const tracker::FlowPredictor function = predictor.function();
        const std::vector<tracker::OverlapRect> overlaps;
        std::vector<Feature> out;
        std::shared_ptr<tracker::FrameSet> last;
        int k = 0;
        // The first image is fed twice and then the second. Frame 0 starts the history, frame 1
        // detects on the first image, and frame 2 tracks into the second.
        for (const cv::Mat& image : {first, first, second}) {
            last = maker.make({image}, 0.1 * k, k);
            ++k;
            last->trackerDebug = std::make_unique<tracker::TrackerDebug>();
            t->process({last, &overlaps, &function, nullptr}, out);
        }
        // These are the features before the last step, i.e. their positions in the first image,
        // which become the starting points for OpenCV.
        const std::vector<Feature>& adopted = last->trackerDebug->previousFeatures;
        ASSERT_GT(adopted.size(), 100u);
        std::vector<cv::Point2f> points;
        for (const Feature& f : adopted) points.emplace_back(f.pixel[0].x, f.pixel[0].y);
        const odometry::ParametersTracker& p = parameters.tracker;
        std::vector<cv::Point2f> flowed;
        std::vector<uchar> found;
        std::vector<float> errors;
        // OpenCV runs with the tracker's own window, pyramid levels, termination criteria and
        // minimum-eigenvalue threshold, so surviving tracks should agree to 1e-3 px.
        cv::calcOpticalFlowPyrLK(first, second, points, flowed, found, errors,
            cv::Size(p.opticalFlowWindowSize, p.opticalFlowWindowSize), p.opticalFlowMaxLevel,
            cv::TermCriteria(
                cv::TermCriteria::COUNT + cv::TermCriteria::EPS, p.opticalFlowMaxIterations, p.opticalFlowEpsilon),
            0, p.opticalFlowMinEigenThreshold);
        std::map<int, std::size_t> index;
        // Maps each track id to its position in points, flowed and found.
        for (std::size_t i = 0; i < adopted.size(); ++i) index[adopted[i].id] = i;
        ASSERT_GT(out.size(), adopted.size() / 2);
        for (const Feature& f : out) {
            // at() throws for an id absent from the previous features, so a track created in the
            // last step fails the test.
            const std::size_t i = index.at(f.id);
            EXPECT_TRUE(found[i]);
            EXPECT_NEAR(f.pixel[0].x, flowed[i].x, 1e-3);
            EXPECT_NEAR(f.pixel[0].y, flowed[i].y, 1e-3);
        }
    }
}

// OpenCV's real "Aloe" stereo pair (quarter size), then the same pair moved
// by a known image shift: stereo tracks keep ground-truth disparities through
// the whole tracker, and the temporal tracks follow the shift.
TEST(RealSequence, AloeStereoPairThroughTheTracker) {
    const cv::Mat leftFull = test::greySample("aloeL.jpg");
    const cv::Mat rightFull = test::greySample("aloeR.jpg");
    const cv::Mat truth = test::greySample("aloeGT.png");
    QUORVANE_REQUIRE_TEST_DATA(!(leftFull.empty() || rightFull.empty() || truth.empty()), "OpenCV sample images");
    cv::Mat left, right;
    // Both images are reduced to a quarter size. The ground-truth map stays at full size and is
    // scaled when it is read.
    cv::resize(leftFull, left, cv::Size(), 0.25, 0.25, cv::INTER_AREA);
    cv::resize(rightFull, right, cv::Size(), 0.25, 0.25, cv::INTER_AREA);

    odometry::Parameters parameters;
    parameters.tracker.trackerDebugMode = 1;
    test::PinholeRig rig = test::PinholeRig::stereo(0.16);
    rig.width = left.cols;
    rig.height = left.rows;
    rig.focal = 350;
    test::FrameSetMaker maker(rig, parameters);
    test::ConstantDepthPredictor predictor;
    predictor.depth = 2.2;
    const tracker::FlowPredictor function = predictor.function();
    std::unique_ptr<Tracker> t = Tracker::build(parameters);
    std::vector<tracker::OverlapRect> overlaps;
    std::vector<Feature> out;
    std::shared_ptr<tracker::FrameSet> last;
    // The same pair is fed twice, then both images are shifted by (+2.5, −1.5) px. The disparities
    // stay as they were, and every track should move by exactly that shift.
    const std::vector<std::vector<cv::Mat>> sequence = {
        {left, right}, {left, right}, {test::shifted(left, 2.5, -1.5), test::shifted(right, 2.5, -1.5)}};
    for (std::size_t k = 0; k < sequence.size(); ++k) {
        last = maker.make(sequence[k], 0.1 * k, static_cast<int>(k));
        last->trackerDebug = std::make_unique<tracker::TrackerDebug>();
        if (overlaps.empty()) overlaps = test::FrameSetMaker::overlaps(*last);
        t->process({last, &overlaps, &function, nullptr}, out);
    }
    std::map<int, Feature> before;
    // The features from frame 1, keyed by id, are the positions before the shift.
    for (const Feature& f : last->trackerDebug->previousFeatures) before[f.id] = f;
    ASSERT_GT(out.size(), 60u);
    std::vector<double> shiftErrors, disparityErrors;
    for (const Feature& f : out) {
        // Tracks that were new in the last frame have no earlier position and are skipped.
        if (!before.count(f.id)) continue;
        const Feature& b = before[f.id];
        shiftErrors.push_back(std::hypot(f.pixel[0].x - (b.pixel[0].x + 2.5), f.pixel[0].y - (b.pixel[0].y - 1.5)));
        if (!Feature::isValid(f.status[1])) continue;
        // Ground truth at the first position (the shift moves both images).
        const double d = truth.at<uchar>(static_cast<int>(4 * b.pixel[0].y), static_cast<int>(4 * b.pixel[0].x)) / 4.0;
        // The ground truth is read at 4× the quarter-size pixel and divided by 4 to get
        // quarter-size disparity, e.g. 120 → 30 px. Disparities below 2 are left out.
        if (d >= 2) disparityErrors.push_back(std::abs((f.pixel[0].x - f.pixel[1].x) - d));
    }
    ASSERT_GT(shiftErrors.size(), 60u);
    EXPECT_LT(quantile(shiftErrors, 0.5), 0.05);
    ASSERT_GT(disparityErrors.size(), 30u);
    EXPECT_LT(quantile(disparityErrors, 0.5), 0.5);
    EXPECT_LT(quantile(disparityErrors, 0.7), 1.5);
}

}  // namespace
