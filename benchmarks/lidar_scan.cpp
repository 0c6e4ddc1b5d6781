// Lidar scan processing of one 32 x 2000 scan (64000 points, every column
// examined) of a wall seen from a moving sensor, with and without normals.
#include <benchmark/benchmark.h>

#include <cmath>

#include "odometry/tracking/lidar_scan.hpp"

namespace {

// Pose trail over [0.9, 1.2] s, 10 ms apart, moving 2 m/s along x.
class Trail : public odometry::VioAdapter {
public:
    // A fixed trail: always tracking, identity camera poses, no track points, and every
    // nearest-pose query answered with index 0.
    bool isTracking() const override { return true; }
    Eigen::Matrix4d cameraPose(const Eigen::Matrix4d&) const override { return Eigen::Matrix4d::Identity(); }
    Eigen::Matrix4d previousCameraPose(const Eigen::Matrix4d&) const override { return Eigen::Matrix4d::Identity(); }
    bool trackPoint(int, bool, double, double, double, Eigen::Vector3d&) const override { return false; }
    int trailSize() const override { return 30; }
    // Newest first: i = 0 gives 1.19 s and i = 29 gives 0.90 s.
    double trailTime(int i) const override { return 1.2 - 0.01 * (i + 1); }
    // x = 2t gives the constant 2 m/s along x that velocity reports.
    Eigen::Vector3d trailPosition(int i) const override { return {2.0 * trailTime(i), 0.3, 0.0}; }
    Eigen::Vector4d trailOrientation(int) const override { return Eigen::Vector4d(1, 0, 0, 0); }
    double trailSecondTime(int i) const override { return trailTime(i); }
    int trailFrameId(int i) const override { return i; }
    Eigen::Vector3d velocity() const override { return {2.0, 0.0, 0.0}; }
    std::pair<bool, int> nearestTrailPose(double, double) const override { return {true, 0}; }
    void prepareFrame(const std::vector<const tracker::Frame*>&) const override {}
    bool lookupTrackPoint(int, const odometry::Parameters&, bool, Eigen::Vector3d&) const override { return false; }
};

// Column c is stamped at t = 1 + 0.1·c/2000, so the sweep lasts 0.1 s. Rings run from −15° to +16°
// in elevation, and the azimuth steps 0.18° from −180° to cover the full circle.
util::LidarSample wallScan() {
    util::LidarSample scan;
    scan.model = 2;
    scan.points.resize(32 * 2000);
    const double pi = 3.14159265358979323846;
    for (int column = 0; column < 2000; ++column) {
        const double t = 1.0 + 0.1 * column / 2000.0;
        for (int ring = 0; ring < 32; ++ring) {
            const double elevation = (ring - 15) * pi / 180.0;
            const double azimuth = (-180.0 + 0.18 * column) * pi / 180.0;
            const Eigen::Vector3d d(
                std::cos(elevation) * std::cos(azimuth), std::cos(elevation) * std::sin(azimuth), std::sin(elevation));
            // Column-major order: a column's 32 rings are contiguous.
            util::LidarSample::Point& q = scan.points[static_cast<std::size_t>(column * 32 + ring)];
            q.time = t;
            // Directions with x below 0.3 get no hit; apart from the time, they keep their default
            // fields.
            if (d.x() < 0.3) continue;
            // The ray is scaled so that hit.x = 5 − 2t. At t = 1.05 the wall is 2.9 m ahead,
            // receding as the sensor advances at 2 m/s.
            const Eigen::Vector3d hit = d * ((5.0 - 2.0 * t) / d.x());
            q.x = static_cast<float>(hit.x());
            q.y = static_cast<float>(hit.y());
            q.z = static_cast<float>(hit.z());
            q.valid = true;
        }
    }
    return scan;
}

void BM_ProcessLidarScan(benchmark::State& state) {
    // The scan is built once and shared by both arguments.
    static const util::LidarSample scan = wallScan();
    odometry::Parameters parameters;
    parameters.odometry.lidarColumnStep = 1;
    parameters.tracker.pointCloudNormalsEnabled = state.range(0) != 0;
    const odometry::LidarCalibration calibration{2, Eigen::Matrix4d::Identity()};
    const Trail trail;
    util::PointCloud cloud;
    // The cloud and the work area are created outside the loop, so their construction is not
    // timed.
    odometry::LidarScanWork work;
    for (auto _ : state) {
        odometry::processLidarScan(scan, Eigen::Matrix4d::Identity(), cloud, calibration, trail, parameters, work);
        benchmark::DoNotOptimize(cloud.points.data());
    }
    // The point count comes from the last iteration's cloud.
    state.counters["points"] = static_cast<double>(cloud.points.size());
}
BENCHMARK(BM_ProcessLidarScan)->Arg(0)->Arg(1)->ArgName("normals")->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
