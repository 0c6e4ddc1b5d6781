// slam::AprilTag: AprilTag markers seen by the SLAM.
//
// For every SLAM input it detects markers (apriltag library) in the camera
// images, estimates each marker's pose relative to the camera from the
// detection's homography, refines that pose against the marker's known
// corners with the map optimiser, checks the refined pose by its corner
// reprojection, and (with useLandmarks) records the markers as landmarks with
// landmark observations on the pending key frame.
//
// Marker definitions (id, size, family, marker-to-world pose) come from the
// marker map file (aprilTagPath, see april_tag_map.hpp). Without one, the
// first detected marker (or the one with aprilTagOriginId) becomes the origin
// marker: size aprilTagSize, at the world origin. Markers without a
// definition are recorded without a pose.
//
// Marker coordinates: the marker lies in its x-y plane, centred at the
// origin; corner 0 (-s/2, +s/2, 0), 1 (+s/2, +s/2, 0), 2 (+s/2, -s/2, 0),
// 3 (-s/2, -s/2, 0) for a marker of edge length s, the order in which the
// library reports detected corners: x runs to the right and y down the
// upright tag picture (corner 0 is its bottom-left corner), z into the marker.
//
// Used from one thread (the SLAM driver's).
#ifndef QUORVANE_SLAM_MARKERS_APRIL_TAG_HPP
#define QUORVANE_SLAM_MARKERS_APRIL_TAG_HPP

#include <array>
#include <map>
#include <memory>
#include <string>

#include <Eigen/Core>

#include "slam/map/map.hpp"
#include "util/rigid_transform.hpp"

namespace odometry {
struct Parameters;
}
namespace tracker {
class FrameSet;
}

namespace slam {

class DebugPublisher;

class AprilTag {
public:
    // One marker of the marker map.
    struct TagDefinition {
        int id = 0;
        float size = 0;  // edge length, metres
        std::string family;
        util::SE3 tagToWorld;  // world_T_marker
    };

    // One detected marker in one camera image.
    struct Detection {
        int id = 0;
        int cameraIndex = 0;  // also the id of that camera in the map
        // marker_T_camera: the camera's pose in the marker frame; identity
        // when the marker has no definition.
        util::SE3 pose;
        // Detected corners in corner order, in the map camera model's
        // coordinates (those of the map's pixel observations).
        std::array<Eigen::Vector2f, 4> corners{};
        bool hasDepth = false;
        std::array<float, 4> cornerDepths{};               // metres, when hasDepth
        bool accepted = false;                             // the refined pose passed the reprojection check
        bool hasPose = false;                              // the marker has a definition, so its pose was estimated
        Eigen::Vector2f center = Eigen::Vector2f::Zero();  // coordinates as the corners
    };

    // At most one detection per marker id.
    using Detections = std::map<int, Detection>;

    // The map optimiser of the refinement is built at once; with the SLAM
    // group's aprilTagsEnabled off nothing else is (and process does
    // nothing). Reads the marker map and creates the detector, throwing
    // the marker map's errors and
    //   "AprilTag: 0 markers defined in PATH!",
    //   "All AprilTags must have the same family!",
    //   "Unrecognized tag family name: NAME.".
    // The debug publisher is not used (may be null).
    static std::unique_ptr<AprilTag> build(const odometry::Parameters& parameters, DebugPublisher* debugPublisher);

    virtual ~AprilTag() = default;

    // Detects, refines and (with useLandmarks) records the markers of the
    // frame set on the map's pending key frame (std::out_of_range without
    // one). The map's cameras with the ids of the image cameras must exist.
    // Mono, depth or stereo mode is chosen from useStereo and the frame set.
    // A marker without definition met while no marker is defined makes the
    // origin marker, throwing "Invalid aprilTagSize: SIZE" for a size that is
    // not positive.
    virtual void process(const tracker::FrameSet& frameSet, Map& map) = 0;

    // Position of corner 0 to 3 of a marker of edge length `size`, in marker
    // coordinates. Throws "AprilTag: invalid corner id: I" for another index.
    static Eigen::Vector3d cornerPosition(float size, int corner);
};

}  // namespace slam

#endif
