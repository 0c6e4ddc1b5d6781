/*
 * Projects homogeneous target points into a camera through T_c_w, recording validity, and gives
 * each point its polar angle from the camera z axis and its azimuth.
 */
#include "calibcore/optimization/reproject_corners.hpp"

#include <cmath>

namespace calibcore {

void reproject_corners(const CameraModelVariant& camera, const std::vector<Eigen::Vector4d>& points,
    const Eigen::Matrix4d& T_c_w, std::vector<Eigen::Vector2d>& projected, std::vector<bool>& valid,
    std::vector<Eigen::Vector2d>& angles) {
    projected.assign(points.size(), Eigen::Vector2d::Zero());
    camera.project_points(points, T_c_w, projected, valid);
    angles.resize(points.size());
    for (std::size_t i = 0; i < points.size(); ++i) {
        const Eigen::Vector4d p = T_c_w * points[i];
        // Angles are computed for every point, valid or not. atan2(x, y) measures azimuth from the
        // y axis, and a point straight ahead, (0, 0, 1), has polar angle 0.
        angles[i] = Eigen::Vector2d(std::atan2(std::hypot(p.x(), p.y()), p.z()), std::atan2(p.x(), p.y()));
    }
}

}  // namespace calibcore
