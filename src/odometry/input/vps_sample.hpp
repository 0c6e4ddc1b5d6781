// A visual positioning (VPS) sample: correspondences between image rays of a
// recent camera frame and known world points.
#ifndef QUORVANE_ODOMETRY_INPUT_VPS_SAMPLE_HPP
#define QUORVANE_ODOMETRY_INPUT_VPS_SAMPLE_HPP

#include <cstdint>
#include <vector>

#include <Eigen/Core>

namespace odometry {

struct VpsSample {
    struct Point {
        Eigen::Vector3d ray_camera = Eigen::Vector3d::Zero();  // measurement (x/z, y/z); needs z > 0
        Eigen::Vector3d p_world = Eigen::Vector3d::Zero();
        std::int32_t cameraIndex = 0;
        double positionVariance = -1;  // negative: unknown
    };

    double time = 0;  // seconds, time of the camera frame
    std::vector<Point> points;
};

}  // namespace odometry

#endif
