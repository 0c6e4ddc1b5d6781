// Stereo epipolar check: a feature matched between two cameras of one frame
// set survives only if its second pixel lies near the epipolar curve of its
// first pixel, sampled through both camera models (so it also holds for
// strongly distorting lenses).
#ifndef QUORVANE_TRACKER_OUTLIERS_STEREO_EPIPOLAR_HPP
#define QUORVANE_TRACKER_OUTLIERS_STEREO_EPIPOLAR_HPP

#include <cstdint>
#include <vector>

#include <Eigen/Core>

#include "parameters/parameters.hpp"
#include "tracker/cameras/camera.hpp"
#include "tracker/records/feature.hpp"
#include "tracker/records/tracker_debug.hpp"

namespace tracker {

class Frame;

// What the check reads of one frame: its camera model, its IMU-to-camera
// transform (camera_T_imu) and its image size.
struct EpipolarFrame {
    const Camera* camera;
    Eigen::Matrix4d camera_T_imu;
    int width;
    int height;
};

// Samples the epipolar curve of `pixel` (first camera) in the second camera:
// the projections of the pixel's ray at depths max(0.1, minDepth) * 2^k,
// k = 0..11, stopping once two consecutive samples are less than a pixel
// apart. `second_T_first` maps first-camera points into the second camera.
// The curve is empty when the first camera cannot unproject the pixel.
void epipolarCurve(Feature::Point pixel, const Camera& firstCamera, const Camera& secondCamera,
    const Eigen::Matrix4d& second_T_first, std::vector<Feature::Point>& curve, float minDepth);

// True when `p` is closer than `distance` to a sample or to a segment of the
// curve; false for an empty curve.
bool nearCurve(Feature::Point p, const std::vector<Feature::Point>& curve, float distance);

// For each match i with both statuses valid (1 or 2): a second pixel farther
// than stereoEpipolarThreshold (pixels at 720 px, scaled by the first image's
// smaller side) from the curve of the first pixel, or a first pixel the first
// camera cannot unproject, gets second status 7, and first status 7 unless
// `keepFirst`. Nothing happens when the threshold is <= 0. With
// epipolarDebugMode 3 and a debug record, failures are recorded there.
// `scratch` holds the curve of the current match. Throws "Quorvane error:
// Epipolar check needs one entry per match in every list (...)" when the four
// lists differ in length.
void checkStereoEpipolar(const std::vector<Feature::Point>& first, const std::vector<Feature::Point>& second,
    const EpipolarFrame& firstFrame, const EpipolarFrame& secondFrame, std::vector<std::int32_t>& firstStatus,
    std::vector<std::int32_t>& secondStatus, std::vector<Feature::Point>& scratch,
    const odometry::Parameters& parameters, bool keepFirst, TrackerDebug* debug);

// The same for two frames of a configured frame set (camera, layout
// transform and size). Throws "Quorvane error: Frame has no camera" for a
// frame without a camera model.
void checkStereoEpipolar(const std::vector<Feature::Point>& first, const std::vector<Feature::Point>& second,
    const Frame& firstFrame, const Frame& secondFrame, std::vector<std::int32_t>& firstStatus,
    std::vector<std::int32_t>& secondStatus, std::vector<Feature::Point>& scratch,
    const odometry::Parameters& parameters, bool keepFirst, TrackerDebug* debug);

// Replaces the debug record's epipolar lists with the curves of all matches
// (those with status 1 or 2 when `statuses` is not empty). The point lists,
// and a non-empty `statuses`, must have one entry per match (else the error
// above).
void exportEpipolarCurves(const std::vector<Feature::Point>& first, const std::vector<Feature::Point>& second,
    const EpipolarFrame& firstFrame, const EpipolarFrame& secondFrame, const std::vector<std::int32_t>& statuses,
    TrackerDebug& debug, float minDepth);
void exportEpipolarCurves(const std::vector<Feature::Point>& first, const std::vector<Feature::Point>& second,
    const Frame& firstFrame, const Frame& secondFrame, const std::vector<std::int32_t>& statuses, TrackerDebug& debug,
    float minDepth);

}  // namespace tracker

#endif
