#include "odometry/frame_visualization.hpp"

namespace odometry {

void FrameVisualization::clear() {
    tracks.clear();
    trackPixels.clear();
    flow.clear();
    vps.clear();
}

}  // namespace odometry
