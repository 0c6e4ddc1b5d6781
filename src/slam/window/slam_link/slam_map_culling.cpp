#include "slam/window/slam_link/slam_map_culling.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "parameters/parameter_checks.hpp"
#include "slam/map/map_slice.hpp"
#include "slam/window/numerics/key_frame_remover.hpp"
#include "slam/window/numerics/vio_factor_recoverer.hpp"

namespace aft {
namespace {

using slam::KeyFrame;
using namespace mapCullingHelpers;

// The key frame whose removal shortens the path least (see detourCandidate).
struct Detour {
    KeyFrame* keyFrame = nullptr;
    KeyFrame* newer = nullptr;
    float length = std::numeric_limits<float>::infinity();
};

class SlamMapCullingImpl : public SlamMapCulling {
public:
    SlamMapCullingImpl(const odometry::Parameters& parameters, const absl::flat_hash_set<slam::VariableId>* shared)
        : slam_(parameters.slam),
          shared_(shared),
          remover_(KeyFrameRemover::build(false, parameters)),
          recoverer_(VioFactorRecoverer::build(parameters)) {}

    bool cullKeyFrames(slam::Map& map) override {
        bool removed = false, failed = false;
        while (cullStep(map, removed, failed)) {
        }
        if (failed) return false;
        dropOldFeatures(map);
        if (slam_.removeRedundantKeyFrames) {
            for (int outcome = removeRedundant(map); outcome != 0; outcome = removeRedundant(map)) {
                if (outcome < 0) return false;
            }
        }
        return limitSize(map);
    }

    void cullMapPoints(slam::Map& map, bool includeNewest) override {
        if (map.keyFrameCount() == 0) return;
        if (includeNewest) removeWeakPoints(map, map.keyFramesReversed().begin()->id, 2);
        const KeyFrame* old = keyFrameBehindNewest(map, slam_.delayFrames + slam_.keyFrameSpacing);
        if (old) removeWeakPoints(map, old->id, slam_.minMapPointObservers);
    }

    const slam::Map* lastRecoveryMap() const override { return recoverer_->internalMap(); }

private:
    bool isShared(int keyFrameId) const {
        return shared_ && shared_->contains(slam::VariableId{slam::VariableId::KEY_FRAME, keyFrameId});
    }

    // The first key frame of the map, or of a restarted window (which follows
    // the key frame stored before it with no odometry link): no VIO factor
    // reaches across to its previous one, so nothing across is merged.
    bool beginsChain(const slam::Map& map, const KeyFrame& k) const {
        return !k.previous || (!slam_.visualOnly && !map.hasOdometryLink(k.previous->id, k.id));
    }

    static const KeyFrame* keyFrameBehindNewest(const slam::Map& map, long long depth) {
        long long i = 0;
        for (const KeyFrame& k : map.keyFramesReversed()) {
            if (i++ == depth) return &k;
        }
        return nullptr;
    }

    // The newest key frame at least delayFrames frames behind the newest and
    // at least keyFrameSpacing frames after the last kept one (one less in the
    // first step); with useAbsolutePosePrior the oldest such candidate that
    // carries an absolute pose sample is preferred. -1 for none.
    int nextKeptKeyFrame(const slam::Map& map) const {
        const long long newestFrame = map.keyFramesReversed().begin()->frameIndex;
        const long long minFrame = map.keyFrame(lastKeptId_, false).frameIndex +
            static_cast<long long>(slam_.keyFrameSpacing) - (firstStep_ ? 1 : 0);
        if (slam_.useAbsolutePosePrior) {
            int withSample = -1;
            for (const KeyFrame& k : map.keyFramesReversed()) {
                if (k.frameIndex < minFrame) break;
                for (const slam::KeyFrameConstraint& c : map.constraintsOfKeyFrame(k.id)) {
                    if (c.kind == slam::KeyFrameConstraint::ABSOLUTE_POSE) withSample = k.id;
                }
            }
            if (withSample >= 0) return withSample;
        }
        for (const KeyFrame& k : map.keyFramesReversed()) {
            if (k.frameIndex < minFrame) return -1;
            if (k.frameIndex <= newestFrame - slam_.delayFrames) return k.id;
        }
        return -1;
    }

    // Thins the stretch between the last kept key frame and the next one to
    // keep: the key frames between go, their odometry becomes one VIO factor.
    bool cullStep(slam::Map& map, bool& removed, bool& failed) {
        removed = false;
        failed = false;
        if (!shared_ || map.keyFrameCount() == 0) return false;
        if (lastKeptId_ < 0 || !map.findKeyFrame(lastKeptId_, false)) lastKeptId_ = keptBefore(map);
        int target = nextKeptKeyFrame(map);
        if (target < 0) return false;
        firstStep_ = false;
        if (target <= lastKeptId_) return false;
        moveBackWhenRedundant(map);
        // A chain begun between them (by a restarted window): the chain
        // before it is thinned up to its end, which is kept, then the new
        // one from its start.
        if (const KeyFrame* start = oldestChainStart(map, target)) {
            if (start->previous->id == lastKeptId_) {
                lastKeptId_ = start->id;
                return true;
            }
            target = start->previous->id;
        }

        builder_.reset(map).addFixedCameras().addKeyFrame(lastKeptId_).addKeyFrame(target);
        builder_.addObservedMapPoints(target, {}).addObservedMapPoints(lastKeptId_, {});
        KeyFrame& to = map.keyFrame(target, false);
        if (!to.previous || to.previous->id == lastKeptId_) {
            lastKeptId_ = target;
            return true;
        }
        std::vector<int> chain = {target};  // target, the key frames between (newest first), the last kept
        for (const KeyFrame* k = to.previous; k && k->id > lastKeptId_; k = k->previous) {
            chain.push_back(k->id);
            builder_.addKeyFrame(k->id).addObservedMapPoints(k->id, {});
        }
        chain.push_back(lastKeptId_);
        builder_.removeWeakMapPoints(2).build(slice_);

        slam::VioFactorPayload factor;
        if (!slam_.visualOnly &&
            !recoverer_->recover(
                map, slice_, lastKeptId_, target, factor, &to.odometryPose, slam_.reoptimizeVioFactors)) {
            failed = true;
            return false;
        }
        const int from = lastKeptId_;
        lastKeptId_ = target;
        if (!slam_.visualOnly) {
            for (std::size_t i = 0; i + 1 < chain.size(); ++i) {
                if (map.hasOdometryLink(chain[i + 1], chain[i])) map.removeOdometryLink(chain[i + 1], chain[i]);
            }
        }
        for (std::size_t i = 1; i + 1 < chain.size(); ++i) map.removeKeyFrame(chain[i], false);
        if (!slam_.visualOnly) map.odometryLinkOrCreate(from, target) = slam::KeyFrameLink::makeVioFactor(factor);
        removed = true;
        return true;
    }

    // A chain whose last kept key frame has left the map restarts at the
    // newest key frame before it (the window culled the key frames after it
    // since it sent them), else at the oldest (the size rule took it).
    int keptBefore(const slam::Map& map) const {
        int id = map.keyFrames().begin()->id;
        for (const KeyFrame& k : map.keyFrames()) {
            if (k.id >= lastKeptId_) break;
            id = k.id;
        }
        return id;
    }

    // The oldest key frame after the last kept one, up to `target`, that
    // begins a chain following an older key frame (a restarted window's
    // first); null when there is none.
    const KeyFrame* oldestChainStart(const slam::Map& map, int target) const {
        const KeyFrame* start = nullptr;
        for (const KeyFrame* k = &map.keyFrame(target, false); k && k->id > lastKeptId_; k = k->previous) {
            if (k->previous && beginsChain(map, *k)) start = k;
        }
        return start;
    }

    // A last kept key frame that duplicates an older one (with the redundancy
    // switch: its previous one) is thinned away: the chain restarts one back.
    void moveBackWhenRedundant(const slam::Map& map) {
        const KeyFrame& last = map.keyFrame(lastKeptId_, false);
        if (beginsChain(map, last)) return;
        const int minId = slam_.removeRedundantKeyFrames ? last.previous->id : -1;
        if (!keyFrameIsDistinct(map, last, slam_.keyFrameDistanceThreshold, slam_.keyFrameAngleThreshold, minId)) {
            lastKeptId_ = last.previous->id;
        }
    }

    // Every key frame but the newest loses its stored features; the walk
    // stops at the first that has none (the older ones lost theirs before).
    static void dropOldFeatures(slam::Map& map) {
        bool newest = true;
        std::vector<int> ids;
        for (const KeyFrame& k : map.keyFramesReversed()) {
            if (newest) {
                newest = false;
                continue;
            }
            if (!map.hasKeyFrameFeatures(k.id)) break;
            ids.push_back(k.id);
        }
        for (int id : ids) map.removeKeyFrameFeatures(id);
    }

    // One step of the redundancy rule on the oldest key frame not yet tested:
    // 1 removed one, 0 nothing more to do, -1 a removal failed.
    int removeRedundant(slam::Map& map) {
        long long i = 0;
        for (KeyFrame& k : map.keyFramesReversed()) {
            if (i++ < static_cast<long long>(slam_.localWindowSize) - 1) continue;
            KeyFrame* previous = const_cast<KeyFrame*>(k.previous);
            if (!previous || previous->id == lastCheckedId_) return 0;
            if (previous->previous && previous->previous->id > lastCheckedId_) continue;
            if (isShared(previous->id)) return 0;
            lastCheckedId_ = previous->id;
            if (beginsChain(map, *previous) || beginsChain(map, k) ||
                keyFrameIsDistinct(map, *previous, slam_.keyFrameDistanceThreshold, slam_.keyFrameAngleThreshold, 0)) {
                return 0;
            }
            return remover_->remove(map, *previous, k.id, -1) ? 1 : -1;
        }
        return 0;
    }

    // Over the key frames from the newest (i = 0): candidates from i =
    // localWindowSize on, with a newer and a previous key frame, not shared;
    // the smallest detour length d / sqrt(i + 2) wins, ties the newer.
    Detour detourCandidate(slam::Map& map) const {
        Detour result;
        float best = 0;
        long long i = 0;
        KeyFrame* newer = nullptr;
        for (KeyFrame& k : map.keyFramesReversed()) {
            if (i >= static_cast<long long>(slam_.localWindowSize) && newer && !beginsChain(map, k) &&
                !beginsChain(map, *newer) && !isShared(k.id)) {
                const Eigen::Vector3d& p = k.mapPose.translation;
                const float d = static_cast<float>(
                    (p - k.previous->mapPose.translation).norm() + (newer->mapPose.translation - p).norm());
                const float score = static_cast<float>(d / std::sqrt(static_cast<double>(i + 2)));
                if (best == 0 || score < best) {
                    best = score;
                    result = {&k, newer, d};
                }
            }
            newer = &k;
            ++i;
        }
        return result;
    }

    // Above maxKeyFrames: one key frame of a short detour goes (merged into
    // its neighbours), else the oldest ones until the size fits or the oldest
    // is shared; the new oldest is then re-anchored.
    bool limitSize(slam::Map& map) {
        if (slam_.maxKeyFrames == 0) return true;
        bool oldestChanged = false;
        while (map.keyFrameCount() > static_cast<std::size_t>(slam_.maxKeyFrames)) {
            const Detour detour = detourCandidate(map);
            if (detour.keyFrame && detour.length < slam_.keyFrameDetourThreshold &&
                detour.keyFrame->id != lastKeptId_) {
                if (!remover_->remove(map, *detour.keyFrame, detour.newer ? detour.newer->id : -1, -1)) return false;
                break;
            }
            const KeyFrame& oldest = *map.keyFrames().begin();
            if (isShared(oldest.id)) break;
            map.removeKeyFrame(oldest.id, false);
            oldestChanged = true;
        }
        if (oldestChanged) anchorOldestKeyFrame(map);
        return true;
    }

    void removeWeakPoints(slam::Map& map, int keyFrameId, int minObservers) {
        doomed_.clear();
        for (int id : map.observedMapPoints(keyFrameId)) {
            if (map.observerCount(id) < static_cast<std::size_t>(minObservers) && map.hasDescriptors(id)) {
                doomed_.insert(id);
            }
        }
        if (!doomed_.empty()) map.removeMapPoints(doomed_);
    }

    const odometry::ParametersSlam& slam_;
    const absl::flat_hash_set<slam::VariableId>* shared_;
    std::unique_ptr<KeyFrameRemover> remover_;
    std::unique_ptr<VioFactorRecoverer> recoverer_;
    int lastKeptId_ = -1;  // newest key frame of the thinned chain; -1: start at the oldest
    int lastCheckedId_ = -1;
    bool firstStep_ = true;
    slam::MapSlice slice_;
    slam::MapSlice::Builder builder_;
    slam::Map::IdSet doomed_;
};

}  // namespace

std::unique_ptr<SlamMapCulling> SlamMapCulling::build(
    const odometry::Parameters& parameters, const absl::flat_hash_set<slam::VariableId>* shared) {
    const auto& s = parameters.slam;
    odometry::checkAtLeast("keyFrameSpacing", s.keyFrameSpacing, 0);
    odometry::checkAtLeast("delayFrames", s.delayFrames, 0);
    odometry::checkAtLeast("maxKeyFrames", s.maxKeyFrames, 0);
    odometry::checkAtLeast("localWindowSize", s.localWindowSize, 0);
    odometry::checkAtLeast("minMapPointObservers", s.minMapPointObservers, 0);
    return std::make_unique<SlamMapCullingImpl>(parameters, shared);
}

}  // namespace aft
