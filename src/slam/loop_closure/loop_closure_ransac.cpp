#include "slam/loop_closure/loop_closure_ransac.hpp"

#include <stdexcept>

namespace slam {
std::unique_ptr<LoopClosureRansac> LoopClosureRansac::build(const odometry::Parameters&, int, DebugPublisher*) {
    throw std::logic_error("LoopClosureRansac: not built yet");
}
}  // namespace slam
