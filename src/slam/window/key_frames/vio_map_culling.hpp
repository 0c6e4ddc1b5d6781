// aft::VioMapCulling: keeps the sliding window at `cameraTrailLength` (L) key
// frames. Whenever the window holds more, one key frame is chosen and removed
// through the key-frame remover (marginalised, merged into its neighbours or
// dropped). The choice prefers, in order: a redundant second-newest key frame
// (within `windowRedundancyDistance` and `keyFrameAngleThreshold` of an older
// one), then with the spacing rule (`cameraTrailMiddleSlots` D > 0,
// `cameraTrailTailInterval` E > 1) a key frame whose id is not a multiple of E
// from position L − D − K − 1 on (never the newest), then an exponentially
// thinned position near the old end
// (`cameraTrailTailSlots` K positions). In the SLAM's prior and selection
// modes (`slamPriorMode`, `selectFixedKeyFrames`) the key frames the SLAM
// behind the window shares are never chosen while another candidate exists;
// otherwise the choice is the one the window makes alone.
//
// Positions count key frames from the newest: position 0 is the highest id.
#ifndef QUORVANE_SLAM_WINDOW_KEY_FRAMES_VIO_MAP_CULLING_HPP
#define QUORVANE_SLAM_WINDOW_KEY_FRAMES_VIO_MAP_CULLING_HPP

#include <memory>

#include <absl/container/flat_hash_set.h>

#include "parameters/parameters.hpp"
#include "slam/map/map.hpp"

namespace aft {

using SharedVariables = absl::flat_hash_set<slam::VariableId>;

class VioMapCulling {
public:
    // Keeps references to the parameters and the shared-variable set (null
    // without a SLAM back end), which must outlive the culling. Throws
    // std::invalid_argument naming the key when the window length leaves no
    // room for the thinning positions (L ≤ K + D) or K is negative.
    static std::unique_ptr<VioMapCulling> build(
        const odometry::Parameters& parameters, const SharedVariables* sharedVariables);
    static std::unique_ptr<VioMapCulling> build(
        const odometry::Parameters&&, const SharedVariables* sharedVariables) = delete;

    virtual ~VioMapCulling() = default;
    // Removes one key frame when the window holds more than L; false when the
    // removal failed (the key frame may then still be in the window).
    virtual bool cull(slam::Map& map) = 0;
    // Refreshes the first-estimate copy of the key-frame remover.
    virtual void updateFejMap(slam::Map& map) = 0;
};

// The thinning position of choice n (0, 1, 2, ...) in a window of `count`
// key frames with thinning depth K: with j the lowest set bit of n + 1,
// (count − 1) − K + j when j < K, else count − 1 (the oldest key frame).
int thinningPosition(int n, int count, int depth);

}  // namespace aft

#endif
