// aft::SlamMapCulling: thins the SLAM map behind the window after every
// merge. It keeps a chain of key frames spaced a few frames apart and replaces
// the odometry of the key frames removed in between by one rebuilt VIO factor;
// optionally removes kept key frames that duplicate an older one; keeps the map
// under its maximum size (shortest detour first, else the oldest); and removes
// weakly observed map points. Key frames the window shares are never removed
// by the redundancy and size rules.
#ifndef QUORVANE_SLAM_WINDOW_SLAM_LINK_SLAM_MAP_CULLING_HPP
#define QUORVANE_SLAM_WINDOW_SLAM_LINK_SLAM_MAP_CULLING_HPP

#include <memory>

#include <absl/container/flat_hash_set.h>

#include "parameters/parameters.hpp"
#include "slam/map/map.hpp"

namespace aft {

class SlamMapCulling {
public:
    // Keeps references to parameters and to `shared` (the SLAM's shared
    // variables; null: nothing is shared and the chain thinning is off).
    // Refuses negative keyFrameSpacing, delayFrames, maxKeyFrames,
    // localWindowSize and minMapPointObservers (std::invalid_argument naming
    // the key).
    static std::unique_ptr<SlamMapCulling> build(
        const odometry::Parameters& parameters, const absl::flat_hash_set<slam::VariableId>* shared);
    static std::unique_ptr<SlamMapCulling> build(
        const odometry::Parameters&&, const absl::flat_hash_set<slam::VariableId>* shared) = delete;

    virtual ~SlamMapCulling() = default;

    // Thins the chain, drops the older key frames' stored features, then the
    // redundancy and size rules. False when a VIO-factor rebuild or a removal
    // failed (removals already done stay done).
    virtual bool cullKeyFrames(slam::Map& map) = 0;
    // Removes the descriptor-carrying map points that few key frames see: of
    // the newest key frame (fewer than 2) with `includeNewest`, and of the key
    // frame delayFrames + keyFrameSpacing places behind the newest (fewer than
    // minMapPointObservers).
    virtual void cullMapPoints(slam::Map& map, bool includeNewest) = 0;
    // The stretch the last VIO factor was rebuilt from (null before the first), for display.
    virtual const slam::Map* lastRecoveryMap() const = 0;
};

}  // namespace aft

#endif
