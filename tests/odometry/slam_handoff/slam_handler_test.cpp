#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <Eigen/Geometry>

#include "common/error_text.hpp"
#include "common/frame_set_fixtures.hpp"
#include "odometry/debug/debug_publisher.hpp"
#include "odometry/filter/ekf.hpp"
#include "odometry/output/coordinate_transformer.hpp"
#include "odometry/slam_handoff/slam_handler.hpp"
#include "odometry/tracking/fake_trail.hpp"
#include "odometry/tracking/point_cloud_handler.hpp"
#include "odometry/tracks/track_store.hpp"
#include "odometry/visual_update/visual_update.hpp"
#include "slam/mapping/slam_input.hpp"
#include "slam/slam_base/slam_debug_publisher.hpp"
#include "util/pose_matrix.hpp"

namespace {

using odometry::Parameters;
using Result = slam::Slam::Result;

// What the stand-in SLAM was sent; results are made by `answer` at once, or
// left for the test to set when it is empty.
struct SlamLog {
    struct Sent {
        int frame;
        std::vector<slam::PoseTrailEntry> trail;
        std::shared_ptr<slam::Slam::AsyncResult> result;
        bool odometryRestarted;
    };
    std::vector<Sent> sent;
    std::function<std::shared_ptr<Result>(const slam::Slam::Input&)> answer;
    std::vector<slam::DebugPublisher*> publishers;  // every setDebugPublisher call

    std::vector<int> frames() const {
        std::vector<int> out;
        for (const Sent& s : sent) out.push_back(s.frame);
        return out;
    }
};

class StandInSlam final : public slam::Slam {
public:
    explicit StandInSlam(SlamLog& log) : log_(log) {}
    std::shared_ptr<AsyncResult> process(std::shared_ptr<Input> input) override {
        auto r = std::make_shared<AsyncResult>();
        r->future = r->promise.get_future();
        log_.sent.push_back(
            {input->frameIndex, {input->poseTrail.begin(), input->poseTrail.end()}, r, input->odometryRestarted});
        if (log_.answer) {
            try {
                r->promise.set_value(log_.answer(*input));
            } catch (...) {
                r->promise.set_exception(std::current_exception());
            }
        }
        return r;
    }
    void setDebugPublisher(slam::DebugPublisher* publisher) override { log_.publishers.push_back(publisher); }

private:
    SlamLog& log_;
};

// A result of one key frame whose SLAM pose is its odometry pose
// (camera_T_world) seen from a SLAM world `odometry_T_slam` away.
std::shared_ptr<Result> keyFrameResult(
    int frame, const Eigen::Matrix4d& camera_T_world, const Eigen::Matrix4d& odometry_T_slam) {
    auto r = std::make_shared<Result>();
    r->localized = true;
    r->keyFrames.resize(1);
    r->keyFrames[0].frameNumber = static_cast<std::uint32_t>(frame);
    r->keyFrames[0].camera_T_world = camera_T_world * odometry_T_slam;
    return r;
}

std::shared_ptr<Result> keyFrameResult(const SlamLog::Sent& sent, const Eigen::Matrix4d& odometry_T_slam) {
    return keyFrameResult(sent.frame, sent.trail.front().camera_T_world, odometry_T_slam);
}

Eigen::Matrix4d turnedAndShifted(const Eigen::Vector3d& shift) {
    Eigen::Matrix4d T = Eigen::Matrix4d::Identity();
    T.topLeftCorner<3, 3>() = Eigen::AngleAxisd(M_PI / 2, Eigen::Vector3d::UnitZ()).toRotationMatrix();
    T.block<3, 1>(0, 3) = shift;
    return T;
}

// Every frame a candidate, sent at once.
void everyFrameAtOnce(Parameters& p) {
    p.slam.keyframeCandidateInterval = 0;
    p.slam.delayFrames = 0;
}

// The session's parts around a handler, driven frame by frame: every frame
// joins the track store and the trail; the filter's poses all sit at one
// known pose.
struct HandlerFixture {
    Parameters parameters;
    SlamLog log;
    std::unique_ptr<odometry::EKF> ekf;
    std::unique_ptr<odometry::TrackStore> store;
    std::unique_ptr<odometry::VisualUpdate> visualUpdate;
    std::unique_ptr<odometry::PointCloudHandler> pointClouds;
    std::unique_ptr<odometry::CoordinateTransformer> transformer;
    std::unique_ptr<odometry::SlamHandler> handler;
    test::FakeTrail adapter;
    test::ConfiguredSet configured;
    std::shared_ptr<tracker::FrameSet> frameSet = std::make_shared<tracker::FrameSet>();
    tracker::FrameSetConfig::FrameEntry entry;
    tracker::FrameImpl frame;
    std::vector<const tracker::Frame*> frames;
    odometry::TrackerControl::Output trackerOutput;
    std::vector<std::shared_ptr<util::LidarSample>> noLidar;
    Eigen::Vector3d world_p_imu{1, 2, 0.5};
    Eigen::Quaterniond world_q_imu{Eigen::AngleAxisd(0.3, Eigen::Vector3d::UnitZ())};
    Eigen::Matrix4d camera_T_imu = Eigen::Matrix4d::Identity();
    // Per frame: whether it joins the trail, and the depth of its one feature
    // (its motion score is −50 / depth at 1 m/s sideways).
    std::function<bool(int)> pushed = [](int) { return true; };
    std::function<double(int)> depth = [](int) { return 4.0; };

    explicit HandlerFixture(const std::function<void(Parameters&)>& configure = {}) {
        parameters.slam.useSlam = true;
        parameters.slam.keyframeCandidateInterval = 8;  // the key-frame timings below are worked out at 8
        if (configure) configure(parameters);
        ekf = odometry::EKF::build(parameters);
        store = odometry::TrackStore::build(parameters);
        visualUpdate = odometry::VisualUpdate::build(parameters);
        pointClouds = odometry::PointCloudHandler::build(parameters);
        transformer = std::make_unique<odometry::CoordinateTransformer>(parameters);
        handler = odometry::SlamHandler::build(parameters, std::make_unique<StandInSlam>(log), *transformer);

        camera_T_imu.topLeftCorner<3, 3>() = Eigen::AngleAxisd(-M_PI / 2, Eigen::Vector3d::UnitX()).toRotationMatrix();
        camera_T_imu.block<3, 1>(0, 3) = Eigen::Vector3d(0.05, 0, 0.01);
        transformer->imuToCamera = camera_T_imu;
        transformer->ready = true;
        // Every filter pose at the same place, moving sideways at 1 m/s.
        const odometry::EKFStateIndex& index = ekf->stateIndex();
        Eigen::VectorXd state = Eigen::VectorXd::Zero(index.size());
        const Eigen::Quaterniond imu_q_world = world_q_imu.conjugate();
        for (int i = -1; i < parameters.odometry.cameraTrailLength; ++i) {
            state.segment<3>(index.positionIndex(i)) = world_p_imu;
            state.segment<4>(index.orientationIndex(i)) =
                Eigen::Vector4d(imu_q_world.w(), imu_q_world.x(), imu_q_world.y(), imu_q_world.z());
        }
        state.segment<3>(index.index(odometry::VEL)) =
            world_q_imu * camera_T_imu.topLeftCorner<3, 3>().transpose() * Eigen::Vector3d(1, 0, 0);
        ekf->setState(state);
        ekf->setCovariance(Eigen::MatrixXd::Identity(index.size(), index.size()));
        adapter.current = {0, world_p_imu, world_q_imu};

        frameSet->setFromInputFrameSet(configured.input.build({test::gray()}), configured.config);
        test::Calibration().configure(*configured.config, *frameSet, parameters);
        entry.imuToCamera = camera_T_imu;
        frame.setEntry(&entry);
        frame.camera = test::pinhole(640, 480, 500);
        frames = {&frame};
        tracker::Feature f;
        f.id = 1;
        f.cameraIndex[0] = 0;
        f.pixel[0] = {320, 240};
        trackerOutput.features = {f};
    }

    // The handler waits for every pending result when it goes: those the
    // test left open are answered empty first.
    ~HandlerFixture() {
        for (SlamLog::Sent& sent : log.sent) {
            if (sent.result->future.valid() &&
                sent.result->future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
                sent.result->promise.set_value(nullptr);
            }
        }
    }

    // One processed frame; returns (input created, result applied).
    std::pair<bool, bool> step(int n, bool tracking = true) {
        const double t = 0.1 * n;
        ekf->setTime(t);
        store->setNewestFrame(n, t, t);
        const bool push = pushed(n);
        if (push) ekf->augmentPoseTrail(store->pushFrame(n, t, t) - 1);
        frameSet->frameNumber = n;
        // The feature's point straight ahead of the camera at the frame's depth.
        const Eigen::Matrix4d world_T_camera =
            util::poseMatrix(
                world_p_imu, Eigen::Vector4d(world_q_imu.w(), -world_q_imu.x(), -world_q_imu.y(), -world_q_imu.z())) *
            util::inversePoseMatrix(camera_T_imu);
        adapter.points[1] = (world_T_camera * Eigen::Vector4d(0, 0, depth(n), 1)).head<3>();
        odometry::SlamHandlerFrame f;
        f.ekf = ekf.get();
        f.trackStore = store.get();
        f.adapter = &adapter;
        f.visualUpdate = visualUpdate.get();
        f.tracking = tracking;
        f.frameSet = frameSet;
        f.lidarSamples = &noLidar;
        f.frames = &frames;
        f.trackerOutput = &trackerOutput;
        f.pushedToTrail = push;
        f.pointClouds = pointClouds.get();
        bool created = false;
        bool flag = false;
        const bool applied = handler->update(f, created, flag);
        return {created, applied};
    }
};

TEST(SlamHandler, ConfigurationChecks) {
    SlamLog log;
    const auto build = [&](const std::function<void(Parameters&)>& configure) {
        Parameters p;
        p.slam.useSlam = true;
        configure(p);
        odometry::CoordinateTransformer transformer(p);
        odometry::SlamHandler::build(p, std::make_unique<StandInSlam>(log), transformer);
    };
    EXPECT_EQ(test::errorText([&] { build([](Parameters& p) { p.odometry.cameraTrailLength = 13; }); }),
        "Quorvane error: `cameraTrailLength` = 13: must exceed `delayFrames` + `waitForResultsFrames` + 1 = 13 "
        "with the SLAM on (a key frame leaves the trail before its result is taken)");
    EXPECT_NO_THROW(build([](Parameters& p) { p.odometry.cameraTrailLength = 14; }));
    EXPECT_THROW(build([](Parameters& p) { p.slam.delayFrames = -1; }), std::invalid_argument);
    EXPECT_THROW(build([](Parameters& p) { p.slam.keyframeCandidatesPerKeyFrame = 0; }), std::invalid_argument);
}

TEST(SlamHandler, SharpestCandidateOfEachWindowBecomesTheKeyFrame) {
    HandlerFixture f([](Parameters& p) {
        p.slam.keyframeCandidateInterval = 8;
        p.slam.keyframeCandidatesPerKeyFrame = 3;
        p.slam.delayFrames = 0;
    });
    // Spacing 8 − 3/2 = 7. Window 1-3: frame 2 sees farthest (least motion);
    // window 9-11: frame 11; window from 18: frame 19 is not in the trail,
    // so 18, 20, 21 tie and the first wins.
    f.depth = [](int n) { return n == 2 || n == 11 ? 8.0 : n == 10 ? 6.0 : 4.0; };
    f.pushed = [](int n) { return n != 19; };
    std::vector<int> created;
    for (int n = 1; n <= 24; ++n) {
        if (f.step(n).first) created.push_back(n);
    }
    EXPECT_EQ(created, (std::vector<int>{1, 2, 3, 9, 10, 11, 18, 20, 21}));
    EXPECT_EQ(f.log.frames(), (std::vector<int>{2, 11, 18}));
}

TEST(SlamHandler, KeyFramesWaitDelayFramesAndCarryTheTrailUpToThem) {
    HandlerFixture f([](Parameters& p) { p.slam.delayFrames = 5; });
    for (int n = 1; n <= 5; ++n) f.step(n);
    EXPECT_TRUE(f.log.sent.empty());
    f.step(6);
    ASSERT_EQ(f.log.frames(), std::vector<int>{1});
    const std::vector<slam::PoseTrailEntry>& trail = f.log.sent[0].trail;
    ASSERT_FALSE(trail.empty());
    EXPECT_EQ(trail.front().frameNumber, 1) << "nothing newer than the key frame";
    // camera_T_world of the filter pose.
    const Eigen::Matrix4d expected = f.camera_T_imu *
        util::inversePoseMatrix(util::poseMatrix(f.world_p_imu,
            Eigen::Vector4d(f.world_q_imu.w(), -f.world_q_imu.x(), -f.world_q_imu.y(), -f.world_q_imu.z())));
    EXPECT_LT((trail.front().camera_T_world - expected).norm(), 1e-12);
    // Lost tracking drops delayed inputs: key frame 9 (spacing 8) is due at 14.
    for (int n = 7; n <= 13; ++n) f.step(n);
    f.step(14, false);
    EXPECT_EQ(f.log.frames(), std::vector<int>{1});
}

// With every filter pose uncorrelated and of unit covariance, the motion
// from one trail pose to the next has the covariance of the newer pose: the
// rotation block ‖I₄‖_F·I = 2·I, the position block R·I·Rᵀ = I. The oldest
// entry carries no motion.
TEST(SlamHandler, TrailEntriesCarryTheRelativeNoiseOfTheFilter) {
    HandlerFixture f([](Parameters& p) {
        p.slam.keyframeCandidateInterval = 0;
        p.slam.delayFrames = 1;
    });
    for (int n = 1; n <= 4; ++n) f.step(n);
    // Key frame 4 goes at frame 5, which leaves the trail as it is; the
    // trail's copies of the current pose are made independent first.
    f.pushed = [](int n) { return n != 5; };
    const int states = f.ekf->stateIndex().size();
    f.ekf->setCovariance(Eigen::MatrixXd::Identity(states, states));
    f.step(5);
    ASSERT_EQ(f.log.frames(), (std::vector<int>{1, 2, 3, 4}));
    const std::vector<slam::PoseTrailEntry>& trail = f.log.sent.back().trail;
    ASSERT_GE(trail.size(), 3u);
    Eigen::Matrix<double, 3, 6> expected;
    expected << 2 * Eigen::Matrix3d::Identity(), Eigen::Matrix3d::Identity();
    for (std::size_t i = 0; i < trail.size(); ++i) {
        const Eigen::Map<const Eigen::Matrix<double, 3, 6>> noise(trail[i].noise.data());
        if (i + 1 == trail.size()) {
            EXPECT_EQ(noise, (Eigen::Matrix<double, 3, 6>::Zero())) << "the oldest entry";
        } else {
            EXPECT_LT((noise - expected).norm(), 1e-9) << i << "\n" << noise;
        }
    }
}

// A cloud only the debug API's publisher sees: frame, point count, kind.
class CloudPublisher : public odometry::DebugPublisher {
public:
    void publishPointCloud(
        int frameId, const util::PointCloud* cloud, const util::PointColors* colors, int kind) override {
        clouds.push_back({frameId, cloud ? static_cast<int>(cloud->points.size()) : -1, colors != nullptr, kind});
    }
    struct Seen {
        int frame, points;
        bool colors;
        int kind;
        bool operator==(const Seen& o) const {
            return frame == o.frame && points == o.points && colors == o.colors && kind == o.kind;
        }
    };
    std::vector<Seen> clouds;
};

// The debug API's SLAM-side publisher reaches the SLAM (the VIO side's is
// not the SLAM's); the cloud of an applied result becomes the output point
// cloud and reaches the API's publisher as a cloud of the result's frame;
// a result without a cloud keeps the last one.
TEST(SlamHandler, DebugApiAndOutputPointCloud) {
    HandlerFixture f(everyFrameAtOnce);
    CloudPublisher odometryPublisher;
    slam::DebugPublisher vioSide, slamSide;
    odometry::DebugAPI api;
    api.publisher = &odometryPublisher;
    api.slamPublishers[odometry::DebugAPI::VIO_SIDE] = &vioSide;
    f.handler->connectDebugAPI(api);
    EXPECT_TRUE(f.log.publishers.empty());
    api.slamPublishers[odometry::DebugAPI::SLAM_SIDE] = &slamSide;
    f.handler->connectDebugAPI(api);
    EXPECT_EQ(f.log.publishers, std::vector<slam::DebugPublisher*>{&slamSide});

    auto cloud = std::make_shared<util::PointCloud>();
    cloud->points.assign(3, Eigen::Vector3f(0, 0, 2));
    f.log.answer = [&](const slam::Slam::Input& input) {
        auto r = keyFrameResult(input.frameIndex, input.poseTrail.front().camera_T_world, Eigen::Matrix4d::Identity());
        if (input.frameIndex == 2) r->pointCloud = cloud;
        return r;
    };
    ASSERT_TRUE(f.step(1).second);
    EXPECT_EQ(f.handler->outputPointCloud(), nullptr);
    EXPECT_TRUE(odometryPublisher.clouds.empty());
    ASSERT_TRUE(f.step(2).second);
    EXPECT_EQ(f.handler->outputPointCloud(), cloud);
    ASSERT_TRUE(f.step(3).second);
    EXPECT_EQ(f.handler->outputPointCloud(), cloud);
    EXPECT_EQ(odometryPublisher.clouds, (std::vector<CloudPublisher::Seen>{{2, 3, false, 0}}));
}

TEST(SlamHandler, TakeReadyAppliesFinishedResultsAndWaitModeWaitsUntilTheyAreOld) {
    HandlerFixture ready(everyFrameAtOnce);
    EXPECT_FALSE(ready.step(1).second);
    EXPECT_FALSE(ready.step(2).second);
    EXPECT_EQ(ready.handler->pendingResults(), 2);
    EXPECT_FALSE(ready.handler->isActive());
    ready.log.sent[0].result->promise.set_value(keyFrameResult(ready.log.sent[0], Eigen::Matrix4d::Identity()));
    EXPECT_TRUE(ready.step(3).second);
    EXPECT_EQ(ready.handler->pendingResults(), 2);
    EXPECT_TRUE(ready.handler->isActive());

    HandlerFixture wait([](Parameters& p) {
        p.slam.delayFrames = 2;
        p.slam.waitForResultsFrames = 3;
        p.slam.nonBlockingSlam = false;
    });
    wait.log.answer = [&](const slam::Slam::Input& input) {
        return keyFrameResult(input.frameIndex, input.poseTrail.front().camera_T_world, Eigen::Matrix4d::Identity());
    };
    std::vector<int> applied;
    for (int n = 1; n <= 8; ++n) {
        if (wait.step(n).second) applied.push_back(n);
    }
    ASSERT_EQ(wait.log.frames(), std::vector<int>{1}) << "key frame 1, sent at frame 3";
    EXPECT_EQ(applied, std::vector<int>{6}) << "finished at once, applied once 2 + 3 frames old";
}

TEST(SlamHandler, OneResultPerFrameTheOldestThatMatches) {
    HandlerFixture f(everyFrameAtOnce);
    f.step(1);
    f.step(2);
    f.step(3);
    const Eigen::Matrix4d first = turnedAndShifted(Eigen::Vector3d(1, 0, 0));
    const Eigen::Matrix4d second = turnedAndShifted(Eigen::Vector3d(0, 2, 0));
    // The oldest matches no frame of the track store: the next one applies,
    // the third is discarded.
    f.log.sent[0].result->promise.set_value(keyFrameResult(999, Eigen::Matrix4d::Identity(), first));
    f.log.sent[1].result->promise.set_value(keyFrameResult(f.log.sent[1], first));
    f.log.sent[2].result->promise.set_value(keyFrameResult(f.log.sent[2], second));
    EXPECT_TRUE(f.step(4).second);
    EXPECT_LT((f.transformer->odometryFromSlam - first).norm(), 1e-9);
    EXPECT_EQ(f.handler->pendingResults(), 1) << "frame 4's own";
}

TEST(SlamHandler, AlignmentWithASlamWorldTurnedAboutZAndShifted) {
    HandlerFixture f([](Parameters& p) {
        everyFrameAtOnce(p);
        p.odometry.alignmentUpdateThreshold = 0.05;
    });
    Eigen::Matrix4d odometry_T_slam = turnedAndShifted(Eigen::Vector3d(5, -2, 1));
    const Eigen::Vector3d point_odometry(3, 4, 1);
    f.log.answer = [&](const slam::Slam::Input& input) {
        auto r = keyFrameResult(input.frameIndex, input.poseTrail.front().camera_T_world, odometry_T_slam);
        r->mapPoints.resize(2);
        r->mapPoints[0].trackId = 7;
        r->mapPoints[0].position = (odometry_T_slam.inverse() * point_odometry.homogeneous()).head<3>();
        r->mapPoints[1].position = Eigen::Vector3d(1, 1, 1);
        return r;
    };
    ASSERT_TRUE(f.step(1).second);
    EXPECT_LT((f.transformer->odometryFromSlam - odometry_T_slam).norm(), 1e-9);
    EXPECT_LT((f.transformer->slamFromOdometry * odometry_T_slam - Eigen::Matrix4d::Identity()).norm(), 1e-9);
    // The filter pose in SLAM coordinates is where the SLAM put the key
    // frame's IMU: slam_T_imu = (camera_T_world in SLAM)⁻¹ · camera_T_imu.
    const Eigen::Matrix4d S = f.log.sent[0].trail.front().camera_T_world * odometry_T_slam;
    const Eigen::Matrix4d slam_T_imu = util::inversePoseMatrix(S) * f.camera_T_imu;
    Eigen::Vector3d position;
    Eigen::Vector4d orientation;
    const Eigen::Quaterniond q = f.world_q_imu.conjugate();
    f.transformer->toSlam(f.world_p_imu, Eigen::Vector4d(q.w(), q.x(), q.y(), q.z()), position, orientation);
    EXPECT_LT((position - slam_T_imu.block<3, 1>(0, 3)).norm(), 1e-9);
    EXPECT_LT((util::poseMatrix(position, orientation).topLeftCorner<3, 3>() - slam_T_imu.topLeftCorner<3, 3>()).norm(),
        1e-9);
    // Map points come back in odometry coordinates with their track lookup.
    ASSERT_EQ(f.handler->mapPoints().size(), 2u);
    EXPECT_LT((f.handler->mapPoints()[0].position - point_odometry).norm(), 1e-9);
    EXPECT_EQ(f.handler->trackToMapPoint().size(), 1u);
    EXPECT_EQ(f.handler->trackToMapPoint().at(7), 0);

    // A change of 4 cm stays below the 5 cm threshold; 6 cm moves it.
    const Eigen::Matrix4d aligned = f.transformer->odometryFromSlam;
    odometry_T_slam(0, 3) += 0.04;
    ASSERT_TRUE(f.step(2).second);
    EXPECT_EQ(f.transformer->odometryFromSlam, aligned);
    // The map points still follow the kept transform.
    EXPECT_LT((f.handler->mapPoints()[0].position - point_odometry - Eigen::Vector3d(-0.04, 0, 0)).norm(), 1e-9);
    odometry_T_slam(0, 3) += 0.02;
    ASSERT_TRUE(f.step(3).second);
    EXPECT_LT((f.transformer->odometryFromSlam - odometry_T_slam).norm(), 1e-9);
}

// A SLAM slower than the pose trail is long: the key frame has left the
// track store when its result comes, which still aligns the outputs, from
// the pose the key frame was sent with.
TEST(SlamHandler, AResultAfterItsKeyFrameLeftTheTrailStillAligns) {
    HandlerFixture f(everyFrameAtOnce);
    const int frames = f.parameters.odometry.cameraTrailLength + 4;
    for (int n = 1; n <= frames; ++n) EXPECT_FALSE(f.step(n).second);
    ASSERT_EQ(f.store->findFrameIndex(1), -1);
    const Eigen::Matrix4d odometry_T_slam = turnedAndShifted(Eigen::Vector3d(0.5, -1, 0));
    auto result = keyFrameResult(f.log.sent[0], odometry_T_slam);
    result->mapPoints.resize(1);
    result->mapPoints[0].trackId = 3;
    result->mapPoints[0].position = Eigen::Vector3d(1, 2, 3);
    f.log.sent[0].result->promise.set_value(result);
    EXPECT_TRUE(f.step(frames + 1).second);
    EXPECT_TRUE(f.handler->isActive());
    EXPECT_LT((f.transformer->odometryFromSlam - odometry_T_slam).norm(), 1e-9);
    ASSERT_EQ(f.handler->mapPoints().size(), 1u);
    EXPECT_LT(
        (f.handler->mapPoints()[0].position - (odometry_T_slam * Eigen::Vector4d(1, 2, 3, 1)).head<3>()).norm(), 1e-9);
}

// A reset of the odometry: the handler forgets the old world's key frames
// and results, asks the SLAM to relocalise, and reports relocalizing until a
// result of the SLAM tracking in its map that the next result agrees with;
// in a loaded map from the start. Until two results agree, none is applied.
TEST(SlamHandler, AfterAnOdometryRestartTheSlamRelocalises) {
    HandlerFixture f(everyFrameAtOnce);
    bool tracking = true;
    f.log.answer = [&](const slam::Slam::Input& input) {
        auto r = keyFrameResult(input.frameIndex, input.poseTrail.front().camera_T_world,
            turnedAndShifted(Eigen::Vector3d(tracking ? 2 : 9, 0, 0)));
        r->tracking = tracking;
        return r;
    };
    EXPECT_FALSE(f.handler->relocalizing()) << "no map loaded";
    EXPECT_TRUE(f.step(1).second);
    EXPECT_FALSE(f.handler->relocalizing());
    // Frame 2's result is not ready at the restart; it comes in the new world.
    const auto answer = f.log.answer;
    f.log.answer = nullptr;
    f.step(2);
    f.handler->odometryRestarted();
    EXPECT_TRUE(f.handler->relocalizing());
    f.log.sent[1].result->promise.set_value(keyFrameResult(f.log.sent[1], Eigen::Matrix4d::Identity()));
    f.log.answer = answer;
    tracking = false;
    // The old world's result (identity) is passed over; frame 3's waits for
    // frame 4's to agree.
    EXPECT_FALSE(f.step(3).second);
    EXPECT_LT((f.transformer->odometryFromSlam - turnedAndShifted(Eigen::Vector3d(2, 0, 0))).norm(), 1e-9);
    EXPECT_TRUE(f.step(4).second);
    EXPECT_LT((f.transformer->odometryFromSlam - turnedAndShifted(Eigen::Vector3d(9, 0, 0))).norm(), 1e-9);
    EXPECT_TRUE(f.handler->relocalizing()) << "the SLAM does not track in its map yet";
    tracking = true;
    EXPECT_FALSE(f.step(5).second) << "the relocalisation waits for the next result";
    EXPECT_TRUE(f.handler->relocalizing());
    EXPECT_TRUE(f.step(6).second);
    EXPECT_FALSE(f.handler->relocalizing());
    EXPECT_LT((f.transformer->odometryFromSlam - turnedAndShifted(Eigen::Vector3d(2, 0, 0))).norm(), 1e-9);
    std::vector<bool> restarted;
    for (const SlamLog::Sent& sent : f.log.sent) restarted.push_back(sent.odometryRestarted);
    EXPECT_EQ(restarted, (std::vector<bool>{false, false, true, false, false, false}));

    // A key frame waiting to be sent belongs to the old world: it is dropped.
    HandlerFixture delayed([](Parameters& p) { p.slam.delayFrames = 4; });
    for (int n = 1; n <= 3; ++n) delayed.step(n);
    delayed.handler->odometryRestarted();
    EXPECT_FALSE(delayed.handler->relocalizing()) << "nothing sent, no map loaded: no map to return to";
    for (int n = 4; n <= 9; ++n) delayed.step(n);
    ASSERT_EQ(delayed.log.frames(), std::vector<int>{4}) << "the next key frame, not frame 1";
    EXPECT_TRUE(delayed.log.sent[0].odometryRestarted);
    EXPECT_EQ(delayed.log.sent[0].trail.front().frameNumber, 4);

    // With a map to return to, the first key frame after the restart goes
    // without the delay; the next ones wait as before.
    HandlerFixture quick([](Parameters& p) { p.slam.delayFrames = 4; });
    bool inMap = true;
    quick.log.answer = [&](const slam::Slam::Input& input) {
        auto r = keyFrameResult(input.frameIndex, input.poseTrail.front().camera_T_world, Eigen::Matrix4d::Identity());
        r->tracking = inMap;
        return r;
    };
    for (int n = 1; n <= 5; ++n) quick.step(n);
    ASSERT_EQ(quick.log.frames(), std::vector<int>{1});
    quick.handler->odometryRestarted();
    inMap = false;
    quick.step(6);
    ASSERT_EQ(quick.log.frames(), (std::vector<int>{1, 6}));
    EXPECT_EQ(quick.log.sent[1].trail.front().frameNumber, 6);
    for (int n = 7; n <= 17; ++n) quick.step(n);
    EXPECT_EQ(quick.log.frames(), (std::vector<int>{1, 6})) << "key frame 14 waits until 18";
    inMap = true;
    quick.step(18);
    EXPECT_EQ(quick.log.frames(), (std::vector<int>{1, 6, 14}));
    EXPECT_FALSE(quick.handler->relocalizing());

    HandlerFixture loaded([](Parameters& p) { p.slam.mapLoadPath = "map.bin"; });
    EXPECT_TRUE(loaded.handler->relocalizing());
}

// The SLAM's world comes with its results. A relocalisation after a restart
// and a move into another world take effect once the next result agrees
// with them (places the key frame within 5 cm of where they do): a first
// placement a metre off, which the next results pull back, is never
// applied. A move into another world is applied even when it is smaller
// than the alignment threshold: the outputs' world number changes with it.
TEST(SlamHandler, RelocalisationsAndWorldChangesWaitForAnAgreeingResult) {
    HandlerFixture f(everyFrameAtOnce);
    Eigen::Vector3d shift(2, 0, 0);
    std::int32_t world = 0;
    f.log.answer = [&](const slam::Slam::Input& input) {
        auto r = keyFrameResult(input.frameIndex, input.poseTrail.front().camera_T_world, turnedAndShifted(shift));
        r->tracking = true;
        r->world = world;
        return r;
    };
    EXPECT_TRUE(f.step(1).second) << "tracking from the start in the first world: at once";
    struct Step {
        Eigen::Vector3d shift;
        std::int32_t world;
        bool restart;  // the odometry restarts before the step
        bool applied;
        bool relocalizing;
        std::int32_t worldIndex;
        Eigen::Vector3d aligned;  // the shift of the applied alignment after the step
    };
    const Step steps[] = {
        {{3, 0, 0}, 1, true, false, true, 0, {2, 0, 0}},
        {{2.5, 0, 0}, 1, false, false, true, 0, {2, 0, 0}},
        {{2.52, 0, 0}, 1, false, true, false, 1, {2.52, 0, 0}},
        {{7, 0, 0}, 0, false, false, false, 1, {2.52, 0, 0}},
        {{7, 0, 0}, 0, false, true, false, 0, {7, 0, 0}},
        {{7.001, 0, 0}, 2, false, false, false, 0, {7, 0, 0}},
        {{7.001, 0, 0}, 2, false, true, false, 2, {7.001, 0, 0}},
        {{7.002, 0, 0}, 2, false, true, false, 2, {7.001, 0, 0}},
    };
    int frame = 2;
    for (const Step& s : steps) {
        SCOPED_TRACE(frame);
        if (s.restart) f.handler->odometryRestarted();
        shift = s.shift;
        world = s.world;
        EXPECT_EQ(f.step(frame++).second, s.applied);
        EXPECT_EQ(f.handler->relocalizing(), s.relocalizing);
        EXPECT_EQ(f.handler->worldIndex(), s.worldIndex);
        EXPECT_LT((f.transformer->odometryFromSlam - turnedAndShifted(s.aligned)).norm(), 1e-9);
    }
}

// The map and the odometry differ by millimetres to centimetres between key
// frames: the default threshold lets such changes through, so that the
// outputs follow the map (at 5 cm they stayed the odometry's).
TEST(SlamHandler, TheDefaultThresholdTakesCentimetreChanges) {
    HandlerFixture f(everyFrameAtOnce);
    Eigen::Matrix4d odometry_T_slam = Eigen::Matrix4d::Identity();
    f.log.answer = [&](const slam::Slam::Input& input) {
        return keyFrameResult(input.frameIndex, input.poseTrail.front().camera_T_world, odometry_T_slam);
    };
    odometry_T_slam(1, 3) = 0.01;
    ASSERT_TRUE(f.step(1).second);
    EXPECT_LT((f.transformer->odometryFromSlam - odometry_T_slam).norm(), 1e-9);
    odometry_T_slam(1, 3) = 0.013;
    ASSERT_TRUE(f.step(2).second);
    EXPECT_NE(f.transformer->odometryFromSlam(1, 3), 0.013) << "3 mm stay below it";
}

TEST(SlamHandler, InFlightLimitFailuresAndSkippedInputs) {
    HandlerFixture limited([](Parameters& p) {
        everyFrameAtOnce(p);
        p.slam.maxPendingSlamResults = 2;
    });
    std::vector<bool> created;
    for (int n = 1; n <= 4; ++n) created.push_back(limited.step(n).first);
    EXPECT_EQ(created, (std::vector<bool>{true, true, true, false})) << "made while two are pending, not three";

    HandlerFixture failing(everyFrameAtOnce);
    failing.log.answer = [](const slam::Slam::Input&) -> std::shared_ptr<Result> {
        throw std::runtime_error("Quorvane error: stand-in SLAM failed");
    };
    EXPECT_EQ(test::errorText([&] { failing.step(1); }), "Quorvane error: stand-in SLAM failed");

    // An input the SLAM skipped (falling behind) comes back empty.
    HandlerFixture skipped(everyFrameAtOnce);
    skipped.log.answer = [](const slam::Slam::Input&) { return std::shared_ptr<Result>(); };
    EXPECT_FALSE(skipped.step(1).second);
    EXPECT_EQ(skipped.handler->pendingResults(), 0);
}

}  // namespace
