// aft::mapCullingHelpers::FullMarginalizer: marginalises key frames of the
// window's part shared with the SLAM, with first-estimate Jacobians.
//
// It keeps a second map, the first-estimate map, holding the linearisation
// points of everything the window's prior depends on: the key frames of the
// prior, the key frames and links moved there from the window, and the map
// points they observe. Every marginalisation runs in that map, so the
// window's prior is always linearised at the same first estimates however
// the window's own estimates move later. updateFejMap rebuilds it from a
// prior the window received from the SLAM.
#ifndef QUORVANE_SLAM_WINDOW_NUMERICS_FULL_MARGINALIZER_HPP
#define QUORVANE_SLAM_WINDOW_NUMERICS_FULL_MARGINALIZER_HPP

#include <memory>

#include "slam/map/map.hpp"

namespace odometry {
struct Parameters;
}

namespace aft {
namespace mapCullingHelpers {

class FullMarginalizer {
public:
    // Keeps a reference to parameters.slam (marginalizationDamping), which
    // must outlive the marginaliser.
    static std::unique_ptr<FullMarginalizer> build(const odometry::Parameters& parameters);
    static std::unique_ptr<FullMarginalizer> build(const odometry::Parameters&&) = delete;
    virtual ~FullMarginalizer();

    // Moves K's neighbourhood into the first-estimate map (K, its previous
    // key frame when linked, nextId when linked and at most boundaryId,
    // every key frame up to boundaryId sharing a map point with K, the links
    // between them, K's map points and their observations), marginalises K
    // there onto every other key frame of that map, stores the resulting
    // square-root prior as both maps' prior and removes K from both.
    // All or nothing: on failure ("Quorvane WARN: unexpected permanent
    // marginalization failure" for a failed marginalisation, silence for a
    // failed factorisation) both maps are as they were and K keeps its links
    // and observations.
    virtual bool marginalize(slam::Map& map, slam::KeyFrame& keyFrame, int nextId, int boundaryId) = 0;
    // Rebuilds the first-estimate map from the map's prior (its key frames,
    // IMU states, cameras, the prior), then drops from the map every key
    // frame up to the newest prior variable that the prior does not list,
    // and the links into key frames up to it. Without a prior the
    // first-estimate map is left empty and the map unchanged.
    virtual void updateFejMap(slam::Map& map) = 0;
    // The first-estimate map, for inspection.
    virtual const slam::Map& fejMap() const = 0;
};

}  // namespace mapCullingHelpers
}  // namespace aft

#endif
