/*
 * Builds the camera pose of each observation from the filter's trail pose and that frame's
 * IMU-to-camera transform, for a whole observation list or a single observation. It also tests a
 * point against those cameras. Both the list and single versions map the store frame index to a
 * filter pose through TrailSlot and share one record-building routine. That routine also supplies
 * the rotation's derivatives with respect to each quaternion component.
 */
#include "odometry/geometry/observation_camera_poses.hpp"

#include "odometry/filter/trail_slot.hpp"
#include "util/error.hpp"
#include "util/rotation.hpp"

namespace odometry {

void computeObservationCameraPose(const Eigen::Vector3d& trailPosition, const Eigen::Vector4d& trailOrientation,
    const Eigen::Matrix4d& imuToCamera, ObservationCameraPose& record) {
    const Eigen::Matrix3d E = imuToCamera.topLeftCorner<3, 3>();  // camera_R_imu
    const Eigen::Vector3d t = imuToCamera.block<3, 1>(0, 3);
    std::array<Eigen::Matrix3d, 4> dR_dq;
    const Eigen::Matrix3d R = util::rotationMatrixWithDerivatives(trailOrientation, dR_dq);  // imu_R_world
    record.rotation = E * R;                                                                 // camera_R_world
    // Equating rotation·(X − centre) with rotation·(X − p) + t gives centre = p − rotation⁻¹·t,
    // taking the transpose as the inverse.
    record.centre = trailPosition - record.rotation.transpose() * t;
    for (std::size_t k = 0; k < 4; ++k) record.rotationDerivatives[k] = E * dR_dq[k];
    record.cameraTranslation = t;
    // Records passed in for reuse get the flag cleared, so any stereo values they still hold are
    // not read.
    record.hasStereo = false;
}

const char* toString(ObservationSelection selection) {
    switch (selection) {
        case SELECTION_STEREO_PAIRS: return "STEREO_PAIRS";
        case SELECTION_STEREO: return "STEREO";
        case SELECTION_MONO: return "MONO";
    }
    return "?";
}

bool isBehindAnyCamera(const Eigen::Vector3d& X, const std::vector<ObservationCameraPose>& records) {
    for (const ObservationCameraPose& record : records) {
        // The third camera coordinate is the depth along the optical axis, so a negative value
        // puts X behind that camera.
        if (record.rotation.row(2).dot(X - record.centre) < 0) return true;
    }
    return false;
}

bool computeObservationCameraPoses(const EKF& ekf, const std::vector<const tracker::Frame*>& frames,
    const ObservationList& observations, std::vector<ObservationCameraPose>& records) {
    records.clear();
    for (const ObservationPair& observation : observations) {
        const tracker::Frame* frame = frames.at(static_cast<std::size_t>(observation.second));
        // Returning here leaves records holding only the earlier observations.
        if (!frame) return false;
        records.emplace_back();
        // Store frame 0 becomes pose −1, the current pose; store frame k becomes trail slot k − 1.
        const int pose = TrailSlot::ofStoreFrame(observation.first).pose();
        computeObservationCameraPose(
            ekf.trailPosition(pose), ekf.trailOrientation(pose), frame->getImuToCamera(), records.back());
    }
    return true;
}

void computeObservationCameraPose(const EKF& ekf, const std::vector<const tracker::Frame*>& frames,
    const ObservationPair& observation, Eigen::Vector3d& centre, Eigen::Matrix3d& rotation) {
    const tracker::Frame* frame = frames.at(static_cast<std::size_t>(observation.second));
    // Unlike the list version, a missing frame here is a failed check rather than a false result.
    if (!frame) util::throwCheckFailure(112);
    ObservationCameraPose record;
    const int pose = TrailSlot::ofStoreFrame(observation.first).pose();
    computeObservationCameraPose(ekf.trailPosition(pose), ekf.trailOrientation(pose), frame->getImuToCamera(), record);
    centre = record.centre;
    rotation = record.rotation;
}

}  // namespace odometry
