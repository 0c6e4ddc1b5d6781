// aft::Channel: carries the window's messages to the SLAM behind it and the
// SLAM's responses back. Synchronous (the SLAM step runs on the caller's
// thread, its first part inside send and the rest at the next call) or
// asynchronous (one worker thread of its own, pooled
// message slots, only the latest response kept), chosen once at build.
// Either way the SLAM's robust estimators draw their random numbers from an
// engine of the channel's own, from the SLAM's construction on: the SLAM
// gives the same steps on either thread, and on the caller's thread it
// leaves the caller's own estimators (the window's) the numbers they would
// draw without it.
#ifndef QUORVANE_SLAM_WINDOW_SLAM_LINK_CHANNEL_HPP
#define QUORVANE_SLAM_WINDOW_SLAM_LINK_CHANNEL_HPP

#include <functional>
#include <memory>

#include "parameters/parameters.hpp"
#include "slam/window/slam_link/slam_messages.hpp"
#include "slam/window/slam_link/window_slam.hpp"

namespace aft {

// Calling order: receive (or proceed), then send, from one thread only.
class Channel {
public:
    using Fill = std::function<void(VioToSlamMessage&)>;
    using Apply = std::function<void(const SlamToVioResponse&)>;
    using SlamMaker = std::function<std::unique_ptr<SyncSlam>()>;

    // Builds the SLAM with `makeSlam`, on the caller's thread (destroying the
    // channel destroys it, after the worker has stopped). Asynchronous with
    // slamThread; its slot count is maxPendingSlamResults with
    // nonBlockingSlam (0, the default, takes 2), else 1. Throws
    // std::invalid_argument naming maxPendingSlamResults for a negative count
    // and slamThreadCpuAffinity for a list the machine cannot use, before the
    // SLAM is built.
    static std::unique_ptr<Channel> build(const SlamMaker& makeSlam, const odometry::Parameters& parameters);
    // The same over a SLAM built already (its construction's draws were the
    // caller's).
    static std::unique_ptr<Channel> build(std::unique_ptr<SyncSlam> slam, const odometry::Parameters& parameters);

    virtual ~Channel() = default;

    // Has `fill` write one message slot and hands it to the SLAM. Waits only
    // while every slot is in use. Always true; after the asynchronous channel
    // has stopped, fills and queues nothing.
    virtual bool send(const Fill& fill) = 0;

    // Hands the newest unreceived response to `apply` and returns true. With
    // none ready: false at once without `block`; with `block`, waits while a
    // message is still on its way through the SLAM and returns false when none
    // is (nothing sent, or the channel stopped). A SLAM step that failed or
    // threw still gives a response, with `failed` set (and `error` for a throw);
    // the channel goes on with the next message.
    virtual bool receive(const Apply& apply, bool block) = 0;

    // Runs the SLAM work that the last send left on the caller's thread
    // (the synchronous channel's second part of a step); none otherwise. A
    // frame that receives nothing calls it, so that the work falls into the
    // frame after the one that sent.
    virtual void proceed() {}
};

}  // namespace aft

#endif
