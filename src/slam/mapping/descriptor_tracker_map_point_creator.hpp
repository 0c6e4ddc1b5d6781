// Map points of key frames whose frame sets carry the descriptor tracker's
// key points: an own descriptor tracker follows the key points from key frame
// to key frame (predicting each from its map point, or from a fixed depth),
// its tracks become map points like odometry tracks, and with
// storeKeyFrameFeatures a created map point that duplicates the map point of
// a key point link stored for the key frame is merged into it.
#ifndef QUORVANE_SLAM_MAPPING_DESCRIPTOR_TRACKER_MAP_POINT_CREATOR_HPP
#define QUORVANE_SLAM_MAPPING_DESCRIPTOR_TRACKER_MAP_POINT_CREATOR_HPP

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include <Eigen/Core>

#include "parameters/parameters.hpp"
#include "slam/map/map.hpp"
#include "slam/mapping/vio_map_point_creator.hpp"
#include "tracker/frames/frame.hpp"
#include "tracker/frames/frame_set.hpp"
#include "tracker/records/feature.hpp"
#include "util/rigid_transform.hpp"

namespace slam {

class DescriptorTrackerMapPointCreator {
public:
    virtual ~DescriptorTrackerMapPointCreator() = default;

    // Processes key frame K of `frameSet` (its first two VIO frames). With
    // `track` (K has a previous key frame) the tracker continues from the
    // previous key frame; motion = K_T_previous, the previous key frame's
    // pose relative to K. Without, no track continues and the track maps end
    // up empty. Returns 1.
    virtual std::size_t processSlamDescriptorTracker(Map& map, KeyFrame& keyFrame, bool track, const util::SE3& motion,
        TrackMap& trackToMapPoint, TrackMap& mapPointToTrack, const tracker::FrameSet& frameSet) = 0;

    // `nextMapPointId` (not owned) is the caller's map-point id counter.
    // Keeps a reference to `parameters`, which must outlive the creator.
    static std::unique_ptr<DescriptorTrackerMapPointCreator> build(
        int* nextMapPointId, const odometry::Parameters& parameters);
    static std::unique_ptr<DescriptorTrackerMapPointCreator> build(
        int* nextMapPointId, const odometry::Parameters&&) = delete;
};

// The descriptor tracker's prediction between key frames. A point of frame a
// (fromPrevious: of the previous key frame) is placed at its track's map
// point when it has one, else at stereoPredictionDepth along its ray, and
// projected into frame b (toPrevious: of the previous key frame). Points that
// cannot be placed or projected stay where they are. world_T_keyFrame is the
// current key frame's map pose, keyFrame_T_previous the motion; key-frame
// coordinates are those of the camera with imuToFirstCamera.
class KeyFramePrediction {
public:
    KeyFramePrediction(const Map& map, const TrackMap& trackToMapPoint, const util::SE3& world_T_keyFrame,
        const util::SE3& keyFrame_T_previous, const Eigen::Matrix4d& imuToFirstCamera, double stereoPredictionDepth);

    void operator()(const std::vector<tracker::Feature::Point>& points, const std::vector<std::int32_t>& trackIds,
        const tracker::Frame* from, const tracker::Frame* to, int fromPrevious, int toPrevious,
        std::vector<tracker::Feature::Point>& predicted) const;

private:
    const Map& map_;
    const TrackMap& trackToMapPoint_;
    Eigen::Matrix4d world_T_keyFrame_;
    Eigen::Matrix4d world_T_previous_;
    Eigen::Matrix4d imuToFirstCamera_;
    double depth_;
};

}  // namespace slam

#endif
