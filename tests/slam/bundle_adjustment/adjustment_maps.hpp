// Small hand-made maps for the bundle adjuster's and the pose optimiser's
// tests, and a map optimiser over the recording adapter (which solves
// nothing and answers as scripted).
#ifndef QUORVANE_TESTS_SLAM_BUNDLE_ADJUSTMENT_ADJUSTMENT_MAPS_HPP
#define QUORVANE_TESTS_SLAM_BUNDLE_ADJUSTMENT_ADJUSTMENT_MAPS_HPP

#include <memory>
#include <utility>
#include <vector>

#include "parameters/parameters.hpp"
#include "slam/map/map.hpp"
#include "slam/map/map_fixtures.hpp"
#include "slam/map_optimizer/map_optimizer.hpp"
#include "slam/map_optimizer/recording_adapter.hpp"

namespace batest {

inline const double kPinhole[4] = {400, 400, 320, 240};

// Pixel of a map point seen from a key frame through camera `cameraId`.
inline slam::PixelObservation project(
    const slam::Map& map, const util::SE3& keyFramePose, int cameraId, const Eigen::Vector3d& point) {
    const Eigen::Vector3d p = (map.camera(cameraId).pose * keyFramePose.inverse()).transformPoint(point);
    return {cameraId, static_cast<float>(kPinhole[0] * p.x() / p.z() + kPinhole[2]),
        static_cast<float>(kPinhole[1] * p.y() / p.z() + kPinhole[3])};
}

inline void addCamera(slam::Map& map, int id, const util::SE3& pose = util::SE3()) {
    slam::Camera& camera = map.cameraOrCreate(id);
    camera.pose = pose;
    camera.model = slam::Camera::Model::build(slam::Camera::Model::PINHOLE, kPinhole, 4);
}

// Key frames 1..n (n the size of `x`) looking along +z from (x[i], 0, 0) in a
// chain, and `points` map points 100.. 10 m ahead, each seen by every key
// frame with its exact pixel.
inline std::unique_ptr<slam::Map> lineMap(const std::vector<double>& x, int points = 12) {
    auto map = slam::Map::build();
    addCamera(*map, 0);
    for (std::size_t i = 0; i < x.size(); ++i) {
        const int id = static_cast<int>(i) + 1;
        slam::KeyFrame& k = map->createKeyFrame(id);
        k.time = id;
        k.mapPose = k.odometryPose = util::SE3(Eigen::Vector3d(x[i], 0, 0), Eigen::Quaterniond::Identity());
        if (id > 1) map->linkToPreviousKeyFrame(id, id - 1);
    }
    for (int j = 0; j < points; ++j) {
        const int id = 100 + j;
        map->createMapPoint(id).position = Eigen::Vector3d(-1.0 + 0.2 * j, 0.1 * (j % 3), 10.0);
        for (const slam::KeyFrame& k : map->keyFrames()) {
            map->addObservation(k.id, id).pixels.push_back(project(*map, k.mapPose, 0, map->mapPoint(id).position));
        }
    }
    return map;
}

// Parameters of the hand-made maps: no odometry links to weigh, the local
// adjustment on.
inline odometry::Parameters lineParameters() {
    odometry::Parameters parameters;
    parameters.slam.visualOnly = true;
    parameters.slam.localBundleAdjustmentEnabled = true;
    return parameters;
}

// A map optimiser over a recording adapter; `adapter` receives the adapter,
// owned by the optimiser.
inline std::unique_ptr<slam::MapOptimizer> recordingOptimizer(
    const odometry::Parameters& parameters, maptest::RecordingAdapter*& adapter, int solveResult = 0) {
    auto owned = std::make_unique<maptest::RecordingAdapter>();
    owned->solveResult = solveResult;
    adapter = owned.get();
    return slam::MapOptimizer::buildWithAdapter(parameters, std::move(owned), slam::MapOptimizer::OWN_ADAPTER);
}
std::unique_ptr<slam::MapOptimizer> recordingOptimizer(
    const odometry::Parameters&&, maptest::RecordingAdapter*&, int = 0) = delete;

// The key frames of a slice in slice order, and which of them are fixed.
inline std::vector<std::pair<int, bool>> sliceKeyFrames(const slam::MapSlice& slice) {
    std::vector<std::pair<int, bool>> out;
    for (const slam::VariableId& v : slice.variables) {
        if (v.kind == slam::VariableId::KEY_FRAME) out.emplace_back(v.id, slice.isFixed(v));
    }
    return out;
}

}  // namespace batest

#endif
