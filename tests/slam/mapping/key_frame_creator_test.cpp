// Key frames from the odometry: placement along the pose trail of the
// synthetic sequence's trajectory with links and summed noise (also across
// discarded key frames), the first key frame, not tracking, a trail without
// the previous frame, priors, map cameras, the map transform, the id checks,
// and map points from tracks.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "common/error_text.hpp"
#include "mapping_rig.hpp"
#include "simulation/trajectory.hpp"
#include "slam/mapping/key_frame_creator.hpp"

namespace {

using slamtest::rigPose;

// The trajectory of the project's synthetic sequence (at rest for 0.4 s,
// ramped in over 0.6 s) sampled at 20 Hz, seen by a camera looking along the
// IMU's x axis.
class TrailKeyFrames : public ::testing::Test {
protected:
    TrailKeyFrames() {
        rig.parameters.slam.slamKeyPointCount = 0;
        simulation::TrajectoryParameters parameters;
        parameters.restSeconds = 0.4;
        parameters.rampSeconds = 0.6;
        trajectory_ = std::make_unique<simulation::Trajectory>(parameters);
        imu_T_camera_.linear() << 0, 0, 1, -1, 0, 0, 0, -1, 0;
        creator = slam::KeyFrameCreator::build(&nextMapPointId, *rig.frameSet, rig.parameters);
    }

    // world_T_camera at frame n.
    util::SE3 truePose(int n) const {
        const simulation::TrajectoryState s = trajectory_->state(0.05 * n);
        Eigen::Isometry3d world_T_imu = Eigen::Isometry3d::Identity();
        world_T_imu.linear() = s.world_q_imu.toRotationMatrix();
        world_T_imu.translation() = s.world_p_imu;
        return util::SE3::fromMatrix((world_T_imu * imu_T_camera_).matrix());
    }

    // Step noise of frame n to frame n - 1: value i is (i + 1) * 1e-3 * n.
    static double stepNoise(int n, std::size_t i) { return (static_cast<double>(i) + 1) * 1e-3 * n; }

    // The input of frame n with a trail of frames n, n - 1, ..., n - length + 1.
    slam::SlamInput input(int n, int length = 8) const {
        slam::SlamInput in;
        in.frameSet = rig.frameSet;
        in.frameIndex = n;
        for (int k = n; k > n - length && k >= 0; --k) {
            slam::PoseTrailEntry e;
            e.camera_T_world = truePose(k).inverse().matrix();
            for (std::size_t i = 0; i < e.noise.size(); ++i) e.noise[i] = k > 0 ? stepNoise(k, i) : 0;
            e.time = 0.05 * k;
            e.frameNumber = k;
            in.poseTrail.push_back(e);
        }
        return in;
    }

    slam::KeyFrame& step(int n, bool notTracking = false) {
        creator->process(*rig.map, input(n), notTracking);
        return *rig.map->pendingKeyFrame();
    }

    static void expectPose(const util::SE3& actual, const util::SE3& expected, double tolerance = 1e-9) {
        EXPECT_LT((actual.translation - expected.translation).norm(), tolerance);
        EXPECT_LT(actual.rotation.angularDistance(expected.rotation), tolerance);
    }

    slamtest::MappingRig rig;
    int nextMapPointId = 1;
    std::unique_ptr<slam::KeyFrameCreator> creator;

private:
    std::unique_ptr<simulation::Trajectory> trajectory_;
    Eigen::Isometry3d imu_T_camera_ = Eigen::Isometry3d::Identity();
};

TEST_F(TrailKeyFrames, LinksSpanTheMotionFromTheLastStoredKeyFrame) {
    // Frames 10..40; every third pending key frame is kept, the others are
    // discarded as the driver's key-frame decision would.
    slam::KeyFrame& first = step(10);
    EXPECT_EQ(first.id, 1);
    EXPECT_EQ(first.previous, nullptr);
    EXPECT_EQ(first.frameIndex, 10);
    expectPose(first.mapPose, truePose(10));
    expectPose(first.odometryPose, truePose(10));
    rig.map->commitPendingKeyFrame();
    creator->resetOdometryLink();

    int stored = 10;
    for (int n = 11; n <= 40; ++n) {
        slam::KeyFrame& k = step(n);
        ASSERT_NE(k.previous, nullptr);
        const slam::KeyFrame& previous = *k.previous;
        EXPECT_EQ(previous.frameIndex, stored);
        const slam::KeyFrameLink& link = rig.map->odometryLink(previous.id, k.id);
        EXPECT_EQ(link.kind, slam::KeyFrameLink::RELATIVE_POSE);
        expectPose(link.relativePose, truePose(n).inverse() * truePose(stored), 1e-9);
        expectPose(k.mapPose, truePose(n), 1e-9);
        for (std::size_t i = 0; i < 18; ++i) {
            double sum = 0;
            for (int m = stored + 1; m <= n; ++m) sum += stepNoise(m, i);
            EXPECT_NEAR(link.noise[i], sum, 1e-6 * sum) << n << " " << i;
        }
        if (n % 3 == 0) {
            rig.map->commitPendingKeyFrame();
            stored = n;
        } else {
            rig.map->discardPendingKeyFrame();
        }
        creator->resetOdometryLink();
    }
    EXPECT_EQ(rig.map->keyFrameCount(), 11u);
}

TEST_F(TrailKeyFrames, RepeatedFrameLinksByTheNewestEntryAlone) {
    step(10);
    rig.map->commitPendingKeyFrame();
    // The same frame again (r = 0): no motion, the noise of entry 0 only.
    slam::KeyFrame& k = step(10);
    const slam::KeyFrameLink& link = rig.map->odometryLink(1, k.id);
    expectPose(link.relativePose, util::SE3());
    EXPECT_NEAR(link.noise[4], stepNoise(10, 4), 1e-9);
}

TEST_F(TrailKeyFrames, NoLinkWhenNotTrackingOrTheTrailMissesThePreviousFrame) {
    step(10);
    rig.map->commitPendingKeyFrame();
    slam::KeyFrame& lost = step(11, true);
    EXPECT_EQ(lost.previous, nullptr);
    EXPECT_FALSE(rig.map->hasOdometryLink(1, lost.id));
    expectPose(lost.mapPose, truePose(11));  // through the map transform
    rig.map->commitPendingKeyFrame();

    // A trail of one entry does not reach frame 11.
    testing::internal::CaptureStderr();
    creator->process(*rig.map, input(12, 1), false);
    const std::string warning = testing::internal::GetCapturedStderr();
    EXPECT_NE(warning.find("Quorvane WARN: SLAM key frame of frame 12: the previous key frame (frame 11) has left "
                           "the odometry's pose trail, so no odometry link joins them"),
        std::string::npos)
        << warning;
    const slam::KeyFrame& k = *rig.map->pendingKeyFrame();
    ASSERT_NE(k.previous, nullptr);
    EXPECT_FALSE(rig.map->hasOdometryLink(k.previous->id, k.id));
    expectPose(k.mapPose, truePose(12));
}

TEST_F(TrailKeyFrames, PriorsCamerasAndImageInfo) {
    rig.parameters.slam.useAbsolutePosePrior = true;
    slam::SlamInput in = input(10);
    in.hasAbsolutePose = true;
    in.absolutePose.position = Eigen::Vector3d(1, 2, 3);
    in.angularVelocity = Eigen::Vector3d(0.1, 0.2, 0.3);
    creator->process(*rig.map, in, false);
    const int id = rig.map->pendingKeyFrame()->id;
    const auto& constraints = rig.map->constraintsOfKeyFrame(id);
    ASSERT_EQ(constraints.size(), 2u);
    EXPECT_EQ(constraints[0].kind, slam::KeyFrameConstraint::ABSOLUTE_POSE);
    EXPECT_EQ(constraints[0].absolutePose.position, Eigen::Vector3d(1, 2, 3));
    EXPECT_EQ(constraints[1].kind, slam::KeyFrameConstraint::POSE_PRIOR);
    EXPECT_EQ(rig.map->keyFrameImageInfo(id).angularVelocity, in.angularVelocity);
    EXPECT_EQ(rig.map->keyFrameImageInfo(id).rollingShutterSecondsPerUnit, 0.0f);  // global shutter

    rig.parameters.slam.fixedMap = true;
    rig.parameters.slam.zeroKeyFrameHeight = true;
    creator->process(*rig.map, input(11), false);
    EXPECT_TRUE(rig.map->constraintsOfKeyFrame(rig.map->pendingKeyFrame()->id).empty());
    EXPECT_EQ(rig.map->pendingKeyFrame()->mapPose.translation.z(), 0.0);
}

TEST_F(TrailKeyFrames, MapTransformMovesTowardsTheYawOnlyCorrection) {
    step(10);
    // The map says the key frame is 0.3 rad further round and 1 m east.
    const util::SE3 correction(
        Eigen::Vector3d(1, 0, 0), Eigen::Quaterniond(Eigen::AngleAxisd(0.3, Eigen::Vector3d::UnitZ())));
    const util::SE3 mapPose = correction * truePose(10);
    creator->updateMapTransform(mapPose, false);
    slam::KeyFrame& blended = step(11, true);
    const util::SE3 T1 = blended.mapPose * truePose(11).inverse();
    EXPECT_NEAR(Eigen::AngleAxisd(T1.rotation).angle(), 0.003, 1e-9);
    EXPECT_NEAR(std::abs(Eigen::AngleAxisd(T1.rotation).axis().z()), 1.0, 1e-9);

    step(12);
    creator->updateMapTransform(correction * truePose(12), true);  // last odometry pose: frame 12
    slam::KeyFrame& corrected = step(12, true);
    expectPose(corrected.mapPose, correction * truePose(12), 1e-9);
}

TEST_F(TrailKeyFrames, KeyFrameIdChecks) {
    EXPECT_EQ(test::errorText([&] { creator->setNextKeyFrameId(0); }), "Quorvane error: x:110");
    creator->setNextKeyFrameId(5);
    EXPECT_EQ(test::errorText([&] { creator->setNextKeyFrameId(4); }), "Quorvane error: x:111");
    EXPECT_EQ(step(10).id, 5);
}

TEST_F(TrailKeyFrames, TracksBecomeMapPointsWithTheirTrackIds) {
    const util::SE3 pose = truePose(10);
    const Eigen::Vector3d p = pose.transformPoint({0.2, -0.1, 3.0});
    const Eigen::Vector3d q = pose.transformPoint({-0.4, 0.3, 4.0});
    slam::SlamInput in = input(10);
    in.features = {rig.feature(1, pose, p, true, true), rig.feature(1, pose, q, false, true),
        rig.feature(2, pose, q, false, true), rig.feature(3, pose, q, false, false)};
    creator->process(*rig.map, in, false);
    rig.map->commitPendingKeyFrame();
    // Track 1 twice: one observation; track 3 has no depth: no point.
    ASSERT_EQ(rig.map->mapPointCount(), 2u);
    EXPECT_LT((rig.map->mapPoint(1).position - p).norm(), 1e-5);
    EXPECT_EQ(creator->trackIdOfMapPoint(1), 1);
    EXPECT_EQ(creator->trackIdOfMapPoint(2), 2);
    EXPECT_EQ(creator->trackIdOfMapPoint(9), -1);
    // A depth with a valid second point (not used as a pixel) is flagged.
    EXPECT_TRUE(rig.map->observation(1, 1).flag);
    EXPECT_EQ(rig.map->observation(1, 1).pixels.size(), 1u);
    EXPECT_FALSE(rig.map->observation(1, 2).flag);

    // Track 2's point was culled: it gets a new id. Track 1 keeps its point.
    rig.map->removeMapPoint(2);
    const util::SE3 next = truePose(11);
    in = input(11);
    in.features = {rig.feature(1, next, p, false, true), rig.feature(2, next, q, false, true)};
    creator->process(*rig.map, in, false);
    const int id = rig.map->pendingKeyFrame()->id;
    EXPECT_EQ(rig.map->observerCount(1), 2u);
    EXPECT_FALSE(rig.map->hasMapPoint(2));
    EXPECT_EQ(creator->trackIdOfMapPoint(2), -1);
    const int renewed = rig.map->observedMapPoints(id).back();
    EXPECT_EQ(renewed, 4);  // ids 1 to 3 are taken
    EXPECT_EQ(creator->trackIdOfMapPoint(renewed), 2);
}

// A rolling-shutter key frame's depth is seen as the feature's row is read:
// the map point it makes is the world point, the camera moved by its rates
// from the key frame's time to the row's (rows read over 20 ms, down the
// image). Global shutter takes the point at the frame time.
TEST_F(TrailKeyFrames, DepthPointsOfRollingShutterKeyFramesAreTakenAtTheirRowsTimes) {
    const double readout = 0.02;
    const Eigen::Vector3d omega(0.6, -0.9, 0.4), velocity(0.5, -0.3, 0.8);  // camera coordinates
    const util::SE3 pose = truePose(10);                                    // world_T_camera at the frame time
    // world_T_camera a time dt after it: moving at constant rates.
    const auto poseAt = [&](double dt) {
        const Eigen::Quaterniond turn(Eigen::AngleAxisd(omega.norm() * dt, omega.normalized()));
        return util::SE3(pose.translation + pose.rotation * (velocity * dt), pose.rotation * turn);
    };
    const std::vector<Eigen::Vector3d> cameraPoints = {{0.9, -0.6, 3.0}, {-1.2, 0.7, 2.5}, {0.1, 0.05, 4.0}};
    const slamtest::MappingRig rolling(true, false, readout);
    for (const double shutter : {0.0, readout}) {
        SCOPED_TRACE(shutter);
        const int firstPoint = nextMapPointId;
        const int firstTrack = shutter > 0 ? 10 : 1;
        slam::SlamInput in = input(10);
        if (shutter > 0) in.frameSet = rolling.frameSet;
        in.angularVelocity = omega;
        in.velocity = velocity;
        std::vector<Eigen::Vector3d> world;
        for (std::size_t i = 0; i < cameraPoints.size(); ++i) {
            world.push_back(pose.transformPoint(cameraPoints[i]));
            // The row read at dt = (y − cy) · readout / height sees the point
            // from poseAt(dt): found by iterating from the frame time.
            double dt = 0;
            util::SE3 seen = pose;
            for (int k = 0; k < 20; ++k) {
                seen = poseAt(dt);
                dt = (rig.pixel(seen, 0, world.back()).y() - 240) * shutter / 480;
            }
            in.features.push_back(rig.feature(firstTrack + static_cast<int>(i), seen, world.back(), false, true));
        }
        creator->process(*rig.map, in, false);
        const slam::KeyFrame& k = rig.map->commitPendingKeyFrame();
        ASSERT_EQ(rig.map->keyFrameImageInfo(k.id).present(), shutter > 0);
        ASSERT_EQ(nextMapPointId - firstPoint, static_cast<int>(cameraPoints.size()));
        for (std::size_t i = 0; i < cameraPoints.size(); ++i) {
            const int m = firstPoint + static_cast<int>(i);
            // Second-order terms of the motion remain: well below 1 mm here,
            // where leaving out the readout misses by centimetres.
            EXPECT_LT((rig.map->mapPoint(m).position - world[i]).norm(), shutter > 0 ? 1e-3 : 1e-5) << m;
        }
    }
}

TEST(KeyFrameCreatorCameras, MapCamerasFromTheFrameSet) {
    slamtest::MappingRig source;
    source.parameters.slam.slamKeyPointCount = 0;
    auto map = slam::Map::build();
    int next = 1;
    const auto creator = slam::KeyFrameCreator::build(&next, *source.frameSet, source.parameters);
    slam::SlamInput in;
    in.frameSet = source.frameSet;
    in.poseTrail.emplace_back();
    creator->process(*map, in, false);
    ASSERT_EQ(map->cameraCount(), 2u);
    for (int i = 0; i < 2; ++i) {
        const Eigen::Matrix4d expected =
            source.vioFrames[i]->getImuToCamera() * source.vioFrames[0]->getImuToCamera().inverse();
        EXPECT_TRUE(map->camera(i).pose.matrix().isApprox(expected, 1e-12));
        EXPECT_NE(map->camera(i).model, nullptr);
    }
}

}  // namespace
