/*
 * Checks the geometry that turns a tracked point and its observations into visual measurement
 * rows. Camera pose records are built from trail poses and camera extrinsics, either directly,
 * from a filter's trail and frames, or from a random scene. The rows that buildProjectionRows
 * gives are compared with finite differences of the predicted image coordinates. RowsFixture holds
 * one scene, a point and a column layout: build forwards them as a request, with optional
 * replacements for the records or the point, and moved gives records with one trail pose
 * perturbed, which is what the differences vary. Later tests cover the factored form, trimmed
 * widths, failure statuses and range errors.
 */
#include "odometry/geometry/projection_rows.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "common/error_text.hpp"
#include "common/numeric_diff.hpp"
#include "odometry/filter/ekf_test_support.hpp"
#include "odometry/filter/factored_jacobian.hpp"
#include "odometry/geometry/observation_camera_poses.hpp"
#include "track_scene.hpp"
#include "tracker/frames/frame.hpp"
#include "util/rotation.hpp"

namespace {

using odometry::ObservationCameraPose;
using odometry::ProjectionRowsRequest;
using odometry::TrackGeometryResult;

// The filter's layout without optional blocks: CAM = 16, no time shift.
odometry::EKFStateIndex plainLayout() {
    // With a zero initial accelerometer transform spread and no time shift estimated, the trail
    // starts at column 16, and the trimmed-width test's 37 columns rely on that.
    odometry::Parameters p;
    p.odometry.initialAccTransformStd = 0;
    p.odometry.estimateTimeShift = false;
    return odometry::EKFStateIndex(p);
}

TEST(ObservationCameraPose, MapsWorldPointsLikeTheTrailPoseAndExtrinsics) {
    std::mt19937 rng(1);
    for (int k = 0; k < 10; ++k) {
        const Eigen::Matrix3d imu_R_world = test::smallRotation(rng, 3.0);
        const Eigen::Vector3d world_p_imu(1, -2, 0.5);
        Eigen::Matrix4d camera_T_imu = Eigen::Matrix4d::Identity();
        camera_T_imu.topLeftCorner<3, 3>() = test::smallRotation(rng, 3.0);
        camera_T_imu.block<3, 1>(0, 3) = Eigen::Vector3d(0.1, -0.03, 0.02);
        ObservationCameraPose r;
        // Set beforehand, so the final check shows that the call clears the flag rather than
        // keeping the caller's value.
        r.hasStereo = true;
        odometry::computeObservationCameraPose(world_p_imu, test::wxyz(imu_R_world), camera_T_imu, r);
        const Eigen::Vector3d X(0.3, 4, -1);
        const Eigen::Vector3d p_imu = imu_R_world * (X - world_p_imu);
        const Eigen::Vector3d p_camera = camera_T_imu.topLeftCorner<3, 3>() * p_imu + camera_T_imu.block<3, 1>(0, 3);
        // The record holds a world-frame centre and a world-to-camera rotation, so rotation · (X −
        // centre) must equal the camera coordinates computed in two steps from the pose and the
        // extrinsics.
        EXPECT_LT((r.rotation * (X - r.centre) - p_camera).norm(), 1e-12);
        EXPECT_EQ(r.cameraTranslation, Eigen::Vector3d(camera_T_imu.block<3, 1>(0, 3)));
        EXPECT_FALSE(r.hasStereo);
    }
}

TEST(ObservationCameraPose, RotationDerivativesMatchFiniteDifferences) {
    std::mt19937 rng(2);
    // Scaled by 1.3, so the analytic derivatives must hold for the quaternion as given, not only
    // at unit norm.
    const Eigen::Vector4d q = 1.3 * test::wxyz(test::smallRotation(rng, 2.0));  // not normalised
    Eigen::Matrix4d E = Eigen::Matrix4d::Identity();
    E.topLeftCorner<3, 3>() = test::smallRotation(rng, 2.0);
    ObservationCameraPose r;
    odometry::computeObservationCameraPose(Eigen::Vector3d::Zero(), q, E, r);
    const auto rotation = [&](const Eigen::VectorXd& x) {
        ObservationCameraPose s;
        odometry::computeObservationCameraPose(Eigen::Vector3d::Zero(), x, E, s);
        // Flattens the 3×3 rotation into nine values in Eigen's column-major order; the analytic
        // derivatives below are mapped the same way, so the entries line up.
        return Eigen::VectorXd(Eigen::Map<const Eigen::VectorXd>(s.rotation.data(), 9));
    };
    const Eigen::MatrixXd numeric = test::numericJacobian(rotation, q);
    for (int k = 0; k < 4; ++k) {
        // Column k of the numeric Jacobian is the derivative with respect to quaternion component
        // k, compared with the k-th of the four stored derivative matrices.
        const Eigen::Map<const Eigen::VectorXd> analytic(r.rotationDerivatives[static_cast<std::size_t>(k)].data(), 9);
        EXPECT_LT((numeric.col(k) - analytic).norm(), 1e-8) << k;
    }
}

// Two frames, each given the address of its own entry, and a list of the frames' addresses, which
// is what the pose functions take. The list points into this object, so a copy's list would still
// refer to the original's frames.
struct FramesFixture {
    tracker::FrameSetConfig::FrameEntry entries[2];
    tracker::FrameImpl frames[2];
    std::vector<const tracker::Frame*> list;
    explicit FramesFixture(const std::vector<Eigen::Matrix4d>& imuToCamera) {
        for (int c = 0; c < 2; ++c) {
            entries[c].imuToCamera = imuToCamera[static_cast<std::size_t>(c)];
            frames[c].setEntry(&entries[c]);
            list.push_back(&frames[c]);
        }
    }
};

TEST(ObservationCameraPose, RecordsFromTheFiltersTrailAndTheFrames) {
    std::mt19937 rng(3);
    const test::TrackScene scene = test::randomScene(rng, 4, 2);
    odometry::Parameters parameters;
    const auto ekf = odometry::EKF::build(parameters);
    test::writeTrail(scene.trail, *ekf);
    FramesFixture frames(scene.imuToCamera);
    // Seven records, not one per observation: the size assert below shows that the list form sizes
    // the output itself.
    std::vector<ObservationCameraPose> records(7);
    ASSERT_TRUE(odometry::computeObservationCameraPoses(*ekf, frames.list, scene.observations, records));
    ASSERT_EQ(records.size(), scene.observations.size());
    for (std::size_t i = 0; i < records.size(); ++i) {
        // The filter's trail quaternion rotates world vectors into the IMU
        // frame: camera coordinates are E imu_R_world (X - p) + t.
        const int pose = scene.observations[i].first - 1;
        const Eigen::Vector4d q = ekf->trailOrientation(pose);
        const Eigen::Matrix3d imu_R_world = Eigen::Quaterniond(q[0], q[1], q[2], q[3]).toRotationMatrix();
        const Eigen::Matrix4d& camera_T_imu = scene.imuToCamera[static_cast<std::size_t>(scene.observations[i].second)];
        const Eigen::Vector3d X(0.3, -0.2, 5);
        const Eigen::Vector3d expected =
            camera_T_imu.topLeftCorner<3, 3>() * (imu_R_world * (X - ekf->trailPosition(pose))) +
            camera_T_imu.block<3, 1>(0, 3);
        EXPECT_LT((records[i].rotation * (X - records[i].centre) - expected).norm(), 1e-12) << i;
        // Bitwise equality: the rotation read back through the filter's trail must match the one
        // the scene built from the same trail to the last bit.
        EXPECT_EQ(records[i].rotation, scene.records[i].rotation);
    }
    Eigen::Vector3d centre;
    Eigen::Matrix3d rotation;
    // The single-observation form must give the same bits as the list form for observation 3.
    odometry::computeObservationCameraPose(*ekf, frames.list, scene.observations[3], centre, rotation);
    EXPECT_EQ(centre, records[3].centre);
    EXPECT_EQ(rotation, records[3].rotation);

    // A missing frame: a failed track from the list form, x:112 from the
    // single form; a camera beyond the list is out of range.
    frames.list[1] = nullptr;
    EXPECT_FALSE(odometry::computeObservationCameraPoses(*ekf, frames.list, scene.observations, records));
    EXPECT_EQ(test::errorText([&] {
        odometry::computeObservationCameraPose(*ekf, frames.list, {1, 1}, centre, rotation);
    }),
        "Quorvane error: x:112");
    // {{1, 2}} is one observation of store frame 1 seen by camera 2, but the list has only cameras
    // 0 and 1.
    EXPECT_THROW(odometry::computeObservationCameraPoses(*ekf, frames.list, {{1, 2}}, records), std::out_of_range);
}

TEST(ObservationCameraPose, BehindAnyCamera) {
    std::vector<ObservationCameraPose> records(2);
    for (auto& r : records) r.rotation.setIdentity();
    records[1].centre = Eigen::Vector3d(0, 0, 2);
    // Identity rotations make depth the z difference. (0,0,3) has depths 3 and 1, (1,0,2) has 2
    // and 0, and (0,0,1) has 1 and -1; only the negative depth counts as behind.
    EXPECT_FALSE(odometry::isBehindAnyCamera({0, 0, 3}, records));
    EXPECT_FALSE(odometry::isBehindAnyCamera({1, 0, 2}, records));  // depth exactly 0 passes
    EXPECT_TRUE(odometry::isBehindAnyCamera({0, 0, 1}, records));
}

// Predictions of a point as a function of the trail poses of the scene's
// records; pose values of observation i's trail frame are perturbed in
// every record of that frame.
struct RowsFixture {
    test::TrackScene scene;
    TrackGeometryResult point;
    odometry::EKFStateIndex columns{odometry::Parameters()};  // default: SFT 19, CAM 20
    // A camera block starting at 20, plus 20 trail poses of seven values each (3 position and 4
    // orientation columns), gives 160 columns.
    int stateSize = 20 + 7 * 20;

    explicit RowsFixture(std::uint32_t seed, int frames = 4, int cameras = 2) {
        std::mt19937 rng(seed);
        scene = test::randomScene(rng, frames, cameras);
        // Only the position is copied, so the chain derivatives stay at their TrackGeometryResult
        // defaults until a test fills them in.
        point.point = scene.point;
    }

    odometry::ProjectionRowsResult build(Eigen::MatrixXd& H, Eigen::VectorXd& predicted, bool trim = false,
        int pointIndex = -1, bool timeShift = false, const std::vector<ObservationCameraPose>* records = nullptr,
        const TrackGeometryResult* p = nullptr, odometry::FactoredJacobian* factors = nullptr) {
        // A null override falls back to the scene's records or the fixture's point, so a caller
        // can vary one of them while the other stays as the fixture has it.
        const ProjectionRowsRequest request{p ? *p : point, scene.velocities, records ? *records : scene.records,
            scene.observations, stateSize, trim, pointIndex, timeShift};
        return odometry::buildProjectionRows(request, H, predicted, columns, factors);
    }

    // Records with trail pose `pose` (trail index) moved by dPosition and
    // dOrientation.
    std::vector<ObservationCameraPose> moved(
        int pose, const Eigen::Vector3d& dPosition, const Eigen::Vector4d& dOrientation) const {
        std::vector<ObservationCameraPose> records;
        for (std::size_t i = 0; i < scene.observations.size(); ++i) {
            // Every record of that trail pose is moved, both cameras of a stereo frame included,
            // because they share the pose.
            const bool hit = scene.observations[i].first - 1 == pose;
            records.push_back(hit ? scene.recordOf(i, dPosition, dOrientation) : scene.recordOf(i));
        }
        return records;
    }
};

TEST(ProjectionRows, PoseColumnsMatchFiniteDifferences) {
    for (std::uint32_t seed : {4u, 5u, 6u}) {
        RowsFixture f(seed);
        Eigen::MatrixXd H;
        Eigen::VectorXd predicted;
        ASSERT_EQ(f.build(H, predicted), odometry::ROWS_BUILT);
        // Four frames with two cameras give eight observations, and each observation has two rows
        // (x/z and y/z).
        ASSERT_EQ(H.rows(), 16);
        ASSERT_EQ(H.cols(), f.stateSize);
        for (std::size_t i = 0; i < f.scene.observations.size(); ++i) {
            const Eigen::Vector3d c = f.scene.inCamera(i);
            EXPECT_LT((predicted.segment<2>(2 * static_cast<Eigen::Index>(i)) - c.head<2>() / c.z()).norm(), 1e-12);
        }
        // Pose -1 is the current pose, and 0 to 2 are the trail poses of store frames 1 to 3. The
        // 7-value perturbation is 3 position values and then 4 quaternion values, matching the
        // split into position and orientation columns.
        for (int pose = -1; pose < 3; ++pose) {
            const auto prediction = [&](const Eigen::VectorXd& x) {
                const auto records = f.moved(pose, x.head<3>(), x.tail<4>());
                Eigen::MatrixXd h;
                Eigen::VectorXd pr;
                EXPECT_EQ(f.build(h, pr, false, -1, false, &records), odometry::ROWS_BUILT);
                return pr;
            };
            const Eigen::MatrixXd numeric = test::numericJacobian(prediction, Eigen::VectorXd::Zero(7));
            const Eigen::MatrixXd analytic = H.middleCols(f.columns.positionIndex(pose), 3);
            EXPECT_LT(test::maxAbsDiff(analytic, numeric.leftCols(3)), 1e-7) << pose;
            EXPECT_LT(test::maxAbsDiff(H.middleCols(f.columns.orientationIndex(pose), 4), numeric.rightCols(4)), 1e-7)
                << pose;
        }
    }
}

// With every observation's point derivatives, and with those of every second
// observation zero (as a stereo pair's second camera has them), whose terms
// the rows leave out.
class ChainTest : public ::testing::TestWithParam<bool> {};

TEST_P(ChainTest, ChainThroughThePointDerivatives) {
    const bool secondsZero = GetParam();
    RowsFixture f(7);
    // A point that moves with the poses: X = X0 + sum_e P_e dp_e + O_e dq_e.
    std::mt19937 rng(8);
    std::normal_distribution<double> n(0, 1);
    const std::size_t N = f.scene.observations.size();
    for (std::size_t e = 0; e < N; ++e) {
        f.point.positionJacobians.push_back(Eigen::Matrix3d::NullaryExpr([&] { return n(rng); }));
        f.point.orientationJacobians.push_back(Eigen::Matrix<double, 3, 4>::NullaryExpr([&] { return n(rng); }));
        // These observations get zero derivatives, so their terms drop out of the sum below, and
        // the rows must match without them.
        if (secondsZero && e % 2 == 1) {
            f.point.positionJacobians.back().setZero();
            f.point.orientationJacobians.back().setZero();
        }
    }
    f.point.timeShiftJacobian = Eigen::Vector3d(0.3, -0.2, 0.5);
    Eigen::MatrixXd H;
    Eigen::VectorXd predicted;
    ASSERT_EQ(f.build(H, predicted, false, -1, true), odometry::ROWS_BUILT);

    for (int pose = -1; pose < 3; ++pose) {
        const auto prediction = [&](const Eigen::VectorXd& x) {
            const auto records = f.moved(pose, x.head<3>(), x.tail<4>());
            TrackGeometryResult moved;
            moved.point = f.point.point;
            for (std::size_t e = 0; e < N; ++e) {
                // Only observations of the perturbed pose move the point, so a pose seen by
                // several observations adds one derivative term for each of them.
                if (f.scene.observations[e].first - 1 != pose) continue;
                moved.point +=
                    f.point.positionJacobians[e] * x.head<3>() + f.point.orientationJacobians[e] * x.tail<4>();
            }
            Eigen::MatrixXd h;
            Eigen::VectorXd pr;
            EXPECT_EQ(f.build(h, pr, false, -1, false, &records, &moved), odometry::ROWS_BUILT);
            return pr;
        };
        const Eigen::MatrixXd numeric = test::numericJacobian(prediction, Eigen::VectorXd::Zero(7));
        EXPECT_LT(test::maxAbsDiff(H.middleCols(f.columns.positionIndex(pose), 3), numeric.leftCols(3)), 1e-6) << pose;
        EXPECT_LT(test::maxAbsDiff(H.middleCols(f.columns.orientationIndex(pose), 4), numeric.rightCols(4)), 1e-6)
            << pose;
    }
    // Time shift: the prediction moves with the point, the measurement with
    // the image velocity.
    const auto shifted = [&](const Eigen::VectorXd& x) {
        TrackGeometryResult moved;
        // Subtracting shift times velocity for each observation means the SFT column holds minus
        // the image velocity on top of the point's time-shift term.
        moved.point = f.point.point + x[0] * f.point.timeShiftJacobian;
        Eigen::MatrixXd h;
        Eigen::VectorXd pr;
        f.build(h, pr, false, -1, false, nullptr, &moved);
        for (std::size_t i = 0; i < N; ++i)
            pr.segment<2>(2 * static_cast<Eigen::Index>(i)) -= x[0] * f.scene.velocities[i];
        return pr;
    };
    const Eigen::MatrixXd numeric = test::numericJacobian(shifted, Eigen::VectorXd::Zero(1));
    EXPECT_LT(test::maxAbsDiff(H.col(f.columns.index(odometry::SFT)), numeric), 1e-7);

    // The rows of another track in between (other observations, other
    // derivatives) leave nothing behind: the same request gives the same bits.
    RowsFixture other(17, 3, 1);
    other.point.positionJacobians.assign(3, Eigen::Matrix3d::Identity());
    other.point.orientationJacobians.assign(3, Eigen::Matrix<double, 3, 4>::Ones());
    Eigen::MatrixXd otherH, again;
    Eigen::VectorXd otherPredicted, againPredicted;
    ASSERT_EQ(other.build(otherH, otherPredicted), odometry::ROWS_BUILT);
    ASSERT_EQ(f.build(again, againPredicted, false, -1, true), odometry::ROWS_BUILT);
    ASSERT_EQ(again.rows(), H.rows());
    ASSERT_EQ(again.cols(), H.cols());
    // memcmp compares bytes, so any difference in the last bit, or 0.0 against -0.0, fails. It
    // needs equal shapes, which the asserts before it ensure.
    EXPECT_EQ(std::memcmp(again.data(), H.data(), sizeof(double) * static_cast<std::size_t>(H.size())), 0);
}

// The named cases make the test names read AllMoving and SecondsZero instead of 0 and 1.
INSTANTIATE_TEST_SUITE_P(Derivatives, ChainTest, ::testing::Values(false, true),
    [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "SecondsZero" : "AllMoving"; });

// The factored rows H = D + A·M give H (up to rounding) in every form of the
// rows: pose columns alone, a chain through the point (all observations or
// every second one moving it) with the time shift, a point in the state,
// trimmed columns. A is the prediction's derivative with respect to the
// point (finite differences), and the factored products of a track of the
// run's shape (12 stereo frames, a 160-value state) match the dense ones.
// One factors object serves every track, as in the track update.
TEST(ProjectionRows, FactoredRowsGiveTheRows) {
    // Declared outside the loop, so each case refills factors that the case before left sized and
    // filled, including the 3-frame case, which has fewer rows than the cases before it.
    odometry::FactoredJacobian factors;
    struct Case {
        int frames;
        int chain;  // 0: none, 1: every observation, 2: every second one
        bool timeShift, trim;
        int pointIndex;
    };
    for (const Case& c : {Case{4, 0, false, false, -1}, Case{4, 1, true, false, -1}, Case{4, 2, true, true, -1},
             Case{3, 0, true, true, 157}, Case{12, 2, true, false, -1}}) {
        RowsFixture f(21 + static_cast<std::uint32_t>(c.frames), c.frames, 2);
        std::mt19937 rng(9);
        std::normal_distribution<double> g(0, 1);
        for (std::size_t e = 0; c.chain != 0 && e < f.scene.observations.size(); ++e) {
            const bool zero = c.chain == 2 && e % 2 == 1;
            f.point.positionJacobians.push_back(
                zero ? Eigen::Matrix3d::Zero().eval() : Eigen::Matrix3d::NullaryExpr([&] { return g(rng); }).eval());
            f.point.orientationJacobians.push_back(zero
                    ? Eigen::Matrix<double, 3, 4>::Zero().eval()
                    : Eigen::Matrix<double, 3, 4>::NullaryExpr([&] { return g(rng); }).eval());
        }
        f.point.timeShiftJacobian = Eigen::Vector3d(0.3, -0.2, 0.5);
        Eigen::MatrixXd H;
        Eigen::VectorXd predicted;
        ASSERT_EQ(
            f.build(H, predicted, c.trim, c.pointIndex, c.timeShift, nullptr, nullptr, &factors), odometry::ROWS_BUILT);
        ASSERT_EQ(factors.rows(), H.rows());
        const Eigen::MatrixXd dense = test::denseOf(factors, f.stateSize);
        // The bound is relative to H's largest entry, so it scales with the size of the rows.
        EXPECT_LT(test::maxAbsDiff(dense.leftCols(H.cols()), H), 1e-12 * H.cwiseAbs().maxCoeff()) << c.frames;
        // Nothing beyond the rows' width (a count: the block may be empty).
        EXPECT_EQ((dense.rightCols(f.stateSize - H.cols()).array() != 0.0).count(), 0) << c.frames;

        // The chain rows are read as a rows×4 column-major block. Only its first three columns are
        // checked, against the derivative of the prediction with respect to the point.
        const Eigen::Map<const Eigen::MatrixXd> A(factors.chainRows.data(), H.rows(), 4);
        const auto prediction = [&](const Eigen::VectorXd& x) {
            TrackGeometryResult moved = f.point;
            moved.point += x;
            Eigen::MatrixXd h;
            Eigen::VectorXd pr;
            EXPECT_EQ(f.build(h, pr, c.trim, c.pointIndex, c.timeShift, nullptr, &moved), odometry::ROWS_BUILT);
            return pr;
        };
        EXPECT_LT(test::maxAbsDiff(A.leftCols(3), test::numericJacobian(prediction, Eigen::VectorXd::Zero(3))), 1e-7);

        if (c.frames == 12) {
            const Eigen::MatrixXd P = test::randomSpd(f.stateSize, 0.01, rng);
            // Twelve stereo frames give 24 observations, so 48 rows over 160 columns, the run's
            // shape at which the products are checked.
            EXPECT_LT(test::factoredProductError(factors, P), 1e-12);
        }
    }
}

TEST(ProjectionRows, PointStateColumns) {
    RowsFixture f(9);
    // 160 plus 3 puts the point block at columns 163 to 165, and the state size of 169 leaves
    // three columns after it.
    const int pointIndex = 20 + 7 * 20 + 3;
    f.stateSize = pointIndex + 6;
    Eigen::MatrixXd H;
    Eigen::VectorXd predicted;
    ASSERT_EQ(f.build(H, predicted, false, pointIndex), odometry::ROWS_BUILT);
    const auto prediction = [&](const Eigen::VectorXd& x) {
        TrackGeometryResult moved;
        moved.point = f.point.point + x;
        Eigen::MatrixXd h;
        Eigen::VectorXd pr;
        // Only the prediction is used here, so the point index is not passed.
        f.build(h, pr, false, -1, false, nullptr, &moved);
        return pr;
    };
    const Eigen::MatrixXd numeric = test::numericJacobian(prediction, Eigen::VectorXd::Zero(3));
    EXPECT_LT(test::maxAbsDiff(H.middleCols(pointIndex, 3), numeric), 1e-7);
    // Trimmed: up to the point block.
    ASSERT_EQ(f.build(H, predicted, true, pointIndex), odometry::ROWS_BUILT);
    EXPECT_EQ(H.cols(), pointIndex + 3);
}

TEST(ProjectionRows, TrimmedWidthEndsWithTheOldestPose) {
    RowsFixture f(10);
    // Replaces the default layout, whose camera block starts at 20, so the widths below come from
    // the plain one.
    f.columns = plainLayout();
    // Trail poses 0 and 2 (store frames 1 and 3).
    f.scene.observations = {{1, 0}, {3, 0}};
    // Records are rebuilt for the two new observations, and the velocities are cut to the same
    // count.
    f.scene.buildRecords();
    f.scene.velocities.resize(2);
    Eigen::MatrixXd H;
    Eigen::VectorXd predicted;
    ASSERT_EQ(f.build(H, predicted, true), odometry::ROWS_BUILT);
    EXPECT_EQ(H.cols(), 37);  // 16 + 14 + 7
    ASSERT_EQ(f.build(H, predicted, false), odometry::ROWS_BUILT);
    // The untrimmed width is the state size, whichever poses the observations use.
    EXPECT_EQ(H.cols(), f.stateSize);
}

TEST(ProjectionRows, TrimmedWidthCoversTheTimeShiftOfTheCurrentPose) {
    RowsFixture f(13);
    // Only the current pose (store frame 0): its orientation ends at 10, the
    // time shift sits at 19.
    f.scene.observations = {{0, 0}};
    f.scene.buildRecords();
    f.scene.velocities.assign(1, Eigen::Vector2d(0.3, -0.1));
    f.point.timeShiftJacobian = Eigen::Vector3d(0.1, 0.2, 0.3);
    Eigen::MatrixXd H, full;
    Eigen::VectorXd predicted;
    ASSERT_EQ(f.build(H, predicted, true), odometry::ROWS_BUILT);
    // Without the time shift, the width stops after the current pose's orientation. With it, the
    // width reaches SFT at 19, which gives 20 columns.
    EXPECT_EQ(H.cols(), 10);
    ASSERT_EQ(f.build(H, predicted, true, -1, true), odometry::ROWS_BUILT);
    EXPECT_EQ(H.cols(), 20);
    ASSERT_EQ(f.build(full, predicted, false, -1, true), odometry::ROWS_BUILT);
    EXPECT_EQ(H, full.leftCols(20));
    // Column 19 is SFT. Its being nonzero shows that the trimmed rows carry the time-shift entries
    // and not just the extra width.
    EXPECT_NE(H.col(19).norm(), 0.0);
}

TEST(ProjectionRows, SevenColumnsPerObservationAndSharedColumnsForStereo) {
    RowsFixture f(11, 2, 2);  // frames 0 and 1, both cameras each
    Eigen::MatrixXd H;
    Eigen::VectorXd predicted;
    ASSERT_EQ(f.build(H, predicted), odometry::ROWS_BUILT);
    for (Eigen::Index row = 0; row < H.rows(); ++row) {
        // Without a chain or a time shift, each row touches only its pose's 3 position and 4
        // orientation columns.
        EXPECT_EQ((H.row(row).array() != 0).count(), 7) << row;
    }
    // The two cameras of one frame touch the same seven columns.
    EXPECT_TRUE(((H.row(0).array() != 0) == (H.row(2).array() != 0)).all());
    EXPECT_FALSE(((H.row(0).array() != 0) == (H.row(4).array() != 0)).all());
}

TEST(ProjectionRows, DepthFailuresKeepEarlierRows) {
    RowsFixture f(12, 3, 1);
    Eigen::MatrixXd H;
    Eigen::VectorXd predicted;
    // The third observation's camera moved past the point along its axis.
    const Eigen::Vector3d axis = f.scene.records[2].rotation.row(2).transpose();
    std::vector<ObservationCameraPose> records = f.scene.records;
    records[2].centre = f.scene.point + 0.5 * axis;
    Eigen::MatrixXd H2;
    Eigen::VectorXd predicted2;
    // The two earlier observations keep their four rows, while the failing observation's two rows
    // and predictions stay zero.
    EXPECT_EQ(f.build(H2, predicted2, false, -1, false, &records), odometry::ROWS_BEHIND_CAMERA);
    EXPECT_TRUE(H2.topRows(4).cwiseAbs().sum() > 0);
    EXPECT_EQ(H2.bottomRows(2).cwiseAbs().sum(), 0);
    EXPECT_EQ(predicted2.tail(2).cwiseAbs().sum(), 0);
    // Depth exactly zero in the second camera.
    ObservationCameraPose flat;
    flat.rotation.setIdentity();
    std::vector<ObservationCameraPose> flatRecords = {flat, flat};
    // The point and the second centre both at z = 5 under an identity rotation give depth 0. That
    // ends as not finite rather than behind the camera, unlike isBehindAnyCamera, where depth 0
    // passes.
    flatRecords[1].centre = Eigen::Vector3d(0, 0, 5);
    TrackGeometryResult p;
    p.point = Eigen::Vector3d(1, 1, 5);
    // Two observations, to match the two records.
    f.scene.observations = {{1, 0}, {2, 0}};
    EXPECT_EQ(f.build(H, predicted, false, -1, false, &flatRecords, &p), odometry::ROWS_NOT_FINITE);
    EXPECT_TRUE(H.topRows(2).cwiseAbs().sum() > 0);
    EXPECT_EQ(H.bottomRows(2).cwiseAbs().sum(), 0);
}

TEST(ProjectionRows, NothingNonFiniteReachesTheRows) {
    RowsFixture f(13, 3, 1);
    Eigen::MatrixXd H;
    Eigen::VectorXd predicted;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    TrackGeometryResult p = f.point;
    p.point.z() = nan;  // NaN depth
    EXPECT_EQ(f.build(H, predicted, false, -1, false, nullptr, &p), odometry::ROWS_NOT_FINITE);
    // Whatever the failure, H and the predictions must hold no NaN or infinity.
    EXPECT_TRUE(H.allFinite());
    EXPECT_TRUE(predicted.allFinite());
    p = f.point;
    p.timeShiftJacobian.x() = std::numeric_limits<double>::infinity();
    // The infinite time-shift derivative only reaches the rows when the time shift is on.
    EXPECT_EQ(f.build(H, predicted, false, -1, true, nullptr, &p), odometry::ROWS_NOT_FINITE);
    EXPECT_TRUE(H.allFinite());
    p = f.point;
    // All three observations get derivatives, so the chain has a term for each one, and
    // observation 1's orientation derivative carries the single NaN.
    p.positionJacobians.assign(3, Eigen::Matrix3d::Identity());
    p.orientationJacobians.assign(3, Eigen::Matrix<double, 3, 4>::Zero());
    p.orientationJacobians[1](0, 0) = nan;
    EXPECT_EQ(f.build(H, predicted, false, -1, false, nullptr, &p), odometry::ROWS_NOT_FINITE);
    EXPECT_TRUE(H.allFinite());
    EXPECT_EQ(H.cwiseAbs().sum(), 0);  // the first observation's rows already see the NaN
}

TEST(ProjectionRows, ShortListsAreOutOfRange) {
    RowsFixture f(14, 3, 1);
    Eigen::MatrixXd H;
    Eigen::VectorXd predicted;
    // Each check shortens one input: two records for three observations, then one velocity with
    // the time shift on, then a state of 23 columns that the trail poses' columns pass, since the
    // trail starts at 20.
    std::vector<ObservationCameraPose> records(f.scene.records.begin(), f.scene.records.begin() + 2);
    EXPECT_THROW(f.build(H, predicted, false, -1, false, &records), std::out_of_range);
    f.scene.velocities.resize(1);
    EXPECT_THROW(f.build(H, predicted, false, -1, true), std::out_of_range);
    f.stateSize = 23;  // trail columns beyond H
    EXPECT_THROW(f.build(H, predicted), std::out_of_range);
}

}  // namespace
