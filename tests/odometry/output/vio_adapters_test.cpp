// The back ends' VIO adapters: over a real filter and track store, over an
// optimiser output, and the predictor that predicts nothing.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include <Eigen/Dense>
#include <Eigen/Geometry>

#include "common/error_text.hpp"
#include "odometry/filter/ekf.hpp"
#include "odometry/output/vio_adapters.hpp"
#include "odometry/tracks/track_store.hpp"
#include "parameters/parameters.hpp"
#include "tracker/frames/frame.hpp"
#include "util/pose_matrix.hpp"
#include "util/rotation.hpp"

namespace {

using odometry::EKF;
using odometry::EKFVioAdapter;
using odometry::Parameters;
using odometry::TrackStore;

// World-to-IMU quaternion (w, x, y, z) of an IMU turned by `angle` about `axis`.
Eigen::Vector4d worldToImu(double angle, const Eigen::Vector3d& axis) {
    // The angle-axis rotation is the IMU's orientation in the world. Its conjugate inverts the
    // unit quaternion and so gives world-to-IMU. The components are packed w first, the order
    // setPose writes into state entries 6 to 9.
    const Eigen::Quaterniond world_q_imu(Eigen::AngleAxisd(angle, axis.normalized()));
    const Eigen::Quaterniond imu_q_world = world_q_imu.conjugate();
    return Eigen::Vector4d(imu_q_world.w(), imu_q_world.x(), imu_q_world.y(), imu_q_world.z());
}

// camera_T_imu: a small rotation and a lever arm.
Eigen::Matrix4d imuToCamera() {
    // A rotation about a tilted axis together with a nonzero lever arm means a pose check that
    // dropped either the rotation or the translation of camera_T_imu would fail.
    Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
    m.topLeftCorner<3, 3>() = Eigen::AngleAxisd(0.1, Eigen::Vector3d(1, 2, 0).normalized()).toRotationMatrix();
    m.block<3, 1>(0, 3) = Eigen::Vector3d(0.05, -0.02, 0.01);
    return m;
}

// Camera coordinates of a world point seen from a filter pose, by the
// definitions: IMU coordinates R(q)·(X − p), then camera_T_imu.
Eigen::Vector3d cameraPoint(const Eigen::Vector3d& X, const Eigen::Vector3d& p, const Eigen::Vector4d& q) {
    // This is computed independently of the adapter, so the tests can compare the adapter's camera
    // poses against it.
    const Eigen::Matrix4d E = imuToCamera();
    return E.topLeftCorner<3, 3>() * (util::rotationMatrix(q) * (X - p)) + E.block<3, 1>(0, 3);
}

// A filter and a track store that went through three frames (ids 1 to 3 at
// times 1 to 3, input times 11 to 13) and now process frame 4 at 3.5 s.
struct TrailFixture {
    Parameters parameters;
    std::unique_ptr<EKF> ekf;
    std::unique_ptr<TrackStore> store;
    std::unique_ptr<EKFVioAdapter> adapter;
    tracker::FrameSetConfig::FrameEntry entry;
    tracker::FrameImpl frame;
    std::vector<Eigen::Vector3d> positions;     // by frame id 1 .. 4, index id − 1
    std::vector<Eigen::Vector4d> orientations;  // likewise

    // The trail length is set before the filter and the store are built, so both see the same
    // length.
    TrailFixture() {
        parameters.odometry.cameraTrailLength = 5;
        ekf = EKF::build(parameters);
        store = TrackStore::build(parameters);
        // The adapter is built over the filter and the store, so both must exist first.
        adapter = EKFVioAdapter::build(*ekf, *store);
        entry.frameIndex = 0;
        entry.imuToCamera = imuToCamera();
        frame.setEntry(&entry);
        // Each frame id gets a distinct pose: position 0.4, 0.1 and 0.05 times the id, and a turn
        // of 0.15 rad per id about one tilted axis. Frame 2, for example, is at (0.8, 0.2, 0.1),
        // turned 0.3 rad.
        for (int id = 1; id <= 4; ++id) {
            positions.emplace_back(0.4 * id, 0.1 * id, 0.05 * id);
            orientations.push_back(worldToImu(0.15 * id, Eigen::Vector3d(0.2, 0.1, 1)));
        }
        // Each past frame sets the filter to its pose at time id and enters the store with input
        // time 10 + id. After each push the filter's pose trail is augmented, so that, as the
        // first test checks, trail index i and store entry i + 1 name the same frame.
        for (int id = 1; id <= 3; ++id) {
            setPose(id, id);
            store->setNewestFrame(id, id, 10 + id);
            const int dropped = store->pushFrame(id, id, 10 + id);
            ekf->augmentPoseTrail(dropped - 1);
        }
        // Frame 4 becomes the newest frame but is not pushed. It is therefore the current pose
        // (trail index −1) and not a trail entry, which is why trailSize is 3.
        setPose(4, 3.5);
        store->setNewestFrame(4, 3.5, 13.5);
    }

    void setPose(int id, double t) {
        // The whole state is read and written back, so only position (0–2), velocity (3–5) and
        // orientation (6–9) change. The velocity is the same for every frame, and the first test
        // checks it through velocity().
        Eigen::VectorXd x = ekf->state();
        x.segment<3>(0) = positions[id - 1];
        x.segment<3>(3) = Eigen::Vector3d(0.3, -0.2, 0.1);
        x.segment<4>(6) = orientations[id - 1];
        ekf->setState(x);
        ekf->setTime(t);
    }

    // Track-store entry of a frame id: the current frame 4 is entry 0,
    // frame id k < 4 entry 4 − k.
    static int entryOf(int id) { return id == 4 ? 0 : 4 - id; }

    // A view-0 observation of X in camera 0 from frame `id`, with its stereo
    // point when `stereo`.
    void observe(int trackId, int id, const Eigen::Vector3d& X, bool stereo, int camera = 0) {
        // The view point is the normalised image coordinate (x / z, y / z). The stereo point keeps
        // those and stores the inverse depth third. For c = (1, 2, 4) this gives (0.25, 0.5) and
        // (0.25, 0.5, 0.25).
        const Eigen::Vector3d c = cameraPoint(X, positions[id - 1], orientations[id - 1]);
        odometry::TrackObservation o;
        o.cameraIndex[0] = camera;
        o.views[0].point = c.head<2>() / c.z();
        if (stereo) {
            o.stereoPoint = Eigen::Vector3d(c.x() / c.z(), c.y() / c.z(), 1 / c.z());
            o.hasStereoPoint = true;
        }
        // Assigning by track id replaces any earlier observation of the same track in that entry.
        store->observationsAt(entryOf(id))[trackId] = o;
    }

    // The minimum range defaults to 0.25 and the maximum to 1e6. The fixed 0.25 is passed through
    // unchanged.
    bool trackPoint(int trackId, bool triangulate, Eigen::Vector3d& p, double minRange = 0.25, double maxRange = 1e6) {
        return adapter->trackPoint(trackId, triangulate, 0.25, minRange, maxRange, p);
    }
};

// Index −1 is the current frame 4 at 3.5 s. Index i ≥ 0 is frame 3 − i, whose time equals its id
// because setPose used t = id. The second time is the store's input time 10 + id: index 0 is frame
// 3, so 13, and index 2 is frame 1, so 11. Index 3 lies past the three-entry trail.
TEST(EkfVioAdapter, TrailReadsTheFilterAndTheTrackStore) {
    TrailFixture f;
    const EKFVioAdapter& a = *f.adapter;
    EXPECT_TRUE(a.isTracking());
    EXPECT_EQ(a.trailSize(), 3);
    for (int i = -1; i < 3; ++i) {
        const int id = i == -1 ? 4 : 3 - i;
        EXPECT_EQ(a.trailPosition(i), f.positions[id - 1]) << i;
        EXPECT_EQ(a.trailOrientation(i), f.orientations[id - 1]) << i;
        EXPECT_EQ(a.trailFrameId(i), id) << i;
        EXPECT_EQ(a.trailTime(i), i == -1 ? 3.5 : id) << i;
    }
    EXPECT_EQ(a.trailSecondTime(0), 13);
    EXPECT_EQ(a.trailSecondTime(2), 11);
    EXPECT_EQ(a.velocity(), Eigen::Vector3d(0.3, -0.2, 0.1));
    EXPECT_THROW(a.trailFrameId(3), std::out_of_range);
}

// Both camera poses are camera-to-world: rotating the camera coordinates and adding the
// translation must give back X. worldToCameraMatrix is the inverse mapping. currentPoseMatrix
// times R(q) being the identity shows its rotation part is the transpose of the world-to-IMU
// rotation.
TEST(EkfVioAdapter, CameraPosesMapCameraCoordinatesIntoTheWorld) {
    TrailFixture f;
    const Eigen::Vector3d X(1.5, -0.7, 4.0);
    const Eigen::Matrix4d current = f.adapter->cameraPose(imuToCamera());
    const Eigen::Matrix4d previous = f.adapter->previousCameraPose(imuToCamera());
    const Eigen::Vector3d c4 = cameraPoint(X, f.positions[3], f.orientations[3]);
    const Eigen::Vector3d c3 = cameraPoint(X, f.positions[2], f.orientations[2]);
    EXPECT_LT((current.topLeftCorner<3, 3>() * c4 + current.block<3, 1>(0, 3) - X).norm(), 1e-12);
    EXPECT_LT((previous.topLeftCorner<3, 3>() * c3 + previous.block<3, 1>(0, 3) - X).norm(), 1e-12);
    EXPECT_LT(((f.adapter->worldToCameraMatrix(imuToCamera()) * X.homogeneous()).head<3>() - c4).norm(), 1e-12);
    EXPECT_TRUE((f.adapter->currentPoseMatrix().topLeftCorner<3, 3>() * util::rotationMatrix(f.orientations[3]))
                    .isIdentity(1e-12));
}

TEST(EkfVioAdapter, NearestTrailPoseByTheTrackStoreTimes) {
    TrailFixture f;
    struct Case {
        double t, maxDifference;
        bool found;
        int index;
    };
    // Entry times, newest first: 3.5 (current), 3, 2, 1.
    const Case cases[] = {
        {2.1, -1, true, 1},     // nearest entry 2, trail pose 1
        {2.1, 0.2, true, 1},    // within the limit
        {2.1, 0.05, false, 0},  // beyond it
        {3.6, -1, true, -1},    // the current frame
        {0.5, -1, false, 0},    // before the oldest entry
        {1.2, 0, true, 2},      // a limit of 0 is no limit
    };
    // Worked case: t = 2.1 is 0.1 s from entry 2 (time 2), which is trail pose 2 − 1 = 1. A limit
    // of 0.05 is below that 0.1 difference, so nothing is found. t = 1.2 is nearest to entry 3,
    // which is trail pose 2.
    for (const Case& c : cases) {
        const auto result = f.adapter->nearestTrailPose(c.t, c.maxDifference);
        EXPECT_EQ(result.first, c.found) << c.t << " " << c.maxDifference;
        EXPECT_EQ(result.second, c.index) << c.t << " " << c.maxDifference;
    }
}

TEST(EkfVioAdapter, StoredPointIsTakenFromTheNewestEntryHoldingOne) {
    TrailFixture f;
    const Eigen::Vector3d X(1.0, 0.6, 4.5);
    f.observe(5, 3, X, false);  // entry 1: the track without a point
    f.observe(5, 2, X, true);   // entry 2: its stereo point
    Eigen::Vector3d p;
    // Before prepareFrame the adapter has no camera poses, so even the stored stereo point cannot
    // be placed in the world.
    EXPECT_FALSE(f.trackPoint(5, false, p)) << "nothing prepared yet";

    std::vector<const tracker::Frame*> frames = {&f.frame};
    f.adapter->prepareFrame(frames);
    // Entry 1 holds no point, so the stereo point of entry 2 is placed through frame 2's camera
    // pose, and it recovers X.
    ASSERT_TRUE(f.trackPoint(5, false, p));
    EXPECT_LT((p - X).norm(), 1e-9);

    // Range limits apply to the point's distance from its camera.
    const double range = cameraPoint(X, f.positions[1], f.orientations[1]).norm();
    // A minimum just above the distance rejects the point as too near. The next check uses a
    // maximum just below the distance and rejects it as too far. Negative limits accept it.
    EXPECT_FALSE(f.trackPoint(5, false, p, range + 0.01));
    EXPECT_FALSE(f.trackPoint(5, false, p, 0.25, range - 0.01));
    EXPECT_TRUE(f.trackPoint(5, false, p, -1, -1));

    // A camera whose frame was not prepared has no pose.
    f.observe(6, 3, X, true, 1);
    EXPECT_FALSE(f.trackPoint(6, false, p));
    frames.push_back(nullptr);
    f.adapter->prepareFrame(frames);
    EXPECT_FALSE(f.trackPoint(6, false, p));
}

TEST(EkfVioAdapter, TriangulatesTheNewestAndOldestObservationsOnlyWhenAllowed) {
    TrailFixture f;
    const Eigen::Vector3d X(0.2, 1.1, 3.0);
    f.observe(7, 3, X, false);  // entry 1
    f.observe(7, 1, X, false);  // entry 3; entry 2 lacks the track
    std::vector<const tracker::Frame*> frames = {&f.frame};
    f.adapter->prepareFrame(frames);
    Eigen::Vector3d p;
    // Entries 1 and 3 hold no stereo point, so without permission to triangulate no point is
    // returned. With permission, the two observations give X to within 1e-6.
    EXPECT_FALSE(f.trackPoint(7, false, p));
    ASSERT_TRUE(f.trackPoint(7, true, p));
    EXPECT_LT((p - X).norm(), 1e-6);

    // A point behind the cameras has no positive depth.
    const Eigen::Vector3d behind(0.2, 1.1, -3.0);
    f.observe(8, 3, behind, false);
    f.observe(8, 1, behind, false);
    EXPECT_FALSE(f.trackPoint(8, true, p));
    // A single observation cannot be triangulated.
    f.observe(9, 3, X, false);
    EXPECT_FALSE(f.trackPoint(9, true, p));
}

TEST(EkfVioAdapter, LookupUsesTheMinimumTrackDistanceAndTheStereoFlag) {
    TrailFixture f;
    // A stored point 0.2 m in front of the camera of frame 3 (entry 1).
    odometry::TrackObservation near;
    near.cameraIndex[0] = 0;
    near.stereoPoint = Eigen::Vector3d(0, 0, 1 / 0.2);
    f.store->observationsAt(1)[11] = near;
    const Eigen::Vector3d X(1.0, 0.6, 4.5);
    f.observe(12, 3, X, false);
    f.observe(12, 1, X, false);
    std::vector<const tracker::Frame*> frames = {&f.frame};
    f.adapter->prepareFrame(frames);

    Parameters parameters;  // minVisualPointDistance 0.25, useStereo on
    Eigen::Vector3d p;
    EXPECT_FALSE(f.adapter->lookupTrackPoint(11, parameters, false, p));
    EXPECT_FALSE(f.adapter->lookupTrackPoint(12, parameters, false, p)) << "stereo input: no triangulation";
    parameters.odometry.minVisualPointDistance = 0.1;
    EXPECT_TRUE(f.adapter->lookupTrackPoint(11, parameters, false, p));

    // Track 12 has only plain observations, in entries 1 and 3. Once stereo input is off, the
    // lookup triangulates them, unless its last argument forbids it.
    parameters.tracker.useStereo = false;
    EXPECT_TRUE(f.adapter->lookupTrackPoint(12, parameters, false, p));
    EXPECT_LT((p - X).norm(), 1e-6);
    EXPECT_FALSE(f.adapter->lookupTrackPoint(12, parameters, true, p)) << "the flag forbids triangulation";
}

// ---- Optimiser adapter ----

odometry::Output optimiserOutput(odometry::TrackingStatus status) {
    // Time 10 and tag 7 are read later as the current pose's time and frame id. The trail poses
    // step back 0.1 m along x and 0.05 rad in yaw each. The point cloud repeats id 3 and includes
    // id −1.
    odometry::Output o;
    o.status = status;
    o.time = 10;
    o.tag = 7;
    o.setPosition(Eigen::Vector3d(1, 2, 3));
    o.setOrientation(worldToImu(0.3, Eigen::Vector3d::UnitZ()));
    o.setVelocity(Eigen::Vector3d(0.5, 0, 0));
    auto trail = std::make_shared<odometry::Output::PoseTrail>();
    for (int i = 0; i < 3; ++i) {
        odometry::Output::PoseTrailPose pose;
        pose.time = 9 - i;  // 9, 8, 7
        pose.frameNumber = 6 - i;
        pose.position = Eigen::Vector3d(1 - 0.1 * (i + 1), 2, 3);
        pose.orientation = worldToImu(0.3 - 0.05 * (i + 1), Eigen::Vector3d::UnitZ());
        trail->push_back(pose);
    }
    o.setPoseTrail(trail);
    auto points = std::make_shared<odometry::Output::PointList>();
    for (const auto& entry :
        {std::make_pair(3, 1.0), std::make_pair(-1, 2.0), std::make_pair(5, 3.0), std::make_pair(3, 4.0)}) {
        odometry::PointFeature point;
        point.id = entry.first;
        point.position = Eigen::Vector3d::Constant(entry.second);
        points->push_back(point);
    }
    o.pointCloud = points;
    return o;
}

// Index −1 reads the output itself, so its frame id is the tag 7. Index i ≥ 0 reads trail pose i,
// with frame numbers 6, 5, 4. The previous camera pose comes from trail pose 0. trailSecondTime
// raises the checked error instead of returning a time.
TEST(AftVioAdapter, ReadsTheOutputWhileTracking) {
    Parameters parameters;
    const auto adapter = odometry::AftVioAdapter::build(parameters);
    const odometry::Output o = optimiserOutput(odometry::STATUS_TRACKING);
    adapter->setOutput(o);
    EXPECT_TRUE(adapter->isTracking());
    EXPECT_EQ(adapter->trailSize(), 3);
    EXPECT_EQ(adapter->velocity(), Eigen::Vector3d(0.5, 0, 0));
    EXPECT_EQ(adapter->trailPosition(-1), o.position());
    EXPECT_EQ(adapter->trailOrientation(1), o.poseTrailOrientation(1));
    EXPECT_EQ(adapter->trailTime(-1), 10);
    EXPECT_EQ(adapter->trailTime(2), 7);
    EXPECT_EQ(adapter->trailFrameId(-1), 7);
    EXPECT_EQ(adapter->trailFrameId(0), 6);
    EXPECT_THROW(adapter->trailPosition(3), std::out_of_range);
    EXPECT_EQ(test::errorText([&] { adapter->trailSecondTime(0); }), "Quorvane error: x:69");
    EXPECT_EQ(adapter->previousCameraPose(imuToCamera()),
        util::inversePoseTimes(o.poseTrailPosition(0), o.poseTrailOrientation(0), imuToCamera()));

    Eigen::Vector3d p;
    // For a repeated id the later entry wins, so id 3 gives 4.0. Id −1 is never found, and id 4 is
    // absent.
    ASSERT_TRUE(adapter->trackPoint(3, false, 0, 0, 0, p));
    EXPECT_EQ(p, Eigen::Vector3d::Constant(4.0)) << "a repeated id keeps the last entry";
    ASSERT_TRUE(adapter->trackPoint(5, false, 0, 0, 0, p));
    EXPECT_EQ(p, Eigen::Vector3d::Constant(3.0));
    EXPECT_FALSE(adapter->trackPoint(-1, false, 0, 0, 0, p));
    EXPECT_FALSE(adapter->trackPoint(4, false, 0, 0, 0, p));
}

TEST(AftVioAdapter, NotTrackingOrWithoutTrailFallsBackToTheCurrentPose) {
    Parameters parameters;
    const auto adapter = odometry::AftVioAdapter::build(parameters);
    odometry::Output o = optimiserOutput(odometry::STATUS_INIT);
    adapter->setOutput(o);
    // While not tracking, trailSize reports 0, yet the trail accessors still read the stored
    // trail.
    EXPECT_FALSE(adapter->isTracking());
    EXPECT_EQ(adapter->trailSize(), 0);
    EXPECT_EQ(adapter->trailPosition(1), o.poseTrailPosition(1)) << "the trail itself is still read";

    o.status = odometry::STATUS_TRACKING;
    o.setPoseTrail(nullptr);
    o.pointCloud = nullptr;
    // With a null trail, every index falls back to the current pose and time 10. Passing a null
    // cloud to setOutput also drops the points stored by the earlier call.
    adapter->setOutput(o);
    EXPECT_EQ(adapter->trailSize(), 0);
    EXPECT_EQ(adapter->trailPosition(3), o.position());
    EXPECT_EQ(adapter->trailOrientation(3), o.orientation());
    EXPECT_EQ(adapter->trailTime(3), 10);
    Eigen::Vector3d p;
    EXPECT_FALSE(adapter->trackPoint(3, false, 0, 0, 0, p)) << "the previous points are gone";
}

TEST(AftVioAdapter, NearestTrailPoseScansTheTrail) {
    Parameters parameters;
    const auto adapter = odometry::AftVioAdapter::build(parameters);
    adapter->setOutput(optimiserOutput(odometry::STATUS_TRACKING));  // trail times 9, 8, 7
    struct Case {
        double t, maxDifference;
        bool found;
        int index;
    };
    const Case cases[] = {
        {8.2, -1, true, 1},
        {8.5, -1, true, 0},   // equally near 9 and 8: the first wins
        {6.5, -1, false, 0},  // before the oldest pose
        {7.0, -1, true, 2},   // at the oldest pose
        {12, -1, true, 0},    // after the newest: the newest
        {12, 2.5, false, 0},  // unless the limit rules it out
        {12, 3.5, true, 0},
    };
    // Worked cases: 8.2 is nearest trail pose 1 (time 8). At 8.5 the first, newer pose wins the
    // tie. At 12 the newest pose is 3 s away, so a limit of 2.5 refuses it and 3.5 accepts it.
    for (const Case& c : cases) {
        const auto result = adapter->nearestTrailPose(c.t, c.maxDifference);
        EXPECT_EQ(result.first, c.found) << c.t << " " << c.maxDifference;
        EXPECT_EQ(result.second, c.index) << c.t << " " << c.maxDifference;
    }
}

TEST(AftVioAdapter, PredictionMakesTheLastEstimateThePreviousPose) {
    Parameters parameters;
    const auto adapter = odometry::AftVioAdapter::build(parameters);
    const odometry::Output o = optimiserOutput(odometry::STATUS_TRACKING);
    adapter->setOutput(o);
    const Eigen::Vector3d position(1.2, 2.1, 3.0);
    const Eigen::Vector4d orientation = worldToImu(0.35, Eigen::Vector3d::UnitZ());
    // predict turns the last output's pose (time 10, frame 7) into the single trail entry and
    // makes the predicted pose current at 10.1. cameraPose and previousCameraPose then follow
    // those two poses.
    adapter->predict(10.1, position, orientation);
    EXPECT_EQ(adapter->trailSize(), 1);
    EXPECT_EQ(adapter->trailTime(0), 10);
    EXPECT_EQ(adapter->trailFrameId(0), 7);
    EXPECT_EQ(adapter->trailTime(-1), 10.1);
    EXPECT_EQ(adapter->cameraPose(imuToCamera()), util::inversePoseTimes(position, orientation, imuToCamera()));
    EXPECT_EQ(adapter->previousCameraPose(imuToCamera()),
        util::inversePoseTimes(o.position(), o.orientation(), imuToCamera()));
    EXPECT_EQ(o.poseTrailSize(), 3) << "the optimiser's own trail is untouched";

    // A second prediction starts from the first one.
    adapter->predict(10.2, Eigen::Vector3d(1.3, 2.1, 3.0), orientation);
    EXPECT_EQ(adapter->trailSize(), 1);
    EXPECT_EQ(adapter->trailTime(0), 10.1);
    EXPECT_EQ(adapter->previousCameraPose(imuToCamera()), util::inversePoseTimes(position, orientation, imuToCamera()));
}

TEST(DisabledOpticalFlowPredictor, PredictsNothing) {
    // Every query answers with the identity pose or false, whatever it is given.
    const auto predictor = odometry::buildDisabledOpticalFlowPredictor();
    EXPECT_FALSE(predictor->isTracking());
    EXPECT_EQ(predictor->cameraPose(imuToCamera()), Eigen::Matrix4d::Identity());
    EXPECT_EQ(predictor->previousCameraPose(imuToCamera()), Eigen::Matrix4d::Identity());
    Eigen::Vector3d p;
    EXPECT_FALSE(predictor->trackPoint(1, true, 0, 0, 0, p));
}

}  // namespace
