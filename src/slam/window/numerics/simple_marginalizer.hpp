// aft::mapCullingHelpers::SimpleMarginalizer: marginalises the oldest key
// frame of a map into a prior on the key frame after it, the map's prior
// from then on. Used by the window when it runs without the SLAM back end.
#ifndef QUORVANE_SLAM_WINDOW_NUMERICS_SIMPLE_MARGINALIZER_HPP
#define QUORVANE_SLAM_WINDOW_NUMERICS_SIMPLE_MARGINALIZER_HPP

#include <memory>

#include "slam/map/map.hpp"

namespace odometry {
struct Parameters;
}

namespace aft {
namespace mapCullingHelpers {

class SimpleMarginalizer {
public:
    // Keeps a reference to parameters.slam (marginalizationDamping), which
    // must outlive the marginaliser.
    static std::unique_ptr<SimpleMarginalizer> build(const odometry::Parameters& parameters);
    static std::unique_ptr<SimpleMarginalizer> build(const odometry::Parameters&&) = delete;
    virtual ~SimpleMarginalizer();

    // Marginalises K (cameras fixed, K and key frame nextId) into a
    // square-root prior on nextId, removes K and stores the prior with the
    // single variable nextId as the map's prior, replacing the old one.
    // Unless the map is aligned, the prior also holds nextId's position and
    // heading (rotation about the world z axis, gravity's) at their values:
    // the data cannot observe them and the window must not drift along them.
    // A failed marginalisation prints "Quorvane WARN: unexpected permanent
    // marginalization failure" and returns false; a failed factorisation
    // returns false silently; either way the map is unchanged. `boundaryId`
    // is not read.
    virtual bool marginalize(slam::Map& map, slam::KeyFrame& keyFrame, int nextId, int boundaryId) = 0;
};

}  // namespace mapCullingHelpers
}  // namespace aft

#endif
