// slam::MapWorlds: which world (coordinate frame) each part of a SLAM map is
// in. A part is a run of key frames, from the one that starts it up to the
// next part's start; key frame ids only grow, so a key frame's part is the
// last one started at or before it. The first part, a loaded map's key frames
// included, is world 0. After a restart of the odometry the SLAM either
// relocalises the new key frames in a world the map holds (they enter it) or
// gives up and goes on in the odometry's new world (a new number, the largest
// so far plus one). A recognition from the newest key frame of a place of
// another world joins the two: every part of the newest key frame's world
// takes the other world's number, and the newest key frame is in that world
// from then on.
//
// The parts of one world are one rigid frame, so that outputs of one world
// number never jump between frames: a part takes a world's number only as
// it moves into that world's frame. A join therefore comes with the move of
// every part of the newest key frame's world (moveCurrentWorldInto), never
// with a loop closure's adjustment, which holds the start of the newest part
// fixed and leaves the older parts where they are.
#ifndef QUORVANE_SLAM_MAP_MAP_WORLDS_HPP
#define QUORVANE_SLAM_MAP_MAP_WORLDS_HPP

#include <cstdint>
#include <memory>

#include "slam/map/map.hpp"
#include "util/rigid_transform.hpp"

namespace slam {

class MapWorlds {
public:
    virtual ~MapWorlds() = default;

    // The world of the newest part.
    virtual std::int32_t current() const = 0;
    // The world of the part holding `keyFrameId`.
    virtual std::int32_t worldOf(int keyFrameId) const = 0;
    // The key frames from `firstKeyFrameId` on are in a new world; its number.
    virtual std::int32_t startNew(int firstKeyFrameId) = 0;
    // The key frames from `firstKeyFrameId` on are in the world of
    // `recognisedKeyFrameId` (an older key frame).
    virtual void enter(int firstKeyFrameId, int recognisedKeyFrameId) = 0;
    // The newest key frame recognised `loopKeyFrameId`: joins the current
    // world into the loop key frame's, whose frame the caller has moved
    // every part of the current world into. True when they were two.
    virtual bool join(int loopKeyFrameId) = 0;

    static std::unique_ptr<MapWorlds> build();
};

// Moves every part of the current world by T (transformMapPart: the key
// frames with their odometry poses, the pending one included, and the map
// points only they observe) into the world of `recognisedKeyFrameId`, and
// joins the two. T takes the current world's frame to the other one's.
void moveCurrentWorldInto(Map& map, MapWorlds& worlds, int recognisedKeyFrameId, const util::SE3& T);

}  // namespace slam

#endif
