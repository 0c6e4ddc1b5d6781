// Map points from the odometry's feature tracks.
//
// A track gets a map point as soon as its position is known: from the depth
// of its first point, from its stereo pair, or by triangulation against the
// earlier key frame that saw the track from the farthest camera position.
// Observations made while the position is unknown are held per track and
// attached when the point is created; every later key frame that sees the
// track observes the same map point. The caller's two track maps
// (track -> map point, map point -> track) are kept up to date and keep only
// the tracks of the latest input.
#ifndef QUORVANE_SLAM_MAPPING_VIO_MAP_POINT_CREATOR_HPP
#define QUORVANE_SLAM_MAPPING_VIO_MAP_POINT_CREATOR_HPP

#include <memory>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "parameters/parameters.hpp"
#include "slam/descriptors/keypoint_descriptors.hpp"
#include "slam/map/map.hpp"
#include "slam/mapping/slam_input.hpp"
#include "tracker/frames/frame.hpp"

namespace slam {

using TrackMap = absl::flat_hash_map<int, int>;

class VioMapPointCreator {
public:
    virtual ~VioMapPointCreator() = default;

    // Gives `keyFrame` (which may be the pending one) the observations of the
    // input's tracks. Map camera i and vioFrames[i] (its tracker camera) serve
    // feature camera index i. With storeKeyFrameFeatures, appends one link
    // (camera index, key-point index, map point) per used point that carries
    // a key-point index. Does nothing without mapPointsFromVioTracks.
    virtual void createFromTracks(Map& map, KeyFrame& keyFrame, TrackMap& trackToMapPoint, TrackMap& mapPointToTrack,
        std::vector<FrameTrackRecord>& createdLinks, const std::vector<const tracker::Frame*>& vioFrames,
        const SlamInput& input) = 0;

    // `nextMapPointId` (not owned) is the caller's map-point id counter.
    // Keeps a reference to `parameters`, which must outlive the creator.
    static std::unique_ptr<VioMapPointCreator> build(int* nextMapPointId, const odometry::Parameters& parameters);
    static std::unique_ptr<VioMapPointCreator> build(int* nextMapPointId, const odometry::Parameters&&) = delete;
};

}  // namespace slam

#endif
