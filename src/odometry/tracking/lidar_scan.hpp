// One lidar scan turned into a point cloud in a caller-chosen frame: every
// n-th column is kept, points are dropped by range and by an azimuth
// exclusion sector, a surface normal is optionally estimated from each
// point's ring-and-column neighbourhood, and every point is moved with the
// IMU pose interpolated from the filter's pose trail at the point's own time
// (motion compensation; one pose per 0.5 ms bin).
#ifndef QUORVANE_ODOMETRY_TRACKING_LIDAR_SCAN_HPP
#define QUORVANE_ODOMETRY_TRACKING_LIDAR_SCAN_HPP

#include <vector>

#include <Eigen/Core>

#include "odometry/filter/vio_adapter.hpp"
#include "parameters/parameters.hpp"
#include "util/error.hpp"
#include "util/lidar_sample.hpp"
#include "util/point_cloud.hpp"

namespace odometry {

// A retained point, in the sensor frame.
struct LidarPoint {
    float x = 0;
    float y = 0;
    float z = 0;
    double time = 0;
    float intensity = 0;
    Eigen::Vector3f normal = Eigen::Vector3f::Zero();  // zero when normals are off
};

// The caller's work area, reused from scan to scan.
struct LidarScanWork {
    std::vector<LidarPoint> points;
    std::vector<Eigen::Vector3f> neighbourhood;
    // "Lidar times past current pose time" is printed the 1st, 10th, 100th
    // ... time.
    util::WarningThrottle pastCurrentPose;
};

// Normal of a neighbourhood (the point first): the direction of least spread
// (smallest singular vector of the scatter matrix), turned to face the sensor
// at the origin and normalised. False with fewer than 5 points.
bool lidarPointNormal(const std::vector<Eigen::Vector3f>& neighbourhood, Eigen::Vector3f& normal);

// `cloud` receives the scan's points in the frame `worldToTarget` maps world
// coordinates into, with normals (lidarNormals) and grey colours
// (lidarIntensityColors); its centroid is set to zero when it has points.
// The trail must hold at least one pose. Throws "Point cloud normal
// computation only supported for HESAI lidar." when normals are asked for a
// model other than 2, and std::invalid_argument for lidarColumnStep < 1.
// Points whose 0.5 ms bin starts before the oldest trail pose are left out;
// at the first bin past the current pose the warning is printed and the scan
// ends there.
void processLidarScan(const util::LidarSample& scan, const Eigen::Matrix4d& worldToTarget, util::PointCloud& cloud,
    const LidarCalibration& calibration, const VioAdapter& trail, const Parameters& parameters, LidarScanWork& work);

}  // namespace odometry

#endif
