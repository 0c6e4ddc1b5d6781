#include "odometry/tracking/lidar_scan.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include <Eigen/Eigenvalues>
#include <Eigen/Geometry>

#include "parameters/parameter_checks.hpp"
#include "util/pose_matrix.hpp"

namespace odometry {

namespace {

// The trail's world-to-IMU (w, x, y, z) as the IMU-to-world rotation.
Eigen::Quaterniond worldFromImu(const Eigen::Vector4d& imu_q_world) {
    return Eigen::Quaterniond(imu_q_world[0], imu_q_world[1], imu_q_world[2], imu_q_world[3]).conjugate();
}

constexpr int kHesaiModel = 2;
constexpr int kHesaiRings = 32;
constexpr int kHesaiColumns = 2000;
constexpr double kBinSeconds = 0.0005;

// The azimuth sector [from, to] (degrees, through north when to < from)
// within `range` metres whose points are dropped.
struct ExclusionSector {
    bool on = false;
    float c = 0;  // unit vector of the sector's middle azimuth
    float s = 0;
    float halfCos = 0;  // cosine of the half-width
    float range2 = 0;

    explicit ExclusionSector(const std::vector<double>& values) {
        // Exactly 0 or 3 values pass the parameter load; a list set in code
        // without its range does not switch the test on.
        if (values.size() < 3) return;
        on = true;
        const float a = static_cast<float>(values[0]);
        float b = static_cast<float>(values[1]);
        if (b < a) b += 360.0f;
        const double mid = std::fmod(static_cast<double>((a + b) * 0.5f), 360.0);
        c = std::cos(static_cast<float>(mid * 0.01745329238474369));
        s = std::sin(static_cast<float>(mid * 0.01745329238474369));
        halfCos = std::cos((b - a) * 0.017453292f * 0.5f);
        range2 = static_cast<float>(std::pow(static_cast<float>(values[2]), 2));
    }

    // True when (x, y) lies strictly inside the sector.
    bool excludes(float x, float y, float d2) const {
        if (!on || d2 > range2) return false;
        const float n2 = x * x + y * y;
        if (n2 > 0) {
            const float n = std::sqrt(n2);
            x /= n;
            y /= n;
        }
        return halfCos < x * c + y * s;
    }
};

}  // namespace

bool lidarPointNormal(const std::vector<Eigen::Vector3f>& neighbourhood, Eigen::Vector3f& normal) {
    if (neighbourhood.size() < 5) return false;
    Eigen::Vector3f mean = Eigen::Vector3f::Zero();
    for (const Eigen::Vector3f& p : neighbourhood) mean += p;
    mean /= static_cast<float>(neighbourhood.size());
    Eigen::Matrix3f scatter = Eigen::Matrix3f::Zero();
    for (const Eigen::Vector3f& p : neighbourhood) scatter += (p - mean) * (p - mean).transpose();
    // The scatter matrix is symmetric positive semi-definite, so its smallest
    // singular vector is the eigenvector of its smallest eigenvalue (the
    // solver sorts them increasing).
    Eigen::SelfAdjointEigenSolver<Eigen::Matrix3f> eigen;
    eigen.computeDirect(scatter);
    normal = eigen.eigenvectors().col(0);
    // Face the sensor at the origin.
    if (normal.dot(neighbourhood.front()) > 0) normal = -normal;
    const float length = normal.norm();
    if (length != 0) normal /= length;
    return true;
}

namespace {

// Where a scan keeps its points: the organised model as rings by columns
// (column-major), every other model as one ring.
struct ScanLayout {
    bool organised;
    int rings;
    long long columns;
    int step;  // the columns kept: every step-th

    ScanLayout(const util::LidarSample& scan, int columnStep)
        : organised(scan.model == kHesaiModel),
          rings(organised ? kHesaiRings : 1),
          columns(organised ? kHesaiColumns : static_cast<long long>(scan.points.size())),
          step(columnStep) {}

    std::size_t indexOf(int ring, long long column) const {
        return static_cast<std::size_t>(organised ? column * kHesaiRings + ring : column);
    }
};

// The normal at (ring, column) from its valid neighbours within the radius
// (rings and kept columns) and the distance limit; false without one.
bool neighbourhoodNormal(const util::LidarSample& scan, const ScanLayout& layout, int ring, long long column,
    const ParametersTracker& p, std::vector<Eigen::Vector3f>& neighbourhood, Eigen::Vector3f& normal) {
    const int R = p.lidarNormalRadius;
    const float neighbourMax2 = p.lidarNormalMaxDistance * p.lidarNormalMaxDistance;
    const util::LidarSample::Point& q = scan.points[layout.indexOf(ring, column)];
    const Eigen::Vector3f centre(q.x, q.y, q.z);
    neighbourhood.clear();
    neighbourhood.push_back(centre);
    for (int dr = -R; dr <= R; ++dr) {
        for (int dc = -R; dc <= R; ++dc) {
            if ((dr == 0 && dc == 0) || dr * dr + dc * dc > R * R) continue;
            const int r = ring + dr;
            const long long c = column + static_cast<long long>(dc) * layout.step;
            if (r < 0 || r >= layout.rings || c < 0 || c >= layout.columns) continue;
            const std::size_t n = layout.indexOf(r, c);
            if (n >= scan.points.size() || !scan.points[n].valid) continue;
            const Eigen::Vector3f neighbour(scan.points[n].x, scan.points[n].y, scan.points[n].z);
            if ((neighbour - centre).squaredNorm() < neighbourMax2) neighbourhood.push_back(neighbour);
        }
    }
    return lidarPointNormal(neighbourhood, normal);
}

// The kept points of the scan (with their normals when asked for) into
// work.points, in scan order.
void selectLidarPoints(
    const util::LidarSample& scan, const ScanLayout& layout, const Parameters& parameters, LidarScanWork& work) {
    const ParametersTracker& pt = parameters.tracker;
    const ExclusionSector sector(parameters.odometry.lidarExclusionSector);
    const float minRange = pt.lidarMinRange;
    const float maxRange = pt.stereoPointCloudMaxDepth;  // the key lidarMaxRange
    const float min2 = static_cast<float>(std::pow(minRange, 2));
    const float max2 = static_cast<float>(std::pow(maxRange, 2));
    work.points.clear();
    for (int ring = 0; ring < layout.rings; ++ring) {
        for (long long column = 0; column < layout.columns; column += layout.step) {
            const std::size_t index = layout.indexOf(ring, column);
            if (index >= scan.points.size()) continue;
            const util::LidarSample::Point& q = scan.points[index];
            if (!q.valid) continue;
            const float d2 = q.x * q.x + q.y * q.y + q.z * q.z;
            if (!((maxRange <= 0 || d2 <= max2) && (minRange <= 0 || d2 >= min2))) continue;
            if (sector.excludes(q.x, q.y, d2)) continue;
            LidarPoint point;
            point.x = q.x;
            point.y = q.y;
            point.z = q.z;
            point.time = q.time;
            point.intensity = q.intensity;
            if (pt.pointCloudNormalsEnabled &&
                !neighbourhoodNormal(scan, layout, ring, column, pt, work.neighbourhood, point.normal)) {
                continue;
            }
            work.points.push_back(point);
        }
    }
}

// Motion compensation of the time-sorted work.points into `cloud`: the pose
// pair (k, k - 1) of the trail brackets each bin's centre. False when a bin
// past the current pose ended the scan.
bool compensateLidarMotion(const Eigen::Matrix4d& worldToTarget, util::PointCloud& cloud,
    const LidarCalibration& calibration, const VioAdapter& trail, const Parameters& parameters, LidarScanWork& work) {
    const bool normals = parameters.tracker.pointCloudNormalsEnabled;
    const bool colors = parameters.odometry.lidarIntensityColors;
    const Eigen::Matrix4d lidar_T_imu_inverse = util::inversePoseMatrix(calibration.imuToLidar);
    int k = trail.trailSize() - 1;
    double t0 = 0, t1 = 0;
    Eigen::Vector3d p0, p1;
    Eigen::Quaterniond q0, q1;
    const auto load = [&]() {
        t0 = trail.trailTime(k);
        t1 = trail.trailTime(k - 1);
        p0 = trail.trailPosition(k);
        p1 = trail.trailPosition(k - 1);
        q0 = worldFromImu(trail.trailOrientation(k));
        q1 = worldFromImu(trail.trailOrientation(k - 1));
    };
    load();
    double binStart = -std::numeric_limits<double>::infinity();
    double binCentre = -std::numeric_limits<double>::infinity();
    Eigen::Matrix4f target_T_lidar = Eigen::Matrix4f::Identity();
    for (const LidarPoint& point : work.points) {
        if (point.time > binStart + kBinSeconds) {
            binStart = point.time;
            binCentre = point.time + kBinSeconds / 2;
            if (t0 <= binCentre) {
                while (t1 < binCentre) {
                    if (k == 0) {
                        if (work.pastCurrentPose.shouldPrint()) util::warn("Lidar times past current pose time");
                        return false;
                    }
                    --k;
                    load();
                }
                const double f = t1 > t0 ? (binCentre - t0) / (t1 - t0) : 0.0;
                const Eigen::Vector3d position = p0 + (p1 - p0) * f;
                const Eigen::Quaterniond orientation = q0.slerp(f, q1);
                Eigen::Matrix4d world_T_imu = Eigen::Matrix4d::Identity();
                world_T_imu.topLeftCorner<3, 3>() = orientation.toRotationMatrix();
                world_T_imu.topRightCorner<3, 1>() = position;
                target_T_lidar = (worldToTarget * world_T_imu * lidar_T_imu_inverse).cast<float>();
            }
        }
        if (t0 <= binCentre) {
            cloud.points.push_back((target_T_lidar * Eigen::Vector4f(point.x, point.y, point.z, 1)).head<3>());
            if (normals) cloud.normals.push_back(target_T_lidar.topLeftCorner<3, 3>() * point.normal);
            if (colors) cloud.colors.addGray(static_cast<int>(point.intensity));
        }
    }
    return true;
}

}  // namespace

void processLidarScan(const util::LidarSample& scan, const Eigen::Matrix4d& worldToTarget, util::PointCloud& cloud,
    const LidarCalibration& calibration, const VioAdapter& trail, const Parameters& parameters, LidarScanWork& work) {
    const bool normals = parameters.tracker.pointCloudNormalsEnabled;
    if (normals && scan.model != kHesaiModel) {
        util::throwError("Point cloud normal computation only supported for HESAI lidar.");
    }
    const int step = parameters.odometry.lidarColumnStep;
    checkAtLeast("lidarColumnStep", step, 1);

    cloud.points.clear();
    cloud.normals.clear();
    cloud.colors.clear();
    selectLidarPoints(scan, ScanLayout(scan, step), parameters, work);
    if (work.points.empty()) return;
    std::stable_sort(work.points.begin(), work.points.end(),
        [](const LidarPoint& a, const LidarPoint& b) { return a.time < b.time; });
    if (!compensateLidarMotion(worldToTarget, cloud, calibration, trail, parameters, work)) return;
    if (!cloud.points.empty()) cloud.centroid = Eigen::Vector3f::Zero();
}

}  // namespace odometry
