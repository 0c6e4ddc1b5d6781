// What the filter tells the tracker of the motion between frame sets: where
// tracked points should appear (the flow predictor) and the primary camera's
// poses (the pose prior). The tracker control makes both; the optical flow,
// the outlier rejection and the tracking variants read them.
#ifndef QUORVANE_TRACKER_RECORDS_MOTION_PRIORS_HPP
#define QUORVANE_TRACKER_RECORDS_MOTION_PRIORS_HPP

#include <cstdint>
#include <functional>
#include <vector>

#include <Eigen/Core>

#include "tracker/records/feature.hpp"

namespace tracker {

class Frame;

// Predicts where `points` (pixels of frame `from`, one track id each) lie in
// frame `to`, from the filter's motion, writing one point per input point to
// `predicted`. The two ints name the kind of step: (1, 0) from the previous
// frame set of the same camera, (0, 0) from another camera of the same frame
// set. A point the predictor cannot place is predicted where it is.
using FlowPredictor =
    std::function<void(const std::vector<Feature::Point>& points, const std::vector<std::int32_t>& trackIds,
        const Frame* from, const Frame* to, int fromPrevious, int toPrevious, std::vector<Feature::Point>& predicted)>;

// The filter's poses of the primary camera (camera-to-world, 4x4) at the
// previous and at the current frame set.
struct CameraPosePrior {
    Eigen::Matrix4d previousCameraToWorld = Eigen::Matrix4d::Identity();
    Eigen::Matrix4d currentCameraToWorld = Eigen::Matrix4d::Identity();
};

}  // namespace tracker

#endif
