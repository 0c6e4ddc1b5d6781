#include "slam/window/key_frames/vio_map_culling.hpp"

#include <string>
#include <vector>

#include <absl/container/flat_hash_set.h>

#include "parameters/parameter_checks.hpp"
#include "slam/window/numerics/key_frame_remover.hpp"

namespace aft {
namespace {

class VioMapCullingImpl : public VioMapCulling {
public:
    VioMapCullingImpl(const odometry::Parameters& parameters, const SharedVariables* sharedVariables)
        : parameters_(parameters),
          shared_(sharedVariables),
          sparesShared_(parameters.slam.slamPriorMode || parameters.slam.selectFixedKeyFrames),
          // With the SLAM behind it too, the window marginalises the key frame
          // leaving its old end into its prior: the SLAM hands back only key
          // frames it has adjusted, none at all between loop closures with
          // the local adjustment off, and without a prior the window would
          // then keep nothing of its past (heading, velocity and biases
          // drift) and be adjusted over every map point instead of its budget.
          remover_(mapCullingHelpers::KeyFrameRemover::build(true, parameters)) {}

    bool cull(slam::Map& map) final {
        const int count = windowCount(map);
        if (count <= parameters_.odometry.cameraTrailLength) return true;
        refreshIds(map);
        return removeAt(map, choosePosition(map, count));
    }

    void updateFejMap(slam::Map& map) final { remover_->updateFejMap(map); }

private:
    bool isShared(int id) const {
        return shared_ && shared_->contains(slam::VariableId{slam::VariableId::KEY_FRAME, id});
    }

    // Whether the choice passes over key frame `id`: only a shared one, and
    // only in the prior and selection modes, whose responses name shared key
    // frames the window must still hold. Otherwise the window chooses as it
    // would alone (the link keeps the SLAM's chain when the last key frame
    // sent goes), so that the SLAM changes the window only by what it hands
    // back.
    bool spared(int id) const { return sparesShared_ && isShared(id); }

    // The window's size: all key frames, or with fixed-key-frame selection
    // and a SLAM back end, those of the chain. The SLAM's anchors are linked
    // to no key frame (and may carry the id of one the window culled, between
    // chain key frames); those the SLAM no longer shares are removed at once.
    // The newest key frame always belongs to the chain.
    int windowCount(slam::Map& map) {
        const int all = static_cast<int>(map.keyFrameCount());
        if (!(parameters_.slam.selectFixedKeyFrames && shared_)) return all;
        linked_.clear();
        for (const slam::KeyFrame& k : map.keyFrames()) {
            if (k.previous) linked_.insert({k.id, k.previous->id});
        }
        const int newest = all > 0 ? map.keyFramesReversed().begin()->id : -1;
        std::vector<int> detached;
        for (const slam::KeyFrame& k : map.keyFrames()) {
            if (k.id != newest && !linked_.contains(k.id)) detached.push_back(k.id);
        }
        anchors_.clear();
        for (const int id : detached) {
            if (isShared(id)) {
                anchors_.insert(id);
            } else {
                map.removeKeyFrame(id, false);
            }
        }
        return all - static_cast<int>(detached.size());
    }

    // The chain's key frames, newest first: a removal merges a key frame into
    // its successor in the chain, never into an anchor.
    void refreshIds(const slam::Map& map) {
        ids_.clear();
        for (const slam::KeyFrame& k : map.keyFramesReversed()) {
            if (!anchors_.contains(k.id)) ids_.push_back(k.id);
        }
    }

    int choosePosition(const slam::Map& map, int count) {
        const auto& odometry = parameters_.odometry;
        const auto& slam = parameters_.slam;
        if (count > 1 && !spared(ids_[1]) &&
            !mapCullingHelpers::keyFrameIsDistinct(
                map, map.keyFrame(ids_[1], false), slam.windowRedundancyDistance, slam.keyFrameAngleThreshold, 0)) {
            return 1;
        }
        const int depth = odometry.cameraTrailTailSlots;
        const int span = odometry.cameraTrailMiddleSlots;
        const int spacing = odometry.cameraTrailTailInterval;
        if (span > 0 && spacing > 1) {
            // Never the newest key frame (position 0): the frame being added.
            for (int i = std::max(odometry.cameraTrailLength - span - depth - 1, 1); i < count; ++i) {
                if (ids_[i] % spacing == 0 || spared(ids_[i])) continue;
                return i;
            }
        }
        const int position = thinningPosition(thinningCount_++, count, depth);
        if (!spared(ids_[position])) return position;
        for (int p = std::min(odometry.cameraTrailLength, count - 1); p >= 1; --p) {
            if (!spared(ids_[p])) return p;
        }
        return count - 1;
    }

    bool removeAt(slam::Map& map, int position) {
        const int next = position > 0 ? ids_[position - 1] : -1;
        int boundary = -1;
        if (shared_) {
            for (const int id : ids_) {
                if (isShared(id)) {
                    boundary = id;
                    break;
                }
            }
        } else {
            const int n = parameters_.slam.slamSyncPeriod;
            if (n >= 1 && n - 1 < static_cast<int>(ids_.size())) boundary = ids_[n - 1];
        }
        return remover_->remove(map, map.keyFrame(ids_[position], false), next, boundary);
    }

    const odometry::Parameters& parameters_;
    const SharedVariables* shared_;
    const bool sparesShared_;
    std::unique_ptr<mapCullingHelpers::KeyFrameRemover> remover_;
    int thinningCount_ = 0;
    std::vector<int> ids_;              // key-frame ids, newest first
    absl::flat_hash_set<int> linked_;   // scratch: key frames with a link to another
    absl::flat_hash_set<int> anchors_;  // the SLAM's shared anchors, outside the chain
};

}  // namespace

int thinningPosition(int n, int count, int depth) {
    const unsigned m = static_cast<unsigned>(n) + 1u;
    int j = 0;
    while (((m >> j) & 1u) == 0u) ++j;
    return j < depth ? (count - 1) - depth + j : count - 1;
}

std::unique_ptr<VioMapCulling> VioMapCulling::build(
    const odometry::Parameters& parameters, const SharedVariables* sharedVariables) {
    odometry::checkTrailSlots(parameters);
    return std::make_unique<VioMapCullingImpl>(parameters, sharedVariables);
}

}  // namespace aft
