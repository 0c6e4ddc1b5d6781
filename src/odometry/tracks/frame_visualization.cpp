/*
 * Names the VPS point status codes for display and empties a frame set's visualisation record, so
 * that a reused record starts without the previous frame's data.
 */
#include "odometry/tracks/frame_visualization.hpp"

namespace odometry {

const char* toString(VpsPointStatus status) {
    switch (status) {
        case VPS_POINT_APPLIED: return "APPLIED";
        case VPS_POINT_ROWS_FAILED: return "ROWS_FAILED";
        case VPS_POINT_REJECTED: return "REJECTED";
        case VPS_POINT_NOT_PROCESSED: return "NOT_PROCESSED";
    }
    // Reached only for a value outside the four named codes.
    return "?";
}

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
