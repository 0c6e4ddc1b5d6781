// The 3-D point data the back ends attach to their outputs and to SLAM key
// frames: motion-compensated lidar clouds, depth-camera clouds coloured from
// the camera image, stereo depth for feature points and the world points of
// the tracks seen in the current frame; coloured debug clouds go to the
// debug publisher when one is attached.
#ifndef QUORVANE_ODOMETRY_TRACKING_POINT_CLOUD_HANDLER_HPP
#define QUORVANE_ODOMETRY_TRACKING_POINT_CLOUD_HANDLER_HPP

#include <cstdint>
#include <memory>
#include <vector>

#include <Eigen/Core>
#include <opencv2/core/mat.hpp>

#include "odometry/debug/debug_publisher.hpp"
#include "odometry/filter/vio_adapter.hpp"
#include "odometry/output/point_feature.hpp"
#include "odometry/tracking/tracker_control.hpp"
#include "odometry/tracks/frame_visualization.hpp"
#include "odometry/tracks/track_store.hpp"
#include "parameters/parameters.hpp"
#include "tracker/frames/frame_set.hpp"
#include "util/lidar_sample.hpp"
#include "util/point_cloud.hpp"

namespace odometry {

class PointCloudHandler {
public:
    virtual ~PointCloudHandler() = default;

    // Trims the caller's queue (oldest first, never the newest sample; with
    // `time` >= 0 only samples not later than `time`), then turns the front
    // sample into `cloud` (processLidarScan) and removes it. A
    // sample without points, or an empty trail, stays queued and leaves the
    // cloud empty. Throws "Missing `imuToLidar` matrix (kind N). Include it in
    // `calibration.json`." when no lidar calibration has the sample's model;
    // the sample then stays queued, as on every error of the scan processing.
    virtual void processLidar(const VioAdapter& trail, std::vector<std::shared_ptr<util::LidarSample>>& samples,
        util::PointCloud& cloud, int frameId, double time, const Eigen::Matrix4d& worldToTarget) = 0;

    // With depthPointCloud: colours the depth cloud of the frame set from the
    // camera of vioFrames[0] (std::out_of_range when there is none) and stores
    // the colours in the depth frame's own cloud.
    virtual void colorDepthPointCloud(
        const tracker::FrameSet& frameSet, const std::vector<const tracker::Frame*>& vioFrames) = 0;

    // Stereo depth of the first frame (or first tracker image) against the
    // second.
    virtual void computeStereoDepth(const tracker::FrameSet& frameSet) = 0;

    // The world points of the newest track-store entry's observations, one
    // per observation whose track has a point (std::out_of_range for an empty
    // store). With a debug publisher and `visualization`, also publishes them
    // as a cloud coloured from the display picture.
    virtual void collectTrackPoints(const VioAdapter& trail, const TrackStore& trackStore,
        const std::vector<const tracker::Frame*>& vioFrames, const tracker::FrameSet& frameSet,
        std::vector<PointFeature>& out, const FrameVisualization* visualization = nullptr) = 0;

    // With stereoDepthForFeatures, two or more VIO frames and stereo
    // disparity on: the stereo depth of each camera-0 feature.
    virtual void addFeatureDepths(const tracker::FrameSet& frameSet,
        const std::vector<const tracker::Frame*>& vioFrames, TrackerControl::Output& output) = 0;

    // Not owned.
    virtual void setDebugPublisher(DebugPublisher* publisher) = 0;

    // The parameter record (with its lidar calibrations) is not owned and
    // must outlive the handler.
    static std::unique_ptr<PointCloudHandler> build(const Parameters& parameters);
    static std::unique_ptr<PointCloudHandler> build(const Parameters&&) = delete;
};

// Colour of integer pixel (x, y) of an 8-bit image of 1, 3 or 4 channels:
// (g, g, g), or the first three bytes in memory order (first and third
// exchanged with `swap`); (0, 0, 0) outside the image. Other channel counts
// throw "invalid number of channels".
void pixelColor(const cv::Mat& image, int x, int y, bool swap, std::uint8_t rgb[3]);

// For every VIO frame i the pixel of each world point in camera i, (-1, -1)
// where it does not project; an empty list for a null frame. `pixels` gets
// one list per VIO frame.
void projectPointCloudToCameras(const OpticalFlowPredictorCallbacks& trail,
    const std::vector<const tracker::Frame*>& vioFrames, const std::vector<Eigen::Vector3d>& positions,
    std::vector<std::vector<Eigen::Vector2f>>& pixels);

}  // namespace odometry

#endif
