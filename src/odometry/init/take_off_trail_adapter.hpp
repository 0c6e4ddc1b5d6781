// The take-off initialiser's dead-reckoned trail read through the odometry's
// VioAdapter, so that a debug visualiser can draw it like the back ends'
// state.
#ifndef QUORVANE_ODOMETRY_INIT_TAKE_OFF_TRAIL_ADAPTER_HPP
#define QUORVANE_ODOMETRY_INIT_TAKE_OFF_TRAIL_ADAPTER_HPP

#include <memory>
#include <vector>

#include "odometry/filter/vio_adapter.hpp"
#include "odometry/init/take_off_dead_reckoning.hpp"

namespace odometry {

// Reads `trail` (oldest first; not owned, must outlive the adapter) as it is
// at each call. As in every VioAdapter, index −1 is the current pose and
// index i >= 0 the trail pose i + 1 places older: index i reads the entry
// i + 1 places back from the newest, so −1 reads the newest entry, 0 the one
// before it, and trailSize() is the entry count less one. An index without an
// entry throws std::out_of_range ("invalid vector subscript").
//
// With an empty trail: not tracking, trail size 0, and the getters give zero
// positions and velocity, the identity orientation, time −1 and frame 0.
// Camera poses are those of the current pose (−1) and of trail pose 0 (the
// current pose again while the trail holds one entry), the nearest trail pose
// is found by scanning the trail (not found while it holds one entry), and
// the adapter knows no
// track points: trackPoint and lookupTrackPoint are the internal check
// "Quorvane error: x:2901", trailSecondTime the internal check
// "Quorvane error: x:2902"; prepareFrame does nothing.
std::unique_ptr<VioAdapter> buildTakeOffTrailAdapter(const std::vector<TakeOffPose>& trail);

}  // namespace odometry

#endif
