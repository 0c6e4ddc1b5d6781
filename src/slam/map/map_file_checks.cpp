/*
 * Checks a whole map before the binary writer starts, so a file is never left half written by a
 * refused value. `checkWritable` runs the map-point and camera checks once, then takes each key
 * frame in turn: its id, its previous key frame, its numeric values, its observations and, when
 * clouds are written, its cloud array lengths. Bounds come from the header constants through
 * `finiteWithin` and `allWithin`, so NaN and infinity fail exactly as oversized values do. Values
 * a user's data can carry raise a readable `throwError`, and inconsistencies between records raise
 * `throwCheckFailure` with a code from `Check`.
 */
#include "slam/map/map_file_checks.hpp"

#include "util/error.hpp"

namespace slam {
namespace map_file {
namespace {

// Internal checks of the map writer (the reader refuses a file with a
// reason instead).
enum Check : int {
    // Codes given to util::throwCheckFailure to tell these checks apart.
    PARAMETER_COUNT = 2104,
    CAMERA_WITHOUT_MODEL = 2110,
    OBSERVATION_OF_MISSING_POINT = 2111,
    CLOUD_LENGTH = 2112,
    DESCRIPTOR_LENGTH = 2113,
};

// A zero quaternion fails even though its coefficients are finite. Only the translation is
// bounded; the quaternion coefficients need only be finite.
bool storablePose(const util::SE3& pose) {
    return allWithin(pose.translation, kMaxMapCoordinate) && pose.rotation.coeffs().allFinite() &&
        pose.rotation.norm() > 0;
}

// Noise entries only need to be finite, with no magnitude bound.
bool storableNoise(const PoseNoise& noise) {
    for (const float v : noise) {
        if (!std::isfinite(v)) return false;
    }
    return true;
}

// Id 0 is refused because ids start at 1.
void checkWritablePoints(const Map& map) {
    for (const MapPoint& point : map.mapPoints()) {
        if (point.id == 0) util::throwError("cannot save a map with map point id 0 (ids start at 1)");
        if (!allWithin(point.position, kMaxMapCoordinate)) {
            util::throwError(
                "cannot save map point %d: its position is not finite or beyond %g m", point.id, kMaxMapCoordinate);
        }
        const Map::DescriptorRange descriptors = map.descriptorObservations(point.id);
        // The byte size belongs to the whole descriptor list, so testing the first iterator covers
        // every descriptor of the point. The empty test keeps a point without descriptors from
        // being compared at all.
        if (!descriptors.empty() && descriptors.begin().descriptorBytes() != map.descriptorBytes()) {
            util::throwCheckFailure(DESCRIPTOR_LENGTH);
        }
        for (const DescriptorObservationView view : descriptors) {
            const DescriptorObservation& o = view.observation();
            // The direction and log distance are packed into one vector so that a single allWithin
            // call can check all four against 1e7.
            if (!allWithin(
                    Eigen::Vector4d(o.directionX, o.directionY, o.directionZ, o.logDistance), kMaxMapCoordinate)) {
                util::throwError(
                    "cannot save map point %d: a descriptor's direction or log distance is not finite", point.id);
            }
        }
    }
}

void checkWritableCameras(const Map& map) {
    for (const Camera& camera : map.cameras()) {
        if (camera.id < 0) util::throwError("cannot save camera %d: camera ids are not negative", camera.id);
        if (!camera.model) util::throwCheckFailure(CAMERA_WITHOUT_MODEL);
        const int count = camera.model->parameterCount();
        // Valid counts are 0 to 99. A count outside that range is treated as an engine fault.
        if (count < 0 || count > kMaxParameterCount) util::throwCheckFailure(PARAMETER_COUNT);
        bool finite = storablePose(camera.pose);
        for (int i = 0; i < count; ++i)
            finite = finite && finiteWithin(camera.model->parameters()[i], kMaxMapCoordinate);
        if (!finite)
            util::throwError("cannot save camera %d: its pose or model holds a value that is not finite", camera.id);
    }
}

void checkWritableObservations(const Map& map, const KeyFrame& keyFrame) {
    for (const int mapPointId : map.observedMapPoints(keyFrame.id)) {
        // An observation whose map point is gone is an internal inconsistency, not bad user data.
        if (!map.hasMapPoint(mapPointId)) util::throwCheckFailure(OBSERVATION_OF_MISSING_POINT);
        const MapPointObservation& observation = map.observation(keyFrame.id, mapPointId);
        if (observation.pixels.empty()) {
            util::throwError(
                "cannot save observation of map point %d by key frame %d: it has no pixel", mapPointId, keyFrame.id);
        }
        for (const PixelObservation& pixel : observation.pixels) {
            if (!map.hasCamera(pixel.cameraId) || pixel.cameraId < 0) {
                util::throwError(
                    "cannot save observation of map point %d by key frame %d: camera %d is no camera of "
                    "the map",
                    mapPointId, keyFrame.id, pixel.cameraId);
            }
            if (!finiteWithin(pixel.x, kMaxPixelCoordinate) || !finiteWithin(pixel.y, kMaxPixelCoordinate)) {
                util::throwError("cannot save observation of map point %d by key frame %d: a pixel is not finite",
                    mapPointId, keyFrame.id);
            }
        }
    }
}

// The time is bounded by 1e11 s. Position, covariances and orientation coefficients are bounded by
// 1e7. Unlike storablePose, the orientation's norm is not tested here.
bool storableAbsolutePose(const AbsolutePoseSample& s) {
    return finiteWithin(s.time, kMaxMapTime) && allWithin(s.position, kMaxMapCoordinate) &&
        allWithin(s.positionCovariance, kMaxMapCoordinate) && allWithin(s.orientation.coeffs(), kMaxMapCoordinate) &&
        allWithin(s.orientationCovariance, kMaxMapCoordinate);
}

// The poses, links, edges and constraint of a key frame.

void checkWritableValues(const Map& map, const KeyFrame& keyFrame) {
    // All the key frame's values are folded into one flag, so a single message covers them all.
    // Later terms are skipped once the flag is false.
    bool finite = finiteWithin(keyFrame.time, kMaxMapTime) && storablePose(keyFrame.mapPose) &&
        storablePose(keyFrame.odometryPose);
    if (keyFrame.previous && map.hasOdometryLink(keyFrame.previous->id, keyFrame.id)) {
        const KeyFrameLink& link = map.odometryLink(keyFrame.previous->id, keyFrame.id);
        // Only a RELATIVE_POSE link carries a pose and noise to check. Other link kinds, and a key
        // frame without an odometry link, pass.
        if (link.kind == KeyFrameLink::RELATIVE_POSE) {
            finite = finite && storablePose(link.relativePose) && storableNoise(link.noise);
        }
    }
    for (const LoopClosureEdge& edge : map.loopClosureEdgesOf(keyFrame.id)) {
        finite = finite && storablePose(edge.relativePose) && storableNoise(edge.noise);
    }
    const KeyFrameConstraint* absolute = map.findConstraint(keyFrame.id, KeyFrameConstraint::ABSOLUTE_POSE);
    if (absolute) finite = finite && storableAbsolutePose(absolute->absolutePose);
    if (!finite) {
        util::throwError(
            "cannot save key frame %d: its time, a pose, a link, an edge or its absolute pose holds a value "
            "that is not finite or is beyond the map's bounds",
            keyFrame.id);
    }
}

}  // namespace

// A null cloud and a cloud without points both count as no cloud.
bool hasCloud(const KeyFrame& keyFrame) { return keyFrame.pointCloud && !keyFrame.pointCloud->points.empty(); }

// Finite depths within ±1e7 pass unchanged, so a finite negative depth stays negative and still
// means none. For example, 2.5 stays 2.5, while 2e7, infinity or NaN become -1.
float storedDepth(float depth) { return finiteWithin(depth, kMaxMapCoordinate) ? depth : -1.0f; }

// `i` must index `points`. checkWritable's CLOUD_LENGTH check makes a non-empty `normals` the same
// length, and colours are not checked here.
bool storableCloudPoint(const util::PointCloud& cloud, std::size_t i) {
    return allWithin(cloud.points[i], kMaxMapCoordinate) &&
        (cloud.normals.empty() || allWithin(cloud.normals[i], kMaxMapCoordinate));
}

void checkWritable(const Map& map, bool withPointClouds) {
    checkWritablePoints(map);
    checkWritableCameras(map);
    for (const KeyFrame& keyFrame : map.keyFrames()) {
        if (keyFrame.id == 0) util::throwError("cannot save a map with key frame id 0 (ids start at 1)");
        if (keyFrame.previous) {
            // The pointer comparison requires `previous` to be this map's own stored record, not a
            // copy. The id test requires previous ids to be strictly smaller, so the chain can
            // have no cycle.
            const KeyFrame* stored = map.findKeyFrame(keyFrame.previous->id, false);
            if (stored != keyFrame.previous || keyFrame.previous->id >= keyFrame.id) {
                util::throwError(
                    "cannot save key frame %d: its previous key frame %d is not an earlier key frame "
                    "of the map",
                    keyFrame.id, keyFrame.previous->id);
            }
        }
        checkWritableValues(map, keyFrame);
        checkWritableObservations(map, keyFrame);
        // Cloud lengths matter only when clouds will be written. An empty normals or colours array
        // is allowed; any other length must equal the point count.
        if (withPointClouds && hasCloud(keyFrame)) {
            const util::PointCloud& cloud = *keyFrame.pointCloud;
            if (!cloud.normals.empty() && cloud.normals.size() != cloud.points.size()) {
                util::throwCheckFailure(CLOUD_LENGTH);
            }
            if (!cloud.colors.empty() && cloud.colors.size() != cloud.points.size()) {
                util::throwCheckFailure(CLOUD_LENGTH);
            }
        }
    }
}

}  // namespace map_file
}  // namespace slam
