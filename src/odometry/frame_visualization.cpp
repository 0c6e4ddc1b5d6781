/*
 * Returns a frame visualisation to empty: it clears every list, including each projected-pixel
 * list, default-constructs the debug record, resets overlaps and releases the image.
 */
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
    overlaps.reset();
    features.clear();
    image.release();
    cameraRectangles.clear();
    for (auto& list : projectedPixels) list.clear();
}

}  // namespace odometry
