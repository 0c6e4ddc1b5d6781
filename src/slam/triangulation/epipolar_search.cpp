/*
 * Finds key-point correspondences between two key frames by building a scratch map of depth
 * hypotheses and running one reprojection search. computeMatches clears the scratch map and places
 * a virtual key frame for the other view. It then has addHypotheses create kHypotheses map points
 * per usable key point and addRecords list every descriptor of the current key points. Finally it
 * maps the search's hypothesis and record indices back to key-point indices. The scratch map and
 * all buffers are members reused on every call, so the returned list is overwritten by the next
 * call.
 */
#include "slam/triangulation/epipolar_search.hpp"

#include "slam/triangulation/map_point_creation.hpp"

namespace slam {
namespace {

constexpr float kSearchAngleDegrees = 10.0f;
constexpr int kHypotheses = 5;

}  // namespace

EpipolarSearch::EpipolarSearch(const odometry::Parameters& parameters)
    : parameters_(parameters), scratch_(Map::build()), search_(ReprojectionSearch::build(parameters.slam)) {
    // The search cone is fixed at kSearchAngleDegrees for every call.
    search_->setMaxAngle(kSearchAngleDegrees);
}

const std::vector<cv::DMatch>& EpipolarSearch::computeMatches(const Map& map, int keyFrameId,
    const KeyPointDescriptors& other, const KeyPointDescriptors& current, const Camera& camera, float focalLength,
    const util::SE3& keyFrame_T_other) {
    const KeyFrame& keyFrame = map.keyFrame(keyFrameId, true);
    scratch_->clear();
    // The other key frame stands in the scratch map as a virtual key frame
    // that observes the hypotheses.
    KeyFrame& virtualKeyFrame = scratch_->createKeyFrame(keyFrameId + 1);
    // Places the other view in map coordinates, relative to the current key frame.
    virtualKeyFrame.mapPose = keyFrame.mapPose * keyFrame_T_other;
    addHypotheses(other, virtualKeyFrame, camera, focalLength);
    addRecords(current);

    // The search reads the key frame's pose and the camera; the original
    // camera converts image pixels, which a plain copy of a wrapped model
    // could not.
    std::vector<cv::DMatch> found;
    search_->searchByReprojection(
        *scratch_, keyFrame, camera, hypothesisIds_, records_, [](const MapPoint&) { return true; }, false, found);

    matches_.clear();
    pairs_.clear();
    for (cv::DMatch m : found) {
        // Hypothesis ids start at 1, so trainIdx - 1 indexes hypothesisKeyPoints_. An out-of-range
        // index makes at() throw.
        m.trainIdx = static_cast<int>(hypothesisKeyPoints_.at(static_cast<std::size_t>(m.trainIdx - 1)));
        m.queryIdx = records_.at(static_cast<std::size_t>(m.queryIdx)).keyPointId;
        // For each (other, current) key-point pair, only the first match in the search's order is
        // kept.
        if (pairs_.insert({m.trainIdx, m.queryIdx}).second) matches_.push_back(m);
    }
    return matches_;
}

void EpipolarSearch::addHypotheses(
    const KeyPointDescriptors& other, const KeyFrame& virtualKeyFrame, const Camera& camera, float focalLength) {
    hypothesisKeyPoints_.clear();
    hypothesisIds_.clear();
    // Hypotheses are spaced evenly in inverse depth. For example, distances 0.5 and 20 give
    // inverse depths 2 and 0.05.
    const double nearInverse = 1 / parameters_.odometry.minVisualPointDistance;
    const double farInverse = 1 / parameters_.odometry.maxVisualPointDistance;
    for (std::uint64_t k = 0; k < other.size(); ++k) {
        const float pixel[2] = {other.keyPoint(k).x, other.keyPoint(k).y};
        float model[2];
        Eigen::Vector3d ray;
        // A key point whose pixel yields no ray gets no hypotheses. model receives the model
        // coordinates stored in its pixel observation.
        if (!camera.model->imagePixelToUnitRay(pixel, ray.data(), model)) continue;
        for (int j = 0; j < kHypotheses; ++j) {
            // With kHypotheses 5 and the example above, the step is -0.4875, giving inverse depths
            // 2, 1.5125, 1.025, 0.5375 and 0.05, that is distances from 0.5 to 20.
            const double inverseDepth = nearInverse + j * (farInverse - nearInverse) / (kHypotheses - 1);
            const Eigen::Vector3d point = ray / inverseDepth;
            const int id = static_cast<int>(hypothesisIds_.size()) + 1;
            MapPointObservation& o = createMapPointFrom(*scratch_, id,
                MapPointSource{point, virtualKeyFrame, camera, other, k, focalLength, parameters_.slam.orbScaleFactor});
            // Overwrites the depth field of the new observation with the hypothesis's distance
            // along the unit ray.
            o.depth = static_cast<float>(1 / inverseDepth);
            o.flag = false;
            o.pixels.push_back(PixelObservation{camera.id, model[0], model[1]});
            hypothesisIds_.push_back(id);
            hypothesisKeyPoints_.push_back(k);
        }
    }
}

void EpipolarSearch::addRecords(const KeyPointDescriptors& current) {
    records_.clear();
    DescriptorObservation unset;
    // Records carry no direction data: scale 0, and logDistance -1, the same not-set value that
    // createMapPointFrom uses.
    unset.scale = 0;
    unset.logDistance = -1;
    for (std::uint64_t k = 0; k < current.size(); ++k) {
        const DescriptorKeyPoint& keyPoint = current.keyPoint(k);
        for (const DescriptorRef descriptor : current.descriptorsOf(k)) {
            // One record per descriptor, so a key point with several descriptors yields several
            // records. queryIdx indexes records_ and is translated back in computeMatches.
            records_.emplace_back(keyPoint.x, keyPoint.y, static_cast<int>(k), unset, descriptor.bytes);
        }
    }
}

}  // namespace slam
