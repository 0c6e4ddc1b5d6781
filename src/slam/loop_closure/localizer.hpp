// slam::Localizer: one-shot relocalisation of the pending key frame in a map,
// by recognition against every map point that has descriptors. On success the
// pending key frame takes the recognised pose (map and odometry pose, with a
// pose prior), and map points only it observes are placed again from their
// depths; on failure the map is unchanged.
#ifndef QUORVANE_SLAM_LOOP_CLOSURE_LOCALIZER_HPP
#define QUORVANE_SLAM_LOOP_CLOSURE_LOCALIZER_HPP

#include <memory>

#include <opencv2/core/mat.hpp>

#include "slam/loop_closure/re_recognition.hpp"
#include "slam/map/map.hpp"

namespace slam {

class Localizer {
public:
    virtual ~Localizer() = default;

    // True when the pending key frame was recognised (result.keyFrame set);
    // false without a pending key frame or when recognition failed.
    virtual bool localize(Map& map, const Camera& camera, ReRecognition::Result& result) = 0;
    // Re-recognition's debug picture of the image.
    virtual cv::Mat visualize(const cv::Mat& image) = 0;

    // Uses the driver's re-recognition (not owned, must outlive it). With
    // rollingShutterDepth (the map's depth residuals model the rolling
    // shutter) the points are placed at the rows' times.
    static std::unique_ptr<Localizer> build(ReRecognition* reRecognition, bool rollingShutterDepth = false);
};

}  // namespace slam

#endif
