// The candidate pairs of the tracker's duplicate removal: features of one
// camera closer than a limit, found on a grid instead of by comparing every
// two features.
#ifndef QUORVANE_TRACKER_OUTLIERS_DUPLICATE_PAIRS_HPP
#define QUORVANE_TRACKER_OUTLIERS_DUPLICATE_PAIRS_HPP

#include <cstddef>
#include <cstdint>
#include <vector>

#include "tracker/records/feature.hpp"

namespace tracker {

struct FeaturePair {
    double key;  // squared distance of the home observations
    std::size_t i;
    std::size_t j;
};

class DuplicatePairs {
public:
    // Every pair i < j of features whose home observations are valid and of
    // one camera, whose second cameras are the same or not both set, and
    // whose home pixels lie at a squared distance (in double) of at most
    // `limit`: nearest first, equal distances in (i, j) order.
    void find(const std::vector<Feature>& features, double limit, std::vector<FeaturePair>& pairs);

private:
    // Per grid cell the first feature in it, per feature the next one in its
    // cell (-1: none).
    std::vector<std::int32_t> cellFirst_;
    std::vector<std::int32_t> next_;
    std::vector<std::int32_t> cells_;
};

}  // namespace tracker

#endif
