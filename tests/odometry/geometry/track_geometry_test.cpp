/*
 * Exercises the routines that turn a visual track into a 3D point with derivatives: the iterative
 * inverse-depth triangulation, the linear ray intersection and the stereo-point fusion, plus the
 * choice compute makes among them. Each test builds a synthetic scene, optionally adds image
 * noise, and wraps it in a VisualTrack with trackOf. It then compares the returned point with the
 * true one, and the returned Jacobians with central differences from perturb and poseDifferences.
 * Result codes are checked by crafting degenerate inputs one at a time. Fixtures own the
 * Parameters given to TrackGeometry, and tests change fields after construction while expecting
 * later runs to follow them.
 */
#include "odometry/geometry/track_geometry.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "common/error_text.hpp"
#include "common/numeric_diff.hpp"
#include "odometry/geometry/track_triangulation.hpp"
#include "track_scene.hpp"

namespace {

using odometry::ObservationCameraPose;
using odometry::TrackGeometry;
using odometry::TrackGeometryResult;
using odometry::VisualTrack;

// Uses the scene's observation list and velocities but takes records and coordinates separately,
// so perturbed copies can be swapped in while the rest of the scene stays shared. Both trailing
// flags are set true; tests that need a derivative switch off clear it on the returned track.
VisualTrack trackOf(const test::TrackScene& s, const std::vector<ObservationCameraPose>& records,
    const std::vector<Eigen::Vector2d>& coordinates,
    odometry::ObservationSelection selection = odometry::SELECTION_MONO, bool stereo = false) {
    // Aggregate order is observations, coordinates, velocities, records, selection, stereo flag,
    // then the two switches.
    return VisualTrack{s.observations, coordinates, s.velocities, records, selection, stereo, true, true};
}

// Perturbation of the pose values of one observation's record (not of every
// record of its trail frame): position (3) and quaternion (4), optionally with
// the camera centre held fixed under the quaternion; and the time shift,
// moving every image point (and stereo point) along its velocity.
struct Perturbed {
    // Full copy of the scene's records with only entry i replaced.
    std::vector<ObservationCameraPose> records;
    // Every image point, shifted by timeShift times its velocity.
    std::vector<Eigen::Vector2d> coordinates;
};

// x holds seven pose offsets for observation i: head(3) for position and tail(4) for the
// quaternion, both handed to s.recordOf, which builds that record's pose from them.
Perturbed perturb(
    const test::TrackScene& s, std::size_t i, const Eigen::VectorXd& x, bool centresFixed, double timeShift = 0) {
    Perturbed p{s.records, s.coordinates};
    ObservationCameraPose r = s.recordOf(i, x.head<3>(), x.tail<4>());
    // With centresFixed the centre becomes the original centre plus the position offset, so the
    // quaternion offset turns the camera without moving it. Otherwise the centre is whatever
    // recordOf derived, which can move under the quaternion.
    if (centresFixed) r.centre = s.records[i].centre + x.head<3>();
    // The stereo fields are restored from the original record, so only pose values differ from the
    // unperturbed run.
    r.hasStereo = s.records[i].hasStereo;
    r.stereoPoint = s.records[i].stereoPoint;
    r.stereoPointJacobian = s.records[i].stereoPointJacobian;
    r.stereoPointCovariance = s.records[i].stereoPointCovariance;
    p.records[i] = r;
    // With the default timeShift of 0 the coordinates come back unchanged.
    for (std::size_t k = 0; k < s.coordinates.size(); ++k) p.coordinates[k] += timeShift * s.velocities[k];
    return p;
}

// Central differences of the returned point with respect to the pose values
// of observation i.
Eigen::MatrixXd poseDifferences(const test::TrackScene& s, std::size_t i, bool centresFixed,
    const std::function<Eigen::Vector3d(const Perturbed&)>& run) {
    // Presents run as a function from the seven offsets to the three point coordinates.
    // numericJacobian evaluates it around zero with step 1e-6, giving a 3×7 matrix: position in
    // the left three columns, quaternion in the right four.
    const auto f = [&](const Eigen::VectorXd& x) { return Eigen::VectorXd(run(perturb(s, i, x, centresFixed))); };
    return test::numericJacobian(f, Eigen::VectorXd::Zero(7), 1e-6);
}

void expectNear(const Eigen::MatrixXd& analytic, const Eigen::MatrixXd& numeric, double relative, const char* what) {
    // The bound scales with 1 plus the largest numeric magnitude, so near-zero blocks get an
    // absolute bound of relative. For example, relative 1e-5 with a largest entry of 40 allows
    // 4.1e-4. On failure both matrices are printed after the label.
    EXPECT_LT(test::maxAbsDiff(analytic, numeric), relative * (1 + numeric.cwiseAbs().maxCoeff())) << what << "\n"
                                                                                                   << analytic << "\n"
                                                                                                   << numeric;
}

// --- General routine ---

struct GeneralFixture {
    odometry::Parameters parameters;
    std::unique_ptr<TrackGeometry> geometry;
    GeneralFixture() {
        parameters.odometry.triangulationConvergenceThreshold = 1e-9;  // run to the optimum
        parameters.odometry.triangulationMaxIterations = 30;
        // Built only after the two fields are set. Tests below also change f.parameters later and
        // expect the next run to use the new values.
        geometry = std::make_unique<TrackGeometry>(parameters);
    }
    std::uint8_t run(const VisualTrack& track, TrackGeometryResult& result) {
        // Calls the inverse-depth routine directly, so the dispatch in compute plays no part in
        // these tests.
        return geometry->triangulateInverseDepth(track, result);
    }
};

// Twenty random scenes of 8 frames alternate between one and two cameras per frame (k % 2 + 1).
// The two-camera scenes use stereo selection, all under the looser default stopping rule.
TEST(TrackGeometryGeneral, NoisyTrackRecoversThePoint) {
    std::mt19937 rng(1);
    GeneralFixture f;
    f.parameters.odometry.triangulationConvergenceThreshold = 0.01;  // the default
    f.parameters.odometry.triangulationMaxIterations = 10;
    for (int k = 0; k < 20; ++k) {
        test::TrackScene s = test::randomScene(rng, 8, k % 2 + 1);
        s.observe(rng, 1e-3);
        TrackGeometryResult result;
        ASSERT_EQ(f.run(trackOf(s, s.records, s.coordinates,
                            k % 2 == 1 ? odometry::SELECTION_STEREO : odometry::SELECTION_MONO),
                      result),
            0)
            << k;
        // A 0.1 bound allows for the 1e-3 image noise and for stopping before the optimum.
        EXPECT_LT((result.point - s.point).norm(), 0.1) << k;
        // One position and one orientation Jacobian is expected per observation.
        EXPECT_EQ(result.positionJacobians.size(), s.observations.size());
        EXPECT_EQ(result.orientationJacobians.size(), s.observations.size());
    }
}

// Uses the fixture's 1e-9 threshold, so analytic and numeric derivatives are both taken at the
// converged optimum.
TEST(TrackGeometryGeneral, SensitivitiesMatchFiniteDifferences) {
    std::mt19937 rng(2);
    GeneralFixture f;
    for (int k = 0; k < 4; ++k) {
        test::TrackScene s = test::randomScene(rng, 5, 2);
        s.observe(rng, 2e-3);
        const VisualTrack track = trackOf(s, s.records, s.coordinates, odometry::SELECTION_STEREO);
        TrackGeometryResult result;
        ASSERT_EQ(f.run(track, result), 0);
        // Each finite-difference sample re-runs the whole triangulation on a perturbed copy and
        // must itself succeed.
        const auto run = [&](const Perturbed& p) {
            TrackGeometryResult r;
            EXPECT_EQ(f.run(trackOf(s, p.records, p.coordinates, odometry::SELECTION_STEREO), r), 0);
            return r.point;
        };
        // Every observation, including the anchor (0) and the second
        // observation of the start (3 = N/2 - 1), with the lever arm moving
        // the centres under the quaternion.
        for (std::size_t i = 0; i < s.observations.size(); ++i) {
            // centresFixed is false here, so the numeric columns include the centre moving with
            // the orientation.
            const Eigen::MatrixXd numeric = poseDifferences(s, i, false, run);
            expectNear(result.positionJacobians[i], numeric.leftCols(3), 1e-5, "position");
            expectNear(result.orientationJacobians[i], numeric.rightCols(4), 1e-5, "orientation");
        }
        // Leaves every pose alone and moves all image points by x[0] times their velocity. The 3×1
        // numeric result is compared with timeShiftJacobian.
        const auto shifted = [&](const Eigen::VectorXd& x) {
            return Eigen::VectorXd(run(perturb(s, 0, Eigen::VectorXd::Zero(7), false, x[0])));
        };
        expectNear(result.timeShiftJacobian, test::numericJacobian(shifted, Eigen::VectorXd::Zero(1), 1e-6), 1e-5,
            "time shift");
    }
}

// Since the perturbed runs stop after the same truncated iteration, agreement shows the analytic
// derivatives follow the iteration actually run, not an idealised optimum.
TEST(TrackGeometryGeneral, SensitivitiesOfAnUnconvergedReturnAreThoseOfThePointReturned) {
    // The default threshold stops after a few steps; the derivatives are
    // those of the point actually returned.
    std::mt19937 rng(3);
    GeneralFixture f;
    f.parameters.odometry.triangulationConvergenceThreshold = 0.01;
    test::TrackScene s = test::randomScene(rng, 6, 1);
    s.observe(rng, 5e-3);
    TrackGeometryResult result;
    ASSERT_EQ(f.run(trackOf(s, s.records, s.coordinates), result), 0);
    const auto run = [&](const Perturbed& p) {
        TrackGeometryResult r;
        EXPECT_EQ(f.run(trackOf(s, p.records, p.coordinates), r), 0);
        return r.point;
    };
    // Checks the anchor, a middle observation and the last one.
    for (std::size_t i : {0u, 2u, 5u}) {
        const Eigen::MatrixXd numeric = poseDifferences(s, i, false, run);
        expectNear(result.positionJacobians[i], numeric.leftCols(3), 1e-5, "position");
        expectNear(result.orientationJacobians[i], numeric.rightCols(4), 1e-5, "orientation");
    }
}

// Walks through the result codes one by one. Each case changes a parameter or the input, and later
// cases depend on the parameter left by earlier ones.
TEST(TrackGeometryGeneral, ResultCodes) {
    std::mt19937 rng(4);
    GeneralFixture f;
    test::TrackScene s = test::randomScene(rng, 4, 1);
    test::TrackScene noisy = s;
    noisy.observe(rng, 1e-3);
    TrackGeometryResult result;

    // 2: one observation, paired with itself.
    test::TrackScene single = s;
    // Only the observation list is cut to one entry; buildRecords regenerates the records to match
    // it.
    single.observations.resize(1);
    single.buildRecords();
    EXPECT_EQ(f.run(trackOf(single, single.records, single.coordinates), result), 2);

    // 5: no iterations; the point is the start in the anchor frame.
    f.parameters.odometry.triangulationMaxIterations = 0;
    EXPECT_EQ(f.run(trackOf(noisy, noisy.records, noisy.coordinates), result), 5);
    Eigen::Vector3d start;
    ASSERT_TRUE(
        odometry::triangulateTrack({noisy.records[0], noisy.records[3], noisy.coordinates[0], noisy.coordinates[3],
                                       noisy.velocities[0], noisy.velocities[3], false, false},
            start));
    EXPECT_LT((result.point - start).norm(), 1e-12);
    // No derivatives are written when no iteration ran.
    EXPECT_TRUE(result.positionJacobians.empty());
    // 5: one iteration compares with 1e10 and does not converge.
    f.parameters.odometry.triangulationMaxIterations = 1;
    EXPECT_EQ(f.run(trackOf(noisy, noisy.records, noisy.coordinates), result), 5);
    // 5: a perfect fit keeps the cost exactly 0, which never converges.
    test::TrackScene exact;
    // Two frames with identity rotations, the second camera one unit along x. A point at (0, 0, 4)
    // projects to (0, 0) in the first camera and to (0 - 1) / 4 = -0.25 in the second, so the fit
    // is exact.
    exact.observations = {{0, 0}, {1, 0}};
    ObservationCameraPose a, b;
    a.rotation.setIdentity();
    b.rotation.setIdentity();
    b.centre = Eigen::Vector3d(1, 0, 0);
    exact.records = {a, b};
    exact.coordinates = {{0, 0}, {-0.25, 0}};  // the point (0, 0, 4)
    exact.velocities = {{0, 0}, {0, 0}};
    f.parameters.odometry.triangulationMaxIterations = 10;
    EXPECT_EQ(f.run(trackOf(exact, exact.records, exact.coordinates), result), 5);

    // 4: converged, rcond below the limit.
    f.parameters.odometry.minTriangulationRcond = 1.0;
    EXPECT_EQ(f.run(trackOf(noisy, noisy.records, noisy.coordinates), result), 4);
    f.parameters.odometry.minTriangulationRcond = 1e-8;

    // 3: a camera facing away sees the point through its back.
    test::TrackScene behind = noisy;
    ObservationCameraPose away = behind.records[1];
    // Negating the whole matrix and then row 0 again leaves rows 1 and 2 negated. Two sign flips
    // keep the determinant at +1, so it is still a rotation.
    away.rotation = -away.rotation;  // z flipped (the projection of a point behind is still defined)
    away.rotation.row(0) = -away.rotation.row(0);
    behind.records.push_back(away);
    behind.observations.emplace_back(2, 0);
    const Eigen::Vector3d c = away.rotation * (behind.point - away.centre);
    // The coordinate is the exact projection through the flipped camera, so the fit stays
    // consistent while the depth there is negative.
    behind.coordinates.push_back(c.head<2>() / c.z());
    behind.velocities.emplace_back(0, 0);
    EXPECT_EQ(f.run(trackOf(behind, behind.records, behind.coordinates), result), 3);
    EXPECT_EQ(result.positionJacobians.size(), 5u);  // written with code 3

    // 7: the point rounds onto the anchor centre (centres far from the origin).
    test::TrackScene far;
    // At 2^60 adjacent doubles are 2^60 · 2^-52 = 2^8 = 256 apart. The offsets of 256 are
    // therefore exactly one step, and anything about 100 away from the anchor rounds back onto it.
    const double big = std::ldexp(1.0, 60);  // spacing 256
    ObservationCameraPose fa, fb, fc;
    fa.rotation.setIdentity();
    fb.rotation.setIdentity();
    fc.rotation.setIdentity();
    fa.centre = Eigen::Vector3d(big, big, big);
    fb.centre = fa.centre + Eigen::Vector3d(256, 0, 0);
    fc.centre = fa.centre + Eigen::Vector3d(0, 256, 0);
    far.records = {fa, fb, fc};
    far.observations = {{0, 0}, {1, 0}, {2, 0}};
    // From the anchor, the point (100, 20, 100) projects to (1, 0.2); 1.0005 perturbs it slightly.
    // From the camera 256 along x it projects to (100 - 256) / 100 = -1.56, and from the one 256
    // along y to (20 - 256) / 100 = -2.36.
    far.coordinates = {{1.0005, 0.2}, {-1.56, 0.2}, {1, -2.36}};  // near (100, 20, 100) from the anchor
    far.velocities.assign(3, Eigen::Vector2d::Zero());
    const std::uint8_t code = f.run(trackOf(far, far.records, far.coordinates), result);
    EXPECT_EQ(code, 7);
    // Code 7 comes with the point equal to the anchor centre exactly.
    EXPECT_EQ(result.point, fa.centre);
}

// With the start kept, stereo selection pairs the anchor with observation N/2 - 1 and mono
// selection with N - 1. For N = 8 that is 3 and 7, and the point must equal that two-view start
// bit for bit.
TEST(TrackGeometryGeneral, SecondObservationOfTheStartFollowsTheSelection) {
    std::mt19937 rng(5);
    GeneralFixture f;
    f.parameters.odometry.triangulationMaxIterations = 0;  // keep the start
    test::TrackScene s = test::randomScene(rng, 4, 2);     // N = 8
    s.observe(rng, 1e-3);
    for (odometry::ObservationSelection selection : {odometry::SELECTION_STEREO, odometry::SELECTION_MONO}) {
        TrackGeometryResult result;
        EXPECT_EQ(f.run(trackOf(s, s.records, s.coordinates, selection), result), 5);
        const std::size_t L = selection == odometry::SELECTION_STEREO ? 3 : 7;
        Eigen::Vector3d start;
        ASSERT_TRUE(odometry::triangulateTrack({s.records[0], s.records[L], s.coordinates[0], s.coordinates[L],
                                                   s.velocities[0], s.velocities[L], false, false},
            start));
        EXPECT_EQ(result.point, start) << selection;
    }
    // Selection 1 with N = 2: the anchor is paired with itself.
    test::TrackScene two = s;
    // Two observations under stereo selection give N/2 - 1 = 0, so the anchor would be paired with
    // itself and the run reports 2.
    two.observations.resize(2);
    two.buildRecords();
    // Coordinates and velocities are trimmed by hand to the two observations kept.
    two.coordinates.resize(2);
    two.velocities.resize(2);
    TrackGeometryResult result;
    EXPECT_EQ(f.run(trackOf(two, two.records, two.coordinates, odometry::SELECTION_STEREO), result), 2);
}

TEST(TrackGeometryGeneral, SwitchesAndShortLists) {
    std::mt19937 rng(6);
    GeneralFixture f;
    test::TrackScene s = test::randomScene(rng, 4, 1);
    s.observe(rng, 1e-3);
    TrackGeometryResult result;
    // Stale entries filled with 9 show whether a run writes the Jacobian lists.
    result.positionJacobians.assign(2, Eigen::Matrix3d::Constant(9));
    VisualTrack track = trackOf(s, s.records, s.coordinates);
    // With derivatives off the lists keep their earlier size and contents.
    track.computeJacobians = false;
    ASSERT_EQ(f.run(track, result), 0);
    EXPECT_EQ(result.positionJacobians.size(), 2u);  // untouched
    EXPECT_EQ(result.positionJacobians[0], Eigen::Matrix3d::Constant(9));

    track.computeJacobians = true;
    // With the time-shift switch off, timeShiftJacobian is expected to be all zero even though the
    // other Jacobians are computed.
    track.estimateTimeShift = false;
    ASSERT_EQ(f.run(track, result), 0);
    EXPECT_EQ(result.timeShiftJacobian, Eigen::Vector3d::Zero());

    // Only two velocities for four observations. The run is expected to raise an out-of-range
    // error with that text rather than read past the vector.
    std::vector<Eigen::Vector2d> shortVelocities(s.velocities.begin(), s.velocities.begin() + 2);
    const VisualTrack shortTrack{
        s.observations, s.coordinates, shortVelocities, s.records, odometry::SELECTION_MONO, false, true, true};
    EXPECT_EQ(test::errorText([&] { f.run(shortTrack, result); }), "invalid vector subscript");

    odometry::Parameters bad;
    // A negative iteration count is rejected when the geometry is constructed, not when it runs.
    bad.odometry.triangulationMaxIterations = -1;
    EXPECT_THROW(TrackGeometry{bad}, std::invalid_argument);
}

// --- Linear ray intersection ---

TEST(TrackGeometryRays, MeetingRaysGiveTheIntersection) {
    // Two noise-free single-camera frames, whose rays meet exactly at the scene point.
    std::mt19937 rng(7);
    const test::TrackScene s = test::randomScene(rng, 2, 1);
    TrackGeometryResult result;
    result.positionJacobians.assign(1, Eigen::Matrix3d::Constant(9));
    VisualTrack track = trackOf(s, s.records, s.coordinates);
    track.computeJacobians = false;
    // Called as a static member, so no Parameters are involved.
    ASSERT_EQ(TrackGeometry::triangulateRays(track, result), 0);
    EXPECT_LT((result.point - s.point).norm(), 1e-9);
    EXPECT_EQ(result.positionJacobians.size(), 1u);  // untouched
}

TEST(TrackGeometryRays, DerivativesMatchFiniteDifferences) {
    std::mt19937 rng(8);
    for (int k = 0; k < 5; ++k) {
        test::TrackScene s = test::randomScene(rng, 5, 2);
        s.observe(rng, 1e-3);
        const VisualTrack track = trackOf(s, s.records, s.coordinates);
        TrackGeometryResult result;
        ASSERT_EQ(TrackGeometry::triangulateRays(track, result), 0);
        ASSERT_EQ(result.positionJacobians.size(), s.observations.size());
        const auto run = [&](const Perturbed& p) {
            TrackGeometryResult r;
            TrackGeometry::triangulateRays(trackOf(s, p.records, p.coordinates), r);
            return r.point;
        };
        for (std::size_t i = 0; i < s.observations.size(); ++i) {
            // The orientation moves the ray only; the centre is held fixed.
            const Eigen::MatrixXd numeric = poseDifferences(s, i, true, run);
            expectNear(result.positionJacobians[i], numeric.leftCols(3), 1e-6, "position");
            expectNear(result.orientationJacobians[i], numeric.rightCols(4), 1e-6, "orientation");
        }
        const auto shifted = [&](const Eigen::VectorXd& x) {
            return Eigen::VectorXd(run(perturb(s, 0, Eigen::VectorXd::Zero(7), true, x[0])));
        };
        // The time-shift difference uses numericJacobian's own step, with centres fixed as well.
        expectNear(result.timeShiftJacobian, test::numericJacobian(shifted, Eigen::VectorXd::Zero(1)), 1e-6, "time");
    }
}

TEST(TrackGeometryRays, CodesAndSwitches) {
    std::mt19937 rng(9);
    test::TrackScene s = test::randomScene(rng, 3, 1);
    TrackGeometryResult result;
    VisualTrack track = trackOf(s, s.records, s.coordinates);
    track.estimateTimeShift = false;
    ASSERT_EQ(TrackGeometry::triangulateRays(track, result), 0);
    // Orientation Jacobians are still written, one per observation, when only the time shift is
    // off.
    EXPECT_EQ(result.timeShiftJacobian, Eigen::Vector3d::Zero());
    EXPECT_EQ(result.orientationJacobians.size(), 3u);
    // With all velocities zero the time-shift Jacobian is zero even with its switch on.
    std::fill(s.velocities.begin(), s.velocities.end(), Eigen::Vector2d::Zero());
    ASSERT_EQ(TrackGeometry::triangulateRays(trackOf(s, s.records, s.coordinates), result), 0);
    EXPECT_EQ(result.timeShiftJacobian, Eigen::Vector3d::Zero());

    // A camera turned away: behind it, the point still written.
    std::vector<ObservationCameraPose> records = s.records;
    // Negating rows 2 and 0 turns the camera away while keeping the determinant at +1.
    records[2].rotation.row(2) *= -1;
    records[2].rotation.row(0) *= -1;
    const Eigen::Vector3d c = records[2].rotation * (s.point - records[2].centre);
    std::vector<Eigen::Vector2d> coordinates = s.coordinates;
    // Reprojecting through the turned camera keeps its ray through the true point, so the
    // intersection stays accurate while the code reports 3.
    coordinates[2] = c.head<2>() / c.z();
    EXPECT_EQ(TrackGeometry::triangulateRays(trackOf(s, records, coordinates), result), 3);
    EXPECT_LT((result.point - s.point).norm(), 1e-9);

    // A single ray (or parallel rays): a singular system fails the track.
    test::TrackScene one = s;
    one.observations.resize(1);
    one.buildRecords();
    // A single ray leaves the linear system singular, which yields code 4 rather than a point.
    EXPECT_EQ(TrackGeometry::triangulateRays(trackOf(one, one.records, one.coordinates), result), 4);
}

// --- Stereo-point fusion ---

struct FusionFixture {
    // Declared before geometry, so it is initialised first and can be passed to geometry's
    // constructor.
    odometry::Parameters parameters;
    TrackGeometry geometry{parameters};
    std::uint8_t run(
        const test::TrackScene& s, const std::vector<ObservationCameraPose>& records, TrackGeometryResult& result) {
        // Always requests the stereo routine with stereo selection, on the scene's own
        // coordinates.
        return geometry.compute(trackOf(s, records, s.coordinates, odometry::SELECTION_STEREO, true), result);
    }
};

// Two cameras per frame, with stereo data added after the noisy observations.
test::TrackScene stereoScene(std::uint32_t seed, int frames, double noise) {
    std::mt19937 rng(seed);
    test::TrackScene s = test::randomScene(rng, frames, 2);
    s.observe(rng, noise);
    s.addStereoPoints();
    return s;
}

TEST(TrackGeometryFusion, PairsAndFilledEntriesFollowTheListing) {
    FusionFixture f;
    // Observations are listed frame by frame, so each adjacent pair belongs to one frame.
    test::TrackScene s = stereoScene(10, 3, 1e-3);  // frame by frame: (0, 1), (2, 3), (4, 5)
    TrackGeometryResult result;
    ASSERT_EQ(f.run(s, s.records, result), 0);
    ASSERT_EQ(result.positionJacobians.size(), 6u);
    for (std::size_t i = 0; i < 6; ++i) {
        // Only the first observation of each pair gets nonzero derivatives; the second's stay
        // zero.
        EXPECT_EQ(result.positionJacobians[i].isZero(), i % 2 == 1) << i;
        EXPECT_EQ(result.orientationJacobians[i].isZero(), i % 2 == 1) << i;
    }
    EXPECT_LT((result.point - s.point).norm(), 0.5);

    // Camera by camera: pairs (0, 3), (1, 4), (2, 5).
    test::TrackScene c = s;
    // Relisted camera by camera, frame f now sits at entries f and f + 3. The point must not
    // change, because pairing follows the frame, not adjacency.
    const std::vector<std::size_t> order = {0, 2, 4, 1, 3, 5};
    for (std::size_t k = 0; k < 6; ++k) {
        c.observations[k] = s.observations[order[k]];
        c.records[k] = s.records[order[k]];
        c.coordinates[k] = s.coordinates[order[k]];
        c.velocities[k] = s.velocities[order[k]];
    }
    TrackGeometryResult byCamera;
    ASSERT_EQ(f.run(c, c.records, byCamera), 0);
    for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(byCamera.positionJacobians[i].isZero(), i >= 3) << i;
    EXPECT_LT((byCamera.point - result.point).norm(), 1e-12);

    // A frame listed three times: its first two observations pair up.
    test::TrackScene t = s;
    // A copy of observation 0 is inserted at entry 2, so frame 0 appears three times. Entries 0
    // and 1 pair, and the third copy neither contributes nor gets derivatives.
    t.observations.insert(t.observations.begin() + 2, t.observations[0]);
    t.records.insert(t.records.begin() + 2, t.records[0]);
    t.coordinates.insert(t.coordinates.begin() + 2, t.coordinates[0]);
    t.velocities.insert(t.velocities.begin() + 2, t.velocities[0]);
    TrackGeometryResult thrice;
    ASSERT_EQ(f.run(t, t.records, thrice), 0);
    EXPECT_TRUE(thrice.positionJacobians[2].isZero());
    EXPECT_LT((thrice.point - result.point).norm(), 1e-12);
}

TEST(TrackGeometryFusion, SingleUsablePair) {
    FusionFixture f;
    test::TrackScene s = stereoScene(11, 3, 1e-3);
    std::vector<ObservationCameraPose> records = s.records;
    // Whether a pair is used is decided by its first record.
    records[2].hasStereo = false;  // skipped even though its second record has stereo data
    records[4].hasStereo = false;
    TrackGeometryResult result;
    ASSERT_EQ(f.run(s, records, result), 0);
    const ObservationCameraPose& ref = records[0];
    const Eigen::Vector3d m = ref.stereoPoint;
    // The stored stereo point is (x/z, y/z, 1/z) in the reference camera, so (m.x/m.z, m.y/m.z,
    // 1/m.z) recovers camera coordinates. The rotation transpose plus the centre then gives the
    // world point.
    const Eigen::Vector3d expected =
        ref.rotation.transpose() * Eigen::Vector3d(m.x() / m.z(), m.y() / m.z(), 1 / m.z()) + ref.centre;
    EXPECT_LT((result.point - expected).norm(), 1e-12);
    // With one pair the point moves rigidly with the reference centre, so the position Jacobian is
    // the identity.
    EXPECT_LT((result.positionJacobians[0] - Eigen::Matrix3d::Identity()).norm(), 1e-12);
    EXPECT_TRUE(result.positionJacobians[2].isZero());
}

TEST(TrackGeometryFusion, DerivativesMatchFiniteDifferences) {
    for (std::uint32_t seed : {12u, 13u, 14u}) {
        FusionFixture f;
        test::TrackScene s = stereoScene(seed, 3, 2e-3);
        TrackGeometryResult result;
        ASSERT_EQ(f.run(s, s.records, result), 0);
        const auto run = [&](const Perturbed& p) {
            TrackGeometryResult r;
            EXPECT_EQ(f.run(s, p.records, r), 0);
            return r.point;
        };
        // Derivatives are checked at the pair heads 0, 2 and 4, the entries that carry them.
        for (std::size_t i : {0u, 2u, 4u}) {
            // Centres held fixed under the quaternion.
            const Eigen::MatrixXd numeric = poseDifferences(s, i, true, run);
            expectNear(result.positionJacobians[i], numeric.leftCols(3), 1e-6, "position");
            expectNear(result.orientationJacobians[i], numeric.rightCols(4), 1e-6, "orientation");
        }
        // Time shift: the stereo points move with the image velocities, their
        // covariances held.
        const auto shifted = [&](const Eigen::VectorXd& x) {
            test::TrackScene moved = s;
            for (std::size_t k = 0; k < s.coordinates.size(); ++k) moved.coordinates[k] += x[0] * s.velocities[k];
            std::vector<ObservationCameraPose> records = s.records;
            moved.addStereoPoints();
            // Only the recomputed stereo points are copied over; pose and covariance fields stay
            // those of the original records.
            for (std::size_t k = 0; k < records.size(); ++k) records[k].stereoPoint = moved.records[k].stereoPoint;
            TrackGeometryResult r;
            EXPECT_EQ(f.run(s, records, r), 0);
            return Eigen::VectorXd(r.point);
        };
        expectNear(result.timeShiftJacobian, test::numericJacobian(shifted, Eigen::VectorXd::Zero(1)), 1e-6, "time");

        // The parameter-level switch zeroes the time-shift Jacobian even though the track's own
        // flag is still true.
        f.parameters.odometry.estimateTimeShift = false;
        ASSERT_EQ(f.run(s, s.records, result), 0);
        EXPECT_EQ(result.timeShiftJacobian, Eigen::Vector3d::Zero());
    }
}

TEST(TrackGeometryFusion, SkippedPairsAndFailures) {
    FusionFixture f;
    test::TrackScene s = stereoScene(15, 2, 1e-3);
    TrackGeometryResult result;

    // Every pair skipped: 4, nothing written.
    std::vector<ObservationCameraPose> records = s.records;
    // An inverse depth of 1000 puts the point at depth 0.001, which rejects the first pair.
    // Disabling the second pair leaves nothing usable.
    records[0].stereoPoint = Eigen::Vector3d(0, 0, 1000);  // 1 mm from the camera
    records[2].hasStereo = false;
    result.point = Eigen::Vector3d(7, 7, 7);
    EXPECT_EQ(f.run(s, records, result), 4);
    // On code 4 the earlier point is left as it was.
    EXPECT_EQ(result.point, Eigen::Vector3d(7, 7, 7));
    // Ending up less than 0.01 in front of the reference camera.
    records = s.records;
    const ObservationCameraPose& ref = records[0];
    // A point 0.005 in front of the reference camera is re-expressed in record 2's camera and
    // stored there in inverse-depth form. That pair's estimate then lands inside the 0.01 margin.
    const Eigen::Vector3d nearRef = ref.rotation.transpose() * Eigen::Vector3d(0, 0, 0.005) + ref.centre;
    const Eigen::Vector3d inA = records[2].rotation * (nearRef - records[2].centre);
    records[2].stereoPoint = Eigen::Vector3d(inA.x() / inA.z(), inA.y() / inA.z(), 1 / inA.z());
    TrackGeometryResult one;
    ASSERT_EQ(f.run(s, records, one), 0);
    EXPECT_TRUE(one.positionJacobians[2].isZero());  // a skipped pair's own columns stay zero
    std::vector<ObservationCameraPose> single = s.records;
    single[2].hasStereo = false;
    TrackGeometryResult reference;
    ASSERT_EQ(f.run(s, single, reference), 0);
    // The fused point equals the run with pair 2 disabled, so the rejected pair adds nothing.
    EXPECT_LT((one.point - reference.point).norm(), 1e-12);

    // Behind an unpaired observation's camera: 3 with the point written.
    test::TrackScene extra = s;
    // The copied camera is turned away with the same two row flips and listed as an unpaired sixth
    // observation with zero coordinates.
    ObservationCameraPose away = s.records[1];
    away.rotation.row(2) *= -1;
    away.rotation.row(0) *= -1;
    extra.records.push_back(away);
    extra.observations.emplace_back(5, 0);
    extra.coordinates.emplace_back(0, 0);
    extra.velocities.emplace_back(0, 0);
    TrackGeometryResult behind;
    EXPECT_EQ(f.run(extra, extra.records, behind), 3);
    // The extra observation adds no stereo information, so the point stays close to the two-pair
    // result while the code reports 3.
    EXPECT_LT((behind.point - reference.point).norm(), 1.0);

    // No pair at all: a failed track, not an exception.
    test::TrackScene mono = s;
    // Two observations from different frames form no pair, which is reported as code 4 without
    // throwing.
    mono.observations = {{0, 0}, {1, 0}};
    mono.records = {s.records[0], s.records[2]};
    EXPECT_EQ(f.run(mono, mono.records, result), 4);
}

TEST(TrackGeometryFusion, InfiniteWeightsNeverReachThePoint) {
    // A reference camera at the origin looking along z and a stereo point on
    // its axis make the carried covariance equal the stored one exactly; a
    // singular one with no zero cofactor inverts to infinities only.
    FusionFixture f;
    test::TrackScene s;
    s.observations = {{0, 0}, {0, 1}, {1, 0}, {1, 1}};
    s.coordinates.assign(4, Eigen::Vector2d::Zero());
    s.velocities.assign(4, Eigen::Vector2d::Zero());
    ObservationCameraPose r;
    r.rotation.setIdentity();
    r.hasStereo = true;
    r.stereoPoint = Eigen::Vector3d(0, 0, 1);
    r.stereoPointCovariance << 2, 1, 1, 1, 1, 0, 1, 0, 1;  // det 0, null vector (1, -1, -1)
    ObservationCameraPose good = r;
    // From (0, 0, -1) the point (0, 0, 1) is at depth 2, so its inverse depth is 0.5.
    good.centre = Eigen::Vector3d(0, 0, -1);  // sees the point at depth 2
    good.stereoPoint = Eigen::Vector3d(0, 0, 0.5);
    good.stereoPointCovariance = 0.01 * Eigen::Matrix3d::Identity();
    s.records = {r, r, good, good};
    TrackGeometryResult result;
    ASSERT_EQ(f.run(s, s.records, result), 0);
    EXPECT_TRUE(result.point.allFinite());
    // The singular pair's infinite weights are kept out, and the good pair alone gives (0, 0, 1).
    EXPECT_LT((result.point - Eigen::Vector3d(0, 0, 1)).norm(), 1e-12);  // the good pair alone
    // Only the singular pair: no information.
    s.observations.resize(2);
    s.records.resize(2);
    EXPECT_EQ(f.run(s, s.records, result), 4);
}

// --- Dispatch ---

TEST(TrackGeometryDispatch, ChoosesTheRoutine) {
    // Compares compute's result with each routine called directly on the same scene.
    std::mt19937 rng(16);
    test::TrackScene s = test::randomScene(rng, 4, 2);
    s.observe(rng, 2e-3);
    s.addStereoPoints();
    odometry::Parameters parameters;
    TrackGeometry geometry(parameters);
    TrackGeometryResult fused, rays, general, direct;

    ASSERT_EQ(geometry.compute(trackOf(s, s.records, s.coordinates, odometry::SELECTION_STEREO, true), fused), 0);
    // Without the track's stereo flag, compute is expected to match the inverse-depth routine
    // exactly.
    ASSERT_EQ(geometry.compute(trackOf(s, s.records, s.coordinates, odometry::SELECTION_STEREO, false), general), 0);
    ASSERT_EQ(
        geometry.triangulateInverseDepth(trackOf(s, s.records, s.coordinates, odometry::SELECTION_STEREO), direct), 0);
    EXPECT_EQ(general.point, direct.point);
    EXPECT_NE(fused.point, general.point);

    // Changed after the geometry was built; the next compute call is expected to follow it and
    // match the ray routine.
    parameters.odometry.useLinearTriangulation = true;
    ASSERT_EQ(geometry.compute(trackOf(s, s.records, s.coordinates, odometry::SELECTION_STEREO, false), rays), 0);
    ASSERT_EQ(TrackGeometry::triangulateRays(trackOf(s, s.records, s.coordinates), direct), 0);
    EXPECT_EQ(rays.point, direct.point);

    // Stereo geometry switched off: the stereo flag of the track is ignored.
    parameters.odometry.useStereoTrackGeometry = false;
    ASSERT_EQ(geometry.compute(trackOf(s, s.records, s.coordinates, odometry::SELECTION_STEREO, true), direct), 0);
    EXPECT_EQ(direct.point, rays.point);
}

TEST(TrackGeometryDispatch, NonFiniteInputFailsEveryRoutine) {
    std::mt19937 rng(17);
    test::TrackScene s = test::randomScene(rng, 4, 2);
    s.observe(rng, 2e-3);
    s.addStereoPoints();
    // A single NaN velocity component is introduced.
    s.velocities[0].x() = std::numeric_limits<double>::quiet_NaN();
    odometry::Parameters parameters;
    TrackGeometry geometry(parameters);
    TrackGeometryResult result;
    // NaN velocities poison only the derivatives.
    EXPECT_EQ(geometry.compute(trackOf(s, s.records, s.coordinates, odometry::SELECTION_STEREO, true), result), 4);
    EXPECT_EQ(geometry.compute(trackOf(s, s.records, s.coordinates, odometry::SELECTION_STEREO, false), result), 4);
    parameters.odometry.useLinearTriangulation = true;
    EXPECT_EQ(geometry.compute(trackOf(s, s.records, s.coordinates, odometry::SELECTION_STEREO, false), result), 4);
}

TEST(TrackGeometryDispatch, APointOnlyRunIgnoresAnEarlierTracksDerivatives) {
    std::mt19937 rng(18);
    test::TrackScene s = test::randomScene(rng, 4, 1);
    s.observe(rng, 1e-3);
    odometry::Parameters parameters;
    TrackGeometry geometry(parameters);
    TrackGeometryResult result;
    // A NaN left in the result from an earlier track must not make a point-only run fail.
    result.timeShiftJacobian = Eigen::Vector3d::Constant(std::numeric_limits<double>::quiet_NaN());
    VisualTrack track = trackOf(s, s.records, s.coordinates);
    track.computeJacobians = false;
    EXPECT_EQ(geometry.compute(track, result), 0);
    EXPECT_LT((result.point - s.point).norm(), 0.1);
}

}  // namespace
