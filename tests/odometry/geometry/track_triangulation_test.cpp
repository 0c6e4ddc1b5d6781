/*
 * Checks triangulateTrack, which returns the track point in the anchor (first) observation's
 * camera coordinates. Exact views give that point, noisy ones keep it on the anchor ray, the
 * baseline is judged per axis, points behind the anchor still triangulate, and the 3x15 Jacobian
 * matches finite differences. The helper always pairs observation 0 with another record and passes
 * the scene's velocities.
 */
#include "odometry/geometry/track_triangulation.hpp"

#include <gtest/gtest.h>

#include <random>

#include "common/numeric_diff.hpp"
#include "track_scene.hpp"

namespace {

using odometry::ObservationCameraPose;
using odometry::TrackTriangulationInput;
using Jacobian = Eigen::Matrix<double, 3, 15>;

// Triangulates observation 0 against observation `second` of the scene.
bool triangulate(const test::TrackScene& s, std::size_t second, const ObservationCameraPose& anchorPose,
    const ObservationCameraPose& secondPose, const std::vector<Eigen::Vector2d>& coordinates, Eigen::Vector3d& point,
    Jacobian* J = nullptr, bool timeShift = true) {
    // The Jacobian is requested exactly when J is given; timeShift controls column 14, which the
    // last check of the Jacobian test shows is zero when it is off.
    const TrackTriangulationInput input{anchorPose, secondPose, coordinates[0], coordinates[second], s.velocities[0],
        s.velocities[second], J != nullptr, timeShift};
    return odometry::triangulateTrack(input, point, J);
}

TEST(TrackTriangulation, ExactObservationsGiveThePoint) {
    std::mt19937 rng(1);
    for (int k = 0; k < 20; ++k) {
        const test::TrackScene s = test::randomScene(rng, 5, 2);
        // With 5 frames and 2 cameras, observation index is 2k + c: 1 is camera 1 of frame 0 (a
        // stereo pair), 4 is camera 0 of frame 2, and 9 is camera 1 of frame 4.
        for (std::size_t second : {1u, 4u, 9u}) {
            Eigen::Vector3d point;
            ASSERT_TRUE(triangulate(s, second, s.records[0], s.records[second], s.coordinates, point));
            EXPECT_LT((point - s.inCamera(0)).norm(), 1e-9);
        }
    }
}

TEST(TrackTriangulation, NoisyPointStaysOnTheAnchorRay) {
    std::mt19937 rng(2);
    test::TrackScene s = test::randomScene(rng, 5, 1);
    s.observe(rng, 1e-3);
    Eigen::Vector3d point;
    // With one camera, index 4 is frame 4, the far end of the sideways trail, so the baseline is
    // widest.
    ASSERT_TRUE(triangulate(s, 4, s.records[0], s.records[4], s.coordinates, point));
    // The anchor's own coordinate is reproduced to rounding, so the noise only shifts depth along
    // that ray.
    EXPECT_LT((point.head<2>() / point.z() - s.coordinates[0]).norm(), 1e-14);
    EXPECT_LT((point - s.inCamera(0)).norm(), 0.2);
}

TEST(TrackTriangulation, BaselineIsTestedPerAxis) {
    ObservationCameraPose a, b;
    a.rotation.setIdentity();
    b.rotation.setIdentity();
    const Eigen::Vector2d z0(0.1, 0.1), z1(0.05, 0.1), v(0, 0);
    Eigen::Vector3d point;
    // The centre is about 1.56 mm long, but every component is under 1 mm.
    b.centre = Eigen::Vector3d(0.0009, 0.0009, 0.0009);  // longer than 1 mm, yet short on every axis
    EXPECT_FALSE(odometry::triangulateTrack({a, b, z0, z1, v, v, false, false}, point));
    // Only y exceeds 1 mm here, and that one axis is enough.
    b.centre = Eigen::Vector3d(0.00097, 0.00113, 0.00046);
    EXPECT_TRUE(odometry::triangulateTrack({a, b, z0, z1, v, v, false, false}, point));
    EXPECT_FALSE(odometry::triangulateTrack({a, a, z0, z0, v, v, false, false}, point));  // paired with itself
}

TEST(TrackTriangulation, PointBehindTheAnchorGivesNegativeDepth) {
    ObservationCameraPose a, b;
    a.rotation.setIdentity();
    b.rotation.setIdentity();
    b.centre = Eigen::Vector3d(0.2, 0, 0);
    // z = -2 gives z0 = (-0.15, -0.05); the point must come back with its negative depth, not be
    // rejected.
    const Eigen::Vector3d behind(0.3, 0.1, -2);
    const Eigen::Vector2d z0 = behind.head<2>() / behind.z();
    const Eigen::Vector3d inB = behind - b.centre;
    const Eigen::Vector2d z1 = inB.head<2>() / inB.z();
    const Eigen::Vector2d v(0, 0);
    Eigen::Vector3d point;
    ASSERT_TRUE(odometry::triangulateTrack({a, b, z0, z1, v, v, false, false}, point));
    EXPECT_LT((point - behind).norm(), 1e-12);
}

TEST(TrackTriangulation, JacobianMatchesFiniteDifferences) {
    std::mt19937 rng(3);
    for (int k = 0; k < 10; ++k) {
        test::TrackScene s = test::randomScene(rng, 5, 2);
        s.observe(rng, 1e-3);
        // Index 8 is camera 0 of frame 4.
        const std::size_t second = 8;
        Eigen::Vector3d point;
        Jacobian J;
        ASSERT_TRUE(triangulate(s, second, s.records[0], s.records[second], s.coordinates, point, &J));

        // Trail positions move the centres; quaternions move the rotations,
        // the centres held fixed.
        const auto moved = [&](std::size_t i, const Eigen::VectorXd& x) {
            ObservationCameraPose r = s.recordOf(i, Eigen::Vector3d::Zero(), x.tail<4>());
            r.centre = s.records[i].centre + x.head<3>();
            return r;
        };
        const auto f = [&](const Eigen::VectorXd& x) {
            const ObservationCameraPose a = moved(0, x.head<7>());
            const ObservationCameraPose b = moved(second, x.segment<7>(7));
            std::vector<Eigen::Vector2d> coordinates = s.coordinates;
            // A time shift moves each coordinate along its own pixel velocity, which is what
            // column 14 of J measures.
            coordinates[0] += x[14] * s.velocities[0];
            coordinates[second] += x[14] * s.velocities[second];
            Eigen::Vector3d p;
            EXPECT_TRUE(triangulate(s, second, a, b, coordinates, p));
            return Eigen::VectorXd(p);
        };
        const Eigen::MatrixXd numeric = test::numericJacobian(f, Eigen::VectorXd::Zero(15));
        // The tolerance is relative to the largest numeric entry.
        EXPECT_LT(test::maxAbsDiff(J, numeric), 1e-6 * (1 + numeric.cwiseAbs().maxCoeff())) << k;

        ASSERT_TRUE(triangulate(s, second, s.records[0], s.records[second], s.coordinates, point, &J, false));
        EXPECT_EQ(J.col(14), Eigen::Vector3d::Zero());
    }
}

}  // namespace
