/*
 * Answers neighbourhood queries over a map from its observation lists. Covisibility comes from
 * collecting the observers of a key frame's map points and counting how often each key frame
 * occurs, and second neighbours are the map points of those covisible key frames, reported once
 * each. fullConsistencyCheck walks the stored key frames in order, then the pending key frame,
 * then the map points, and stops at the first failed check. observers_, sortedObservers_ and seen_
 * are scratch shared by every query, so a callback must not start another query on the same
 * instance while one is running.
 */
#include "slam/search/map_search.hpp"

#include <algorithm>
#include <utility>

#include <absl/container/flat_hash_set.h>

#include "util/error.hpp"

namespace slam {
namespace {

// Throws through util::throwCheckFailure with the given code when the condition is false; the
// codes are the check numbers the header lists.
void check(bool holds, int line) {
    if (!holds) util::throwCheckFailure(line);
}

class MapSearchImpl : public MapSearch {
public:
    void findCovisibleKeyFrames(
        const Map& map, const KeyFrame& keyFrame, const IdCallback& callback, int minShared) override {
        forEachCovisible(map, keyFrame, minShared, callback);
    }

    void findSecondNeighborMapPoints(
        const Map& map, const KeyFrame& keyFrame, const IdCallback& callback, bool includeOwn, int minShared) override {
        // seen_ holds the points already reported, plus the key frame's own points when includeOwn
        // is false, so insert(...).second reports each point at most once per call.
        seen_.clear();
        if (!includeOwn) {
            for (int id : map.observedMapPoints(keyFrame.id)) seen_.insert(id);
        }
        forEachCovisible(map, keyFrame, minShared, [&](int covisibleId) {
            // The pending key frame counts for covisibility but lends no points.
            if (map.findKeyFrame(covisibleId, false) == nullptr) return;
            for (int id : map.observedMapPoints(covisibleId)) {
                if (seen_.insert(id).second) callback(id);
            }
        });
    }

    void fullConsistencyCheck(const Map& map) override {
        const KeyFrame* before = nullptr;  // the stored key frame preceding the current one
        for (const KeyFrame& k : map.keyFrames()) {
            // Key frames are checked in map order, and `before` trails by one so that checkChain
            // can compare the previous pointer with the stored key frame preceding it.
            check(map.findKeyFrame(k.id, false) == &k, 71);
            checkObservedList(map, k.id, 73, 74);
            // With includeOwn and a minimum of one shared point, this reaches every map point of
            // every stored covisible key frame, and each must exist.
            findSecondNeighborMapPoints(
                map, k, [&](int id) { check(map.hasMapPoint(id), 78); }, true, 1);
            checkChain(map, k, before);
            before = &k;
        }
        if (const KeyFrame* pending = map.pendingKeyFrame()) checkPending(map, *pending, before);
        for (const MapPoint& p : map.mapPoints()) checkMapPoint(map, p);
    }

    std::vector<const KeyFrame*> findNextKeyFrames(
        const Map& map, const KeyFrame& keyFrame, std::size_t maxCount) override {
        std::vector<const KeyFrame*> out;
        // A zero count returns at once; otherwise the scan stops as soon as maxCount key frames
        // are collected.
        if (maxCount == 0) return out;
        for (const KeyFrame& k : map.keyFrames()) {
            if (k.id <= keyFrame.id) continue;
            out.push_back(&k);
            if (out.size() >= maxCount) break;
        }
        return out;
    }

    const KeyFrame* findNearestKeyFrame(
        const Map& map, const std::vector<int>& ids, const KeyFrame& keyFrame, float maxDistance) override {
        // A negative maxDistance is rejected here because squaring it would turn it into a
        // positive bound.
        if (maxDistance < 0 || ids.empty() || !keyFrame.pointCloud) return nullptr;
        const Eigen::Vector3d reference = centroidInMap(keyFrame);
        // Starting best at maxDistance squared takes only candidates strictly closer, and a later
        // candidate must beat the current best, so ties keep the first. For maxDistance 2, a
        // candidate at squared distance 4 is rejected and one at 3.9 is taken.
        float best = maxDistance * maxDistance;
        const KeyFrame* nearest = nullptr;
        for (int id : ids) {
            if (id == keyFrame.id) continue;
            const KeyFrame& candidate = map.keyFrame(id, false);
            if (!candidate.pointCloud) continue;
            const float d2 = static_cast<float>((centroidInMap(candidate) - reference).squaredNorm());
            if (d2 < best) {
                best = d2;
                nearest = &candidate;
            }
        }
        return nearest;
    }

private:
    // Dereferences the point cloud; both callers check it first.
    static Eigen::Vector3d centroidInMap(const KeyFrame& k) {
        return k.mapPose.transformPoint(k.pointCloud->centroid.cast<double>());
    }

    // Calls f(id) for every key frame other than `keyFrame` observing at least
    // minShared of its map points, by ascending id. The observers of all its
    // map points are collected, sorted and counted run by run.
    template <typename F>
    void forEachCovisible(const Map& map, const KeyFrame& keyFrame, int minShared, F&& f) {
        observers_.clear();
        for (int mapPointId : map.observedMapPoints(keyFrame.id)) {
            for (int observer : map.observers(mapPointId)) {
                if (observer != keyFrame.id) observers_.push_back(observer);
            }
        }
        std::sort(observers_.begin(), observers_.end());
        for (std::size_t first = 0; first < observers_.size();) {
            std::size_t end = first;
            while (end < observers_.size() && observers_[end] == observers_[first]) ++end;
            // The run length is made signed so that a zero or negative minShared lets every
            // observer through, instead of turning into a huge unsigned bound. Observers 5, 3, 5,
            // 7, 5 sort to 3, 5, 5, 5, 7, and with minShared 2 only 5 is reported.
            if (static_cast<long long>(end - first) >= minShared) f(observers_[first]);
            first = end;
        }
    }

    static void checkObservedList(const Map& map, int keyFrameId, int existsLine, int observedLine) {
        for (int id : map.observedMapPoints(keyFrameId)) {
            check(map.hasMapPoint(id), existsLine);
            check(map.hasObservation(keyFrameId, id), observedLine);
        }
    }

    // The previous-key-frame chain at stored key frame k; `before` is the
    // stored key frame preceding k in id order (null for the first).
    static void checkChain(const Map& map, const KeyFrame& k, const KeyFrame* before) {
        const KeyFrame* previous = k.previous;
        // A key frame without a previous one must be the first one stored.
        if (previous == nullptr) {
            check(before == nullptr, 92);
            return;
        }
        check(previous->id < k.id, 82);
        check(k.time >= previous->time, 83);
        check(map.findKeyFrame(previous->id, false) == previous, 85);
        // Reaching here with no preceding stored key frame means the first key frame has a
        // previous one.
        check(before != nullptr, 87);
        check(previous == before, 90);
    }

    static void checkPending(const Map& map, const KeyFrame& pending, const KeyFrame* last) {
        checkObservedList(map, pending.id, 98, 99);
        // The pending key frame must continue the chain from the last stored key frame, and may
        // lack a previous one only when nothing is stored.
        if (pending.previous != nullptr) {
            check(map.findKeyFrame(pending.previous->id, false) == pending.previous, 103);
            check(pending.previous == last, 104);
        } else {
            check(last == nullptr, 106);
        }
    }

    void checkMapPoint(const Map& map, const MapPoint& p) {
        check(map.hasMapPoint(p.id) && &map.mapPoint(p.id) == &p, 111);
        const Map::IdSet& observers = map.observers(p.id);
        // Copied and sorted so that observers are checked by ascending id, whatever the set's
        // iteration order.
        sortedObservers_.assign(observers.begin(), observers.end());
        std::sort(sortedObservers_.begin(), sortedObservers_.end());
        for (int observer : sortedObservers_) {
            check(map.findKeyFrame(observer, true) != nullptr, 115);
            check(listings(map, observer, p.id) <= 1, 120);
        }
        check(&map.mapPoint(p.id) == &p, 122);
        // Runs only after every observer passed codes 115 and 120, so a duplicate listing is
        // reported before a missing one.
        for (int observer : sortedObservers_) check(listings(map, observer, p.id) >= 1, 125);
    }

    static std::ptrdiff_t listings(const Map& map, int keyFrameId, int mapPointId) {
        const std::vector<int>& list = map.observedMapPoints(keyFrameId);
        return std::count(list.begin(), list.end(), mapPointId);
    }

    std::vector<int> observers_;
    std::vector<int> sortedObservers_;
    absl::flat_hash_set<int> seen_;
};

}  // namespace

std::unique_ptr<MapSearch> MapSearch::build() { return std::make_unique<MapSearchImpl>(); }

}  // namespace slam
