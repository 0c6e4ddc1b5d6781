/*
 * Marginalises window key frame K with first-estimate Jacobians: K's neighbourhood is copied into
 * a separate first-estimate map, K is marginalised there, and the window map is edited only after
 * that succeeds. marginalize backs up the first-estimate map and runs copyAdjacentToFejMap, then
 * marginalizeInFejMap, which calls the optimiser, compacts the map and factorises the prior. Only
 * then does it remove the moved links, K's observations and K from the window map and install the
 * new prior. updateFejMap resets the first-estimate map from a prior the window map holds. Slices,
 * the builder, the sets and the spare maps are members reused between calls.
 */
#include "slam/window/numerics/full_marginalizer.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_set.h>

#include "parameters/parameters.hpp"
#include "slam/map/map_slice.hpp"
#include "slam/map_optimizer/map_optimizer.hpp"
#include "slam/search/map_search.hpp"
#include "util/error.hpp"

namespace aft {
namespace mapCullingHelpers {
namespace {

// Copies key frame `id` of `source` into `target` without a previous key
// frame, with its IMU state when it has one.
void copyKeyFrame(const slam::Map& source, int id, slam::Map& target) {
    slam::KeyFrame& k = target.createKeyFrame(id);
    k = source.keyFrame(id, false);
    // previous points into the source map, so it is cleared; links are rebuilt separately with
    // linkToPreviousKeyFrame.
    k.previous = nullptr;
    if (source.hasImuState(id)) target.imuStateOrCreate(id) = source.imuState(id);
}

void copyCameras(const slam::Map& source, slam::Map& target) {
    for (const slam::Camera& c : source.cameras()) c.copyTo(target.cameraOrCreate(c.id));
}

// A whole copy of `source` in `target`: records, links, observations, IMU
// states and the prior.
void copyWholeMap(const slam::Map& source, slam::Map& target, slam::MapSlice& scratch) {
    // A slice over the whole source makes extractSubmap copy everything; the prior is then set
    // separately.
    scratch.assignWholeMap(source, nullptr);
    slam::MapSlice::extractSubmap(scratch, source, target);
    target.setMarginalizationPrior(source.marginalizationPrior(), source.priorVariables());
}

class FullMarginalizerImpl : public FullMarginalizer {
public:
    explicit FullMarginalizerImpl(const odometry::Parameters& parameters)
        : slam_(parameters.slam),
          optimizer_(slam::MapOptimizer::build(parameters, slam::MapOptimizer::OWN_SCHUR)),
          fejMap_(slam::Map::build()),
          backup_(slam::Map::build()),
          search_(slam::MapSearch::build()) {}

    bool marginalize(slam::Map& map, slam::KeyFrame& keyFrame, int nextId, int boundaryId) override {
        const int id = keyFrame.id;
        // The first-estimate map is changed in place and restored from this
        // copy on failure; the window map changes only after success.
        copyWholeMap(*fejMap_, *backup_, scratchSlice_);
        // movedLinks_ is refilled by copyAdjacentToFejMap and acted on only after success.
        movedLinks_.clear();
        copyAdjacentToFejMap(map, keyFrame, nextId, boundaryId);
        if (!marginalizeInFejMap(map, id)) {
            // Swapping pointers puts the backup back as the first-estimate map; the partly changed
            // map becomes backup_.
            std::swap(fejMap_, backup_);
            return false;
        }
        // Only now does the window map change: moved links, K's observations, the old prior's
        // variables (when there was a prior), the new prior from the first-estimate map, then K
        // itself.
        for (const auto& [a, b] : movedLinks_) map.removeOdometryLink(a, b);
        map.removeKeyFrameObservations(id);
        if (map.hasMarginalizationPrior()) map.clearPriorVariables();
        map.setMarginalizationPrior(fejMap_->marginalizationPrior(), fejMap_->priorVariables());
        map.removeKeyFrame(id, false);
        return true;
    }

    void updateFejMap(slam::Map& map) override {
        // Cleared first, so without a prior the first-estimate map stays empty.
        fejMap_->clear();
        if (!map.hasMarginalizationPrior()) return;
        copyCameras(map, *fejMap_);
        int newest = -1;
        // Each prior variable's id is used as a key frame id; newest ends as the largest, e.g. 7
        // for variables 3, 7 and 5, or -1 when the list is empty.
        for (const slam::VariableId& v : map.priorVariables()) {
            copyKeyFrame(map, v.id, *fejMap_);
            newest = std::max(newest, v.id);
        }
        fejMap_->setMarginalizationPrior(map.marginalizationPrior(), map.priorVariables());

        std::vector<int> dropped;
        // Iteration stops at the first key frame with an id above newest. Example: prior key
        // frames 3 and 7, window key frames 2, 3, 5, 7, 9 in that order: the links into 2, 3, 5
        // and 7 go where present, 2 and 5 are removed, 9 is untouched.
        for (const slam::KeyFrame& k : map.keyFrames()) {
            if (k.id > newest) break;
            if (k.previous != nullptr && map.hasOdometryLink(k.previous->id, k.id)) {
                map.removeOdometryLink(k.previous->id, k.id);
            }
            if (fejMap_->findKeyFrame(k.id, false) == nullptr) dropped.push_back(k.id);
        }
        // Removal waits until after the loop so the key frames being iterated do not change
        // underneath it.
        for (const int id : dropped) map.removeKeyFrame(id, false);
    }

    const slam::Map& fejMap() const override { return *fejMap_; }

private:
    // The copy half of moving K's neighbourhood: key frames, links and K's
    // map points with their observations go into the first-estimate map;
    // the links to take out of the window map are noted in movedLinks_.
    void copyAdjacentToFejMap(const slam::Map& map, const slam::KeyFrame& k, int nextId, int boundaryId) {
        slam::Map& fej = *fejMap_;
        // Cameras are copied only while the first-estimate map holds no key frame.
        if (fej.keyFrameCount() == 0) copyCameras(map, fej);

        adjacent_.clear();
        adjacent_.insert(k.id);
        // The previous key frame and nextId join only when linked to K; nextId must also be
        // neither -1 nor above boundaryId.
        if (k.previous != nullptr && map.hasOdometryLink(k.previous->id, k.id)) adjacent_.insert(k.previous->id);
        if (nextId != -1 && nextId <= boundaryId && map.hasOdometryLink(k.id, nextId)) adjacent_.insert(nextId);
        search_->findCovisibleKeyFrames(
            map, k,
            [&](int other) {
                if (other <= boundaryId) adjacent_.insert(other);
            },
            1);
        // Key frames already in the first-estimate map leave the set and are not copied again;
        // erase(it++) moves on before the erased entry is gone.
        for (auto it = adjacent_.begin(); it != adjacent_.end();) {
            if (fej.findKeyFrame(*it, false) != nullptr) {
                adjacent_.erase(it++);
            } else {
                ++it;
            }
        }

        for (const slam::KeyFrame& x : map.keyFrames()) {
            if (adjacent_.contains(x.id)) copyKeyFrame(map, x.id, fej);
            if (x.previous == nullptr) continue;
            const int p = x.previous->id;
            // A link moves when either end is adjacent and both ends are now in the first-estimate
            // map. Example: P, already copied by an earlier call, leaves the set, but K is
            // adjacent, so P → K still moves.
            const bool touched = adjacent_.contains(x.id) || adjacent_.contains(p);
            if (!touched || !map.hasOdometryLink(p, x.id)) continue;
            if (fej.findKeyFrame(p, false) == nullptr || fej.findKeyFrame(x.id, false) == nullptr) continue;
            fej.odometryLinkOrCreate(p, x.id) = map.odometryLink(p, x.id);
            fej.linkToPreviousKeyFrame(x.id, p);
            movedLinks_.emplace_back(p, x.id);
        }

        // Each of K's map points is copied once, with observations only from observers now in the
        // first-estimate map.
        for (const int mapPointId : map.observedMapPoints(k.id)) {
            if (fej.hasMapPoint(mapPointId)) continue;
            fej.createMapPoint(mapPointId).position = map.mapPoint(mapPointId).position;
            for (const int observer : map.observers(mapPointId)) {
                if (fej.findKeyFrame(observer, false) == nullptr) continue;
                fej.addObservation(observer, mapPointId) = map.observation(observer, mapPointId);
            }
        }
    }

    bool marginalizeInFejMap(const slam::Map& map, int id) {
        slam::Map& fej = *fejMap_;
        builder_.reset(fej).addFixedCameras();
        keep_.clear();
        // Every key frame but K becomes a kept variable, and K is added to the slice last.
        for (const slam::KeyFrame& x : fej.keyFrames()) {
            if (x.id == id) continue;
            keep_.push_back({slam::VariableId::KEY_FRAME, x.id});
            builder_.addKeyFrame(x.id);
        }
        builder_.addKeyFrame(id);
        slam::MapSlice::MapPointFilter observed;
        observed.minObservers = 1;
        builder_.addMapPoints(observed).build(slice_);
        if (!optimizer_->marginalize(fej, &slice_, keep_, slam_.marginalizationDamping, &prior_)) {
            util::warn("unexpected permanent marginalization failure");
            return false;
        }
        // Compaction comes before factorisation; if factorisation fails, marginalize restores
        // backup_ and the compacted map is dropped.
        compactFejMap(map, id);
        if (!prior_.factorize()) return false;
        // The prior's variables are keep_, so K, removed next, is not among them.
        fejMap_->setMarginalizationPrior(prior_, keep_);
        fejMap_->removeKeyFrame(id, false);
        return true;
    }

    // Rebuilds the first-estimate map without what the prior now
    // summarises: key frames (unlinked) with IMU states, cameras, and the map
    // points still observed in the window map (by a key frame other than the
    // marginalised one, whose observations leave with it) or in the
    // first-estimate map.
    void compactFejMap(const slam::Map& map, int id) {
        // scratch_ is built once and swapped with fejMap_, so the two maps trade places on every
        // compaction.
        if (!scratch_) scratch_ = slam::Map::build();
        scratch_->clear();
        const slam::Map& fej = *fejMap_;
        // K is still copied here; marginalizeInFejMap removes it afterwards. No links or
        // observations are copied.
        for (const slam::KeyFrame& k : fej.keyFrames()) copyKeyFrame(fej, k.id, *scratch_);
        for (const slam::MapPoint& p : fej.mapPoints()) {
            // observerCount is read from the old first-estimate map, where K's own observations
            // still count.
            if (observedOutside(map, p.id, id) || fej.observerCount(p.id) > 0) {
                scratch_->createMapPoint(p.id).position = p.position;
            }
        }
        copyCameras(fej, *scratch_);
        // This is still the old prior; marginalizeInFejMap replaces it after factorisation.
        scratch_->setMarginalizationPrior(fej.marginalizationPrior(), fej.priorVariables());
        std::swap(fejMap_, scratch_);
    }

    static bool observedOutside(const slam::Map& map, int mapPointId, int id) {
        // A point the window map no longer holds counts as unobserved; otherwise the first
        // observer other than id decides.
        if (!map.hasMapPoint(mapPointId)) return false;
        for (const int observer : map.observers(mapPointId)) {
            if (observer != id) return true;
        }
        return false;
    }

    const odometry::ParametersSlam& slam_;
    std::unique_ptr<slam::MapOptimizer> optimizer_;
    std::unique_ptr<slam::Map> fejMap_;
    std::unique_ptr<slam::Map> backup_;
    std::vector<slam::VariableId> keep_;
    absl::flat_hash_set<int> adjacent_;
    std::vector<std::pair<int, int>> movedLinks_;
    slam::MapSlice slice_;
    slam::MapSlice scratchSlice_;
    std::unique_ptr<slam::MapSearch> search_;
    slam::MapSlice::Builder builder_;
    slam::MarginalizationPrior prior_;
    std::unique_ptr<slam::Map> scratch_;
};

}  // namespace

FullMarginalizer::~FullMarginalizer() = default;

std::unique_ptr<FullMarginalizer> FullMarginalizer::build(const odometry::Parameters& parameters) {
    return std::make_unique<FullMarginalizerImpl>(parameters);
}

}  // namespace mapCullingHelpers
}  // namespace aft
