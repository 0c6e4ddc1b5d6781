// Public feature input (quorvane::MonocularFeature, quorvane::StereoFeature)
// to tracker::Feature records. These belong with the util conversions of
// util/type_conversions.hpp but live in the tracker library, which owns
// tracker::Feature, so that util does not depend on the tracker.
#ifndef QUORVANE_TRACKER_RECORDS_FEATURE_CONVERSIONS_HPP
#define QUORVANE_TRACKER_RECORDS_FEATURE_CONVERSIONS_HPP

#include <cstddef>
#include <vector>

#include <quorvane/types.hpp>

#include "tracker/records/feature.hpp"

namespace util {

// Replaces `out` by one record per input, in input order: the track id is the
// input id, the first pixel the input pixel, the second pixel (-1, -1); every
// other field keeps its empty value. `features` may be null when count is 0.
void toTrackerFeatures(
    const quorvane::MonocularFeature* features, std::size_t count, std::vector<tracker::Feature>& out);

// The same for stereo input, the second pixel taken from the input.
void toTrackerStereoFeatures(
    const quorvane::StereoFeature* features, std::size_t count, std::vector<tracker::Feature>& out);

}  // namespace util

#endif
