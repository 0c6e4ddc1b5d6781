/*
 * Checks how addTrackerOutputToTrackStore turns tracker features into per-track observations in
 * the newest store frame. The tests build a two-camera pinhole rig whose camera refuses pixels
 * left of x = 10. They feed it features made from known 3D points, then compare the stored pixels,
 * normalised points, readout fractions and stereo points with hand-derived values. They also check
 * the outputs: candidates becomes the input indices of the features that pass unprojection and
 * triangulation, focalLength comes from frame 0's camera, and depth and second-view fields are
 * written back into the features. Later tests push more store frames between calls, so that
 * velocity-based rolling-shutter corrections of older frames can be compared with a fresh
 * triangulation of the corrected views.
 */
#include "odometry/tracks/tracker_output.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <vector>

#include "tracker/cameras/camera.hpp"
#include "tracker/frames/frame.hpp"
#include "triangulation/two_view_triangulation.hpp"

namespace {

using odometry::TrackObservation;
using odometry::TrackStore;
using tracker::Feature;

// Focal length of both cameras in pixels, so a normalised offset of 0.1 becomes 40 px in pixelOf
// and in the expectations.
constexpr double kOutputFocal = 400;
constexpr int kWidth = 640, kHeight = 480;

// A pinhole camera that cannot unproject pixels left of x = 10, standing in
// for a model with a limited valid region.
class RegionCamera : public tracker::Camera {
public:
    // Wraps an ordinary pinhole with the same focal length and principal point (320, 240) that
    // pixelOf uses, so the helpers' pixels unproject exactly; every override except pixelToRay
    // forwards to it.
    RegionCamera() {
        tracker::Camera::Parameters p;
        p.focalLengthX = p.focalLengthY = kOutputFocal;
        p.principalPointX = 320;
        p.principalPointY = 240;
        pinhole_ = tracker::Camera::build(p, kWidth, kHeight);
    }
    // The x >= 10 test runs before the pinhole is asked, so a pixel at x = 5 fails on either
    // camera; the failure-path test depends on this.
    bool pixelToRay(const Eigen::Vector2d& pixel, Eigen::Vector3d& ray) const override {
        return pixel.x() >= 10 && pinhole_->pixelToRay(pixel, ray);
    }
    bool isValidPixel(const Eigen::Vector2d& pixel) const override { return pinhole_->isValidPixel(pixel); }
    bool rayToPixel(const Eigen::Vector3d& ray, Eigen::Vector2d& pixel, Jacobian* jacobian) const override {
        return pinhole_->rayToPixel(ray, pixel, jacobian);
    }
    double getFocalLength() const override { return pinhole_->getFocalLength(); }
    void getSize(int& width, int& height) const override { pinhole_->getSize(width, height); }
    Parameters getParameters() const override { return pinhole_->getParameters(); }
    Eigen::Matrix3d getRotation() const override { return pinhole_->getRotation(); }

private:
    std::unique_ptr<tracker::Camera> pinhole_;
};

// Two cameras looking along z; camera 1 sits 0.1 m along x from camera 0,
// which sits at the IMU.
struct StereoRig {
    tracker::FrameSetConfig::FrameEntry entries[2];
    tracker::FrameImpl frames[2];
    std::vector<const tracker::Frame*> list;

    // Both frames share one RegionCamera; readout0 and readout1 become each camera's
    // shutterRollTimeSeconds, where 0 is a global shutter.
    StereoRig(double readout0 = 0, double readout1 = 0) {
        const auto camera = std::make_shared<RegionCamera>();
        for (int c = 0; c < 2; ++c) {
            entries[c].frameIndex = c;
            entries[c].width = kWidth;
            entries[c].height = kHeight;
            entries[c].imuToCamera = Eigen::Matrix4d::Identity();
            entries[c].shutterRollTimeSeconds = c == 0 ? readout0 : readout1;
            frames[c].camera = camera;
            frames[c].setEntry(&entries[c]);
            list.push_back(&frames[c]);
        }
        // An imuToCamera x translation of -0.1 puts camera 1 at +0.1 m, which is why stereo()
        // projects point0 minus (0.1, 0, 0) for its second view.
        entries[1].imuToCamera(0, 3) = -0.1;  // camera1_T_imu
    }

    // Pinhole projection of a camera-space point, e.g. (0.2, -0.1, 2) -> normalised (0.1, -0.05)
    // -> pixel (360, 220).
    static Feature::Point pixelOf(const Eigen::Vector3d& p) {
        return {static_cast<float>(kOutputFocal * p.x() / p.z() + 320),
            static_cast<float>(kOutputFocal * p.y() / p.z() + 240)};
    }

    // A feature seeing a camera-0 point from both cameras.
    static Feature stereo(int id, const Eigen::Vector3d& point0) {
        // Built on mono() so camera 0's pixel is identical in both helpers and only the second
        // view is added.
        Feature f = mono(id, point0);
        f.cameraIndex[1] = 1;
        f.status[1] = Feature::TRACKED;
        f.pixel[1] = pixelOf(point0 - Eigen::Vector3d(0.1, 0, 0));
        return f;
    }
    static Feature mono(int id, const Eigen::Vector3d& point0) {
        Feature f;
        f.id = id;
        f.cameraIndex[0] = 0;
        f.status[0] = Feature::TRACKED;
        f.pixel[0] = pixelOf(point0);
        return f;
    }
};

// Wraps one call with fixed arguments; candidates starts as {77} and focalLength as -1 so tests
// can see whether the call replaced, cleared or left them.
struct OutputFixture {
    odometry::Parameters parameters;
    // Built when the fixture is constructed, so parameter changes a test makes afterwards reach
    // the add call but not the store.
    std::unique_ptr<TrackStore> store = TrackStore::build(parameters);
    std::vector<std::uint64_t> candidates = {77};
    float focalLength = -1;

    void add(std::vector<Feature>& features, const std::vector<const tracker::Frame*>& frames,
        odometry::FrameVisualization* visualization = nullptr) {
        odometry::addTrackerOutputToTrackStore(
            *store, features, focalLength, candidates, frames, parameters, visualization);
    }
    // Index 0 is the newest store frame; pushFrame moves earlier frames to higher indices, as the
    // pruning test shows.
    const TrackObservation& stored(int id, int index = 0) { return store->observationsAt(index).at(id); }
};

TEST(TrackerOutput, MonoFeatureGetsOneView) {
    OutputFixture f;
    StereoRig rig;
    std::vector<Feature> features = {StereoRig::mono(4, {0.2, -0.1, 2})};
    features[0].cameraIndex[1] = 1;
    // Because camera 1 is listed but LOST, the stored cameraIndex[1] is expected to be -1.
    features[0].status[1] = Feature::LOST;  // not valid: no second view
    f.add(features, rig.list);
    EXPECT_EQ(f.focalLength, 400.0f);
    // The incoming {77} is replaced by the index of the single stored feature.
    EXPECT_EQ(f.candidates, std::vector<std::uint64_t>({0}));
    const TrackObservation& o = f.stored(4);
    EXPECT_EQ(o.cameraIndex[0], 0);
    EXPECT_EQ(o.cameraIndex[1], -1);
    EXPECT_EQ(o.views[0].pixel, Eigen::Vector2d(360, 220));
    EXPECT_TRUE(o.views[0].point.isApprox(Eigen::Vector2d(0.1, -0.05)));
    // With a global shutter and no earlier frame, the corrected point equals the raw one.
    EXPECT_EQ(o.views[0].rawPoint, o.views[0].point);
    // Row 220 of 480, about 0.458 of the readout.
    EXPECT_DOUBLE_EQ(o.views[0].readoutFraction, 220.0 / kHeight);
    EXPECT_FALSE(o.hasStereoPoint);
    EXPECT_EQ(o.stereoPoint, Eigen::Vector3d::Zero());
    // Mono features get no depth; -1 is expected.
    EXPECT_EQ(features[0].depth, -1.0f);
}

TEST(TrackerOutput, StereoFeatureIsTriangulatedAndGetsItsDepth) {
    OutputFixture f;
    StereoRig rig;
    const Eigen::Vector3d point(0.2, -0.1, 2);
    std::vector<Feature> features = {StereoRig::stereo(4, point)};
    f.add(features, rig.list);
    const TrackObservation& o = f.stored(4);
    ASSERT_TRUE(o.hasStereoPoint);
    EXPECT_EQ(o.cameraIndex[1], 1);
    // Stored as (x/z, y/z, 1/z): (0.2/2, -0.1/2, 1/2).
    EXPECT_LT((o.stereoPoint - Eigen::Vector3d(0.1, -0.05, 0.5)).norm(), 1e-6);
    // With the default noise scale the covariance equals J Jᵀ of the stored Jacobian.
    EXPECT_LT((o.stereoPointCovariance - o.stereoPointJacobian * o.stereoPointJacobian.transpose()).norm(), 1e-9);
    // Depth is the range along the ray, |(0.2, -0.1, 2)| = sqrt(4.05) ≈ 2.0125, not z.
    EXPECT_NEAR(features[0].depth, point.norm(), 1e-4);
    EXPECT_EQ(features[0].cameraIndex[1], 1);
}

TEST(TrackerOutput, FarStereoPointBecomesMono) {
    for (bool limit : {false, true}) {
        SCOPED_TRACE(limit);
        OutputFixture f;
        // Runs with the limit off and on; at z = 25 the point is beyond the 20 m limit.
        f.parameters.odometry.limitStereoDistance = limit;  // maxStereoDistance 20
        StereoRig rig;
        std::vector<Feature> features = {StereoRig::stereo(4, {0.5, 0.2, 25})};
        f.add(features, rig.list);
        const TrackObservation& o = f.stored(4);
        EXPECT_EQ(f.candidates, std::vector<std::uint64_t>({0}));
        EXPECT_EQ(o.hasStereoPoint, !limit);
        EXPECT_EQ(o.cameraIndex[1], limit ? -1 : 1);
        EXPECT_EQ(features[0].cameraIndex[1], limit ? -1 : 1);
        // With the limit on, the second view is also removed from the feature itself: cameraIndex
        // -1, status NONE and no depth.
        EXPECT_EQ(features[0].status[1], limit ? Feature::NONE : Feature::TRACKED);
        if (limit) {
            EXPECT_EQ(features[0].depth, -1.0f);
        } else {
            // sqrt(0.25 + 0.04 + 625) ≈ 25.0058.
            EXPECT_NEAR(features[0].depth, 25.006, 0.01);
        }
    }
}

TEST(TrackerOutput, FailedUnprojectionOrTriangulationDropsTheFeature) {
    OutputFixture f;
    StereoRig rig;
    // Every feature except the one at index 3 fails one step, as marked below.
    std::vector<Feature> features = {StereoRig::mono(1, {0.2, -0.1, 2}), StereoRig::stereo(2, {0.2, -0.1, 2}),
        StereoRig::stereo(3, {0.2, -0.1, 2}), StereoRig::stereo(4, {0.2, -0.1, 2}), Feature()};
    features[0].pixel[0].x = 5;                   // outside camera 0's region
    features[1].pixel[1].x = 5;                   // outside camera 1's region
    features[2].pixel[1] = features[2].pixel[0];  // parallel rays
    features[4].id = 5;                           // no camera at all
    f.add(features, rig.list);
    // candidates holds input indices, so the survivor at index 3 gives {3}, while the store holds
    // only its track id 4.
    EXPECT_EQ(f.candidates, std::vector<std::uint64_t>({3}));
    EXPECT_EQ(f.store->observationsAt(0).size(), 1u);
    EXPECT_TRUE(f.store->observationsAt(0).contains(4));

    // A missing frame drops the features it should see; a camera beyond the
    // list is an error.
    std::vector<const tracker::Frame*> withoutSecond = {rig.list[0], nullptr};
    std::vector<Feature> stereoOnly = {StereoRig::stereo(6, {0.2, -0.1, 2})};
    // Frame 1 is null, so the stereo-only feature is dropped and candidates is cleared rather than
    // left from the previous call.
    f.add(stereoOnly, withoutSecond);
    EXPECT_TRUE(f.candidates.empty());
    std::vector<Feature> beyond = {StereoRig::mono(7, {0.2, -0.1, 2})};
    beyond[0].cameraIndex[0] = 2;
    // A camera index of 2 with a two-entry frame list throws std::out_of_range and is not skipped.
    EXPECT_THROW(f.add(beyond, rig.list), std::out_of_range);
}

TEST(TrackerOutput, TheFirstObservationOfATrackStays) {
    OutputFixture f;
    StereoRig rig;
    // Two features with the same id 4 but different pixels.
    std::vector<Feature> features = {StereoRig::mono(4, {0.2, -0.1, 2}), StereoRig::mono(4, {-0.2, 0.1, 2})};
    f.add(features, rig.list);
    EXPECT_EQ(f.candidates, std::vector<std::uint64_t>({0, 1}));
    // Both indices are candidates, yet the store keeps the first pixel (360, 220) and not the
    // second (280, 260).
    EXPECT_EQ(f.stored(4).views[0].pixel, Eigen::Vector2d(360, 220));
}

TEST(TrackerOutput, PrunesTracksThatLeftTheCurrentFrame) {
    OutputFixture f;
    StereoRig rig;
    std::vector<Feature> features = {StereoRig::mono(1, {0.2, -0.1, 2}), StereoRig::mono(2, {0.1, 0.1, 2})};
    f.add(features, rig.list);
    // Moves the first call's frame to index 1; the second call writes frame 0.
    f.store->pushFrame(1, 0.1, 0.1);
    features.pop_back();
    f.add(features, rig.list);
    EXPECT_TRUE(f.store->observationsAt(1).contains(1));
    // Track 2 is missing from the second call, so it is removed from the older frame too.
    EXPECT_FALSE(f.store->observationsAt(1).contains(2));
}

TEST(TrackerOutput, FocalLengthComesFromThePrimaryFrameOnly) {
    OutputFixture f;
    StereoRig rig;
    std::vector<Feature> none;
    // Frame 0 is null, so focalLength keeps -1 and the {77} candidates are cleared.
    f.add(none, {nullptr, rig.list[1]});
    EXPECT_EQ(f.focalLength, -1.0f);
    EXPECT_TRUE(f.candidates.empty());
}

// Two frames 0.1 s apart, rolling shutter on camera 0 (and on camera 1 when
// asked); the point moves between them.
struct RollingShutterRun {
    OutputFixture f;
    StereoRig rig;
    std::vector<Feature> features;
    // Two calls 0.1 s apart with the point moving from (0.2, -0.1, 2) to (0.3, -0.2, 2), so the
    // second call has a velocity to correct with; camera 0 reads out over 0.02 s.
    RollingShutterRun(double readout1) : rig(0.02, readout1) {
        f.store->setNewestFrame(1, 1.0, 1.0);
        features = {StereoRig::stereo(4, {0.2, -0.1, 2})};
        f.add(features, rig.list);
        f.store->pushFrame(2, 1.1, 1.1);
        features = {StereoRig::stereo(4, {0.3, -0.2, 2})};
        f.add(features, rig.list);
    }
};

TEST(TrackerOutput, StereoPointFollowsTheReadoutCorrectedViews) {
    RollingShutterRun run(0.03);
    const TrackObservation& o = run.f.stored(4);
    ASSERT_NE(o.views[0].velocity, Eigen::Vector2d::Zero());
    EXPECT_NE(o.views[0].point, o.views[0].rawPoint);
    EXPECT_NE(o.views[1].point, o.views[1].rawPoint);
    Eigen::Matrix4d T = Eigen::Matrix4d::Identity();
    // The 0.1 m x baseline between the rig's cameras, in the form triangulateTwoBearings takes.
    T(0, 3) = 0.1;
    Eigen::Vector3d expected;
    Eigen::Matrix3d covariance;
    Eigen::Matrix<double, 3, 4> J;
    // Re-triangulating the corrected points must reproduce the stored point and Jacobian to 1e-12,
    // so the stereo point comes from corrected views, not raw ones.
    ASSERT_TRUE(odometry::triangulateTwoBearings(o.views[0].point, o.views[1].point, T, expected, &covariance, &J));
    EXPECT_LT((o.stereoPoint - expected).norm(), 1e-12);
    EXPECT_LT((o.stereoPointJacobian - J).norm(), 1e-12);
    EXPECT_TRUE(o.hasStereoPoint);
}

TEST(TrackerOutput, GlobalShutterSecondCameraFollowsTheCorrectedFirstView) {
    // With camera 1 global shutter, view 1 is derived from camera 0's corrected view instead of
    // being corrected on its own.
    RollingShutterRun run(0.0);
    const TrackObservation& o = run.f.stored(4);
    // View 1 is the projection of the point at the feature's depth along the
    // corrected first ray.
    const Eigen::Vector3d bearing = Eigen::Vector3d(o.views[0].point.x(), o.views[0].point.y(), 1).normalized();
    // Depth is a range, so the point is depth times the unit bearing.
    const Eigen::Vector3d P = static_cast<double>(run.features[0].depth) * bearing;
    const Eigen::Vector3d P1 = P - Eigen::Vector3d(0.1, 0, 0);
    EXPECT_LT((o.views[1].point - P1.head<2>() / P1.z()).norm(), 1e-12);
    // The same P in inverse-depth form (x/z, y/z, 1/z).
    EXPECT_LT((o.stereoPoint - Eigen::Vector3d(P.x() / P.z(), P.y() / P.z(), 1 / P.z())).norm(), 1e-9);
}

// Each frame corrects the track's observations in frames 0 and 1 again
// (frame 1 with the velocity across frames 0 and 2, or, for the track's
// first observation, across 0 and 1): every stored stereo point stays the
// triangulation of its own corrected views, and a global-shutter second
// camera's view keeps following the corrected first view.
TEST(TrackerOutput, EveryCorrectedObservationKeepsItsStereoPointInStep) {
    Eigen::Matrix4d T = Eigen::Matrix4d::Identity();
    T(0, 3) = 0.1;
    // One point on a three-frame path, so every new frame changes the velocities used for the
    // corrections.
    const std::vector<Eigen::Vector3d> path = {{0.2, -0.1, 2}, {0.3, -0.2, 2.1}, {0.5, -0.25, 1.9}};
    for (const double readout1 : {0.03, 0.0}) {
        SCOPED_TRACE(readout1);
        OutputFixture f;
        StereoRig rig(0.02, readout1);
        f.store->setNewestFrame(1, 1.0, 1.0);
        for (std::size_t k = 0; k < path.size(); ++k) {
            // Frame k + 1 at 1.0 + 0.1k s; the first call uses setNewestFrame's frame 1 at 1.0 s.
            if (k > 0) f.store->pushFrame(static_cast<std::int32_t>(k + 1), 1.0 + 0.1 * k, 1.0 + 0.1 * k);
            std::vector<Feature> features = {StereoRig::stereo(4, path[k])};
            f.add(features, rig.list);
            // Checks every stored frame, because each call also rewrites older observations.
            for (int index = 0; index < f.store->frameCount(); ++index) {
                SCOPED_TRACE(testing::Message() << "frame " << k << ", trail index " << index);
                const TrackObservation& o = f.stored(4, index);
                ASSERT_TRUE(o.hasStereoPoint);
                if (k > 0) ASSERT_NE(o.views[0].point, o.views[0].rawPoint);
                Eigen::Vector3d expected;
                Eigen::Matrix3d covariance;
                Eigen::Matrix<double, 3, 4> J;
                ASSERT_TRUE(
                    odometry::triangulateTwoBearings(o.views[0].point, o.views[1].point, T, expected, &covariance, &J));
                EXPECT_LT((o.stereoPoint - expected).norm(), 1e-12);
                EXPECT_LT((o.stereoPointJacobian - J).norm(), 1e-12);
                // The tolerance is relative because the covariance's size depends on the depth.
                EXPECT_LT((o.stereoPointCovariance - covariance).norm(), 1e-12 * covariance.norm());
                if (readout1 == 0) {
                    // On the corrected first ray: the epipolar constraint of
                    // the pure x baseline.
                    const Eigen::Vector3d P(o.stereoPoint.x() / o.stereoPoint.z(),
                        o.stereoPoint.y() / o.stereoPoint.z(), 1 / o.stereoPoint.z());
                    EXPECT_LT((P.head<2>() / P.z() - o.views[0].point).norm(), 1e-12);
                    // Shifting P only in x keeps y/z, so both views share y.
                    EXPECT_NEAR(o.views[1].point.y(), o.views[0].point.y(), 1e-12);
                }
            }
        }
    }
}

TEST(TrackerOutput, StereoAsDepthObservation) {
    OutputFixture f;
    f.parameters.odometry.stereoAsDepthObservations = true;
    StereoRig rig;
    std::vector<Feature> features = {StereoRig::stereo(4, {0.2, -0.1, 2})};
    // The input depth 3 is used instead of the triangulated ≈2.01.
    features[0].depth = 3;  // depth given by the input wins
    f.add(features, rig.list);
    const TrackObservation& o = f.stored(4);
    EXPECT_EQ(o.cameraIndex[1], -1);
    EXPECT_TRUE(o.hasStereoPoint);
    const Eigen::Vector3d P = 3 * Eigen::Vector3d(0.1, -0.05, 1).normalized();
    // Depth 3 along (0.1, -0.05, 1) gives z = 3 / sqrt(1.0125) ≈ 2.981, so the inverse depth is ≈
    // 0.3354.
    EXPECT_LT((o.stereoPoint - Eigen::Vector3d(0.1, -0.05, 1 / P.z())).norm(), 1e-6);
}

TEST(TrackerOutput, NoiseScaleScalesTheCovarianceSquared) {
    OutputFixture f;
    // A scale of 2 multiplies the covariance by 2² = 4 relative to J Jᵀ.
    f.parameters.odometry.stereoPointNoiseScale = 2;
    StereoRig rig;
    std::vector<Feature> features = {StereoRig::stereo(4, {0.2, -0.1, 2})};
    f.add(features, rig.list);
    const TrackObservation& o = f.stored(4);
    const Eigen::Matrix3d unit = o.stereoPointJacobian * o.stereoPointJacobian.transpose();
    EXPECT_LT((o.stereoPointCovariance - 4 * unit).norm(), 1e-9 * unit.norm());
}

TEST(TrackerOutput, VisualizationGetsTrackIdsAndPixelFlow) {
    OutputFixture f;
    StereoRig rig;
    odometry::FrameVisualization vis;
    // flow is only appended to, so this pre-existing record must stay unchanged.
    vis.flow.push_back({});  // an earlier record stays as it is
    // Frames at 1.0 s and 1.5 s: velocities span a 0.5 s step.
    f.store->setNewestFrame(1, 1.0, 1.0);
    std::vector<Feature> features = {StereoRig::mono(4, {0.2, -0.1, 2})};
    f.add(features, rig.list, &vis);
    f.store->pushFrame(2, 1.5, 1.5);
    features = {StereoRig::mono(4, {0.3, -0.1, 2}), StereoRig::mono(5, {0.1, 0.1, 2})};
    f.add(features, rig.list, &vis);
    // Only track 4, which is seen in both frames, adds a flow record.
    ASSERT_EQ(vis.flow.size(), 2u);  // track 5 has no older frame: no velocity
    EXPECT_EQ(vis.flow[0].rawPoint, Eigen::Vector2d::Zero());
    const auto& record = vis.flow[1];
    // 400 · 0.15 + 320 = 380 and 400 · (-0.05) + 240 = 220.
    EXPECT_LT((record.rawPoint - Eigen::Vector2d(380, 220)).norm(), 1e-3);
    // Normalised x moves 0.15 - 0.1 = 0.05 in 0.5 s, i.e. 0.1/s, which is 40 px/s at focal 400.
    EXPECT_LT((record.velocity - Eigen::Vector2d(0.1, 0) * kOutputFocal).norm(), 1e-3);
    ASSERT_EQ(vis.trackPixels.size(), 2u);
    // Track 4 has one pixel from each frame.
    EXPECT_EQ(vis.trackPixels[4].first.size(), 2u);
    EXPECT_TRUE(vis.trackPixels[5].second);
}

}  // namespace
