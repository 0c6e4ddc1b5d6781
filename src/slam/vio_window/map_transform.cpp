/*
 * Moves a whole map rigidly: key-frame poses are premultiplied by T, map points transformed, and
 * IMU velocities only rotated.
 */
#include "slam/vio_window/map_transform.hpp"

namespace slam {

void transformMap(Map& map, const util::SE3& T) {
    // The translation is dropped because a velocity is a direction, not a point.
    const util::SE3 rotation(Eigen::Vector3d::Zero(), T.rotation);
    for (KeyFrame& k : map.keyFrames()) {
        k.mapPose = T * k.mapPose;
        if (map.hasImuState(k.id)) {
            KeyFrameImuState& state = map.imuState(k.id);
            state.velocity = rotation.transformPoint(state.velocity);
        }
    }
    for (MapPoint& m : map.mapPoints()) m.position = T.transformPoint(m.position);
}

}  // namespace slam
