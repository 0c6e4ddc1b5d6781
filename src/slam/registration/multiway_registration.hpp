// slam::MultiwayRegistration: makes the key-frame point clouds of a whole
// map consistent. The map is cut into segments of consecutive key frames,
// each segment's clouds are merged along its odometry links, every pair of
// non-adjacent segments whose centres lie within multiwayMaxSegmentDistance
// is aligned with ICP, each alignment becomes a loop-closure edge, and all
// key-frame poses are re-optimised as a pose graph with the map optimiser on
// a scratch copy; only the poses are written back.
//
// Merged clouds are rebuilt on every call and never cached, so a segment
// whose key frames or clouds changed is aligned with what it holds now.
//
// Not thread-safe: it runs on the SLAM driver's thread and changes the map
// in place.
#ifndef QUORVANE_SLAM_REGISTRATION_MULTIWAY_REGISTRATION_HPP
#define QUORVANE_SLAM_REGISTRATION_MULTIWAY_REGISTRATION_HPP

#include <cstddef>
#include <memory>
#include <vector>

#include "slam/map/map.hpp"

namespace odometry {
struct Parameters;
}

namespace slam {

class MultiwayRegistration {
public:
    // Keeps a reference to parameters.slam; the embedded ICP gets a copy of
    // the parameters with icpCacheClouds off. Throws std::invalid_argument
    // naming the key of a setting it cannot honour.
    static std::unique_ptr<MultiwayRegistration> build(const odometry::Parameters& parameters);
    static std::unique_ptr<MultiwayRegistration> build(const odometry::Parameters&&) = delete;

    virtual ~MultiwayRegistration() = default;

    // True when the poses of `map` were re-optimised and written back; false,
    // with `map` unchanged, for fewer than two segments, no pair that aligns
    // or an optimiser failure. Errors of the embedded ICP (missing normals)
    // propagate.
    virtual bool registerSegments(Map& map) = 0;
};

// Sizes of the segments of n key frames in ascending id: every segment holds
// segmentKeyFrames key frames except the last, which takes the remainder
// (between segmentKeyFrames and twice that less one, or all key frames when
// there are fewer).
std::vector<std::size_t> multiwaySegmentSizes(std::size_t n, std::size_t segmentKeyFrames);

}  // namespace slam

#endif
