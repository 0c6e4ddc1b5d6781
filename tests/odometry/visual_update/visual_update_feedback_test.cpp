// VPS samples and SLAM feedback through the visual update, on the synthetic
// scene with the real filter.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "odometry/debug/debug_publisher.hpp"
#include "odometry/visual_update/visual_scene.hpp"
#include "util/pose_matrix.hpp"

namespace {

using test::VisualWorld;

// A quiet NaN, used below to make a sample time, a ray, a world point and a variance non-finite.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The loop after `frames` frames without updates: trail and current pose at
// the truth.
test::VisualLoop settledLoop(int frames = 6, const std::function<void(test::VisualLoop&)>& configure = {}) {
    // The loop is returned by value, so each test gets its own filter, store and update.
    test::VisualLoop loop;
    // Runs before build() so that parameter changes are in place when the filter, store and update
    // are built from them.
    if (configure) configure(loop);
    loop.build();
    for (int k = 0; k < frames; ++k) {
        // Frame 0 has no previous frame to walk from, and build() already put the filter at its
        // truth. With zero deviations the walk adds no noise and no covariance, so the estimate
        // stays exactly on the truth.
        if (loop.frame > 0) loop.predict(0, 0);
        loop.observe();
        loop.push();
    }
    // After the loop, frame equals `frames`. This last walk moves the current pose onto the truth
    // of that newest frame, which is never observed here.
    loop.predict(0, 0);
    return loop;
}

// A VPS sample of the landmarks camera 0 sees at the frame of store index j,
// with exact rays.
odometry::VpsSample vpsSample(const test::VisualLoop& loop, int j, std::size_t count = 1000) {
    // Store index j counts back from the current frame: 0 is the newest frame, and 3 is three
    // frames earlier.
    odometry::VpsSample sample;
    const int frame = loop.frame - j;
    sample.time = test::VisualLoop::time(frame);
    for (const Eigen::Vector3d& X : loop.world.landmarks) {
        Eigen::Vector2d pixel;
        if (!VisualWorld::project(loop.rig, frame, 0, X, pixel)) continue;
        odometry::VpsSample::Point point;
        // The ray is the landmark's point in camera 0's frame, left unnormalised. The world point
        // is the landmark itself, so every point fits the true pose exactly.
        point.ray_camera = (VisualWorld::cameraFromWorld(loop.rig, frame, 0) * X.homogeneous()).head<3>();
        point.p_world = X;
        sample.points.push_back(point);
        // Landmarks are taken in their stored order until `count` points are in the sample.
        if (sample.points.size() == count) break;
    }
    return sample;
}

odometry::VpsResult vps(test::VisualLoop& loop, const odometry::VpsSample& sample,
    odometry::FrameVisualization* visualization = nullptr, std::string* warnings = nullptr) {
    // Stderr is captured on every call, so warnings stay out of the test output even when the
    // caller does not ask for them.
    testing::internal::CaptureStderr();
    const odometry::VpsResult result =
        loop.visualUpdate->vpsUpdate(*loop.ekf, *loop.store, loop.rig.list, sample, visualization);
    const std::string text = testing::internal::GetCapturedStderr();
    if (warnings) *warnings = text;
    return result;
}

TEST(VpsUpdate, ResultCodesAndWarnings) {
    test::VisualLoop loop = settledLoop();
    const double newest = test::VisualLoop::time(loop.frame);
    std::string warnings;

    odometry::VpsSample empty;
    // The sample lies 0.1 s before the newest frame, which is exactly one frame interval. Its time
    // therefore matches a trail frame, and the message shows an age of 0.10 s with a zero
    // difference to that frame.
    empty.time = newest - 0.1;
    EXPECT_EQ(vps(loop, empty, nullptr, &warnings), odometry::VPS_NOTHING_APPLIED);
    EXPECT_EQ(
        warnings, "Quorvane WARN: Discarding VPS sample that has no points (age 0.10s, diff to frame 0.00000s).\n");

    odometry::VpsSample late = vpsSample(loop, 0);
    // A sample 0.25 s after the newest frame matches no frame. The message reports its age as
    // negative.
    late.time = newest + 0.25;
    EXPECT_EQ(vps(loop, late, nullptr, &warnings), odometry::VPS_NO_MATCHING_FRAME);
    EXPECT_EQ(warnings, "Quorvane WARN: Discarding too old VPS sample (age -0.25s, diff to frame 0.25000s).\n");
    late.time = kNaN;
    EXPECT_EQ(vps(loop, late), odometry::VPS_NO_MATCHING_FRAME);

    // Without frames there is no camera to project through, whatever the sample holds.
    const std::vector<const tracker::Frame*> noFrames = {nullptr, nullptr};
    EXPECT_EQ(loop.visualUpdate->vpsUpdate(*loop.ekf, *loop.store, noFrames, vpsSample(loop, 0), nullptr),
        odometry::VPS_NO_CAMERA);

    odometry::VpsSample behind = vpsSample(loop, 0, 10);
    // Negating z puts every ray behind the camera. No point reaches the filter, and the state is
    // left bit for bit as it was.
    for (auto& p : behind.points) p.ray_camera.z() = -p.ray_camera.z();
    const Eigen::VectorXd before = loop.ekf->state();
    EXPECT_EQ(vps(loop, behind), odometry::VPS_NOTHING_APPLIED);
    EXPECT_TRUE(loop.ekf->gates.empty()) << "nothing processed";
    EXPECT_EQ(loop.ekf->state(), before);

    odometry::VpsSample badCamera = vpsSample(loop, 0, 10);
    // Only the point with the invalid camera index is skipped, with a warning. The other 9 each
    // pass through one gate, and the sample still counts as applied.
    badCamera.points[3].cameraIndex = 5;
    EXPECT_EQ(vps(loop, badCamera, nullptr, &warnings), odometry::VPS_APPLIED);
    EXPECT_EQ(warnings, "Quorvane WARN: VPS per-sample camera index 5 is not valid, skipping.\n");
    EXPECT_EQ(loop.ekf->gates.size(), 9u);
}

TEST(VpsUpdate, CorrectsThePoseOfTheNearestTrailFrame) {
    // j = 0 tests the current pose and j = 3 a pose in the trail. posIndex(j - 1) maps store index
    // j to the filter's pose index, where -1 is the current pose.
    for (int j : {0, 3}) {
        test::VisualLoop loop = settledLoop();
        const odometry::VpsSample sample = vpsSample(loop, j, 30);
        // The display of the undisturbed filter: predictions equal the
        // observations only at the sample's own trail frame.
        odometry::FrameVisualization exact;
        loop.visualUpdate->vpsUpdate(*loop.ekf, *loop.store, loop.rig.list, sample, &exact);
        ASSERT_EQ(exact.vps.size(), 30u);
        for (const auto& record : exact.vps) {
            EXPECT_NEAR(record.predictedBefore[0], record.observed[0], 1e-3);
            EXPECT_NEAR(record.predictedBefore[1], record.observed[1], 1e-3);
        }

        // Disturb the sample's pose and let the sample correct it.
        Eigen::VectorXd x = loop.ekf->state();
        Eigen::MatrixXd P = loop.ekf->covarianceCopy();
        const int pos = loop.posIndex(j - 1);
        x.segment<3>(pos) += Eigen::Vector3d(0.08, -0.05, 0.04);
        // This adds 0.01 m² of position variance (0.1 m deviation) in physical units, matching a
        // disturbance of about 0.1 m. The filter can then move the pose that far.
        P.block<3, 3>(pos, pos) += loop.scale() * 0.01 * Eigen::Matrix3d::Identity();
        loop.ekf->setState(x);
        loop.ekf->setCovariance(P);
        const Eigen::Vector3d truth = VisualWorld::position(loop.frame - j);
        odometry::FrameVisualization visualization;
        EXPECT_EQ(vps(loop, sample, &visualization), odometry::VPS_APPLIED);
        // The correction must bring the disturbed pose back within 5 mm of the frame's truth.
        EXPECT_LT((loop.ekf->trailPosition(j - 1) - truth).norm(), 0.005) << "j " << j;
        ASSERT_EQ(visualization.vps.size(), 30u);
        for (const auto& record : visualization.vps) {
            EXPECT_EQ(record.status, odometry::VPS_POINT_APPLIED);
            EXPECT_EQ(record.cameraIndex, 0);
            const double before = std::hypot(
                record.predictedBefore[0] - record.observed[0], record.predictedBefore[1] - record.observed[1]);
            const double after = std::hypot(
                record.predictedAfter[0] - record.observed[0], record.predictedAfter[1] - record.observed[1]);
            // The disturbance moves every predicted pixel more than 3 px away from its
            // observation. After the update each must be back within 1 px.
            EXPECT_GT(before, 3.0);
            EXPECT_LT(after, 1.0);
        }
    }
}

TEST(VpsUpdate, ManyPointsInflateTheNoiseAndAreCapped) {
    test::VisualLoop loop = settledLoop();
    odometry::VpsSample sample = vpsSample(loop, 0);
    ASSERT_GE(sample.points.size(), 50u);
    while (sample.points.size() < 200) sample.points.push_back(sample.points[sample.points.size() % 50]);
    for (auto& p : sample.points) p.positionVariance = 4;
    odometry::FrameVisualization visualization;
    loop.ekf->gates.clear();
    EXPECT_EQ(vps(loop, sample, &visualization), odometry::VPS_APPLIED);
    EXPECT_EQ(loop.ekf->gates.size(), 100u) << "maxVpsPoints";
    // sqrt(variance) * sqrt(200 / 50) * vpsUpdateStd / focal length.
    ASSERT_FALSE(loop.ekf->updates.empty());
    // With variance 4 and 200 points this is sqrt(4) · sqrt(200 / 50) · 0.5 / 460 = 2 · 2 · 0.5 /
    // 460 px, the same for every update.
    for (const auto& u : loop.ekf->updates) EXPECT_DOUBLE_EQ(u.sigma, 2 * 2 * 0.5 / test::kSceneFocal);
    ASSERT_EQ(visualization.vps.size(), 200u);
    int processed = 0;
    // Status 3 marks a point left unprocessed. Every point is recorded, but only the 100 points
    // under the cap are processed.
    for (const auto& record : visualization.vps) processed += record.status != 3;
    EXPECT_EQ(processed, 100);
}

TEST(VpsUpdate, TestDeviationGrowsAfterEachRejection) {
    test::VisualLoop loop = settledLoop();
    odometry::VpsSample sample = vpsSample(loop, 0, 40);
    // Every third of the 40 points, 14 in all, has its world point moved 1 m, so those points
    // should fail the gate.
    for (std::size_t i = 0; i < sample.points.size(); i += 3) sample.points[i].p_world += Eigen::Vector3d(1, 0, 0);
    EXPECT_EQ(vps(loop, sample), odometry::VPS_APPLIED);
    const double t0 = 20.0 / test::kSceneFocal;
    int rejected = 0;
    for (const auto& g : loop.ekf->gates) {
        // The gate deviation starts at 20 px / focal and is multiplied by 1.02 after each rejected
        // point. After two rejections, for example, it is t0 · 1.0404.
        EXPECT_NEAR(g.sigma, t0 * std::pow(1.02, rejected), 1e-15);
        EXPECT_EQ(g.maxRms, -1);
        // A nonzero result marks a rejection, which raises the deviation for the next gate only.
        rejected += g.result != 0;
    }
    EXPECT_GE(rejected, 10);
}

TEST(VpsUpdate, NonFiniteInputIsSkipped) {
    test::VisualLoop loop = settledLoop();
    odometry::VpsSample sample = vpsSample(loop, 0, 10);
    // One ray, one world point and one variance are made non-finite, each on a different point.
    // Exactly those three points are dropped before gating and display, leaving 7.
    sample.points[1].ray_camera.x() = kNaN;
    sample.points[4].p_world.y() = std::numeric_limits<double>::infinity();
    sample.points[7].positionVariance = kNaN;
    odometry::FrameVisualization visualization;
    EXPECT_EQ(vps(loop, sample, &visualization), odometry::VPS_APPLIED);
    EXPECT_EQ(loop.ekf->gates.size(), 7u);
    EXPECT_EQ(visualization.vps.size(), 7u);
    EXPECT_TRUE(loop.ekf->state().allFinite());
}

// ---- SLAM feedback ----

// A SLAM result of key frames at the given store indices (in that order),
// seeing the landmarks exactly. SLAM's world is the filter's world moved by
// slam_T_world.
struct SlamScene {
    slam::Slam::Result result;
    std::vector<odometry::SlamKeyFrameMatch> matches;

    SlamScene(const test::VisualLoop& loop, const std::vector<int>& storeIndices, int trackIds,
        const Eigen::Matrix4d& slam_T_world = Eigen::Matrix4d::Identity()) {
        result.localized = true;
        const Eigen::Matrix4d world_T_slam = slam_T_world.inverse();
        for (std::size_t l = 0; l < loop.world.landmarks.size(); ++l) {
            slam::Slam::Result::MapPoint point;
            point.id = static_cast<int>(l);
            // Only the first `trackIds` landmarks get track ids, numbered from 1. The rest get -1,
            // meaning no track.
            point.trackId = static_cast<int>(l) < trackIds ? static_cast<int>(l) + 1 : -1;
            point.position = (slam_T_world * loop.world.landmarks[l].homogeneous()).head<3>();
            result.mapPoints.push_back(point);
        }
        for (int c : storeIndices) {
            const int frame = loop.frame - c;
            slam::Slam::Result::KeyFrame keyFrame;
            keyFrame.frameNumber = static_cast<std::uint32_t>(frame);
            // camera_T_world of the key frame takes SLAM-world points, so the filter-world camera
            // pose is composed with world_T_slam.
            keyFrame.camera_T_world = VisualWorld::cameraFromWorld(loop.rig, frame, 0) * world_T_slam;
            const std::uint64_t k = result.keyFrames.size();
            for (std::size_t l = 0; l < loop.world.landmarks.size(); ++l) {
                Eigen::Vector2d pixel;
                if (!VisualWorld::project(loop.rig, frame, 0, loop.world.landmarks[l], pixel)) continue;
                const Eigen::Vector3d p =
                    (VisualWorld::cameraFromWorld(loop.rig, frame, 0) * loop.world.landmarks[l].homogeneous())
                        .head<3>();
                // Map points were pushed in landmark order, so index l is the landmark's map
                // point. Each observation is stored as (key frame index, observation index).
                result.mapPoints[l].observations.push_back({k, keyFrame.observations.size()});
                keyFrame.observations.push_back(
                    {l, static_cast<float>(p.x() / p.z()), static_cast<float>(p.y() / p.z())});
            }
            result.keyFrames.push_back(keyFrame);
            // Each match ties a store index to the key frame just built and to its frame number.
            matches.push_back({c, k, frame});
        }
    }
};

void auxiliary(test::VisualLoop& loop, const SlamScene& s) {
    loop.visualUpdate->auxiliaryUpdate(*loop.ekf, *loop.store, loop.rig.list, s.result, s.matches);
}

auto slamMode(int mode) {
    // Each test passes this lambda as the configure step, so SLAM is on in odometry before the
    // filter is built.
    return [mode](test::VisualLoop& loop) {
        loop.parameters.slam.slamFeedbackMode = mode;
        loop.parameters.slam.useSlamInOdometry = true;
    };
}

TEST(SlamFeedback, NothingFromAResultThatIsNotLocalized) {
    for (int mode : {1, 2, 4, 5}) {
        test::VisualLoop loop = settledLoop(6, [mode](test::VisualLoop& l) {
            slamMode(mode)(l);
            l.parameters.odometry.ekfMapPointCount = 2;
        });
        SlamScene s(loop, {0, 2, 4}, 10);
        s.result.localized = false;
        const Eigen::VectorXd before = loop.ekf->state();
        auxiliary(loop, s);
        EXPECT_EQ(loop.ekf->state(), before) << "mode " << mode;
        // Neither the transform that moves the filter nor any point reset may happen for an
        // unlocalized result.
        EXPECT_EQ(loop.ekf->transforms + loop.ekf->resets, 0);
    }
}

TEST(SlamFeedback, MapPointsIntoFreePointSlots) {
    test::VisualLoop loop = settledLoop(6, [](test::VisualLoop& l) {
        slamMode(4)(l);
        l.parameters.odometry.ekfMapPointCount = 3;
    });
    // Five map points have tracks 1 to 5. With points 0 and 1 excluded, landmarks 2, 3 and 4 fill
    // the three slots in order, which is what the point check below expects.
    SlamScene s(loop, {0}, 5);
    s.result.mapPoints[0].trackId = -1;         // no track: never a slot
    s.result.mapPoints[1].position.x() = kNaN;  // not finite: never a slot
    auxiliary(loop, s);
    EXPECT_EQ(loop.ekf->resets, 3);
    EXPECT_EQ(loop.store->pointSlots(), std::vector<std::int32_t>({3, 4, 5}));
    for (int slot = 0; slot < 3; ++slot) {
        EXPECT_EQ(loop.ekf->point(slot), loop.world.landmarks[static_cast<std::size_t>(slot + 2)]);
    }
    // A second result finds every slot taken; tracks holding one keep it.
    loop.store->clearPointSlots();
    loop.store->assignPointSlot(3);
    auxiliary(loop, s);
    // Resets accumulate over both calls. The second call adds two, and the slot list comes back to
    // 3, 4, 5.
    EXPECT_EQ(loop.ekf->resets, 5);
    EXPECT_EQ(loop.store->pointSlots(), std::vector<std::int32_t>({3, 4, 5}));
}

TEST(SlamFeedback, MapPointUpdatesCorrectTheMatchedPoses) {
    for (int mode : {1, 2}) {
        test::VisualLoop loop = settledLoop(8, slamMode(mode));
        // No map point has a track, so every point is measured by the feedback and none by the
        // track update.
        SlamScene s(loop, {0, 3, 6}, 0);
        // The current position is moved about 7 cm off the truth, with a 5 cm deviation added to
        // cover it.
        loop.disturb(Eigen::Vector3d(0.05, -0.04, 0.03), 0.05);
        auxiliary(loop, s);
        EXPECT_EQ(loop.ekf->updates.size(), 10u) << "maxSlamPointUpdates, mode " << mode;
        EXPECT_EQ(loop.ekf->transforms, 0);
        for (const auto& u : loop.ekf->updates)
            EXPECT_DOUBLE_EQ(u.sigma, static_cast<double>(0.05f) / test::kSceneFocal);
        for (const auto& g : loop.ekf->gates) EXPECT_DOUBLE_EQ(g.sigma, 8.0 / test::kSceneFocal);
        EXPECT_LT(loop.positionError().norm(), 0.01) << "mode " << mode;
    }
}

TEST(SlamFeedback, ModeOneSkipsPointsBehindAnyKeyFrame) {
    test::VisualLoop loop = settledLoop(8, slamMode(1));
    SlamScene s(loop, {0, 3, 6}, 0);
    // The second key frame looks the other way (and the third has w = 0):
    // no point is in front of all of them.
    s.result.keyFrames[1].camera_T_world.row(2) *= -1;
    s.result.keyFrames[2].camera_T_world.row(3).setZero();
    testing::internal::CaptureStderr();
    auxiliary(loop, s);
    const std::string warnings = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(loop.ekf->gates.empty());
    // rfind with position 0 checks that the captured text starts with this warning.
    EXPECT_EQ(warnings.rfind("Quorvane WARN: should not happen\n", 0), 0u) << warnings;
    // Nothing applied: the filter moves onto the first key frame.
    EXPECT_EQ(loop.ekf->transforms, 1);
}

TEST(SlamFeedback, NothingAppliedMovesTheFilterOntoTheFirstKeyFrame) {
    test::VisualLoop loop = settledLoop(8, slamMode(2));
    // Every map point has a track: the track update measures them.
    Eigen::Matrix4d slam_T_world = Eigen::Matrix4d::Identity();
    slam_T_world.block<3, 1>(0, 3) = Eigen::Vector3d(0.3, -0.2, 0.1);
    // trackIds of 1000 exceeds the 200 landmarks, so every map point has a track. The SLAM world
    // is the filter's world shifted by a pure translation.
    SlamScene s(loop, {2, 5}, 1000, slam_T_world);
    const Eigen::Vector4d orientation = loop.ekf->trailOrientation(1);
    auxiliary(loop, s);
    EXPECT_TRUE(loop.ekf->updates.empty());
    ASSERT_EQ(loop.ekf->transforms, 1);
    // Store index 2 is trail index 1. Since slam_T_world has no rotation, the pose moves by
    // exactly the offset and its orientation is unchanged.
    const Eigen::Vector3d expected = VisualWorld::position(loop.frame - 2) + Eigen::Vector3d(0.3, -0.2, 0.1);
    EXPECT_LT((loop.ekf->trailPosition(1) - expected).norm(), 1e-9);
    EXPECT_LT((loop.ekf->trailOrientation(1) - orientation).norm(), 1e-9);

    // Without a matched key frame there is nowhere to move to.
    s.matches.clear();
    auxiliary(loop, s);
    EXPECT_EQ(loop.ekf->transforms, 1);
}

// Counts the drawing passes and records the trail index of each drawn pose, in drawing order.
struct RecordingVisualizer : odometry::VisualUpdateVisualizer {
    int drawings = 0;
    std::vector<int> trailIndices;
    void beginDrawing() override { ++drawings; }
    void drawPose(const Eigen::Vector3d&, const Eigen::Vector4d&, int trailIndex) override {
        trailIndices.push_back(trailIndex);
    }
};

TEST(SlamFeedback, PoseTrailConstraintsFromKeyFrames) {
    Eigen::Matrix4d slam_T_world = Eigen::Matrix4d::Identity();
    // A rotation of 0.3 rad about (1, 2, 3) plus a translation, so a mix-up of the two worlds
    // shows up in both position and orientation.
    slam_T_world.topLeftCorner<3, 3>() =
        Eigen::AngleAxisd(0.3, Eigen::Vector3d(1, 2, 3).normalized()).toRotationMatrix();
    slam_T_world.block<3, 1>(0, 3) = Eigen::Vector3d(1, -2, 0.5);
    for (bool anchored : {true, false}) {
        for (bool absolute : {false, true}) {
            test::VisualLoop loop = settledLoop(8, [&](test::VisualLoop& l) {
                slamMode(5)(l);
                l.parameters.slam.anchorSlamPosesToFilter = anchored;
                l.parameters.slam.absoluteSlamPoseTrailUpdate = absolute;
            });
            RecordingVisualizer visualizer;
            loop.visualUpdate->setVisualizer(&visualizer);
            SlamScene s(loop, {1, 4, 6}, 0, slam_T_world);
            auxiliary(loop, s);
            ASSERT_EQ(loop.ekf->poseTrails.size(), 1u);
            const test::RecordingEkf::PoseTrail& update = loop.ekf->poseTrails[0];
            EXPECT_EQ(update.relative, !absolute);
            EXPECT_DOUBLE_EQ(update.variance, static_cast<double>(loop.parameters.slam.slamPoseTrailNoise));
            EXPECT_TRUE(update.useOrientation);
            ASSERT_EQ(update.poses.size(), 3u);
            EXPECT_EQ(visualizer.drawings, 1);
            // Store indices 1, 4, 6 are trail indices 0, 3, 5. The poses are drawn in the reverse
            // of match order.
            EXPECT_EQ(visualizer.trailIndices, std::vector<int>({5, 3, 0}));
            for (std::size_t i = 0; i < 3; ++i) {
                const int c = s.matches[i].trackStoreIndex;
                // Constraints keep match order, each at trail index c - 1.
                EXPECT_EQ(update.poses[i].trailIndex, c - 1);
                // Anchored at the filter (here the truth): the filter's own
                // poses; otherwise SLAM's, in SLAM's world.
                Eigen::Matrix4d world_T_imu =
                    util::poseMatrix(VisualWorld::position(loop.frame - c), VisualWorld::orientation(loop.frame - c));
                if (!anchored) world_T_imu = slam_T_world * world_T_imu;
                const Eigen::Matrix4d constraint =
                    util::poseMatrix(update.poses[i].position, update.poses[i].orientation);
                EXPECT_LT((constraint - world_T_imu).cwiseAbs().maxCoeff(), 1e-9) << "constraint " << i;
            }
        }
    }
}

TEST(SlamFeedback, TheDebugPublisherIsTheSessionsVisualizer) {
    test::VisualLoop loop = settledLoop(8, slamMode(5));
    odometry::DebugPublisher publisher;
    loop.visualUpdate->setVisualizer(&publisher);
    SlamScene s(loop, {1, 4}, 0);
    // Two key frames are enough for one pose-trail update with this visualizer.
    auxiliary(loop, s);
    EXPECT_EQ(loop.ekf->poseTrails.size(), 1u);
}

TEST(SlamFeedback, PoseTrailNeedsTwoKeyFrames) {
    test::VisualLoop loop = settledLoop(8, slamMode(5));
    SlamScene s(loop, {2}, 0);
    auxiliary(loop, s);
    EXPECT_TRUE(loop.ekf->poseTrails.empty());
}

TEST(SlamFeedback, PairPoseUpdateUsesTheFirstTwoKeyFrames) {
    struct Case {
        bool allowed;
        bool refined;
        std::vector<int> storeIndices;
        bool swapKeyFrames;
        std::size_t constraints;
    };
    const Case cases[] = {
        {true, true, {5, 3, 2}, false, 2}, {false, true, {5, 3, 2}, false, 0}, {true, false, {5, 3, 2}, false, 0},
        {true, true, {5, 3}, true, 0},  // key-frame index differs from its position
    };
    for (const Case& c : cases) {
        test::VisualLoop loop = settledLoop(8, [&c](test::VisualLoop& l) {
            slamMode(6)(l);
            l.parameters.slam.slamPairPoseUpdate = c.allowed;
        });
        SlamScene s(loop, c.storeIndices, 0);
        s.result.icpRefined = c.refined;
        // After the swap, each match's key-frame index no longer equals its position in the
        // key-frame list, and no pair update is made.
        if (c.swapKeyFrames) std::swap(s.matches[0].keyFrameIndex, s.matches[1].keyFrameIndex);
        auxiliary(loop, s);
        // The number of poses in the first pose-trail update, or 0 when none was made.
        const std::size_t constraints = loop.ekf->poseTrails.empty() ? 0 : loop.ekf->poseTrails[0].poses.size();
        EXPECT_EQ(constraints, c.constraints);
        if (constraints == 2) {
            // Store indices 5 and 3 of the first two key frames give trail indices 4 and 2.
            EXPECT_EQ(loop.ekf->poseTrails[0].poses[0].trailIndex, 4);
            EXPECT_EQ(loop.ekf->poseTrails[0].poses[1].trailIndex, 2);
        }
    }
}

}  // namespace
