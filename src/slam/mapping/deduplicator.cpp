#include "slam/mapping/deduplicator.hpp"

#include <absl/container/flat_hash_map.h>

namespace slam {

void copyObservation(Map& map, int k, int from, int to) {
    const MapPointObservation copy = map.observation(k, from);
    MapPointObservation& added = map.addObservation(k, to);
    added = copy;
    added.mapPointId = to;
}

namespace {

class DeduplicatorImpl : public Deduplicator {
public:
    void deduplicate(Map& map, const std::vector<cv::DMatch>& records) override {
        // Every kept point must exist before any observation moves, so that a
        // bad record cannot leave the map half merged.
        for (const cv::DMatch& record : records) {
            if (applies(map, record)) map.mapPoint(record.queryIdx);
        }
        removedToKept_.clear();
        for (const cv::DMatch& record : records) {
            if (!applies(map, record)) continue;
            const int kept = record.queryIdx;
            const int removed = record.trainIdx;
            removedToKept_[removed] = kept;
            observers_.assign(map.observers(removed).begin(), map.observers(removed).end());
            for (const int k : observers_) {
                if (!map.hasObservation(k, kept)) copyObservation(map, k, removed, kept);
            }
        }
        for (const auto& entry : removedToKept_) {
            if (map.hasMapPoint(entry.first)) map.removeMapPoint(entry.first);
        }
    }

private:
    // A record merges two distinct points, the removed one still in the map.
    static bool applies(const Map& map, const cv::DMatch& record) {
        return record.queryIdx != record.trainIdx && map.hasMapPoint(record.trainIdx);
    }

    absl::flat_hash_map<int, int> removedToKept_;
    std::vector<int> observers_;
};

}  // namespace

std::unique_ptr<Deduplicator> Deduplicator::build(const odometry::ParametersSlam&) {
    return std::make_unique<DeduplicatorImpl>();
}

}  // namespace slam
