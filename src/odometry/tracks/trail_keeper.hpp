// The track store's frames and the filter's camera pose trail, changed
// together. Track-store frame k ≥ 1 is filter trail slot k − 1 (see
// TrailSlot); every operation that adds or drops a trail frame changes both,
// so that the two never disagree about which pose a frame's observations
// belong to. The EKF session owns one over its filter and track store and
// changes the trail only through it.
//
// Used on the thread that processes synced samples; no locks.
#ifndef QUORVANE_ODOMETRY_TRACKS_TRAIL_KEEPER_HPP
#define QUORVANE_ODOMETRY_TRACKS_TRAIL_KEEPER_HPP

#include <cstdint>

namespace odometry {

class EKF;
class TrackStore;

class TrailKeeper {
public:
    // Neither is owned; both must outlive the keeper.
    TrailKeeper(EKF& ekf, TrackStore& trackStore) : ekf_(ekf), trackStore_(trackStore) {}

    // The frame being processed (track-store frame 0, the filter's current
    // pose) joins the trail: the store chooses the frame it drops when full
    // and the filter drops the same pose; the store then opens the entry of
    // the next frame.
    void pushFrame(std::int32_t frameId, double time, double frameTime);
    // Forgets the newest trail frame (track-store frame 1, trail slot 0): the
    // previous frame is not kept.
    void dropNewestFrame();
    // Conditions the filter on its oldest trail pose and releases it (with
    // its time; the store keeps the frame's observations); every track gives
    // up its filter point slot (a slot's point restarts when a track takes it
    // again).
    void conditionOnOldestPose();

private:
    EKF& ekf_;
    TrackStore& trackStore_;
};

}  // namespace odometry

#endif
