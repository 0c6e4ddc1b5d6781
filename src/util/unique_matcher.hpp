// Greedy thinning of candidate descriptor matches.
#ifndef QUORVANE_UTIL_UNIQUE_MATCHER_HPP
#define QUORVANE_UTIL_UNIQUE_MATCHER_HPP

#include <memory>
#include <vector>

#include <opencv2/core/types.hpp>

namespace util {

// Collects candidate matches and thins them best first. Every pass starts with
// a stable sort by ascending distance (equal distances keep their insertion
// order), keeps the matches that pass its rule in that order and drops the
// rest; the next pass starts from what the previous one kept. The returned
// reference is the matcher's own list, valid until the next call. Containers
// are reused between passes; one thread at a time.
class UniqueMatcher {
public:
    // Empties the match list.
    virtual void clear() = 0;
    virtual void add(const cv::DMatch& match) = 0;
    // One-to-one: each query index and each train index appears at most once.
    virtual const std::vector<cv::DMatch>& uniqueQueryAndTrain() = 0;
    // Each train index appears at most once.
    virtual const std::vector<cv::DMatch>& uniqueTrain() = 0;
    // Each query index appears at most once.
    virtual const std::vector<cv::DMatch>& uniqueQuery() = 0;
    // Each train index appears at most k times (k = 0 keeps nothing).
    virtual const std::vector<cv::DMatch>& limitPerTrain(size_t k) = 0;
    // All matches, sorted.
    virtual const std::vector<cv::DMatch>& sorted() = 0;
    virtual ~UniqueMatcher() = default;

    static std::unique_ptr<UniqueMatcher> build();
};

}  // namespace util

#endif
