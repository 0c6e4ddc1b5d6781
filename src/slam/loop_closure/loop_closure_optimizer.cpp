#include "slam/loop_closure/loop_closure_optimizer.hpp"

#include <stdexcept>

namespace slam {
std::unique_ptr<LoopClosureOptimizer> LoopClosureOptimizer::build(
    Deduplicator*, const odometry::Parameters&, DebugPublisher*) {
    throw std::logic_error("LoopClosureOptimizer: not built yet");
}
}  // namespace slam
