/*
 * Routes each key-frame removal to one of three optional components (a full marginaliser, a factor
 * merger and a simple marginaliser), all built once from the parameters, and falls back to plain
 * removal from the map when the chosen one is absent. These components are the remover's only
 * state, and updateFejMap forwards to the full marginaliser. keyFrameIsDistinct decides whether a
 * key frame repeats an older view by scanning older key frames for a close position with an
 * agreeing viewing axis. anchorOldestKeyFrame resets the oldest key frame's odometry pose, and is
 * used here after plain removal of the oldest.
 */
#include "slam/window/numerics/key_frame_remover.hpp"

#include <cmath>

#include <Eigen/Core>

#include "parameters/parameters.hpp"
#include "slam/window/numerics/factor_merger.hpp"
#include "slam/window/numerics/full_marginalizer.hpp"
#include "slam/window/numerics/simple_marginalizer.hpp"

namespace aft {
namespace mapCullingHelpers {
namespace {

// Constraint kind looked up by hasAbsolutePose.
constexpr int kAbsolutePoseConstraint = 1;

void removeMiddleKeyFrame(slam::Map& map, int previousId, int id, int nextId);

class KeyFrameRemoverImpl : public KeyFrameRemover {
public:
    // visualOnly suppresses the merger and the simple marginaliser but not the full marginaliser,
    // which depends only on withMarginalizers and slamPriorMode.
    KeyFrameRemoverImpl(bool withMarginalizers, const odometry::Parameters& parameters) {
        const bool visualOnly = parameters.slam.visualOnly;
        if (!visualOnly) merger_ = FactorMerger::build(parameters);
        if (withMarginalizers && !visualOnly) simple_ = SimpleMarginalizer::build(parameters);
        if (withMarginalizers && parameters.slam.slamPriorMode) full_ = FullMarginalizer::build(parameters);
    }

    bool remove(slam::Map& map, slam::KeyFrame& keyFrame, int nextId, int boundaryId) override {
        const int id = keyFrame.id;
        // With no key frame after it there is nothing to merge or marginalise into, so the key
        // frame is simply dropped.
        if (nextId == -1) {
            map.removeKeyFrame(id, false);
            return true;
        }
        // Checked before the previous-link case, so a middle key frame inside the boundary goes to
        // the full marginaliser: with boundaryId 7, id 5 is fully marginalised, while id 9 with a
        // previous key frame is merged.
        if (full_ && boundaryId != -1 && id <= boundaryId) return full_->marginalize(map, keyFrame, nextId, boundaryId);
        if (keyFrame.previous != nullptr) {
            if (merger_) return merger_->merge(map, keyFrame, nextId, boundaryId);
            removeMiddleKeyFrame(map, keyFrame.previous->id, id, nextId);
            return true;
        }
        if (simple_) return simple_->marginalize(map, keyFrame, nextId, boundaryId);
        map.removeKeyFrame(id, false);
        // The key frame that followed the removed one is now the oldest, and its odometry pose is
        // reset to its map pose.
        anchorOldestKeyFrame(map);
        return true;
    }

    void updateFejMap(slam::Map& map) override {
        if (full_) full_->updateFejMap(map);
    }

private:
    std::unique_ptr<FactorMerger> merger_;
    std::unique_ptr<SimpleMarginalizer> simple_;
    std::unique_ptr<FullMarginalizer> full_;
};

// Plain removal of a key frame between two others. The map refuses to drop a
// key frame linked on both sides (the chain would break), so its two links
// are composed into one relative-pose link first.
void removeMiddleKeyFrame(slam::Map& map, int previousId, int id, int nextId) {
    if (map.hasOdometryLink(previousId, id) && map.hasOdometryLink(id, nextId)) {
        slam::mergeOdometryLinks(previousId, id, nextId, map);
    } else {
        map.removeKeyFrame(id, false);
    }
}

// Third column of the rotation matrix of q = (x, y, z, w): the viewing axis.
Eigen::Vector3d zAxis(const util::SE3& pose) {
    const double x = pose.rotation.x(), y = pose.rotation.y(), z = pose.rotation.z(), w = pose.rotation.w();
    return {2 * (x * z + w * y), 2 * (y * z - w * x), 1 - 2 * (x * x + y * y)};
}

bool hasAbsolutePose(const slam::Map& map, int id) {
    return map.findConstraint(id, kAbsolutePoseConstraint) != nullptr;
}

}  // namespace

KeyFrameRemover::~KeyFrameRemover() = default;

std::unique_ptr<KeyFrameRemover> KeyFrameRemover::build(
    bool withMarginalizers, const odometry::Parameters& parameters) {
    return std::make_unique<KeyFrameRemoverImpl>(withMarginalizers, parameters);
}

bool keyFrameIsDistinct(
    const slam::Map& map, const slam::KeyFrame& keyFrame, float maxDistance, float maxAngleDegrees, int minId) {
    const auto edges = map.loopClosureEdgesOf(keyFrame.id);
    if (edges.begin() != edges.end()) return true;
    if (hasAbsolutePose(map, keyFrame.id) && keyFrame.previous != nullptr &&
        !hasAbsolutePose(map, keyFrame.previous->id)) {
        return true;
    }
    // Cosine threshold on the dot product of unit viewing axes: maxAngleDegrees 60 gives 0.5, so
    // axes within 60° agree.
    const float minAgreement = static_cast<float>(std::cos(maxAngleDegrees / 180.0 * M_PI));
    const double maxDistanceSquared = static_cast<double>(maxDistance) * maxDistance;
    const Eigen::Vector3d axis = zAxis(keyFrame.mapPose);
    // The early return at minId ends the search at the first older id below it, so it relies on
    // this range visiting ids from high to low.
    for (const slam::KeyFrame& other : map.keyFramesReversed()) {
        if (other.id >= keyFrame.id) continue;
        if (other.id < minId) return true;
        const double agreement = axis.dot(zAxis(other.mapPose));
        const double distanceSquared = (keyFrame.mapPose.translation - other.mapPose.translation).squaredNorm();
        // Both must hold: a key frame at the same place but facing the opposite way still counts
        // as distinct.
        if (static_cast<float>(agreement) >= minAgreement && distanceSquared < maxDistanceSquared) return false;
    }
    return true;
}

void anchorOldestKeyFrame(slam::Map& map) {
    auto keyFrames = map.keyFrames();
    if (keyFrames.begin() == keyFrames.end()) return;
    slam::KeyFrame& oldest = *keyFrames.begin();
    oldest.odometryPose = oldest.mapPose;
}

}  // namespace mapCullingHelpers
}  // namespace aft
