// Links odometry tracks that already have map points to the key points
// detected in the same key frame: the nearest unused key point of the lowest
// octave within vioTrackMatchMaxPixelDistance of a track's first pixel either
// lends its descriptors to the track's map point, or (in stereo, where the key
// point has its own freshly triangulated map point) that map point is merged
// into the track's.
#ifndef QUORVANE_SLAM_MAPPING_VIO_MAP_POINT_MATCHER_HPP
#define QUORVANE_SLAM_MAPPING_VIO_MAP_POINT_MATCHER_HPP

#include <cstddef>
#include <memory>
#include <vector>

#include "parameters/parameters.hpp"
#include "slam/descriptors/keypoint_descriptors.hpp"
#include "slam/map/map.hpp"
#include "slam/mapping/vio_map_point_creator.hpp"
#include "tracker/frames/frame_set.hpp"
#include "tracker/records/feature.hpp"

namespace slam {

class VioMapPointMatcher {
public:
    virtual ~VioMapPointMatcher() = default;

    // Matches the tracks of `features` (first point in VIO frame 0, with a
    // depth, whose map point `keyFrame` observes) to `keyPoints` of that
    // frame, each key point to one track at most. `keyPointMapPoints` gives
    // per key point the map point made from it (-1: none); only the merging
    // matcher reads it. Returns the number of matched tracks; 0 when
    // vioTrackMatchMaxPixelDistance is negative.
    virtual std::size_t matchTracks(Map& map, const tracker::FrameSet& frameSet,
        const std::vector<tracker::Feature>& features, const KeyPointDescriptors& keyPoints,
        const std::vector<int>& keyPointMapPoints, const KeyFrame& keyFrame, const TrackMap& trackToMapPoint) = 0;

    // Keeps a reference to `parameters`, which must outlive the matcher.
    static std::unique_ptr<VioMapPointMatcher> build(bool merge, const odometry::ParametersSlam& parameters);
    static std::unique_ptr<VioMapPointMatcher> build(bool merge, const odometry::ParametersSlam&&) = delete;
};

}  // namespace slam

#endif
