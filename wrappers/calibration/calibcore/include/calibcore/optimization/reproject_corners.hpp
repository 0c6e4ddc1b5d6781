// Target points projected into one camera, for the calibration state's
// reprojected corners and the report.
#ifndef QUORVANE_CALIBCORE_OPTIMIZATION_REPROJECT_CORNERS_HPP
#define QUORVANE_CALIBCORE_OPTIMIZATION_REPROJECT_CORNERS_HPP

#include <vector>

#include <Eigen/Core>

#include "calibcore/camera/camera_model_variant.hpp"

namespace calibcore {

// For every point P_i (homogeneous, all four entries take part) with
// p = T_c_w·P_i = (x, y, z, ·): valid[i] = the camera model's projection of
// p succeeded, projected[i] its pixel ((0, 0) where the model writes none),
// angles[i] = (atan2(√(x² + y²), z), atan2(x, y)) in radians: the ray's angle
// off the optical axis and its angle about the axis. The three outputs are
// overwritten and sized to the number of points.
void reproject_corners(const CameraModelVariant& camera, const std::vector<Eigen::Vector4d>& points,
    const Eigen::Matrix4d& T_c_w, std::vector<Eigen::Vector2d>& projected, std::vector<bool>& valid,
    std::vector<Eigen::Vector2d>& angles);

}  // namespace calibcore

#endif
