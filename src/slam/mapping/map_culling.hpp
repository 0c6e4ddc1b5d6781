// Keeps the map small: drops map points no other key frame confirmed and,
// beyond maxKeyFrames, the oldest key frame.
#ifndef QUORVANE_SLAM_MAPPING_MAP_CULLING_HPP
#define QUORVANE_SLAM_MAPPING_MAP_CULLING_HPP

#include <memory>

#include "parameters/parameters.hpp"
#include "slam/map/map.hpp"

namespace slam {

class MapCulling {
public:
    virtual ~MapCulling() = default;

    // Removes the map points `keyFrame` observes that no other key frame
    // observes and that carry no descriptor, and the key frame's key-point
    // data.
    virtual void cullKeyFrameMapPoints(Map& map, const KeyFrame& keyFrame) = 0;

    // Removes, for the newest key frame older than the mapPointCullingDelay
    // newest ones, its map points that carry descriptors but have fewer than
    // minMapPointObservers observers; then, when the map holds more than
    // maxKeyFrames (0 or less: no limit) key frames, the oldest key frame. Returns
    // whether a key frame was removed; false without changes when the map
    // holds no more than mapPointCullingDelay key frames.
    virtual bool cull(Map& map) = 0;

    // Keeps a reference to `parameters`, which must outlive the culling.
    static std::unique_ptr<MapCulling> build(const odometry::ParametersSlam& parameters);
    static std::unique_ptr<MapCulling> build(const odometry::ParametersSlam&&) = delete;
};

}  // namespace slam

#endif
