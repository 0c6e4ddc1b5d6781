// Lidar scan processing: point selection (step, range, sector, normals) and
// motion compensation of a scan of a planar wall taken while moving.
#include "odometry/tracking/lidar_scan.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <iostream>

#include <Eigen/SVD>

#include "common/error_text.hpp"
#include "odometry/tracking/fake_trail.hpp"

namespace {

using odometry::LidarScanWork;

constexpr double kPi = 3.14159265358979323846;

util::LidarSample::Point lidarPoint(float x, float y, float z, double time = 0, float intensity = 0) {
    util::LidarSample::Point p;
    p.x = x;
    p.y = y;
    p.z = z;
    p.time = time;
    p.intensity = intensity;
    p.valid = true;
    return p;
}

// Direction of ring r (elevation -15..16 degrees) and column c (azimuth
// -180 + 0.18 c degrees) of the 32 x 2000 scanner.
Eigen::Vector3d beam(int ring, int column) {
    const double elevation = (ring - 15) * kPi / 180.0;
    const double azimuth = (-180.0 + 0.18 * column) * kPi / 180.0;
    return {std::cos(elevation) * std::cos(azimuth), std::cos(elevation) * std::sin(azimuth), std::sin(elevation)};
}

// A 32 x 2000 scan of the wall x = wallX (world) taken over [t0, t0 + 0.1]
// by a sensor at `position(t)` with the world's axes; columns are fired at
// t0 + 0.1 c / 2000. Beams that miss the wall are invalid.
template <typename Position>
util::LidarSample wallScan(double t0, double wallX, Position position) {
    util::LidarSample scan;
    scan.model = 2;
    scan.time = t0;
    scan.points.resize(32 * 2000);
    for (int column = 0; column < 2000; ++column) {
        const double t = t0 + 0.1 * column / 2000.0;
        const Eigen::Vector3d p = position(t);
        for (int ring = 0; ring < 32; ++ring) {
            const Eigen::Vector3d d = beam(ring, column);
            util::LidarSample::Point& q = scan.points[static_cast<std::size_t>(column * 32 + ring)];
            q.time = t;
            if (d.x() < 0.3) continue;  // misses the wall, or grazes it
            const Eigen::Vector3d hit = d * ((wallX - p.x()) / d.x());
            q = lidarPoint(float(hit.x()), float(hit.y()), float(hit.z()), t, 40.5f);
        }
    }
    return scan;
}

struct PlaneFit {
    Eigen::Vector3d normal;
    double rms;
    double worst;
};

PlaneFit fitPlane(const std::vector<Eigen::Vector3f>& points) {
    Eigen::Vector3d mean = Eigen::Vector3d::Zero();
    for (const Eigen::Vector3f& p : points) mean += p.cast<double>();
    mean /= static_cast<double>(points.size());
    Eigen::Matrix3d scatter = Eigen::Matrix3d::Zero();
    for (const Eigen::Vector3f& p : points)
        scatter += (p.cast<double>() - mean) * (p.cast<double>() - mean).transpose();
    const Eigen::Vector3d normal = Eigen::JacobiSVD<Eigen::Matrix3d>(scatter, Eigen::ComputeFullU).matrixU().col(2);
    PlaneFit fit{normal, 0, 0};
    for (const Eigen::Vector3f& p : points) {
        const double r = normal.dot(p.cast<double>() - mean);
        fit.rms += r * r;
        fit.worst = std::max(fit.worst, std::abs(r));
    }
    fit.rms = std::sqrt(fit.rms / static_cast<double>(points.size()));
    return fit;
}

class LidarScanTest : public ::testing::Test {
protected:
    // Sensor moving along +x at 2 m/s towards the wall at x = 5.
    static Eigen::Vector3d moving(double t) { return {2.0 * t, 0.3, 0.0}; }

    void process(const util::LidarSample& scan, const test::FakeTrail& trail) {
        odometry::processLidarScan(scan, Eigen::Matrix4d::Identity(), cloud, calibration, trail, parameters, work);
    }

    odometry::Parameters parameters;
    odometry::LidarCalibration calibration{2, Eigen::Matrix4d::Identity()};
    util::PointCloud cloud;
    LidarScanWork work;
};

// The wall measured from a sensor moving 2 m/s during the 0.1 s sweep lies
// on one plane after compensation; placed by a static pose it does not.
TEST_F(LidarScanTest, MotionCompensationPutsAMovingScanOfAWallOnItsPlane) {
    const util::LidarSample scan = wallScan(1.0, 5.0, moving);
    const test::FakeTrail trail = test::FakeTrail::linear(0.9, 1.2, 0.01, moving(0.9), Eigen::Vector3d(2.0, 0.0, 0.0));
    process(scan, trail);
    ASSERT_GT(cloud.points.size(), 3000u);
    const PlaneFit fit = fitPlane(cloud.points);
    std::cout << "wall plane fit, compensated: rms " << fit.rms * 1e3 << " mm, worst " << fit.worst * 1e3 << " mm\n";
    EXPECT_LT(fit.worst, 1.0e-3);
    EXPECT_LT(fit.rms, 0.5e-3);
    EXPECT_GT(std::abs(fit.normal.x()), 0.9999);
    for (const Eigen::Vector3f& p : cloud.points) ASSERT_NEAR(p.x(), 5.0f, 1.0e-3f);
    EXPECT_EQ(cloud.centroid, Eigen::Vector3f::Zero());
    EXPECT_TRUE(cloud.normals.empty());
    EXPECT_EQ(cloud.colors.size(), 0u);

    // The same scan placed by a trail that stood still at the sweep's start.
    const test::FakeTrail still = test::FakeTrail::linear(0.9, 1.2, 0.01, moving(1.0), Eigen::Vector3d::Zero());
    process(scan, still);
    const PlaneFit staticFit = fitPlane(cloud.points);
    std::cout << "wall plane fit, static pose: rms " << staticFit.rms * 1e3 << " mm, worst " << staticFit.worst * 1e3
              << " mm\n";
    EXPECT_GT(staticFit.worst, 0.01);
    EXPECT_GT(staticFit.rms, 0.003);
}

TEST_F(LidarScanTest, NormalsFaceTheSensorAndIntensitiesBecomeGrey) {
    parameters.tracker.pointCloudNormalsEnabled = true;
    parameters.odometry.lidarIntensityColors = true;
    const util::LidarSample scan = wallScan(1.0, 5.0, moving);
    const test::FakeTrail trail = test::FakeTrail::linear(0.9, 1.2, 0.01, moving(0.9), Eigen::Vector3d(2.0, 0.0, 0.0));
    process(scan, trail);
    ASSERT_GT(cloud.points.size(), 3000u);
    ASSERT_EQ(cloud.normals.size(), cloud.points.size());
    for (const Eigen::Vector3f& n : cloud.normals) ASSERT_GT(n.dot(Eigen::Vector3f(-1, 0, 0)), 0.999f);
    ASSERT_EQ(cloud.colors.channels, 1);
    ASSERT_EQ(cloud.colors.size(), cloud.points.size());
    EXPECT_EQ(cloud.colors.bytes[0], 40);  // truncated
}

TEST_F(LidarScanTest, ColumnStepRangeAndSectorSelectPoints) {
    const test::FakeTrail trail = test::FakeTrail::linear(-1, 1, 0.5, Eigen::Vector3d::Zero(), Eigen::Vector3d::Zero());
    // A full 32 x 2000 sphere of radius 5: every 4th column is examined.
    util::LidarSample sphere;
    sphere.model = 2;
    for (int column = 0; column < 2000; ++column) {
        for (int ring = 0; ring < 32; ++ring) {
            const Eigen::Vector3d p = 5.0 * beam(ring, column);
            sphere.points.push_back(lidarPoint(float(p.x()), float(p.y()), float(p.z())));
        }
    }
    process(sphere, trail);
    EXPECT_EQ(cloud.points.size(), 32u * 500u);
    parameters.odometry.lidarColumnStep = 1;
    process(sphere, trail);
    EXPECT_EQ(cloud.points.size(), 32u * 2000u);
    parameters.odometry.lidarColumnStep = 0;
    EXPECT_THROW(process(sphere, trail), std::invalid_argument);
    parameters.odometry.lidarColumnStep = 1;

    // An unorganised scan: ranges are inclusive; the sector [350, 10] within
    // 5 m drops azimuth 5 degrees at 3 m only.
    const auto polar = [](float range, float degrees) {
        const float a = degrees * float(kPi) / 180.0f;
        return lidarPoint(range * std::cos(a), range * std::sin(a), 0.0f);
    };
    util::LidarSample scan;
    scan.model = 0;
    scan.points = {lidarPoint(20, 0, 0), lidarPoint(20.01f, 0, 0), lidarPoint(-0.2f, 0, 0), lidarPoint(-0.19f, 0, 0),
        polar(3, 5), polar(6, 5), polar(3, 15), polar(3, -5), polar(3, 200)};
    scan.points.push_back(lidarPoint(1, 1, 1));
    scan.points.back().valid = false;
    parameters.odometry.lidarExclusionSector = {350, 10, 5};
    process(scan, trail);
    // Kept: 20 m (inclusive), 0.2 m (inclusive), 6 m at 5 degrees, 15
    // degrees, 200 degrees; dropped: 20.01 m, 0.19 m, 5 and -5 degrees at
    // 3 m, the invalid point.
    const std::vector<std::size_t> kept = {0, 2, 5, 6, 8};
    ASSERT_EQ(cloud.points.size(), kept.size());
    for (std::size_t i = 0; i < kept.size(); ++i) {
        const util::LidarSample::Point& q = scan.points[kept[i]];
        EXPECT_EQ(cloud.points[i], Eigen::Vector3f(q.x, q.y, q.z)) << i;
    }
}

TEST_F(LidarScanTest, NormalsNeedFourCloseValidNeighbours) {
    parameters.tracker.pointCloudNormalsEnabled = true;
    const test::FakeTrail trail = test::FakeTrail::linear(-1, 1, 0.5, Eigen::Vector3d::Zero(), Eigen::Vector3d::Zero());
    parameters.odometry.lidarColumnStep = 1;
    // A 3 x 3 patch of the wall x = 5 around ring 10, column 1000; the
    // centre has its four grid neighbours only when the fourth is valid.
    util::LidarSample scan;
    scan.model = 2;
    scan.points.resize(32 * 2000);
    for (int ring = 9; ring <= 11; ++ring) {
        for (int column = 999; column <= 1001; ++column) {
            const Eigen::Vector3d p = 5.0 * beam(ring, column) / beam(ring, column).x();
            scan.points[static_cast<std::size_t>(column * 32 + ring)] =
                lidarPoint(float(p.x()), float(p.y()), float(p.z()));
        }
    }
    const std::size_t centre = 1000 * 32 + 10;
    process(scan, trail);
    const auto hasCentre = [&] {
        for (const Eigen::Vector3f& p : cloud.points) {
            if ((p - Eigen::Vector3f(scan.points[centre].x, scan.points[centre].y, scan.points[centre].z)).norm() <
                1e-4f)
                return true;
        }
        return false;
    };
    EXPECT_TRUE(hasCentre());
    scan.points[1001 * 32 + 10].valid = false;  // three neighbours left
    process(scan, trail);
    EXPECT_FALSE(hasCentre());
    parameters.tracker.pointCloudNormalsEnabled = false;
    process(scan, trail);
    EXPECT_TRUE(hasCentre());

    // Normals only for the organised scanner; the cloud is left untouched.
    parameters.tracker.pointCloudNormalsEnabled = true;
    scan.model = 0;
    cloud.points = {Eigen::Vector3f(1, 2, 3)};
    EXPECT_EQ(test::errorText([&] { process(scan, trail); }),
        "Quorvane error: Point cloud normal computation only supported for HESAI lidar.");
    EXPECT_EQ(cloud.points.size(), 1u);
}

TEST_F(LidarScanTest, PointsOutsideTheTrailAreLeftOutOrEndTheScan) {
    const test::FakeTrail trail =
        test::FakeTrail::linear(1.0, 1.05, 0.01, Eigen::Vector3d::Zero(), Eigen::Vector3d(1, 0, 0));
    parameters.odometry.lidarColumnStep = 1;
    util::LidarSample scan;
    scan.model = 0;
    for (int i = 0; i < 10; ++i) scan.points.push_back(lidarPoint(5, 0, 0, 0.9 + i * 0.001));
    process(scan, trail);
    EXPECT_TRUE(cloud.points.empty());  // all older than the oldest pose

    // Points after the current pose (1.05) end the scan with the warning; the
    // earlier ones are in the cloud, and the centroid is not written.
    scan.points.clear();
    for (int i = 0; i < 10; ++i) scan.points.push_back(lidarPoint(5, 0, 0, 1.03 + i * 0.005));
    cloud.centroid = Eigen::Vector3f(7, 7, 7);
    testing::internal::CaptureStderr();
    process(scan, trail);
    process(scan, trail);  // the repeat is counted, not printed
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Quorvane WARN: Lidar times past current pose time\n");
    EXPECT_EQ(cloud.points.size(), 4u);  // 1.030 .. 1.045
    EXPECT_EQ(cloud.centroid, Eigen::Vector3f(7, 7, 7));
    // Interpolated at each bin's first time + 0.25 ms: x moved by 1 m/s.
    EXPECT_NEAR(cloud.points[0].x(), 5.0f + 0.03025f, 1e-5f);
}

}  // namespace
