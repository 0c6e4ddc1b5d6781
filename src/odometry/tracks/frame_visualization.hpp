// The visualisation record of one frame set: what the odometry's visual
// update side leaves behind for display (the tracker's own debugging output
// is tracker::FrameSet::trackerDebug). Diagnostics only; nothing here feeds
// back into the estimate. Filled on the odometry processing thread.
#ifndef QUORVANE_ODOMETRY_TRACKS_FRAME_VISUALIZATION_HPP
#define QUORVANE_ODOMETRY_TRACKS_FRAME_VISUALIZATION_HPP

#include <cstdint>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include <Eigen/Core>
#include <opencv2/core/mat.hpp>

#include "odometry/geometry/observation_camera_poses.hpp"
#include "tracker/frames/frame_set_config.hpp"
#include "tracker/frames/frame_set_extras.hpp"
#include "tracker/records/feature.hpp"

namespace odometry {

// What the VPS update did with one point.
enum VpsPointStatus : std::int32_t {
    VPS_POINT_APPLIED = 0,
    VPS_POINT_ROWS_FAILED = 1,
    VPS_POINT_REJECTED = 2,  // by the chi-squared test
    VPS_POINT_NOT_PROCESSED = 3,
};

// "APPLIED", "ROWS_FAILED", "REJECTED", "NOT_PROCESSED"; "?" for a value
// without a name.
const char* toString(VpsPointStatus status);

// The front door's drawing of a frame set (image, cameraRectangles) becomes
// the set's extras record; the odometry adds its records to it.
struct FrameVisualization : api::FrameSetExtras {
    // One measured track of the visual update. The four pixel vectors are
    // 2 * (largest trail index of the observation list + 1) long, the pixel
    // of trail index j at entries 2j, 2j + 1, zero where there is none.
    struct TrackRecord {
        int rowResult = 0;                // the projection rows' result (ProjectionRowsResult)
        std::uint8_t geometryStatus = 0;  // geometry result code
        ObservationSelection selection = SELECTION_STEREO_PAIRS;
        bool testPassed = false;  // the chi-squared test returned 0
        bool rejected = false;    // added to the rejected-track set
        std::vector<double> predictedFirstCamera;
        std::vector<double> measuredFirstCamera;
        std::vector<double> predictedOtherCameras;
        std::vector<double> measuredOtherCameras;
        std::int32_t cameraIndex[2] = {-1, -1};  // the feature's two cameras
    };

    // Image-point motion of one track in the newest frame: normalised
    // coordinates before and after the rolling-shutter correction and the
    // velocity (per second). Written by the track store in normalised units;
    // the tracker output step converts its own records to pixels.
    struct FlowRecord {
        Eigen::Vector2d rawPoint = Eigen::Vector2d::Zero();
        Eigen::Vector2d point = Eigen::Vector2d::Zero();
        Eigen::Vector2d velocity = Eigen::Vector2d::Zero();
    };

    // One VPS point: pixels observed, predicted before and after the update,
    // and what the update did with it.
    struct VpsRecord {
        float observed[2] = {-1, -1};
        float predictedBefore[2] = {-1, -1};
        float predictedAfter[2] = {-1, -1};
        VpsPointStatus status = VPS_POINT_NOT_PROCESSED;
        std::int32_t cameraIndex = -1;
    };

    // Track id -> (view-0 pixels, newest first; whether the newest frame
    // holds the track).
    using TrackPixels = std::map<std::int32_t, std::pair<std::vector<Eigen::Vector2d>, bool>>;

    std::vector<TrackRecord> tracks;
    TrackPixels trackPixels;
    std::vector<FlowRecord> flow;
    std::vector<VpsRecord> vps;

    // The tracker control's side: the overlap list of the layout (shared
    // with the trackers) and the features it returned.
    std::shared_ptr<std::vector<tracker::OverlapRect>> overlaps;
    std::vector<tracker::Feature> features;
    // A display picture of all cameras, camera i inside cameraRectangles[i],
    // with its bytes in BGR order.
    cv::Mat image;
    std::vector<cv::Rect> cameraRectangles;
    // Per camera: the pixels of the projected output points, index-aligned
    // with the points; (-1, -1) where a point does not project.
    std::vector<std::vector<Eigen::Vector2f>> projectedPixels;

    // Empties every list, keeping their storage, so that a pooled frame set
    // never shows an earlier frame's records.
    void clear();
};

}  // namespace odometry

#endif
