// Maps shared by the map tests, the map-file benchmark and the export dump
// read by the Python tests.
#ifndef QUORVANE_TESTS_SLAM_MAP_MAP_FIXTURES_HPP
#define QUORVANE_TESTS_SLAM_MAP_MAP_FIXTURES_HPP

#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "slam/map/map.hpp"

namespace maptest {

inline util::SE3 pose(double x, double y, double z, double yaw) {
    return util::SE3(Eigen::Vector3d(x, y, z), Eigen::Quaterniond(Eigen::AngleAxisd(yaw, Eigen::Vector3d::UnitZ())));
}

inline slam::PoseNoise noise(float start) {
    slam::PoseNoise n;
    for (std::size_t i = 0; i < n.size(); ++i) n[i] = start + static_cast<float>(i);
    return n;
}

// An absolute pose with orientation and every covariance field set.
inline slam::AbsolutePoseSample absolutePoseSample(double time) {
    slam::AbsolutePoseSample sample;
    sample.time = time;
    sample.position = Eigen::Vector3d(1, 2, 3);
    sample.positionCovariance = Eigen::Matrix3d::Identity() * 0.25;
    sample.positionCovariance(0, 1) = 0.125;
    sample.hasOrientation = true;
    sample.orientation = Eigen::Quaterniond(0.5, 0.5, 0.5, 0.5);
    sample.orientationCovariance = Eigen::Matrix3d::Identity() * 0.01;
    return sample;
}

inline void addPinholeCamera(slam::Map& map, int id) {
    const double parameters[4] = {400.0, 410.0, 320.0, 240.0};
    slam::Camera& camera = map.cameraOrCreate(id);
    camera.pose = pose(0.1 * id, 0, 0, 0.01 * id);
    camera.model = slam::Camera::Model::build(slam::Camera::Model::PINHOLE, parameters, 4);
}

inline void addObservation(slam::Map& map, int keyFrame, int point, std::vector<slam::PixelObservation> pixels,
    float depth = -1, bool flag = false) {
    slam::MapPointObservation& o = map.addObservation(keyFrame, point);
    o.pixels = std::move(pixels);
    o.depth = depth;
    o.flag = flag;
}

inline void addDescriptor(slam::Map& map, int point, std::uint8_t fill, float logDistance) {
    std::vector<std::uint8_t> bytes(32);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(fill + i);
    slam::DescriptorObservation values;
    values.directionX = 0.6f;
    values.directionY = 0.0f;
    values.directionZ = 0.8f;
    values.scale = 1.5f;
    values.logDistance = logDistance;
    map.addDescriptor(point, values, bytes.data(), bytes.size());
}

// Everything the binary file stores, once: two map points with descriptors
// (three in all), a pinhole camera of id 0 and a BAL camera of id 1000001,
// three key frames in a chain with a relative-pose link 1 -> 2 (none 2 -> 3),
// observations with one and two pixels, a loop-closure edge 3 -> 1, a cloud
// with normals and colours on key frame 2, and constraints on key frame 3.
inline std::unique_ptr<slam::Map> fileMap() {
    auto map = slam::Map::build();
    for (int id : {1, 2}) {
        slam::MapPoint& p = map->createMapPoint(id);
        p.position = Eigen::Vector3d(id, -0.5 * id, 3.0 + id);
    }
    addDescriptor(*map, 1, 10, 1.25f);
    addDescriptor(*map, 1, 50, -1.0f);
    addDescriptor(*map, 2, 90, 2.5f);
    addPinholeCamera(*map, 0);
    const double bal[3] = {500.0, 0.01, -0.002};
    slam::Camera& balCamera = map->cameraOrCreate(1000001);
    balCamera.pose = pose(0.2, 0.05, 0, 0.0);
    balCamera.model = slam::Camera::Model::build(slam::Camera::Model::BAL, bal, 3);

    for (int id : {1, 2, 3}) {
        slam::KeyFrame& k = map->createKeyFrame(id);
        k.time = 10.0 + 0.5 * id;
        k.frameIndex = 7 * id;
        k.mapPose = pose(id, 0.5, 0.1, 0.2 * id);
        k.odometryPose = pose(id + 0.01, 0.49, 0.1, 0.2 * id + 0.003);
        if (id > 1) map->linkToPreviousKeyFrame(id, id - 1);
    }
    map->odometryLinkOrCreate(1, 2) = slam::KeyFrameLink::makeRelativePose(pose(-1, 0, 0, -0.2), noise(0.5f));
    addObservation(*map, 1, 1, {{0, 100.5f, 200.25f}}, 2.5f, true);
    addObservation(*map, 1, 2, {{0, 50.0f, 60.0f}, {1000001, 55.0f, 61.0f}});
    addObservation(*map, 2, 1, {{1000001, 10.0f, 20.0f}}, -1.0f, false);
    addObservation(*map, 3, 2, {{0, 1.0f, 2.0f}}, 4.0f, true);

    slam::LoopClosureEdge& edge = map->addLoopClosureEdge(3, 1);
    edge.relativePose = pose(0.3, -0.2, 0.0, 0.05);
    edge.noise = noise(2.0f);

    auto cloud = std::make_shared<util::PointCloud>();
    cloud->points = {Eigen::Vector3f(1, 2, 3), Eigen::Vector3f(-1, 0.5f, 2)};
    cloud->normals = {Eigen::Vector3f(0, 0, 1), Eigen::Vector3f(0, 1, 0)};
    const std::uint8_t red[3] = {255, 0, 0}, teal[3] = {0, 128, 128};
    cloud->colors.addRgb(red);
    cloud->colors.addRgb(teal);
    map->keyFrame(2, false).pointCloud = cloud;

    const slam::AbsolutePoseSample sample = absolutePoseSample(11.5);
    map->addConstraint(3) = slam::KeyFrameConstraint::makePosePrior();
    map->addConstraint(3) = slam::KeyFrameConstraint::makeAbsolutePose(sample);
    map->addConstraint(3) = slam::KeyFrameConstraint::makeImuStatePrior();
    return map;
}

// A map of `keyFrames` key frames along a line and `points` map points with
// one 32-byte descriptor each, every point observed by three consecutive key
// frames with one pixel (no clouds).
inline std::unique_ptr<slam::Map> largeMap(int keyFrames, int points) {
    auto map = slam::Map::build();
    addPinholeCamera(*map, 0);
    for (int id = 1; id <= keyFrames; ++id) {
        slam::KeyFrame& k = map->createKeyFrame(id);
        k.time = 0.1 * id;
        k.mapPose = pose(0.05 * id, 0, 0, 0.001 * id);
        k.odometryPose = k.mapPose;
        if (id > 1) {
            map->linkToPreviousKeyFrame(id, id - 1);
            map->odometryLinkOrCreate(id - 1, id) =
                slam::KeyFrameLink::makeRelativePose(pose(-0.05, 0, 0, 0), noise(0));
        }
    }
    for (int id = 1; id <= points; ++id) {
        slam::MapPoint& p = map->createMapPoint(id);
        p.position = Eigen::Vector3d(0.001 * id, std::sin(id), 2 + std::cos(id));
        addDescriptor(*map, id, static_cast<std::uint8_t>(id), 1.0f);
        const int first = 1 + (id * 7) % (keyFrames - 2);
        for (int k = first; k < first + 3; ++k) {
            addObservation(*map, k, id, {{0, static_cast<float>(id % 640), static_cast<float>(k % 480)}}, 3.0f);
        }
    }
    return map;
}

}  // namespace maptest

#endif
