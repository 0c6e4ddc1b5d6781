/*
 * Matches an image's key points against map points by reprojection. Each accepted candidate map
 * point becomes a unit direction in the camera and is placed in a grid by stereographic projection
 * onto the unit square. Each key point's ray is projected the same way to find nearby candidates,
 * and those must lie within the maximum angle of the ray. For each surviving pair, the smallest
 * descriptor distance that passes the scale and viewing-angle tests is offered to the matcher, and
 * its uniqueQueryAndTrain or sorted result is copied out, depending on `unique`. The grid, the
 * candidate arrays and the thresholds are members refilled by every search.
 */
#include "slam/search/reprojection_search.hpp"

#include <cmath>
#include <cstdint>

#include <Eigen/Core>

#include "slam/descriptors/descriptors.hpp"
#include "util/image_grid.hpp"
#include "util/unique_matcher.hpp"

namespace slam {
namespace {

constexpr double kDegreesToRadians = 3.14159265358979323846 / 180.0;

// Stereographic projection of unit direction d onto the unit square:
// (d.xy / (d.z + 1) + 1) / 2, which maps the optical axis to (0.5, 0.5) and
// directions 90 degrees off it to the square's edge. False for directions too
// near the backward axis and outside [0, 1) x [0, 1) (NaN included).
template <typename Scalar>
bool toGridPlane(const Scalar d[3], float& u, float& v) {
    // Example: d = (0.6, 0, 0.8) gives s = 1.8, u = (0.333 + 1) / 2 ≈ 0.667 and v = 0.5.
    const Scalar s = d[2] + Scalar(1);
    // Written negated so that a NaN s also fails; the check also guards the division below.
    if (!(s >= Scalar(1e-6))) return false;
    u = static_cast<float>((d[0] / s + Scalar(1)) / Scalar(2));
    v = static_cast<float>((d[1] / s + Scalar(1)) / Scalar(2));
    // The bounds are strict, so (1, 0, 0) gives u = 1 and is rejected.
    return u >= 0.0f && u < 1.0f && v >= 0.0f && v < 1.0f;
}

float dot(const DescriptorObservation& a, const DescriptorObservation& b) {
    return a.directionX * b.directionX + a.directionY * b.directionY + a.directionZ * b.directionZ;
}

class ReprojectionSearchImpl : public ReprojectionSearch {
public:
    explicit ReprojectionSearchImpl(const odometry::ParametersSlam& parameters)
        : parameters_(parameters),
          properties_(DescriptorProperties::build(parameters)),
          matcher_(util::UniqueMatcher::build()) {
        setMaxAngle(parameters.reprojectionSearchMaxAngle);
    }

    // Only the cosine is kept; for 10 degrees it is about 0.985, and a candidate passes when its
    // direction's dot product with the ray is at least that.
    void setMaxAngle(float degrees) override { cosMaxAngle_ = std::cos(degrees * kDegreesToRadians); }

    void searchByReprojection(const Map& map, const KeyFrame& keyFrame, const Camera& camera,
        const std::vector<int>& candidates, const std::vector<KeyPointWithDescriptorObservation>& keyPoints,
        const Filter& filter, bool unique, std::vector<cv::DMatch>& matches) override {
        matcher_->clear();
        placeCandidates(map, keyFrame, camera, candidates, filter);
        // With no candidates the grid is never finalised and the output is emptied.
        if (candidateIds_.empty()) {
            matches.clear();
            return;
        }
        grid_.finalize();
        const std::size_t bytes = map.descriptorBytes();
        // Thresholds are recomputed for every search. The scale tolerance is a logarithm so that
        // it compares with differences of logDistance, and words_ is the descriptor length in
        // 8-byte words.
        maxDistance_ = properties_->distanceThreshold(bytes, parameters_.reprojectionSearchMaxDescriptorDistance);
        viewCosine_ = static_cast<float>(std::cos(properties_->maxViewingAngle() * kDegreesToRadians));
        scaleTolerance_ = std::log(properties_->maxScaleRatio());
        words_ = bytes / 8;
        // Records with the same keyPointId must be adjacent: each run is matched as one key point,
        // and the index of its first record becomes the query index of its matches.
        for (std::size_t first = 0; first < keyPoints.size();) {
            std::size_t end = first + 1;
            while (end < keyPoints.size() && keyPoints[end].keyPointId == keyPoints[first].keyPointId) ++end;
            matchKeyPoint(map, *camera.model, keyPoints, first, end);
            first = end;
        }
        const std::vector<cv::DMatch>& result = unique ? matcher_->uniqueQueryAndTrain() : matcher_->sorted();
        matches.assign(result.begin(), result.end());
    }

private:
    // Puts the accepted candidates' directions in the camera into the grid.
    void placeCandidates(const Map& map, const KeyFrame& keyFrame, const Camera& camera,
        const std::vector<int>& candidates, const Filter& filter) {
        // Map point positions go through the inverse of the key frame's map pose and then
        // camera.pose.
        const util::SE3 camera_T_world = camera.pose * keyFrame.mapPose.inverse();
        const double sinMaxAngle = std::sqrt(1 - cosMaxAngle_ * cosMaxAngle_);
        // The grid spans the unit square toGridPlane maps to, sized from the maximum angle. It
        // only narrows the search, and matchKeyPoint applies the exact angle test.
        grid_.reset(1, 1, static_cast<float>(sinMaxAngle / 2));
        candidateIds_.clear();
        candidateDirections_.clear();
        for (int id : candidates) {
            const MapPoint& point = map.mapPoint(id);
            if (!map.hasDescriptors(id) || !filter(point)) continue;
            const Eigen::Vector3f p = camera_T_world.transformPoint(point.position).cast<float>();
            const float squaredNorm = p.squaredNorm();
            // Points at or numerically at the camera centre have no direction and are skipped, as
            // is a NaN norm.
            if (!(squaredNorm >= 1e-12f)) continue;
            const Eigen::Vector3f d = p / std::sqrt(squaredNorm);
            float u, v;
            if (!toGridPlane(d.data(), u, v)) continue;
            // The grid payload is an index into candidateIds_ and candidateDirections_, which grow
            // together.
            grid_.add(u, v, candidateIds_.size());
            candidateIds_.push_back(id);
            candidateDirections_.push_back(d);
        }
    }

    // Offers the best match of key point records [first, end) with each map
    // point near its ray to the matcher.
    void matchKeyPoint(const Map& map, const Camera::Model& model,
        const std::vector<KeyPointWithDescriptorObservation>& records, std::size_t first, std::size_t end) {
        // Only the pixel of the run's first record is used to form the ray.
        const float pixel[2] = {records[first].x, records[first].y};
        float modelCoordinates[2];
        Eigen::Vector3d ray;
        float u, v;
        // A pixel that does not map to a ray, or a ray that cannot be projected, gives this key
        // point no matches.
        if (!model.pixelToNormalized(pixel, modelCoordinates) || !model.pixelToUnitRay(modelCoordinates, ray.data()) ||
            !toGridPlane(ray.data(), u, v)) {
            return;
        }
        grid_.query(u, v, nearby_);
        for (std::uint64_t index : nearby_) {
            // The dot product against cosMaxAngle_ is the actual angle test on the grid's coarse
            // result.
            if (ray.dot(candidateDirections_[index].cast<double>()) < cosMaxAngle_) continue;
            const int mapPointId = candidateIds_[index];
            const float best = bestDistance(map, mapPointId, records, first, end);
            // A best of -1 means no record passed with any stored observation.
            if (best >= 0 && best <= maxDistance_) {
                matcher_->add(cv::DMatch(static_cast<int>(first), mapPointId, -1, best));
            }
        }
    }

    // Smallest descriptor distance between the map point's stored
    // observations and the records that pass the scale and view tests; -1
    // when no pair passes.
    float bestDistance(const Map& map, int mapPointId, const std::vector<KeyPointWithDescriptorObservation>& records,
        std::size_t first, std::size_t end) const {
        float best = -1;
        for (const DescriptorObservationView stored : map.descriptorObservations(mapPointId)) {
            const DescriptorObservation& a = stored.observation();
            for (std::size_t r = first; r < end; ++r) {
                const DescriptorObservation& b = records[r].view.observation();
                // A logDistance of -1 marks it unset and skips the scale test. With a tolerance of
                // log 1.2 ≈ 0.18, log distances 1.0 and 1.3 differ by 0.3, so the pair is skipped.
                if (a.logDistance != -1.0f && b.logDistance != -1.0f &&
                    std::abs(a.logDistance - b.logDistance) > scaleTolerance_) {
                    continue;
                }
                // Unset directions (zero) pass, as do directions 90 degrees
                // or more apart.
                const float f = dot(a, b);
                // With a maximum viewing angle of 60 degrees viewCosine_ is 0.5, so f = 0.3 is
                // skipped and f = 0.8 passes.
                if (f > 0 && f < viewCosine_) continue;
                const float distance = properties_->distance(stored.descriptor(), records[r].view.descriptor(), words_);
                // Keeps the minimum over every pair of stored observation and record.
                if (best < 0 || best > distance) best = distance;
            }
        }
        return best;
    }

    // A reference: the parameters given to build must outlive the search.
    const odometry::ParametersSlam& parameters_;
    std::unique_ptr<DescriptorProperties> properties_;
    std::unique_ptr<util::UniqueMatcher> matcher_;
    // Set in the constructor and by setMaxAngle, and kept across searches, unlike the members
    // below.
    double cosMaxAngle_ = 1;

    // Per search.
    util::ImageGrid grid_;
    std::vector<int> candidateIds_;
    std::vector<Eigen::Vector3f> candidateDirections_;
    std::vector<std::uint64_t> nearby_;
    float maxDistance_ = 0;
    float viewCosine_ = 0;
    float scaleTolerance_ = 0;
    std::uint64_t words_ = 0;
};

}  // namespace

std::unique_ptr<ReprojectionSearch> ReprojectionSearch::build(const odometry::ParametersSlam& parameters) {
    return std::make_unique<ReprojectionSearchImpl>(parameters);
}

}  // namespace slam
