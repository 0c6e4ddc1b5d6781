/*
 * Tests checkStereoEpipolar, which tests the second pixel of each stereo match against the
 * epipolar curve of its first pixel and sets failing matches to status 7. It also tests the
 * helpers epipolarCurve, nearCurve and exportEpipolarCurves. The fixture builds a slightly
 * converging pair with a known second_T_first_. The match() helper then places second pixels at a
 * chosen depth and a signed pixel offset from that curve, so each expected decision follows from
 * the offset alone. The last test repeats the checks with frames of a configured FrameSet and
 * expects the same statuses and curves as with plain EpipolarFrame records.
 */
#include "tracker/outliers/stereo_epipolar.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include <Eigen/Geometry>
#include <opencv2/core.hpp>

#include "common/frame_set_fixtures.hpp"

namespace {

using tracker::Camera;
using tracker::EpipolarFrame;
using tracker::Feature;

// Places the principal point at the image centre, e.g. (640, 360) for 1280 x 720, so the camera
// has no distortion and a single focal length.
std::shared_ptr<const Camera> pinhole(int width, int height, double f) {
    Camera::Parameters p;
    p.focalLengthX = p.focalLengthY = f;
    p.principalPointX = width / 2.0;
    p.principalPointY = height / 2.0;
    return Camera::build(p, width, height);
}

// A camera that cannot unproject anything.
struct BlindCamera : Camera {
    // Returning false for every pixel means no first pixel can become a ray;
    // UnprojectableFirstPixelFails relies on this, and the other overrides only complete the
    // interface.
    bool pixelToRay(const Eigen::Vector2d&, Eigen::Vector3d&) const override { return false; }
    bool isValidPixel(const Eigen::Vector2d&) const override { return false; }
    bool rayToPixel(const Eigen::Vector3d&, Eigen::Vector2d&, Jacobian*) const override { return false; }
    double getFocalLength() const override { return 1; }
    void getSize(int& w, int& h) const override { w = 1280, h = 720; }
    Parameters getParameters() const override { return {}; }
    Eigen::Matrix3d getRotation() const override { return Eigen::Matrix3d::Identity(); }
};

// Both frames share one intrinsic camera, so every difference between the views comes from the
// extrinsic transforms set in SetUp.
class StereoEpipolarTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Horizontal stereo pair 10 cm apart, slightly converging: the
        // epipolar curves are not image rows.
        camera_ = pinhole(1280, 720, 700);
        // A small IMU-to-camera offset, so the frames are given relative to the IMU rather than as
        // camera 0 itself.
        Eigen::Matrix4d camera0_T_imu = Eigen::Matrix4d::Identity();
        camera0_T_imu.topRightCorner<3, 1>() << 0.02, -0.01, 0.0;
        Eigen::Matrix4d camera1_T_camera0 = Eigen::Matrix4d::Identity();
        // Rotations of 0.05 rad about Y and 0.02 rad about Z make the pair converge and roll, so
        // curves are bent and tilted instead of horizontal.
        camera1_T_camera0.topLeftCorner<3, 3>() = Eigen::AngleAxisd(0.05, Eigen::Vector3d::UnitY()).toRotationMatrix() *
            Eigen::AngleAxisd(0.02, Eigen::Vector3d::UnitZ()).toRotationMatrix();
        // A baseline of 10 cm along -x with small y and z components.
        camera1_T_camera0.topRightCorner<3, 1>() << -0.1, 0.003, 0.002;
        // Since second_ is camera1_T_camera0 * camera0_T_imu, the pose of the second camera
        // relative to the first is exactly camera1_T_camera0.
        second_T_first_ = camera1_T_camera0;
        first_ = {camera_.get(), camera0_T_imu, 1280, 720};
        second_ = {camera_.get(), camera1_T_camera0 * camera0_T_imu, 1280, 720};
    }

    // The pixel of camera 1 that sees what camera 0 sees at `pixel` at
    // distance `range` along the ray, moved by `offset` pixels along the
    // normal of the curve there.
    Feature::Point match(Feature::Point pixel, double range, double offset) const {
        Eigen::Vector3d ray;
        // The ray is scaled by the range without normalising here; CurveSamplesDoublingDepths
        // expects the same point as the curve's first sample at that distance.
        camera_->pixelToRay(Eigen::Vector2d(pixel.x, pixel.y), ray);
        // Moves the point at distance r into camera 1 and projects it; the lambda is reused for
        // the tangent.
        auto project = [&](double r) {
            const Eigen::Vector3d p =
                second_T_first_.topLeftCorner<3, 3>() * (ray * r) + second_T_first_.topRightCorner<3, 1>();
            Eigen::Vector2d q;
            camera_->rayToPixel(p, q);
            return q;
        };
        const Eigen::Vector2d q = project(range);
        // Central difference at plus and minus 1% of the range gives the curve's direction at that
        // depth.
        const Eigen::Vector2d tangent = (project(range * 1.01) - project(range * 0.99)).normalized();
        // Rotating the tangent by 90 degrees, (-ty, tx), gives the normal, so a positive or
        // negative offset moves the pixel to either side of the curve.
        const Eigen::Vector2d moved = q + offset * Eigen::Vector2d(-tangent.y(), tangent.x());
        return {static_cast<float>(moved.x()), static_cast<float>(moved.y())};
    }

    std::shared_ptr<const Camera> camera_;
    Eigen::Matrix4d second_T_first_;
    EpipolarFrame first_, second_;
    odometry::Parameters parameters_;
};

// Threshold 5 px at 720 px on a 1280 x 720 pair: 3.5 px from the curve
// survives, 5.5 px fails with status 7 in both observations.
TEST_F(StereoEpipolarTest, DistanceToCurveDecides) {
    const Feature::Point p0 = {400, 300};
    // Four matches share p0 and differ only in depth and offset; the fifth lies far away at 40 m.
    const std::vector<Feature::Point> first = {p0, p0, p0, p0, {900, 500}};
    const std::vector<Feature::Point> second = {match(p0, 3.0, 0.0), match(p0, 3.0, 3.5), match(p0, 3.0, 5.5),
        match(p0, 0.7, -5.5), match({900, 500}, 40.0, -3.5)};
    // Status 2 still counts as a tracked observation: index 3 starts with status0 2 and is still
    // checked and set to 7.
    std::vector<std::int32_t> status0 = {1, 1, 1, 2, 2}, status1 = {1, 2, 1, 1, 1};
    std::vector<Feature::Point> scratch;
    // Debug mode 3 makes the check record each failure in debug: first pixel, second pixel and
    // curve.
    parameters_.tracker.epipolarDebugMode = 3;
    tracker::TrackerDebug debug;
    tracker::checkStereoEpipolar(first, second, first_, second_, status0, status1, scratch, parameters_, false, &debug);
    // Index 2 (5.5 px) and index 3 (-5.5 px at 0.7 m) fail, and because the keep-first flag is
    // false both observations become 7; the others keep their statuses.
    EXPECT_EQ(status0, (std::vector<std::int32_t>{1, 1, 7, 7, 2}));
    EXPECT_EQ(status1, (std::vector<std::int32_t>{1, 2, 7, 7, 1}));
    // Two failures give two debug entries in match order, so entry 0 belongs to index 2.
    ASSERT_EQ(debug.epipolarFirst.size(), 2u);
    EXPECT_EQ(debug.epipolarSecond[0].x, second[2].x);
    EXPECT_FALSE(debug.epipolarCurves[0].empty());
}

// The check stops sampling a curve at its first sample or segment near the
// match: the same decisions as the whole curve (epipolarCurve, nearCurve)
// for many matches near and far from their curves, at the threshold's
// edge, close and at infinity; failures record the whole curve.
TEST_F(StereoEpipolarTest, SameDecisionsAsTheWholeCurve) {
    // A fixed seed keeps the 3000 matches the same on every run.
    cv::RNG rng(7);
    std::vector<Feature::Point> first, second;
    for (int i = 0; i < 3000; ++i) {
        const Feature::Point p = {rng.uniform(0.f, 1280.f), rng.uniform(0.f, 720.f)};
        first.push_back(p);
        // Ranges of exp(-1) to exp(6), about 0.37 m to 403 m, and offsets of up to 7 px on either
        // side put many matches near the 5 px edge.
        second.push_back(match(p, std::exp(rng.uniform(-1.0, 6.0)), rng.uniform(-7.0, 7.0)));
        // Every tenth second pixel is replaced by a random one up to 50 px outside the image,
        // giving matches unrelated to their curves.
        if (i % 10 == 0) second.back() = {rng.uniform(-50.f, 1330.f), rng.uniform(-50.f, 770.f)};
    }
    std::vector<std::int32_t> status0(first.size(), 1), status1(first.size(), 1);
    parameters_.tracker.epipolarDebugMode = 3;
    tracker::TrackerDebug debug;
    std::vector<Feature::Point> scratch;
    // The keep-first flag is true here, so failures set only status1 and status0 must stay 1.
    tracker::checkStereoEpipolar(first, second, first_, second_, status0, status1, scratch, parameters_, true, &debug);
    // The threshold scales with image height over 720; for these 720 px frames the distance equals
    // stereoEpipolarThreshold.
    const float distance = 720 * parameters_.tracker.stereoEpipolarThreshold / 720.f;
    std::size_t failed = 0;
    for (std::size_t i = 0; i < first.size(); ++i) {
        std::vector<Feature::Point> curve;
        tracker::epipolarCurve(first[i], *camera_, *camera_, second_T_first_, curve,
            static_cast<float>(parameters_.odometry.minVisualPointDistance));
        // An empty curve is treated as a failure, as nearCurve never accepts an empty curve.
        const bool near = !curve.empty() && tracker::nearCurve(second[i], curve, distance);
        ASSERT_EQ(status1[i], near ? 1 : 7) << i;
        EXPECT_EQ(status0[i], 1);
        if (near) continue;
        // Each failure must have a recorded curve, in match order, and its length must equal the
        // whole curve even though the check may stop sampling early.
        ASSERT_LT(failed, debug.epipolarCurves.size());
        EXPECT_EQ(debug.epipolarCurves[failed].size(), curve.size());
        ++failed;
    }
    EXPECT_EQ(failed, debug.epipolarCurves.size());
    // Both outcomes must be common, so the comparison covers passes and failures.
    EXPECT_GT(failed, first.size() / 10);
    EXPECT_LT(failed, first.size() * 9 / 10);
}

TEST_F(StereoEpipolarTest, InvalidMatchesAreSkippedAndKeepFirstSparesTheFirst) {
    const Feature::Point p0 = {400, 300};
    const std::vector<Feature::Point> first = {p0, p0};
    const std::vector<Feature::Point> second = {match(p0, 3.0, 20), match(p0, 3.0, 20)};
    // Index 0 has status0 3 and is skipped, so its 20 px error changes nothing; index 1 fails, and
    // with keep-first only status1 becomes 7.
    std::vector<std::int32_t> status0 = {3, 1}, status1 = {1, 1};
    std::vector<Feature::Point> scratch;
    tracker::checkStereoEpipolar(first, second, first_, second_, status0, status1, scratch, parameters_, true, nullptr);
    EXPECT_EQ(status0, (std::vector<std::int32_t>{3, 1}));
    EXPECT_EQ(status1, (std::vector<std::int32_t>{1, 7}));

    // Threshold 0: the check is off.
    status1 = {1, 1};
    // A threshold of 0 turns the check off, so the same 20 px error now passes.
    parameters_.tracker.stereoEpipolarThreshold = 0;
    tracker::checkStereoEpipolar(
        first, second, first_, second_, status0, status1, scratch, parameters_, false, nullptr);
    EXPECT_EQ(status1, (std::vector<std::int32_t>{1, 1}));
}

TEST_F(StereoEpipolarTest, UnprojectableFirstPixelFails) {
    const BlindCamera blind;
    // Same extrinsics as first_, but the camera cannot unproject, so no curve can be built.
    const EpipolarFrame blindFirst = {&blind, first_.camera_T_imu, 1280, 720};
    std::vector<std::int32_t> status0 = {1}, status1 = {1};
    std::vector<Feature::Point> scratch;
    tracker::checkStereoEpipolar(
        {{400, 300}}, {{380, 300}}, blindFirst, second_, status0, status1, scratch, parameters_, false, nullptr);
    // No curve samples are written to scratch, yet the match still fails in both observations.
    EXPECT_TRUE(scratch.empty());
    EXPECT_EQ(status0[0], 7);
    EXPECT_EQ(status1[0], 7);
}

// Element i of every list belongs to one match: lists of other lengths are
// refused before anything is read or changed.
TEST_F(StereoEpipolarTest, ListsOfDifferentLengthsAreRefused) {
    const std::vector<Feature::Point> two = {{400, 300}, {500, 200}};
    const std::vector<Feature::Point> one = {{380, 300}};
    std::vector<Feature::Point> scratch;
    struct Case {
        std::vector<Feature::Point> second;
        std::vector<std::int32_t> status0, status1;
    };
    // Three cases: second shorter than first, status0 shorter, and status1 shorter.
    for (const Case& c : {Case{one, {1, 1}, {1, 1}}, Case{two, {1}, {1, 1}}, Case{two, {1, 1}, {1}}}) {
        std::vector<std::int32_t> status0 = c.status0, status1 = c.status1;
        EXPECT_THROW(tracker::checkStereoEpipolar(
                         two, c.second, first_, second_, status0, status1, scratch, parameters_, false, nullptr),
            std::runtime_error);
        // A refused call leaves the statuses exactly as they were.
        EXPECT_EQ(status0, c.status0);
        EXPECT_EQ(status1, c.status1);
    }
    tracker::TrackerDebug debug;
    // exportEpipolarCurves checks the lengths of the second list and of a non-empty status list;
    // an empty status list is accepted, as later tests show.
    EXPECT_THROW(tracker::exportEpipolarCurves(two, one, first_, second_, {}, debug, 0.25f), std::runtime_error);
    EXPECT_THROW(tracker::exportEpipolarCurves(two, two, first_, second_, {1}, debug, 0.25f), std::runtime_error);
}

// The curve starts at minVisualPointDistance (at least 0.1 m) along the unit
// ray, doubles the distance per sample and ends once samples are less than a pixel apart.
TEST_F(StereoEpipolarTest, CurveSamplesDoublingDepths) {
    std::vector<Feature::Point> curve;
    // The last argument is the minimum distance, here 0.25 m.
    tracker::epipolarCurve({400, 300}, *camera_, *camera_, second_T_first_, curve, 0.25f);
    ASSERT_GE(curve.size(), 3u);
    ASSERT_LE(curve.size(), 12u);
    // The first sample lies at exactly the minimum distance.
    const Feature::Point nearest = match({400, 300}, 0.25, 0);
    EXPECT_NEAR(curve[0].x, nearest.x, 1e-3);
    EXPECT_NEAR(curve[0].y, nearest.y, 1e-3);
    // The second sample lies at twice that distance, 0.5 m.
    const Feature::Point next = match({400, 300}, 0.5, 0);
    EXPECT_NEAR(curve[1].x, next.x, 1e-3);
    const size_t n = curve.size();
    // The last step is under a pixel and the step before it is not, so sampling stops right after
    // the first sub-pixel step.
    EXPECT_LT(std::hypot(curve[n - 1].x - curve[n - 2].x, curve[n - 1].y - curve[n - 2].y), 1.0);
    EXPECT_GE(std::hypot(curve[n - 2].x - curve[n - 3].x, curve[n - 2].y - curve[n - 3].y), 1.0);

    // A minimum of 0.01 m is raised to 0.1 m.
    tracker::epipolarCurve({400, 300}, *camera_, *camera_, second_T_first_, curve, 0.01f);
    EXPECT_NEAR(curve[0].x, match({400, 300}, 0.1, 0).x, 1e-3);
}

// nearCurve measures distance to each segment and each sample, and accepts only distances strictly
// below the limit; an empty curve is never near.
TEST(NearCurve, SamplesAndSegments) {
    const std::vector<Feature::Point> curve = {{0, 0}, {10, 0}, {10, 10}};
    EXPECT_FALSE(tracker::nearCurve({5, 0}, {}, 100));
    EXPECT_TRUE(tracker::nearCurve({5, 1.9f}, curve, 2));    // over the first segment
    EXPECT_FALSE(tracker::nearCurve({5, 2.0f}, curve, 2));   // not strictly closer
    EXPECT_TRUE(tracker::nearCurve({-1.5f, 0}, curve, 2));   // near the first sample
    EXPECT_FALSE(tracker::nearCurve({-2.5f, 0}, curve, 2));  // beyond the segment's end
    // The point is 1.5 px from the second segment, x = 10.
    EXPECT_TRUE(tracker::nearCurve({11.5f, 5}, curve, 2));
}

TEST_F(StereoEpipolarTest, ExportRecordsCurvesOfValidMatches) {
    tracker::TrackerDebug debug;
    // This entry does not survive: the export replaces the debug lists instead of appending.
    debug.epipolarFirst.push_back({1, 1});
    const std::vector<Feature::Point> first = {{400, 300}, {500, 200}, {600, 100}};
    const std::vector<Feature::Point> second = {{380, 300}, {480, 200}, {580, 100}};
    // Status 3 at index 1 is skipped, so only indices 0 and 2 are recorded and entry 1 is the
    // pixel at x = 600.
    tracker::exportEpipolarCurves(first, second, first_, second_, {1, 3, 2}, debug, 0.25f);
    ASSERT_EQ(debug.epipolarFirst.size(), 2u);
    EXPECT_EQ(debug.epipolarFirst[1].x, 600.0f);
    EXPECT_EQ(debug.epipolarCurves.size(), 2u);
    // An empty status list records every match: three entries, again replacing the earlier ones.
    tracker::exportEpipolarCurves(first, second, first_, second_, {}, debug, 0.25f);
    EXPECT_EQ(debug.epipolarSecond.size(), 3u);
}

// Frames of a configured set answer with their camera, layout transform and
// size exactly as the plain records do.
TEST_F(StereoEpipolarTest, FramesOfASetGiveTheSameResult) {
    test::InputBuilder input;
    tracker::FrameSet set;
    std::shared_ptr<tracker::FrameSetConfig> config = tracker::FrameSetConfig::build();
    set.setFromInputFrameSet(input.build({test::gray(1280, 720), test::gray(1280, 720)}), config);
    test::Calibration calibration(2);
    // The same IMU-to-camera transforms as the plain records, so both paths see the same geometry.
    calibration.imuToCamera = {first_.camera_T_imu, second_.camera_T_imu};
    calibration.configure(*config, set, parameters_);
    // The fixture camera replaces the calibrated one, so the intrinsics match the plain records
    // too.
    set.frames[0]->camera = camera_;
    set.frames[1]->camera = camera_;

    const Feature::Point p0 = {400, 300};
    const std::vector<Feature::Point> first = {p0, p0, p0, {900, 500}};
    const std::vector<Feature::Point> second = {
        match(p0, 3.0, 3.5), match(p0, 3.0, 5.5), match(p0, 0.7, -5.5), match({900, 500}, 40.0, -3.5)};
    std::vector<std::int32_t> plain0 = {1, 1, 2, 2}, plain1 = {1, 1, 1, 1};
    std::vector<std::int32_t> framed0 = plain0, framed1 = plain1;
    std::vector<Feature::Point> scratch;
    tracker::checkStereoEpipolar(first, second, first_, second_, plain0, plain1, scratch, parameters_, false, nullptr);
    tracker::checkStereoEpipolar(
        first, second, *set.frames[0], *set.frames[1], framed0, framed1, scratch, parameters_, false, nullptr);
    EXPECT_EQ(framed0, plain0);
    EXPECT_EQ(framed1, plain1);
    // Matches at 5.5 px and -5.5 px fail, and those at 3.5 px and -3.5 px pass.
    EXPECT_EQ(framed1, (std::vector<std::int32_t>{1, 7, 7, 1}));

    tracker::TrackerDebug plainDebug, framedDebug;
    tracker::exportEpipolarCurves(first, second, first_, second_, {}, plainDebug, 0.25f);
    tracker::exportEpipolarCurves(first, second, *set.frames[0], *set.frames[1], {}, framedDebug, 0.25f);
    ASSERT_EQ(framedDebug.epipolarCurves.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) {
        ASSERT_EQ(framedDebug.epipolarCurves[i].size(), plainDebug.epipolarCurves[i].size());
        // Equal last samples show both paths stop sampling at the same depth.
        EXPECT_EQ(framedDebug.epipolarCurves[i].back().x, plainDebug.epipolarCurves[i].back().x);
    }

    // A frame without a camera is refused with runtime_error.
    set.frames[1]->camera.reset();
    EXPECT_THROW(tracker::checkStereoEpipolar(first, second, *set.frames[0], *set.frames[1], framed0, framed1, scratch,
                     parameters_, false, nullptr),
        std::runtime_error);
}

}  // namespace
