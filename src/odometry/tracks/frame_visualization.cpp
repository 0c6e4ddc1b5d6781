#include "odometry/tracks/frame_visualization.hpp"

namespace odometry {

void FrameVisualization::clear() {
    tracks.clear();
    trackPixels.clear();
    flow.clear();
    vps.clear();
    overlaps.reset();
    features.clear();
    image.release();
    cameraRectangles.clear();
    for (auto& list : projectedPixels) list.clear();
}

}  // namespace odometry
