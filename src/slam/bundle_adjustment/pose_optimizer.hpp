// slam::PoseOptimizer: refines the map pose of the key frame the classic SLAM
// is about to add (the pending key frame of the driver's map) against the
// map, on a scratch copy of the part of the map involved, so that a failed
// attempt leaves the driver's pose untouched.
//
// Without an absolute pose constraint (kind 1) on the key frame, only its
// pose moves: the previous key frame and the map points it sees (those with
// descriptors and at least two observers) are held fixed. Observations the
// optimiser then judges outliers are removed from the driver's map (they
// stay removed when the refinement fails); the refinement succeeds with at
// least minPoseInliers inlier observations. After a point-cloud registration
// (afterIcp) the map points and the key frame's pose priors are left out and
// no inlier check is made.
//
// With an absolute pose constraint every key frame (the pending one too) is
// a pose variable of a pose graph; each one whose pose changes by at least
// 0.01 m or 1 degree is written back with the map points it sees.
#ifndef QUORVANE_SLAM_BUNDLE_ADJUSTMENT_POSE_OPTIMIZER_HPP
#define QUORVANE_SLAM_BUNDLE_ADJUSTMENT_POSE_OPTIMIZER_HPP

#include <memory>

#include <opencv2/core.hpp>

#include "slam/map/map.hpp"

namespace odometry {
struct Parameters;
}

namespace slam {

class MapOptimizer;

class PoseOptimizer {
public:
    // Keeps a reference to parameters.slam, which must outlive the optimiser.
    static std::unique_ptr<PoseOptimizer> build(const odometry::Parameters& parameters);
    static std::unique_ptr<PoseOptimizer> build(const odometry::Parameters&&) = delete;
    // The same over a given map optimiser (owned).
    static std::unique_ptr<PoseOptimizer> buildWithOptimizer(
        const odometry::Parameters& parameters, std::unique_ptr<MapOptimizer> optimizer);
    static std::unique_ptr<PoseOptimizer> buildWithOptimizer(
        const odometry::Parameters&&, std::unique_ptr<MapOptimizer> optimizer) = delete;

    virtual ~PoseOptimizer() = default;

    // True when keyFrame's map pose was updated; keyFrame is the pending key
    // frame of map.
    virtual bool optimize(Map& map, KeyFrame& keyFrame, bool afterIcp) = 0;
    // The picture of the pose-optimiser debug channel: a copy of the camera
    // image, nothing drawn.
    virtual cv::Mat debugImage(const Map& map, const cv::Mat& image, const KeyFrame& keyFrame) const = 0;
    // Always false.
    virtual bool hasMapPointQuery() const = 0;
    // The map point lost an observation as an outlier in the last refinement
    // that judged outliers.
    virtual bool isOutlier(int mapPointId) const = 0;
};

}  // namespace slam

#endif
