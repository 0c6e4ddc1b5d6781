// The camera pose of every observation of one feature track, as the visual
// update linearises the track against the filter's pose trail.
//
// Observation lists: (trail index, camera index) pairs. Trail index k >= 1 is
// filter trail pose k - 1; index 0 is the current frame (pose -1 of the
// filter). The camera index selects that camera's frame in the current frame
// set (for stereo-pair selections it is the view index 0 or 1).
#ifndef QUORVANE_ODOMETRY_OBSERVATION_CAMERA_POSES_HPP
#define QUORVANE_ODOMETRY_OBSERVATION_CAMERA_POSES_HPP

#include <array>
#include <cstdint>
#include <utility>
#include <vector>

#include <Eigen/Core>

namespace odometry {

using ObservationPair = std::pair<std::int32_t, std::int32_t>;
using ObservationList = std::vector<ObservationPair>;

// One observation (trail frame, camera) of a track. A world point X has the
// camera coordinates rotation * (X - centre).
struct ObservationCameraPose {
    // Camera centre in world coordinates.
    Eigen::Vector3d centre = Eigen::Vector3d::Zero();
    // camera_R_world, built from the unnormalised trail quaternion.
    Eigen::Matrix3d rotation = Eigen::Matrix3d::Zero();
    // d(rotation)/dq_k for the trail quaternion's components k = w, x, y, z,
    // each treated as independent.
    std::array<Eigen::Matrix3d, 4> rotationDerivatives = {
        Eigen::Matrix3d::Zero(), Eigen::Matrix3d::Zero(), Eigen::Matrix3d::Zero(), Eigen::Matrix3d::Zero()};
    // Translation of the camera's IMU-to-camera transform.
    Eigen::Vector3d cameraTranslation = Eigen::Vector3d::Zero();
    // Set by TrackStore::copyStereoData; the three stereo fields below are
    // valid only when it is set. They copy the observation's stereo point
    // (u, v, rho) in the first view's camera, its 3x4 derivative with respect
    // to the two views' normalised coordinates and J J^T.
    bool hasStereo = false;
    Eigen::Vector3d stereoPoint = Eigen::Vector3d::Zero();
    Eigen::Matrix<double, 3, 4> stereoPointJacobian = Eigen::Matrix<double, 3, 4>::Zero();
    Eigen::Matrix3d stereoPointCovariance = Eigen::Matrix3d::Zero();
};

}  // namespace odometry

#endif
