/*
 * The single concrete matcher: matches pile up in one vector, and every thinning pass runs through
 * keepIf. keepIf sorts by distance and compacts the list in place, using a per-pass predicate
 * whose hash containers are cleared at the start of the pass and reused. Because keepIf overwrites
 * the list, passes chain: each one works on the survivors of the previous pass.
 */
#include "util/unique_matcher.hpp"

#include <algorithm>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

namespace util {
namespace {

class UniqueMatcherImpl : public UniqueMatcher {
public:
    void clear() override { matches_.clear(); }

    void add(const cv::DMatch& match) override { matches_.push_back(match); }

    const std::vector<cv::DMatch>& uniqueQueryAndTrain() override {
        usedA_.clear();
        usedB_.clear();
        return keepIf([this](const cv::DMatch& m) {
            // A match is refused if either of its indices is taken, and only accepted matches mark
            // indices, so a refused match blocks nothing. Example: (q0,t0,d1), (q0,t1,d2),
            // (q1,t1,d3) keeps the first, refuses the second for q0, and keeps the third, since t1
            // was never marked.
            if (usedA_.contains(m.trainIdx) || usedB_.contains(m.queryIdx)) return false;
            usedA_.insert(m.trainIdx);
            usedB_.insert(m.queryIdx);
            return true;
        });
    }

    const std::vector<cv::DMatch>& uniqueTrain() override {
        usedA_.clear();
        // insert's second member is false when the index was already there, so the first match
        // seen, which is the best after the sort, wins.
        return keepIf([this](const cv::DMatch& m) { return usedA_.insert(m.trainIdx).second; });
    }

    const std::vector<cv::DMatch>& uniqueQuery() override {
        usedA_.clear();
        return keepIf([this](const cv::DMatch& m) { return usedA_.insert(m.queryIdx).second; });
    }

    const std::vector<cv::DMatch>& limitPerTrain(size_t k) override {
        perTrainCount_.clear();
        return keepIf([this, k](const cv::DMatch& m) {
            const auto it = perTrainCount_.find(m.trainIdx);
            if (it == perTrainCount_.end()) {
                // With k = 0 even the first occurrence is refused, so no count entry is made.
                if (k == 0) return false;
                perTrainCount_.emplace(m.trainIdx, 1);
                return true;
            }
            if (it->second >= k) return false;
            ++it->second;
            return true;
        });
    }

    const std::vector<cv::DMatch>& sorted() override {
        sortByDistance();
        return matches_;
    }

private:
    void sortByDistance() {
        std::stable_sort(matches_.begin(), matches_.end(),
            [](const cv::DMatch& a, const cv::DMatch& b) { return a.distance < b.distance; });
    }

    // Sorts, then compacts the matches accepted by `keep` (called once per
    // match, best first) to the front and drops the rest.
    template <typename Keep>
    const std::vector<cv::DMatch>& keepIf(Keep keep) {
        sortByDistance();
        size_t kept = 0;
        for (const cv::DMatch& m : matches_) {
            // kept never passes the read position, so the write only overwrites matches already
            // visited.
            if (keep(m)) matches_[kept++] = m;
        }
        matches_.resize(kept);
        return matches_;
    }

    absl::flat_hash_set<int> usedA_;  // train (or query) indices taken
    absl::flat_hash_set<int> usedB_;  // query indices taken by uniqueQueryAndTrain
    absl::flat_hash_map<int, size_t> perTrainCount_;
    std::vector<cv::DMatch> matches_;
};

}  // namespace

std::unique_ptr<UniqueMatcher> UniqueMatcher::build() { return std::make_unique<UniqueMatcherImpl>(); }

}  // namespace util
