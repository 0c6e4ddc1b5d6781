// The camera pose of every observation of one feature track, as the visual
// update linearises the track against the filter's pose trail.
//
// Observation lists: (trail index, camera index) pairs. Trail index k >= 1 is
// filter trail pose k - 1; index 0 is the current frame (pose -1 of the
// filter). The camera index selects that camera's frame in the current frame
// set (for stereo-pair selections it is the view index 0 or 1).
#ifndef QUORVANE_ODOMETRY_GEOMETRY_OBSERVATION_CAMERA_POSES_HPP
#define QUORVANE_ODOMETRY_GEOMETRY_OBSERVATION_CAMERA_POSES_HPP

#include <array>
#include <cstdint>
#include <utility>
#include <vector>

#include <Eigen/Core>

#include "odometry/filter/ekf.hpp"
#include "tracker/frames/frame.hpp"

namespace odometry {

using ObservationPair = std::pair<std::int32_t, std::int32_t>;
using ObservationList = std::vector<ObservationPair>;

// How a track's observation list was selected (TrackStore::
// selectObservations).
enum ObservationSelection : int {
    // Stereo pairs listed per view: the second member of each pair is the
    // view index 0 or 1.
    SELECTION_STEREO_PAIRS = 0,
    // Every selected frame holds a stereo observation; the first camera's
    // observations are listed, then the second camera's.
    SELECTION_STEREO = 1,
    SELECTION_MONO = 2,
};

// "STEREO_PAIRS", "STEREO", "MONO"; "?" for a value without a name.
const char* toString(ObservationSelection selection);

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

// A track's 3-D point with its derivatives, owned by the caller and reused
// from track to track (the lists keep their storage). Written by the track
// geometry routines, read by the projection rows.
struct TrackGeometryResult {
    // The point in the world frame.
    Eigen::Vector3d point = Eigen::Vector3d::Zero();
    // Per observation, in observation order: d(point)/d(camera centre) and
    // d(point)/d(quaternion w, x, y, z of the observing trail pose).
    std::vector<Eigen::Matrix3d> positionJacobians;
    std::vector<Eigen::Matrix<double, 3, 4>> orientationJacobians;
    // d(point)/d(camera time shift).
    Eigen::Vector3d timeShiftJacobian = Eigen::Vector3d::Zero();
};

// The camera pose of one observation from its trail pose (position p and
// orientation q = (w, x, y, z)) and the camera's IMU-to-camera transform
// (rotation E, translation t).
//
// The filter's trail quaternions rotate world vectors into the IMU frame,
// R(q) = imu_R_world, used without normalising q; so the world-to-camera
// rotation is M = E R(q), the camera centre p - M^T t, and
// rotationDerivatives[k] = E dR(q)/dq_k.
void computeObservationCameraPose(const Eigen::Vector3d& trailPosition, const Eigen::Vector4d& trailOrientation,
    const Eigen::Matrix4d& imuToCamera, ObservationCameraPose& record);

// True when X lies behind some record's camera: the third row of rotation
// times (X - centre) is negative (a depth of exactly 0 passes).
bool isBehindAnyCamera(const Eigen::Vector3d& X, const std::vector<ObservationCameraPose>& records);

// One record per observation (trail index f, camera j), in order, from the
// filter's trail pose f - 1 (-1: the current pose) and the extrinsics of
// frames[j]. A camera index outside `frames` throws std::out_of_range. A
// missing frame (allowed with allowMissingFrames) leaves no pose to compute:
// false, the records are then incomplete and the track fails.
bool computeObservationCameraPoses(const EKF& ekf, const std::vector<const tracker::Frame*>& frames,
    const ObservationList& observations, std::vector<ObservationCameraPose>& records);

// The centre and world-to-camera rotation of one observation. A missing
// frame is the internal check "Quorvane error: x:112".
void computeObservationCameraPose(const EKF& ekf, const std::vector<const tracker::Frame*>& frames,
    const ObservationPair& observation, Eigen::Vector3d& centre, Eigen::Matrix3d& rotation);

}  // namespace odometry

#endif
