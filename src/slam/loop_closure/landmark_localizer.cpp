#include "slam/loop_closure/landmark_localizer.hpp"

#include <stdexcept>

namespace slam {
std::unique_ptr<LandmarkLocalizer> LandmarkLocalizer::build(const odometry::ParametersSlam&, LoopClosureOptimizer*) {
    throw std::logic_error("LandmarkLocalizer: not built yet");
}
}  // namespace slam
