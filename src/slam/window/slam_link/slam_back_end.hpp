// aft::SlamBackEnd: the sliding window's link to the SLAM behind it. On
// synchronisation frames it sends what is new in the window since the last
// message; on every frame (blocking mode: only on synchronisation frames) it
// applies the newest SLAM response: the SLAM's poses of the shared key frames,
// which the window then holds fixed, an optional marginalisation prior, the
// moves of the window's world (into another world, or after a loop closure;
// the window's prior moves with it) and a one-time move into the absolute
// frame. It owns the set of key frames shared with the SLAM, which the window
// culling spares in the prior and selection modes.
#ifndef QUORVANE_SLAM_WINDOW_SLAM_LINK_SLAM_BACK_END_HPP
#define QUORVANE_SLAM_WINDOW_SLAM_LINK_SLAM_BACK_END_HPP

#include <cstdint>
#include <memory>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include "parameters/parameters.hpp"
#include "slam/map/map.hpp"
#include "slam/slam_base/slam_debug_publisher.hpp"
#include "slam/window/slam_link/channel.hpp"
#include "slam/window/slam_link/window_slam.hpp"
#include "tracker/frames/frame_set.hpp"

namespace aft {

class SlamBackEnd {
public:
    // Copies the parameters (the caller's, not the window's adjusted copy)
    // and has a channel build the SLAM with them (and the SLAM side's debug
    // publisher, may be null).
    static std::unique_ptr<SlamBackEnd> build(const odometry::Parameters& parameters,
        slam::DebugPublisher* slamPublisher, SyncSlam::Shutdown shutdown = SyncSlam::Shutdown::FINISH);
    // The same with the SLAM that `makeSlam` builds (other SLAM steps).
    static std::unique_ptr<SlamBackEnd> build(
        const odometry::Parameters& parameters, const Channel::SlamMaker& makeSlam);
    // The same over a given SLAM (for tests).
    static std::unique_ptr<SlamBackEnd> buildWithSlam(
        const odometry::Parameters& parameters, std::unique_ptr<SyncSlam> slam);

    // Destroys the channel and with it the SLAM (its final passes and saving).
    virtual ~SlamBackEnd() = default;

    // Applies the newest response to the window map; true when it changed
    // the window: its key frames were taken over, or it moved the window into
    // the absolute frame (which drops the window's prior, formed in the old
    // frame). `block` marks a synchronisation frame: with nonBlockingSlam off
    // only those receive, and they wait while a message is in flight. A
    // response of a failed SLAM step sets `failed` and changes nothing but
    // the move into the absolute frame, which the SLAM made to its map before
    // the step failed (and makes only once). With
    // the SLAM on the caller's thread, every call first finishes the SLAM step
    // that the last send began, if it is unfinished (the next frame's call:
    // the frame that sent pays for half the step).
    virtual bool fetchResponses(slam::Map& map, bool block, bool& failed) = 0;
    // Sends the window's new part (after initialExchangeSkip skipped
    // exchanges) with the frame set and the pending absolute pose samples,
    // which are emptied once sent. An exchange is also skipped while the
    // device rests: the newest key frame within windowRedundancyDistance and
    // keyFrameAngleThreshold of the newest at the previous synchronisation.
    // True once any message has been sent.
    virtual bool sendUpdates(slam::Map& map, const std::shared_ptr<const tracker::FrameSet>& frameSet,
        absl::flat_hash_map<int, slam::AbsolutePoseSample>& pendingAbsolutePoses) = 0;
    virtual const absl::flat_hash_set<slam::VariableId>& sharedVariables() const = 0;
    virtual const std::vector<slam::VariableId>& fixedKeyFrames() const = 0;
    // The window starts anew (the odometry was reset) and the link, with the
    // SLAM and its map, goes on with the new one: the SLAM steps in flight
    // finish and their responses, about the old window, are dropped; the old
    // window's shared and fixed key frames are forgotten; the new window's
    // messages begin as the first window's did (after initialExchangeSkip
    // skipped exchanges, the first with the velocity-and-bias prior), and the
    // first one sent is marked odometryRestarted. The new window's key frame
    // and map-point ids must be new to the SLAM.
    virtual void odometryRestarted() = 0;
    // The world of the SLAM map the window is in (VioOutput::worldIndex): 0
    // at first; after odometryRestarted a new one (the largest so far plus
    // one) until the SLAM recognises a place of an earlier world in the new
    // window's key frames and moves them, and with the next response the
    // window, into it.
    virtual std::int32_t world() const = 0;
};

}  // namespace aft

#endif
