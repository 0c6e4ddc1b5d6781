// aft::SlamResponseComputer: after each SLAM step, chooses the variables the
// window shares with the SLAM from now on (the newest key frame plus the
// recent covisible ones the window still shares) and fills what the window
// takes over: the shared key frames to hold fixed (plain mode), those plus a
// spread of older anchors with their map points (fixed-key-frame selection),
// or a marginalisation prior over the shared key frames (prior mode).
#ifndef QUORVANE_SLAM_WINDOW_SLAM_LINK_SLAM_RESPONSE_COMPUTER_HPP
#define QUORVANE_SLAM_WINDOW_SLAM_LINK_SLAM_RESPONSE_COMPUTER_HPP

#include <memory>

#include <absl/container/flat_hash_set.h>

#include "parameters/parameters.hpp"
#include "slam/map/map.hpp"
#include "slam/window/slam_link/slam_messages.hpp"

namespace aft {

class SlamResponseComputer {
public:
    // Keeps a reference to parameters. Refuses (std::invalid_argument naming
    // cameraTrailLength) a prior mode whose shared list would always be empty:
    // cameraTrailLength equal to slamSyncPeriod + 1.
    static std::unique_ptr<SlamResponseComputer> build(const odometry::Parameters& parameters);
    static std::unique_ptr<SlamResponseComputer> build(const odometry::Parameters&&) = delete;

    virtual ~SlamResponseComputer() = default;

    // `sharedVariables` is the set the window sent. Fills the response's
    // sharedVariables (newest first), map and, in prior mode, hasPrior and
    // prior; a prior that cannot be computed sets failed. A map without key
    // frames, an empty shared set or a shared-list limit of 0 give an empty
    // list and an empty map: a harmless response the window ignores.
    virtual void compute(
        slam::Map& map, const absl::flat_hash_set<slam::VariableId>& sharedVariables, SlamToVioResponse& response) = 0;
};

}  // namespace aft

#endif
