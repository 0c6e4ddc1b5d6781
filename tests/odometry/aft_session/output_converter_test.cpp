// Output conversion: conjugated orientations in w, x, y, z order, the status
// of failed, uninitialised and tracking frames, the IMU state and rates, the
// pose trail of the other key frames and the point cloud of the newest one.
#include "odometry/aft_session/output_converter.hpp"

#include <cmath>

#include <gtest/gtest.h>

#include "common/image_test_support.hpp"
#include "slam/map/slam_camera.hpp"

namespace {

// Map point 10 comes from track 7; no other map point has a track.
class StubCreator : public aft::KeyFrameCreator {
public:
    // Every adding method refuses its input, and setNextKeyFrameId and forgetTracks do nothing.
    bool addState(slam::Map&, const slam::SlamAft::Sample&) override { return false; }
    bool addFrame(slam::Map&, const slam::SlamAft::FrameInput&) override { return false; }
    bool processFrameSet(slam::Map&, const tracker::FrameSet&) override { return false; }
    int trackIdForMapPoint(int mapPointId) const override { return mapPointId == 10 ? 7 : -1; }
    int nextKeyFrameId() const override { return 1; }
    void setNextKeyFrameId(int) override {}
    void forgetTracks() override {}
};

// Holds a map of three key frames, ids 1 to 3. Key frame n has time 0.1·n, frame index 100 + n,
// position (n, 2n, 0) and a rotation of 0.1·n rad about the normalised (1, 2, 3) axis. Key frame 3
// is the newest, at time 0.3.
struct ConverterFixture : ::testing::Test {
    odometry::Parameters parameters;
    StubCreator creator;
    // Members are initialised in declaration order, so parameters and creator exist before build
    // receives them. Declaring this member above them would hand build unconstructed objects.
    std::unique_ptr<aft::OutputConverter> converter = aft::OutputConverter::build(parameters, &creator);
    std::unique_ptr<slam::Map> map = slam::Map::build();
    slam::SlamAft::Sample sample;

    ConverterFixture() {
        slam::Camera& camera = map->cameraOrCreate(0);
        // This pinhole turns observations into the pixels checked in the point cloud. x 0.1 gives
        // 320 + 500·0.1 = 370, and y −0.2 gives 240 − 100 = 140.
        camera.model = slam::Camera::Model::wrapTrackerCamera(parameters.slam, test::pinhole(640, 480, 500));
        for (int id = 1; id <= 3; ++id) {
            slam::KeyFrame& k = map->createKeyFrame(id);
            k.time = id * 0.1;
            k.frameIndex = 100 + id;
            k.mapPose.translation = Eigen::Vector3d(id, 2 * id, 0);
            k.mapPose.rotation = Eigen::Quaterniond(Eigen::AngleAxisd(0.1 * id, Eigen::Vector3d(1, 2, 3).normalized()));
        }
        sample.gyroscope = Eigen::Vector3f(0.1f, 0.2f, -0.3f);
        sample.accelerometer = Eigen::Vector3f(0.5f, -0.5f, 9.5f);
    }

    // Creates map point mapPointId at `position`, plus one observation of it by key frame 3 with
    // camera index 0 at coordinates (x, y).
    void observe(int mapPointId, const Eigen::Vector3d& position, float x, float y) {
        map->createMapPoint(mapPointId).position = position;
        map->addObservation(3, mapPointId).pixels.push_back({0, x, y});
    }
};

// The conjugate keeps w and negates x, y and z. A quarter turn about z, (0.7071, 0, 0, 0.7071),
// comes out as (0.7071, 0, 0, −0.7071).
TEST(OutputOrientation, IsTheConjugateInWxyzOrder) {
    slam::KeyFrame k;
    k.mapPose.rotation = Eigen::Quaterniond(0.7071, 0, 0, 0.7071);  // w, x, y, z
    EXPECT_EQ(aft::outputOrientation(k), Eigen::Vector4d(0.7071, 0, 0, -0.7071));
}

// A failure gives LOST whether or not the window is initialised. Without a failure, uninitialised
// gives NONE and initialised gives TRACKING. Time and pose come from the newest key frame in all
// four cases, and only TRACKING fills the pose trail.
TEST_F(ConverterFixture, StatusFollowsFailureAndInitialisationPoseAlways) {
    const slam::KeyFrame& newest = map->keyFrame(3, false);
    struct Case {
        bool initialized, failed;
        odometry::TrackingStatus status;
    };
    for (const Case& c : {Case{false, true, odometry::STATUS_LOST}, Case{true, true, odometry::STATUS_LOST},
             Case{false, false, odometry::STATUS_NONE}, Case{true, false, odometry::STATUS_TRACKING}}) {
        // A fresh output for each case, so a trail or quality left by the previous case cannot
        // pass for this one's.
        odometry::Output out;
        out.trackingQuality = 0.5f;
        converter->initOutput(out);
        converter->convert(*map, newest, sample, c.initialized, c.failed, out);
        EXPECT_EQ(out.status, c.status);
        EXPECT_DOUBLE_EQ(out.time, 0.3);
        EXPECT_EQ(out.position(), newest.mapPose.translation);
        EXPECT_EQ(out.orientation(), aft::outputOrientation(newest));
        EXPECT_EQ(out.poseTrailSize() > 0, c.status == odometry::STATUS_TRACKING);
        if (c.failed) {
            // A failure zeroes the quality that was preset to 0.5 above.
            EXPECT_EQ(out.trackingQuality, 0.0f);
        }
    }
    Eigen::Vector3d position;
    Eigen::Vector4d orientation;
    // getPose gives the same position and conjugated orientation that convert wrote.
    converter->getPose(newest, position, orientation);
    EXPECT_EQ(position, newest.mapPose.translation);
    EXPECT_EQ(orientation, aft::outputOrientation(newest));
}

TEST_F(ConverterFixture, TrackingOutputCarriesStateRatesTrailAndPoints) {
    slam::KeyFrameImuState& state = map->imuStateOrCreate(3);
    state.velocity = Eigen::Vector3d(1, -1, 0.5);
    state.gyroscopeBias = Eigen::Vector3d(0.01, 0.02, 0.03);
    state.accelerometerBias = Eigen::Vector3d(-0.1, 0.1, 0.2);
    observe(10, Eigen::Vector3d(1, 2, 5), 0.1f, -0.2f);
    observe(11, Eigen::Vector3d(0, 1, 4), 0.0f, 0.0f);
    const slam::KeyFrame& newest = map->keyFrame(3, false);
    odometry::Output out;
    converter->initOutput(out);
    converter->convert(*map, newest, sample, true, false, out);

    EXPECT_EQ(out.velocity(), state.velocity);
    EXPECT_EQ(out.gyroBias(), state.gyroscopeBias);
    EXPECT_EQ(out.accBias(), state.accelerometerBias);
    EXPECT_EQ(out.accTransform(), Eigen::Vector3d::Ones());
    EXPECT_TRUE(out.accBiasVariance().isZero());
    // Acceleration is the raw reading minus the bias, without rotation: (0.5, −0.5, 9.5) − (−0.1,
    // 0.1, 0.2) = (0.6, −0.6, 9.3).
    EXPECT_TRUE(out.acceleration.isApprox(sample.accelerometer - state.accelerometerBias.cast<float>()));
    // The bias-corrected rate in the map frame, by the rotation matrix.
    const Eigen::Vector3d rate =
        newest.mapPose.rotation.toRotationMatrix() * (sample.gyroscope.cast<double>() - state.gyroscopeBias);
    EXPECT_LT((out.angularVelocity.cast<double>() - rate).norm(), 1e-6);

    // The trail holds key frames 2 and 1, newest first. Key frame 3 is left out because its pose
    // is the output's own.
    ASSERT_EQ(out.poseTrailSize(), 2);
    for (int i = 0; i < 2; ++i) {
        const slam::KeyFrame& k = map->keyFrame(2 - i, false);  // newest first, the newest left out
        EXPECT_DOUBLE_EQ(out.poseTrailTime(i), k.time);
        EXPECT_EQ(out.poseTrailFrameId(i), k.frameIndex);
        EXPECT_EQ(out.poseTrailPosition(i), k.mapPose.translation);
        EXPECT_EQ(out.poseTrailOrientation(i), aft::outputOrientation(k));
    }

    ASSERT_TRUE(out.pointCloud);
    ASSERT_EQ(out.pointCloud->size(), 2u);
    const odometry::PointFeature& tracked = (*out.pointCloud)[0];
    // Map point 10 has track 7, so it takes that id and kind 1. Map point 11 has no track, so it
    // gets the negated map point id and kind 3.
    EXPECT_EQ(tracked.id, 7);
    EXPECT_EQ(tracked.kind, 1);
    EXPECT_FLOAT_EQ(tracked.pixelX, 320 + 500 * 0.1f);
    EXPECT_FLOAT_EQ(tracked.pixelY, 240 - 500 * 0.2f);
    EXPECT_EQ(tracked.position, Eigen::Vector3d(1, 2, 5));
    const odometry::PointFeature& untracked = (*out.pointCloud)[1];
    EXPECT_EQ(untracked.id, -11) << "minus the map point id";
    EXPECT_EQ(untracked.kind, 3);
}

// One key frame without IMU state: the trail buffer exists but is empty. The point cloud also
// exists but has no points, since nothing was observed.
TEST_F(ConverterFixture, OneKeyFrameWithoutImuStateGivesAnEmptyTrail) {
    auto single = slam::Map::build();
    slam::KeyFrame& k = single->createKeyFrame(1);
    k.mapPose.translation = Eigen::Vector3d(1, 1, 1);
    odometry::Output out;
    converter->initOutput(out);
    converter->convert(*single, k, sample, true, false, out);
    EXPECT_EQ(out.status, odometry::STATUS_TRACKING);
    ASSERT_TRUE(out.poseTrailData());
    EXPECT_EQ(out.poseTrailSize(), 0);
    EXPECT_TRUE(out.velocity().isZero()) << "as initOutput left it";
    EXPECT_TRUE(out.angularVelocity.isZero());
    ASSERT_TRUE(out.pointCloud);
    EXPECT_TRUE(out.pointCloud->empty());
}

}  // namespace
