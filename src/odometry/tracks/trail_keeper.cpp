/*
 * The track store changes first in each operation, and the filter follows. In pushFrame the
 * store's choice of dropped frame is mapped through TrailSlot to the trail pose the filter drops.
 */
#include "odometry/tracks/trail_keeper.hpp"

#include "odometry/filter/ekf.hpp"
#include "odometry/filter/trail_slot.hpp"
#include "odometry/tracks/track_store.hpp"

namespace odometry {

void TrailKeeper::pushFrame(std::int32_t frameId, double time, double frameTime) {
    const int dropped = trackStore_.pushFrame(frameId, time, frameTime);
    ekf_.augmentPoseTrail(TrailSlot::ofStoreFrame(dropped).pose());
}

void TrailKeeper::dropNewestFrame() {
    trackStore_.removeSecondFrame();
    ekf_.dropLastTrailPose();
}

void TrailKeeper::conditionOnOldestPose() {
    trackStore_.clearPointSlots();
    ekf_.conditionOnLastPose();
}

}  // namespace odometry
