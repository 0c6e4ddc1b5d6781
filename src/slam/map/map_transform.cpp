#include "slam/map/map_transform.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include <Eigen/Geometry>
#include <Eigen/LU>

#include "util/rotation.hpp"

namespace slam {
namespace {

// The quaternion of odometry_R_map at the newest key frame.
Eigen::Quaterniond newestKeyFrameCorrection(const Map& map) {
    const KeyFrame& newest = *map.keyFramesReversed().begin();
    const Eigen::Matrix3d R = newest.odometryPose.rotationMatrix() * newest.mapPose.rotationMatrix().inverse();
    return util::quaternionFromMatrix(R);
}

// The shortest arc from the odometry's mean downward direction in the map to
// (0, 0, -1); false when that direction vanishes.
bool meanDownCorrection(const Map& map, Eigen::Quaterniond& out) {
    Eigen::Vector3d s = Eigen::Vector3d::Zero();
    const Eigen::Vector3d down(0, 0, -1);
    for (const KeyFrame& k : map.keyFrames()) {
        s += k.mapPose.rotationMatrix() * k.odometryPose.rotationMatrix().transpose() * down;
    }
    if (s.squaredNorm() < 1e-6) return false;
    s /= s.cwiseAbs().maxCoeff();
    s.normalize();
    out.setFromTwoVectors(s, down);
    return true;
}

void transformKeyFrame(Map& map, KeyFrame& k, const util::SE3& T) {
    k.mapPose = T * k.mapPose;
    if (map.hasImuState(k.id)) {
        KeyFrameImuState& state = map.imuState(k.id);
        const util::SE3 rotation(Eigen::Vector3d::Zero(), T.rotation);
        state.velocity = rotation.transformPoint(state.velocity);
    }
}

}  // namespace

void transformMap(Map& map, const util::SE3& T) {
    for (KeyFrame& k : map.keyFrames()) transformKeyFrame(map, k, T);
    for (MapPoint& p : map.mapPoints()) p.position = T.transformPoint(p.position);
}

void moveWorld(Map& map, const util::SE3& T) {
    transformMap(map, T);
    for (KeyFrame& k : map.keyFrames()) k.odometryPose = T * k.odometryPose;
}

void transformMapPart(Map& map, int firstKeyFrameId, const util::SE3& T) {
    transformMapPart(
        map, [firstKeyFrameId](int id) { return id >= firstKeyFrameId; }, T);
}

void transformMapPart(Map& map, const std::function<bool(int keyFrameId)>& inPart, const util::SE3& T) {
    const auto moveKeyFrame = [&](KeyFrame& k) {
        transformKeyFrame(map, k, T);
        k.odometryPose = T * k.odometryPose;
    };
    for (KeyFrame& k : map.keyFrames()) {
        if (inPart(k.id)) moveKeyFrame(k);
    }
    KeyFrame* pending = map.pendingKeyFrame();
    if (pending && inPart(pending->id)) moveKeyFrame(*pending);
    for (MapPoint& p : map.mapPoints()) {
        const std::vector<int>& observers = map.sortedObservers(p.id);
        if (!observers.empty() && std::all_of(observers.begin(), observers.end(), inPart)) {
            p.position = T.transformPoint(p.position);
        }
    }
}

util::SE3 levelMove(const util::SE3& from, const util::SE3& to) {
    const Eigen::Matrix3d yaw = util::yawRotation(to.rotationMatrix() * from.rotationMatrix().transpose());
    return util::SE3(to.translation - yaw * from.translation, Eigen::Quaterniond(yaw));
}

bool alignMapToGravity(Map& map, bool useNewestKeyFrame, double minAngleDegrees) {
    if (map.keyFrameCount() == 0) return false;
    Eigen::Quaterniond delta;
    if (useNewestKeyFrame) {
        delta = newestKeyFrameCorrection(map);
    } else if (!meanDownCorrection(map, delta)) {
        return false;
    }
    delta.z() = 0;
    const double n2 = delta.x() * delta.x() + delta.y() * delta.y() + delta.w() * delta.w();
    if (n2 < 1e-6) return false;
    delta.coeffs() /= std::sqrt(n2);
    const double cosine = std::clamp((delta.toRotationMatrix().trace() - 1) / 2, -1.0, 1.0);
    const double angle = std::acos(cosine) * 180.0 / M_PI;
    if (minAngleDegrees > angle) return false;
    transformMap(map, util::SE3(Eigen::Vector3d::Zero(), delta));
    return true;
}

}  // namespace slam
