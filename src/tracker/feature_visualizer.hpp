// Sink for the feature lists a tracker hands out for visualisation. Trackers
// keep a pointer to it (not owned); with none set nothing is handed out.
#ifndef QUORVANE_TRACKER_FEATURE_VISUALIZER_HPP
#define QUORVANE_TRACKER_FEATURE_VISUALIZER_HPP

#include <vector>

#include "tracker/feature.hpp"

namespace tracker {

class FeatureVisualizer {
public:
    virtual ~FeatureVisualizer() = default;
    virtual void visualizeFeatures(const std::vector<Feature>& features) = 0;
};

}  // namespace tracker

#endif
