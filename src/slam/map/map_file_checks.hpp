// What a map file may hold: the bounds of its values, shared by the binary
// map writer and reader, and the writer's checks of a map before it writes a
// byte of it.
#ifndef QUORVANE_SLAM_MAP_MAP_FILE_CHECKS_HPP
#define QUORVANE_SLAM_MAP_MAP_FILE_CHECKS_HPP

#include <cmath>
#include <cstddef>

#include <Eigen/Core>

#include "slam/map/map.hpp"
#include "util/point_cloud.hpp"
#include "util/rigid_transform.hpp"

namespace slam {
namespace map_file {

constexpr int kMaxParameterCount = 99;

// Sizes of the values a map may hold: beyond them (or not finite) a value
// is damage, such as a flipped bit, that the writer refuses to write and the
// reader refuses to load. Coordinates in metres (10,000 km), times in
// seconds (about 3,000 years), pixels; the same bound serves camera model
// parameters, depths, covariances and descriptor values.
constexpr double kMaxMapCoordinate = 1e7;
constexpr double kMaxMapTime = 1e11;
constexpr double kMaxPixelCoordinate = 1e6;
// How far a stored rotation block may be from orthonormal, and the last row
// from 0 0 0 1 (the writer's are within about 1e-15).
constexpr double kRotationTolerance = 1e-6;

// False also for NaN.
inline bool finiteWithin(double value, double limit) { return std::abs(value) <= limit; }

template <typename Derived>
bool allWithin(const Eigen::DenseBase<Derived>& values, double limit) {
    for (Eigen::Index c = 0; c < values.cols(); ++c) {
        for (Eigen::Index r = 0; r < values.rows(); ++r) {
            if (!finiteWithin(values(r, c), limit)) return false;
        }
    }
    return true;
}

bool hasCloud(const KeyFrame& keyFrame);

// A depth the file holds as it is; any other is stored as none (-1): an
// infinite or NaN depth places no point either.
float storedDepth(float depth);

// A cloud point the file can hold (with its normal, when the cloud has
// normals); the others have no place to put them and are left out.
bool storableCloudPoint(const util::PointCloud& cloud, std::size_t i);

// Refuses, before a byte is written, a map whose file the reader would
// refuse or that would read past its own storage: std::runtime_error
// "Quorvane error: cannot save …" naming the record, or an internal check
// failure for what only a fault of the engine makes.
void checkWritable(const Map& map, bool withPointClouds);

}  // namespace map_file
}  // namespace slam

#endif
