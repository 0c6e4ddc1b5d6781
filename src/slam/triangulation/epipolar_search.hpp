// Key-point correspondences between two key frames seen by one camera, by a
// discretised search along the epipolar lines: every key point of the other
// key frame is placed at five depths along its ray (inverse depths evenly
// spaced from 1 / triangulationMinDepth to 1 / triangulationMaxDepth), and a
// reprojection search with a 10 degree cone matches these hypotheses against
// the current key frame's key points. Five hypotheses per key point and one
// search replace a walk along every epipolar line.
#ifndef QUORVANE_SLAM_TRIANGULATION_EPIPOLAR_SEARCH_HPP
#define QUORVANE_SLAM_TRIANGULATION_EPIPOLAR_SEARCH_HPP

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_set.h>
#include <opencv2/core/types.hpp>

#include "parameters/parameters.hpp"
#include "slam/descriptors/keypoint_descriptors.hpp"
#include "slam/map/map.hpp"
#include "slam/search/reprojection_search.hpp"
#include "util/rigid_transform.hpp"

namespace slam {

class EpipolarSearch {
public:
    // Keeps a reference to `parameters`, which must outlive the search.
    explicit EpipolarSearch(const odometry::Parameters& parameters);
    explicit EpipolarSearch(const odometry::Parameters&&) = delete;

    // Matches (queryIdx = key point of `current`, trainIdx = key point of
    // `other`, imgIdx -1, descriptor distance), sorted by ascending distance,
    // one per key-point pair (the nearest of its hypotheses); a key point may
    // occur in several. Key frame `keyFrameId` of `map` (the pending one
    // included) sees `current` through `camera`, whose original model must
    // convert image pixels; keyFrame_T_other places the other key frame. The
    // list is the search's own, valid until the next call.
    const std::vector<cv::DMatch>& computeMatches(const Map& map, int keyFrameId, const KeyPointDescriptors& other,
        const KeyPointDescriptors& current, const Camera& camera, float focalLength, const util::SE3& keyFrame_T_other);

private:
    void addHypotheses(
        const KeyPointDescriptors& other, const KeyFrame& virtualKeyFrame, const Camera& camera, float focalLength);
    void addRecords(const KeyPointDescriptors& current);

    const odometry::Parameters& parameters_;
    std::unique_ptr<Map> scratch_;
    std::unique_ptr<ReprojectionSearch> search_;
    // Per hypothesis (map-point id - 1 of the scratch map): its key point.
    std::vector<std::uint64_t> hypothesisKeyPoints_;
    std::vector<int> hypothesisIds_;
    std::vector<KeyPointWithDescriptorObservation> records_;
    std::vector<cv::DMatch> matches_;
    absl::flat_hash_set<std::pair<int, int>> pairs_;
};

}  // namespace slam

#endif
