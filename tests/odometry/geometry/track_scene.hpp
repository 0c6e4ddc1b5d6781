// A synthetic feature track for the geometry tests: a pose trail of a stereo
// rig moving past a world point, the observation records built the way the
// visual update builds them, and per-record perturbations for finite
// differences.
#ifndef QUORVANE_TESTS_ODOMETRY_GEOMETRY_TRACK_SCENE_HPP
#define QUORVANE_TESTS_ODOMETRY_GEOMETRY_TRACK_SCENE_HPP

#include <random>
#include <vector>

#include <Eigen/Core>
#include <Eigen/Geometry>
#include <Eigen/LU>

#include "common/random_draws.hpp"
#include "odometry/filter/ekf.hpp"
#include "odometry/geometry/observation_camera_poses.hpp"
#include "triangulation/two_view_triangulation.hpp"

namespace test {

// (w, x, y, z) of a rotation matrix.
inline Eigen::Vector4d wxyz(const Eigen::Matrix3d& R) {
    const Eigen::Quaterniond q(R);
    return Eigen::Vector4d(q.w(), q.x(), q.y(), q.z());
}

inline Eigen::Matrix3d smallRotation(std::mt19937& rng, double angle) {
    std::uniform_real_distribution<double> u(-1, 1);
    const Eigen::Vector3d axis = drawVector3(u, rng).normalized();
    return Eigen::AngleAxisd(angle * u(rng), axis).toRotationMatrix();
}

// Trail poses in the filter's terms: index -1 is the current pose, i >= 0
// trail pose i. Quaternions rotate world vectors into the IMU frame.
struct TrailPoses {
    std::vector<Eigen::Vector3d> positions;     // [0]: current pose, [i + 1]: trail pose i
    std::vector<Eigen::Vector4d> orientations;  // same indexing, w, x, y, z
    Eigen::Vector3d trailPosition(int i) const { return positions.at(static_cast<std::size_t>(i + 1)); }
    Eigen::Vector4d trailOrientation(int i) const { return orientations.at(static_cast<std::size_t>(i + 1)); }
};

struct TrackScene {
    TrailPoses trail;                          // store frame k <-> trail index k - 1
    std::vector<Eigen::Matrix4d> imuToCamera;  // per camera: camera_T_imu
    Eigen::Vector3d point = Eigen::Vector3d::Zero();
    odometry::ObservationList observations;
    std::vector<Eigen::Vector2d> coordinates;
    std::vector<Eigen::Vector2d> velocities;
    std::vector<odometry::ObservationCameraPose> records;

    // Camera coordinates of the world point in observation i's camera.
    Eigen::Vector3d inCamera(std::size_t i) const { return records[i].rotation * (point - records[i].centre); }

    odometry::ObservationCameraPose recordOf(std::size_t i, const Eigen::Vector3d& dPosition = Eigen::Vector3d::Zero(),
        const Eigen::Vector4d& dOrientation = Eigen::Vector4d::Zero()) const {
        const int f = observations[i].first;
        odometry::ObservationCameraPose r;
        odometry::computeObservationCameraPose(trail.trailPosition(f - 1) + dPosition,
            trail.trailOrientation(f - 1) + dOrientation, imuToCamera[static_cast<std::size_t>(observations[i].second)],
            r);
        return r;
    }

    void buildRecords() {
        records.clear();
        for (std::size_t i = 0; i < observations.size(); ++i) records.push_back(recordOf(i));
    }

    // Exact projections, plus noise of the given deviation.
    void observe(std::mt19937& rng, double noise) {
        std::normal_distribution<double> n(0, noise);
        coordinates.clear();
        for (std::size_t i = 0; i < observations.size(); ++i) {
            const Eigen::Vector3d c = inCamera(i);
            coordinates.push_back(c.head<2>() / c.z());
            if (noise > 0) coordinates.back() += drawVector2(n, rng);
        }
    }

    // Stereo data of every frame seen by cameras 0 and 1, triangulated from
    // the two views as the track store does and copied to both records.
    void addStereoPoints() {
        for (std::size_t a = 0; a < observations.size(); ++a) {
            if (observations[a].second != 0) continue;
            for (std::size_t b = 0; b < observations.size(); ++b) {
                if (observations[b].first != observations[a].first || observations[b].second != 1) continue;
                odometry::ObservationCameraPose& r = records[a];
                const Eigen::Matrix4d T = imuToCamera[0] * imuToCamera[1].inverse();
                r.hasStereo = odometry::triangulateTwoBearings(
                    coordinates[a], coordinates[b], T, r.stereoPoint, &r.stereoPointCovariance, &r.stereoPointJacobian);
                records[b].hasStereo = r.hasStereo;
                records[b].stereoPoint = r.stereoPoint;
                records[b].stereoPointCovariance = r.stereoPointCovariance;
                records[b].stereoPointJacobian = r.stereoPointJacobian;
            }
        }
    }
};

// The filter's state with the scene's poses as its current pose and trail.
inline void writeTrail(const TrailPoses& trail, odometry::EKF& ekf) {
    const odometry::EKFStateIndex& index = ekf.stateIndex();
    Eigen::VectorXd state = Eigen::VectorXd::Zero(index.size());
    for (int i = -1; i + 1 < static_cast<int>(trail.positions.size()); ++i) {
        state.segment<3>(index.positionIndex(i)) = trail.trailPosition(i);
        state.segment<4>(index.orientationIndex(i)) = trail.trailOrientation(i);
    }
    ekf.setState(state);
}

// A rig of two cameras 0.1 m apart looking along the world's z axis, moving
// sideways past a point 4 to 6 m ahead, with small random rotations and a
// lever arm. frames: trail indices observed (store frame k = trail index
// k - 1); cameras: 1 (camera 0 only) or 2 (both cameras per frame, listed
// frame by frame).
inline TrackScene randomScene(std::mt19937& rng, int frames, int cameras, bool leverArm = true) {
    std::uniform_real_distribution<double> u(-1, 1);
    TrackScene s;
    for (int c = 0; c < 2; ++c) {
        Eigen::Matrix4d M = Eigen::Matrix4d::Identity();
        M.topLeftCorner<3, 3>() = smallRotation(rng, 0.05);
        if (leverArm) {
            const double y = 0.01 * u(rng);
            const double z = 0.02 * u(rng);
            M.block<3, 1>(0, 3) = Eigen::Vector3d(c == 0 ? 0.05 : -0.05, y, z);
        }
        s.imuToCamera.push_back(M);
    }
    s.point = Eigen::Vector3d(0.5, 0.5, 1).cwiseProduct(drawVector3(u, rng)) + Eigen::Vector3d(0, 0, 5);
    for (int k = 0; k <= frames; ++k) {
        const Eigen::Vector3d jitter = drawVector3(u, rng);
        s.trail.positions.push_back(
            Eigen::Vector3d(-0.8 + 1.6 * k / frames + 0.05 * jitter.x(), 0.1 * jitter.y(), 0.1 * jitter.z()));
        s.trail.orientations.push_back(wxyz(smallRotation(rng, 0.1)));
    }
    for (int k = 0; k < frames; ++k) {
        for (int c = 0; c < cameras; ++c) s.observations.emplace_back(k, c);
    }
    std::normal_distribution<double> v(0, 0.05);
    for (std::size_t i = 0; i < s.observations.size(); ++i) s.velocities.push_back(drawVector2(v, rng));
    s.buildRecords();
    s.observe(rng, 0);
    return s;
}

}  // namespace test

#endif
