// The map points of a new key frame: key points detected in its first image
// are triangulated (stereo pair or depth image, or against the previous key
// frame), attached to existing map points of the neighbourhood by reprojection
// search, linked to the odometry's tracks, and fresh map points that duplicate
// existing ones are merged with them. When the frame sets carry the descriptor
// tracker's key points, the descriptor-tracker creator does all of this.
#ifndef QUORVANE_SLAM_MAPPING_MAP_POINT_CREATOR_HPP
#define QUORVANE_SLAM_MAPPING_MAP_POINT_CREATOR_HPP

#include <cstddef>
#include <memory>
#include <vector>

#include "parameters/parameters.hpp"
#include "slam/map/map.hpp"
#include "slam/mapping/vio_map_point_creator.hpp"
#include "tracker/frames/frame_set.hpp"
#include "tracker/records/feature.hpp"
#include "util/rigid_transform.hpp"

namespace slam {

// The parameters of the key-frame detector: the caller's, with key points
// that several pyramid levels find at one corner merged into one key point
// carrying a descriptor per level (`orbMergeRadius` at least 3 pixels), so
// that one corner never gives a key frame two map points.
odometry::Parameters keyFrameDetectorParameters(const odometry::Parameters& parameters);

class MapPointCreator {
public:
    virtual ~MapPointCreator() = default;

    // Gives `keyFrame` its map points; `previous` (may be null) is the key
    // frame to triangulate against and keyFrame_T_previous its pose relative
    // to `keyFrame`. `features` (may be null) are the odometry's tracks of the
    // frame. `mergeDuplicates`: a fresh map point that duplicates an older one
    // takes its place and observers (else the key frame's observation moves
    // to the older point); `allCameras`: duplicates are searched in every map
    // camera, not only `camera`. Last, map points the key frame observes
    // within a pixel of each other in one camera (a track's point and a key
    // point's) merge into the oldest of them, its track kept. Returns the
    // number of map points created or attached.
    virtual int createMapPoints(Map& map, KeyFrame& keyFrame, const KeyFrame* previous,
        const tracker::FrameSet& frameSet, const std::vector<tracker::Feature>* features, const Camera& camera,
        float focalLength, int secondCameraId, TrackMap& trackToMapPoint, TrackMap& mapPointToTrack,
        const util::SE3& keyFrame_T_previous, bool mergeDuplicates, bool allCameras) = 0;

    // Attaches `keyFrame` to map points of its neighbourhood that its stored
    // key points of `camera` match; the matched key points leave the stored
    // ones. Returns the number of observations added. The neighbourhood: the
    // points of the key frames covisible with the previous key frame; in a
    // map held fixed (fixedMap), when there are none or when the stored map
    // holds a loop closure, also those of up to 5 stored key frames within
    // 2 m whose optical axes are at most 60 degrees from its own (the same
    // for the deduplication below).
    virtual std::size_t searchLocalMapByReprojection(Map& map, KeyFrame& keyFrame, const Camera& camera) = 0;

    // Matches the map points only `keyFrame` observes (through `camera`,
    // skipping those in `skip` when `useSkip`) against the neighbourhood of
    // `other` (null: of the key frame's previous key frame, else of the key
    // frame itself) and merges each duplicate pair. Returns the number merged.
    virtual std::size_t deduplicateLocalMapByReprojection(Map& map, KeyFrame& keyFrame, const KeyFrame* other,
        const tracker::FrameSet& frameSet, const TrackMap& skip, const Camera& camera, bool useSkip, bool merge) = 0;

    // `nextMapPointId` (not owned) is the caller's map-point id counter;
    // `frameSet` fixes the mode (stereo for two VIO frames, descriptor
    // tracker for derived frames) and the detector's image size. Throws
    // std::out_of_range for a frame set without VIO frames. Keeps a reference
    // to `parameters`, which must outlive the creator.
    static std::unique_ptr<MapPointCreator> build(
        int* nextMapPointId, const tracker::FrameSet& frameSet, const odometry::Parameters& parameters);
    static std::unique_ptr<MapPointCreator> build(
        int* nextMapPointId, const tracker::FrameSet& frameSet, const odometry::Parameters&&) = delete;
};

}  // namespace slam

#endif
