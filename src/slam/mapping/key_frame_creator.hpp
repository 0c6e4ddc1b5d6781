// Turns each input of the classic SLAM into the map's pending key frame: its
// map pose from the odometry's pose trail (through the map-from-odometry
// transform, or relative to the previous key frame with an odometry link),
// its priors, the map cameras, the image info, and map points from the
// odometry's tracks and from its own key points.
#ifndef QUORVANE_SLAM_MAPPING_KEY_FRAME_CREATOR_HPP
#define QUORVANE_SLAM_MAPPING_KEY_FRAME_CREATOR_HPP

#include <memory>

#include "parameters/parameters.hpp"
#include "slam/map/map.hpp"
#include "slam/mapping/slam_input.hpp"
#include "tracker/frames/frame_set.hpp"
#include "util/rigid_transform.hpp"

namespace slam {

class KeyFrameCreator {
public:
    virtual ~KeyFrameCreator() = default;

    // Builds the pending key frame of `input` (whose pose trail must not be
    // empty). With `notTracking` (the SLAM is not localised in its map) it
    // gets no odometry link and no previous key frame. The odometry link
    // spans the motion from the newest stored key frame, also when pending key
    // frames in between were discarded.
    virtual void process(Map& map, const SlamInput& input, bool notTracking) = 0;

    // Called by the driver after each step. The link's start follows from the
    // map (the newest stored key frame), so there is nothing to reset; kept
    // for the driver's step order.
    virtual void resetOdometryLink() = 0;

    // The next key frame gets `id`; throws "Quorvane error: x:110" for an id
    // below 1 and "x:111" for one below the current next id.
    virtual void setNextKeyFrameId(int id) = 0;

    // Moves the map-from-odometry transform towards the yaw-only correction
    // that takes the last odometry pose to `keyFrameMapPose`: by
    // mapTransformBlend of the way, or all the way when `immediate`.
    virtual void updateMapTransform(const util::SE3& keyFrameMapPose, bool immediate) = 0;

    // The odometry track a map point was made from, or -1.
    virtual int trackIdOfMapPoint(int mapPointId) const = 0;

    // The odometry started again: its tracks are new (their ids start over),
    // so no track id keeps its map point.
    virtual void forgetTracks() = 0;

    // `nextMapPointId` (not owned) is the caller's map-point id counter,
    // shared with the map-point creator, which is built unless `firstFrameSet`
    // carries the descriptor tracker's frames. Keeps a reference to
    // `parameters`, which must outlive the creator.
    static std::unique_ptr<KeyFrameCreator> build(
        int* nextMapPointId, const tracker::FrameSet& firstFrameSet, const odometry::Parameters& parameters);
    static std::unique_ptr<KeyFrameCreator> build(
        int* nextMapPointId, const tracker::FrameSet& firstFrameSet, const odometry::Parameters&&) = delete;
};

}  // namespace slam

#endif
