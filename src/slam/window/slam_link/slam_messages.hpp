// The two records exchanged between the sliding-window VIO and the SLAM that
// runs behind it: the window's map slice and the SLAM's answer. The two sides
// never share a map; these records are the only hand-over.
#ifndef QUORVANE_SLAM_WINDOW_SLAM_LINK_SLAM_MESSAGES_HPP
#define QUORVANE_SLAM_WINDOW_SLAM_LINK_SLAM_MESSAGES_HPP

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <absl/container/flat_hash_set.h>

#include "slam/map/map.hpp"
#include "slam/map/map_records.hpp"
#include "tracker/frames/frame_set.hpp"
#include "util/rigid_transform.hpp"

namespace aft {

// One message slot, reused: the window's filler clears and refills `map`.
struct VioToSlamMessage {
    std::unique_ptr<slam::Map> map;  // null until the first fill
    // The key frames (kind KEY_FRAME) the window shares with the SLAM now.
    absl::flat_hash_set<slam::VariableId> sharedVariables;
    // The newest frame set, only when map's newest key frame is the window's newest.
    std::shared_ptr<const tracker::FrameSet> frameSet;
    // The window started anew (the odometry was reset) since the previous
    // message: its key frames are in a new odometry world, linked to none
    // of the SLAM map's, and their tracks are a new tracker's.
    bool odometryRestarted = false;
    // How many of the SLAM's moves of the window's world
    // (SlamToVioResponse::moves) the window had made when it filled the
    // message: the SLAM makes the rest to what the message brings new.
    std::size_t movesApplied = 0;
};

// One SLAM step's answer. A new record is all zero (alignment too, not the
// identity).
struct SlamToVioResponse {
    bool hasPrior = false;
    slam::MarginalizationPrior prior;               // over sharedVariables, only with hasPrior
    std::unique_ptr<slam::Map> map;                 // the key frames the window holds fixed
    std::vector<slam::VariableId> sharedVariables;  // the next shared key frames, newest first
    bool failed = false;
    bool aligned = false;
    // Applied to the SLAM map, only with aligned.
    util::SE3 alignment{Eigen::Vector3d::Zero(), Eigen::Quaterniond(0, 0, 0, 0)};
    // Why the step failed when it threw (the exception's text); empty otherwise.
    std::string error;
    // The world of the SLAM map the window's key frames are in (the outputs'
    // worldIndex; slam::MapWorlds): a restarted window's begins a new one
    // until the SLAM recognises a place of another one in it (twice, the two
    // agreeing on the move). It changes only with a new move below.
    std::int32_t world = 0;
    // Every move of the window's world the SLAM has made, in order: into
    // another world, or after a loop closure the shift that puts the window's
    // newest key frame where the closure put it. The window makes those it
    // has not made yet to its own map, its prior with it (moves compose: each
    // is applied after the ones before it).
    std::vector<util::SE3> moves;
};

}  // namespace aft

#endif
