// The motion predictor the tracker control hands every tracker: for each given
// point (with its track id) of frame `from` it writes the pixel expected in
// frame `to`, one output per input point. The two ints tell the kind of step:
// (1, 0) from the previous frame set of the same camera, (0, 0) from another
// camera of the same frame set.
#ifndef QUORVANE_TRACKER_FLOW_PREDICTOR_HPP
#define QUORVANE_TRACKER_FLOW_PREDICTOR_HPP

#include <cstdint>
#include <functional>
#include <vector>

#include "tracker/feature.hpp"

namespace tracker {

class Frame;

using FlowPredictor =
    std::function<void(const std::vector<Feature::Point>& points, const std::vector<std::int32_t>& trackIds,
        const Frame* from, const Frame* to, int value1, int value2, std::vector<Feature::Point>& predicted)>;

}  // namespace tracker

#endif
