// New map points for a key frame from the key points its descriptor detector
// found: across the two images of a stereo frame set (or with a depth image),
// and across time against an earlier key frame seen by the same camera.
//
// Correspondences across time come from a discretised epipolar search: every
// key point of the earlier key frame is lifted to five depth hypotheses along
// its ray, and a reprojection search matches the hypotheses against the key
// points of the current key frame. Across the stereo pair, key points are
// followed into the second image by pyramidal optical flow.
//
// A created map point gets the next id of the caller's counter, its position
// in the map, the key point's descriptors with their viewing direction and
// log-distance term, and the key frame's observation. Key points that cannot
// be unprojected, triangulated or verified simply produce no map point.
// Runs on the SLAM's key-frame thread and changes the map directly.
#ifndef QUORVANE_SLAM_TRIANGULATION_TRIANGULATOR_HPP
#define QUORVANE_SLAM_TRIANGULATION_TRIANGULATOR_HPP

#include <memory>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "parameters/parameters.hpp"
#include "slam/descriptors/keypoint_descriptors.hpp"
#include "slam/map/map.hpp"
#include "tracker/frames/frame_set.hpp"
#include "util/rigid_transform.hpp"

namespace slam {

class Triangulator {
public:
    virtual ~Triangulator() = default;

    // Map points from the key points `current` of key frame `keyFrameId` (the
    // pending one included) matched to the key points `other` of the other
    // key frame, both seen by `camera`; keyFrame_T_other is the other key
    // frame's pose in the key frame. A point must lie in front of both
    // cameras, project into both and meet both rays within
    // triangulationMaxReprojectionError on the normalised image plane. Each
    // gets the current key frame's observation (its key point's model
    // coordinates, depth, flag false) and, when otherKeyFrameId >= 0, the
    // other key frame's. Returns the number created; 0 without a baseline.
    virtual int triangulateWithKeyFrame(Map& map, const Camera& camera, float focalLength, int otherKeyFrameId,
        int keyFrameId, const KeyPointDescriptors& other, const KeyPointDescriptors& current,
        const util::SE3& keyFrame_T_other) = 0;

    // Map points from the key points of the first image of `frameSet`, seen by
    // `first` (map camera of VIO frame 0) and `second` (of VIO frame 1): by
    // optical flow into the second image and two-view triangulation, or, in
    // depth mode (the set has depth and slamStereoAsTwoObservations is off),
    // from the depth image along the key point's ray. The observation of
    // `keyFrame` has the first camera's model coordinates, the depth and flag
    // true, or, with slamStereoAsTwoObservations, flag false and the second
    // camera's coordinates as a second pixel.
    // `createdIds` receives one entry per key point: the id of its new map
    // point, or -1. With slamStereoLocalMapSearch or
    // slamStereoTemporalTriangulation, key points that cannot be used here
    // (no depth in depth mode, outside the stereo overlap otherwise) are
    // copied to `leftover`, which is otherwise left empty. Returns the number
    // created.
    virtual int triangulateStereo(Map& map, const tracker::FrameSet& frameSet, const Camera& first,
        const Camera& second, float focalLength, const KeyPointDescriptors& keyPoints, KeyPointDescriptors& leftover,
        std::vector<int>& createdIds, KeyFrame& keyFrame) = 0;

    // The triangulator draws nothing: a copy of the image.
    virtual cv::Mat debugImage(const cv::Mat& image) const { return image.clone(); }

    // `nextMapPointId` (not owned) is the caller's map-point id counter. The
    // stereo overlap is taken from the first overlap of frame 1 onto frame 0
    // in `frameSet`'s layout, when there is one. Keeps a reference to
    // `parameters`, which must outlive the triangulator.
    static std::unique_ptr<Triangulator> build(
        const tracker::FrameSet& frameSet, int* nextMapPointId, const odometry::Parameters& parameters);
    static std::unique_ptr<Triangulator> build(
        const tracker::FrameSet& frameSet, int* nextMapPointId, const odometry::Parameters&&) = delete;
};

}  // namespace slam

#endif
