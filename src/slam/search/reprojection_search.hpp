// Matching of key points against map points by viewing direction and
// descriptor.
//
// Every candidate map point is moved into the key frame's camera and its unit
// direction placed in an angular grid (a stereographic projection of the
// viewing sphere onto the unit square); every key point takes its unit ray,
// looks up the map points in the grid cells around it, keeps those within the
// maximum angle of its ray and compares descriptors. Working on rays, the
// search serves every camera model alike.
#ifndef QUORVANE_SLAM_SEARCH_REPROJECTION_SEARCH_HPP
#define QUORVANE_SLAM_SEARCH_REPROJECTION_SEARCH_HPP

#include <functional>
#include <memory>
#include <vector>

#include <opencv2/core/mat.hpp>
#include <opencv2/core/types.hpp>

#include "parameters/parameters.hpp"
#include "slam/map/map.hpp"

namespace slam {

// One descriptor of a key point to match. All records of one key point carry
// its id and are consecutive in the record list.
struct KeyPointWithDescriptorObservation {
    float x = 0;  // pixel in the key frame's camera image
    float y = 0;
    // The key point the record belongs to: a key-point index, or a map-point id
    // when the observations of map points are searched.
    int keyPointId = 0;
    // Viewing direction (all zero: not set), scale, log-distance term (-1: not
    // set) and the descriptor bytes (not owned; the map's descriptor size).
    DescriptorObservationView view;

    KeyPointWithDescriptorObservation(
        float x, float y, int keyPointId, const DescriptorObservation& values, const std::uint8_t* descriptor)
        : x(x), y(y), keyPointId(keyPointId), view(values, descriptor) {}
};

class ReprojectionSearch {
public:
    using Filter = std::function<bool(const MapPoint&)>;

    virtual ~ReprojectionSearch() = default;

    // Matches the key points of `keyPoints` against the map points
    // `candidates` that have descriptors and that `filter` accepts, as seen
    // by `camera` of `keyFrame`. A key point and a map point match when the
    // key point's ray and the map point's direction are at most the maximum
    // angle apart and their nearest descriptor pair (skipping pairs whose
    // log-distance terms, when both set, differ by more than the log of the
    // descriptors' scale-ratio limit, and pairs whose directions form an
    // angle between 0 and 90 degrees exclusive larger than the descriptors'
    // view-angle limit) is within the descriptor-distance threshold. Matches:
    // queryIdx = index of the key point's first record, trainIdx = map-point
    // id, imgIdx = -1, distance = descriptor distance, sorted by ascending
    // distance (stable: ties keep key-point order, then grid order); with
    // `unique` each key point and each map point keep only their best match.
    // An unknown candidate id throws std::out_of_range, an empty filter
    // std::bad_function_call. The key points are converted to rays by the
    // camera's model (pixelToNormalized, then pixelToUnitRay); those that
    // cannot be are skipped.
    virtual void searchByReprojection(const Map& map, const KeyFrame& keyFrame, const Camera& camera,
        const std::vector<int>& candidates, const std::vector<KeyPointWithDescriptorObservation>& keyPoints,
        const Filter& filter, bool unique, std::vector<cv::DMatch>& matches) = 0;

    // Maximum angle between a key point's ray and a map point's direction.
    virtual void setMaxAngle(float degrees) = 0;

    // The search draws nothing: a copy of the image.
    virtual cv::Mat debugImage(const cv::Mat& image) const { return image.clone(); }

    // Maximum angle reprojectionSearchMaxAngle; descriptor distance limit
    // reprojectionSearchMaxDescriptorDistance (a fraction of the bits for
    // binary descriptors) with the properties of slamDescriptorType. Keeps a
    // reference to the group, which must outlive the search.
    static std::unique_ptr<ReprojectionSearch> build(const odometry::ParametersSlam& parameters);
    static std::unique_ptr<ReprojectionSearch> build(const odometry::ParametersSlam&&) = delete;
};

}  // namespace slam

#endif
