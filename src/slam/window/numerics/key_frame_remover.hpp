// Key-frame removal from a map optimised with IMU or VIO factors, and two
// small map operations both window and SLAM-map culling use.
//
// aft::mapCullingHelpers::KeyFrameRemover chooses where a removed key frame's
// information goes: first-estimate marginalisation for key frames of the
// window's part shared with the SLAM, permanent marginalisation into the
// map's prior for the oldest key frame, merging of its links into its
// neighbours for any other key frame, or plain removal when no such
// component exists.
#ifndef QUORVANE_SLAM_WINDOW_NUMERICS_KEY_FRAME_REMOVER_HPP
#define QUORVANE_SLAM_WINDOW_NUMERICS_KEY_FRAME_REMOVER_HPP

#include <memory>

#include "slam/map/map.hpp"

namespace odometry {
struct Parameters;
}

namespace aft {
namespace mapCullingHelpers {

class KeyFrameRemover {
public:
    // A factor merger unless visualOnly; with `withMarginalizers` also a
    // simple marginaliser (unless visualOnly) and, in prior mode
    // (slamPriorMode), a full marginaliser. Keeps a reference to
    // parameters.slam, which must outlive the remover.
    static std::unique_ptr<KeyFrameRemover> build(bool withMarginalizers, const odometry::Parameters& parameters);
    static std::unique_ptr<KeyFrameRemover> build(bool withMarginalizers, const odometry::Parameters&&) = delete;
    virtual ~KeyFrameRemover();

    // Removes `keyFrame`; nextId is the key frame after it in the chain (-1
    // for none), boundaryId the newest key frame the full marginaliser
    // applies to (-1 for none). In order: no next key frame: plain removal;
    // full marginaliser and id ≤ boundaryId: full marginalisation; a
    // previous key frame: merge (plain removal without a merger); the oldest
    // key frame: simple marginalisation (without one: plain removal and
    // anchorOldestKeyFrame). False when the chosen component failed.
    virtual bool remove(slam::Map& map, slam::KeyFrame& keyFrame, int nextId, int boundaryId) = 0;
    // FullMarginalizer::updateFejMap; nothing without a full marginaliser.
    virtual void updateFejMap(slam::Map& map) = 0;
};

// False when `keyFrame` duplicates an older key frame: one with a lower id,
// not below minId, whose viewing direction (map-pose z axis) is within
// maxAngleDegrees and whose position is closer than maxDistance. A key frame
// with a loop-closure edge, or with an absolute-pose constraint that its
// previous key frame lacks, is always distinct.
bool keyFrameIsDistinct(
    const slam::Map& map, const slam::KeyFrame& keyFrame, float maxDistance, float maxAngleDegrees, int minId);

// Sets the odometry pose of the oldest key frame (lowest id) to its map pose.
void anchorOldestKeyFrame(slam::Map& map);

}  // namespace mapCullingHelpers
}  // namespace aft

#endif
