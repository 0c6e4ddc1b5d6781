#include "slam/window/slam_link/slam_response_computer.hpp"

#include <algorithm>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "parameters/parameter_checks.hpp"
#include "slam/map/map_slice.hpp"
#include "slam/map_optimizer/map_optimizer.hpp"
#include "slam/search/map_search.hpp"

namespace aft {
namespace {

using slam::KeyFrame;
using slam::VariableId;

// The id of the key frame `depth` places behind the newest (0: the newest),
// or the oldest key frame's id when the map holds fewer.
int idBehindNewest(const slam::Map& map, std::uint32_t depth) {
    int id = -1;
    std::uint32_t i = 0;
    for (const KeyFrame& keyFrame : map.keyFramesReversed()) {
        id = keyFrame.id;
        if (i++ == depth) break;
    }
    return id;
}

// Squared distance of two key frames' map positions, as the selection compares it.
float squaredDistance(const KeyFrame& a, const KeyFrame& b) {
    return static_cast<float>((a.mapPose.translation - b.mapPose.translation).squaredNorm());
}

class SlamResponseComputerImpl : public SlamResponseComputer {
public:
    explicit SlamResponseComputerImpl(const odometry::Parameters& parameters)
        : parameters_(parameters),
          optimizer_(slam::MapOptimizer::build(parameters, slam::MapOptimizer::OWN_SCHUR)),
          search_(slam::MapSearch::build()) {}

    void compute(
        slam::Map& map, const absl::flat_hash_set<VariableId>& sharedVariables, SlamToVioResponse& response) override {
        selectNewSharedVariables(map, sharedVariables, response.sharedVariables);
        if (!response.map) response.map = slam::Map::build();
        slice_.clear();
        // A shared-list limit of 0 (cameraTrailLength = slamSyncPeriod
        // + 1) lists nothing: an empty response, which the window ignores.
        if (response.sharedVariables.empty()) {
            response.map->clear();
            return;
        }
        const auto& slam = parameters_.slam;
        if (slam.slamPriorMode) {
            response.hasPrior = true;
            if (!computePrior(map, response)) response.failed = true;
            slice_.clear();
            addFixedVariable(response.sharedVariables.front());
        } else if (slam.selectFixedKeyFrames) {
            addFixedKeyFrames(map, response.sharedVariables);
        } else {
            for (const VariableId& v : response.sharedVariables) addFixedVariable(v);
        }
        slam::MapSlice::extractSubmap(slice_, map, *response.map);
    }

private:
    void addFixedVariable(const VariableId& v) {
        slice_.variables.push_back(v);
        slice_.fixed.insert(v);
    }

    std::uint32_t localWindowSize() const { return static_cast<std::uint32_t>(parameters_.slam.localWindowSize); }
    std::uint32_t syncPeriod() const { return static_cast<std::uint32_t>(parameters_.slam.slamSyncPeriod); }

    // The newest key frame, then the covisible recent key frames the window
    // still shares; newest first, cut to cameraTrailLength − period − 1
    // (unsigned: a negative difference sets no limit).
    void selectNewSharedVariables(
        const slam::Map& map, const absl::flat_hash_set<VariableId>& shared, std::vector<VariableId>& out) {
        out.clear();
        if (shared.empty() || map.keyFrameCount() == 0) return;
        const KeyFrame& newest = *map.keyFramesReversed().begin();
        const int cutOff = idBehindNewest(map, localWindowSize());
        out.push_back({VariableId::KEY_FRAME, newest.id});
        search_->findCovisibleKeyFrames(
            map, newest,
            [&](int id) {
                const VariableId v{VariableId::KEY_FRAME, id};
                if (id >= cutOff && shared.contains(v)) out.push_back(v);
            },
            parameters_.slam.covisibilityThreshold);
        std::sort(out.begin(), out.end(), [](const VariableId& a, const VariableId& b) { return a.id > b.id; });
        const std::uint32_t limit =
            static_cast<std::uint32_t>(parameters_.odometry.cameraTrailLength) - syncPeriod() - 1u;
        if (out.size() > limit) out.resize(limit);
    }

    // The shared key frames with their map points, then older key frames
    // covisible with the oldest shared one A, alternately the one nearest to A
    // and the one farthest from everything chosen, until cameraTrailLength.
    void addFixedKeyFrames(slam::Map& map, const std::vector<VariableId>& ids) {
        builder_.reset(map);
        chosen_.clear();
        for (const VariableId& v : ids) {
            builder_.addFixedKeyFrame(v.id);
            chosen_.push_back(&map.keyFrame(v.id, false));
            builder_.addMapPointsOfKeyFrame(v.id);
        }
        long long count = static_cast<long long>(ids.size());
        const KeyFrame& anchor = *chosen_.back();
        const int cutOff = idBehindNewest(map, std::max(localWindowSize(), syncPeriod()));
        candidates_.clear();
        search_->findCovisibleKeyFrames(
            map, anchor,
            [&](int id) {
                if (id < cutOff) candidates_.insert(id);
            },
            1);
        while (count < parameters_.odometry.cameraTrailLength && !candidates_.empty()) {
            const int best = bestCandidate(map, anchor, count % 2 == 1);
            builder_.addFixedKeyFrame(best);
            candidates_.erase(best);
            chosen_.push_back(&map.keyFrame(best, false));
            ++count;
        }
        builder_.removeWeakMapPoints(2);
        builder_.build(slice_);
    }

    // Nearest to the anchor, or farthest from the nearest chosen key frame;
    // ties keep the lower id.
    int bestCandidate(const slam::Map& map, const KeyFrame& anchor, bool nearest) const {
        int best = -1;
        float bestScore = 0;
        for (int id : candidates_) {
            const KeyFrame& candidate = map.keyFrame(id, false);
            float score = 0;
            if (nearest) {
                score = squaredDistance(anchor, candidate);
            } else {
                score = squaredDistance(*chosen_.front(), candidate);
                for (const KeyFrame* c : chosen_) score = std::min(score, squaredDistance(*c, candidate));
            }
            if (best < 0 || (nearest ? score < bestScore : score > bestScore)) {
                best = id;
                bestScore = score;
            }
        }
        return best;
    }

    // Marginalises the newest localWindowSize key frames (and the map points
    // of one more) onto the shared key frames; cameras held fixed.
    bool computePrior(slam::Map& map, SlamToVioResponse& response) {
        builder_.reset(map);
        builder_.addFixedCameras();
        for (const VariableId& v : response.sharedVariables) builder_.addKeyFrame(v.id);
        std::uint32_t remaining = localWindowSize();
        for (const KeyFrame& keyFrame : map.keyFramesReversed()) {
            builder_.addMapPointsOfKeyFrame(keyFrame.id);
            if (remaining == 0) break;
            builder_.addKeyFrameIfAbsent(keyFrame.id);
            --remaining;
        }
        builder_.build(slice_);
        return optimizer_->marginalize(
                   map, &slice_, response.sharedVariables, parameters_.slam.marginalizationDamping, &response.prior) &&
            response.prior.factorize();
    }

    const odometry::Parameters& parameters_;
    std::unique_ptr<slam::MapOptimizer> optimizer_;
    slam::MapSlice::Builder builder_;
    slam::MapSlice slice_;
    std::unique_ptr<slam::MapSearch> search_;
    std::set<int> candidates_;             // ascending id
    std::vector<const KeyFrame*> chosen_;  // in the order added
};

}  // namespace

std::unique_ptr<SlamResponseComputer> SlamResponseComputer::build(const odometry::Parameters& parameters) {
    const auto& p = parameters;
    const auto limit = static_cast<std::uint32_t>(p.odometry.cameraTrailLength) -
        static_cast<std::uint32_t>(p.slam.slamSyncPeriod) - 1u;
    if (p.slam.slamPriorMode && limit == 0) {
        odometry::refuseParameter("cameraTrailLength", std::to_string(p.odometry.cameraTrailLength),
            "must not be slamSyncPeriod + 1 with slamPriorMode (no key frame would be shared)");
    }
    return std::make_unique<SlamResponseComputerImpl>(parameters);
}

}  // namespace aft
