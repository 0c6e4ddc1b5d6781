// aft::mapCullingHelpers::FactorMerger: removes a key frame K that sits
// between its previous key frame P and the next key frame N, merging the
// odometry links P → K and K → N into one link P → N. Two IMU-factor links
// merge through the IMU-factor merger; when either is a VIO factor, a VIO
// factor P → N is recovered over P, K, N and K's map points.
#ifndef QUORVANE_SLAM_WINDOW_NUMERICS_FACTOR_MERGER_HPP
#define QUORVANE_SLAM_WINDOW_NUMERICS_FACTOR_MERGER_HPP

#include <memory>

#include "slam/map/map.hpp"

namespace odometry {
struct Parameters;
}

namespace aft {
namespace mapCullingHelpers {

class FactorMerger {
public:
    static std::unique_ptr<FactorMerger> build(const odometry::Parameters& parameters);
    virtual ~FactorMerger();

    // K must have a previous key frame. Without both links K is removed
    // plainly (true). On success the links P → K and K → N and K itself are
    // gone and P → N holds the merged factor (true). A failed merge prints
    // "Quorvane WARN: unexpected IMU factor merge failure" and returns false
    // with the map unchanged. A first link that is neither an IMU nor a VIO
    // factor, or an IMU-factor link followed by one that is neither, throws
    // "Quorvane error: x:97". `boundaryId` is not read.
    virtual bool merge(slam::Map& map, slam::KeyFrame& keyFrame, int nextId, int boundaryId) = 0;
};

}  // namespace mapCullingHelpers
}  // namespace aft

#endif
