// A picture of one frame of an engine run for a person to look at: the
// front door's visualisation of the frame set (the camera images side by
// side) with the tracker's tracks and the frame's output drawn over it: the
// tracked points in every camera with their recent trails in the first, the
// output's points at their output pixels and their 3-D positions projected
// through the output's camera poses into every camera, and lines of text
// with the time, status, position and speed and a legend.
#ifndef QUORVANE_EVALUATION_FRAME_PICTURE_HPP
#define QUORVANE_EVALUATION_FRAME_PICTURE_HPP

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

#include <opencv2/core/mat.hpp>
#include <quorvane/output.hpp>

#include "odometry/tracks/frame_visualization.hpp"
#include "tracker/records/feature.hpp"

namespace evaluation {

struct TrailPoint {
    std::int64_t id;
    cv::Point2f pixel;
};

// The valid first observations of `features` in the first VIO frame.
std::vector<TrailPoint> firstCameraPoints(const std::vector<tracker::Feature>& features);

// Pixel trails of tracks: per id its pixels in consecutive frames, oldest
// first, at most `length` of them. A track missing from a frame ends its
// trail.
class TrackTrails {
public:
    using Trail = std::vector<cv::Point2f>;

    explicit TrackTrails(std::size_t length = 8) : length_(length) {}
    void add(const std::vector<TrailPoint>& points);
    const std::map<std::int64_t, Trail>& trails() const { return trails_; }

private:
    std::size_t length_;
    std::map<std::int64_t, Trail> trails_;
};

// The drawing's image (made three-channel BGR) with, inside the camera
// rectangles: the trails (yellow, first camera), every valid observation
// of `tracks` in the camera of its VIO frame index (blue dots), the
// output's points at their pixels (green circles, first camera) and their
// positions projected through output.getCameraPose(camera) (red crosses)
// where they lie in front of the camera and inside its rectangle. A text
// line on top and a legend at the bottom.
cv::Mat drawFramePicture(const odometry::FrameVisualization& drawing, const quorvane::VioOutput& output,
    const TrackTrails& trails, const std::vector<tracker::Feature>& tracks);

}  // namespace evaluation

#endif
