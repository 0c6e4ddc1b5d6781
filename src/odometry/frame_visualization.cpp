#include "odometry/frame_visualization.hpp"

namespace odometry {

void FrameVisualization::clear() {
    tracks.clear();
    trackPixels.clear();
    flow.clear();
    vps.clear();
    trackerDebug = tracker::TrackerDebug();
    images.clear();
    maskRectangles.clear();
    trackedFeatures.clear();
    newFeatures.clear();
}

}  // namespace odometry
