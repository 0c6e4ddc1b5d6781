// Point clouds and their colours.
#ifndef QUORVANE_UTIL_POINT_CLOUD_HPP
#define QUORVANE_UTIL_POINT_CLOUD_HPP

#include <cstddef>
#include <cstdint>
#include <vector>

#include <Eigen/Core>

namespace util {

// Colours of a point cloud, one grey byte or three RGB bytes per point. The
// first add after construction or clear() fixes the channel count; later adds
// append their bytes whatever it is, so mixing grey and RGB adds in one store
// is the caller's error.
struct PointColors {
    int channels = 0;  // 0 while no colour was added, then 1 or 3
    std::vector<uint8_t> bytes;

    void addGray(int value);  // appends the value's low byte
    void addRgb(const uint8_t rgb[3]);
    // Each of r, g, b in 0..1 becomes trunc(v·255), clamped to 0..255.
    void addRgbFloat(float r, float g, float b);

    // Channel count 0 and no bytes; the capacity is kept.
    void clear();
    // True when no colour is stored: channels 0 or fewer than channels bytes.
    bool empty() const;
    // bytes / channels, 0 when channels is 0.
    size_t size() const;

    // Colour i as red, green, blue (a grey byte three times). Leaves rgb
    // untouched when the store has no channel count. Throws std::out_of_range
    // when colour i is not fully stored.
    void getRgb(size_t i, uint8_t rgb[3]) const;
    // Colour i as three bytes / 255; (0, 0, 0) when the store has no channel
    // count. Throws std::out_of_range like getRgb.
    Eigen::Vector3f getRgbFloat(size_t i) const;
};

// The engine's point-cloud record: lidar scans, key-frame clouds, mapper
// output and dense reconstruction. Usually shared as std::shared_ptr.
struct PointCloud {
    std::vector<Eigen::Vector3f> points;
    std::vector<Eigen::Vector3f> normals;  // empty, or one per point
    PointColors colors;                    // empty, or one per point
    // Mean of the points, written by the cloud's producer; 0 in a new cloud.
    Eigen::Vector3f centroid = Eigen::Vector3f::Zero();
};

}  // namespace util

#endif
