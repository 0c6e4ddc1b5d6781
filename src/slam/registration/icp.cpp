/*
 * Aligns key-frame point clouds with ICP to refine relative poses between key frames. Each entry
 * point builds a reference cloud and a reading cloud: a key frame's own converted cloud,
 * optionally joined with odometry-linked neighbours, moved into map coordinates. It then aligns
 * them through the shared chain, gates the result on overlap and degeneracy, and turns the
 * alignment into a pose relative to the reference key frame. Converted clouds may be cached by
 * key-frame id across calls, and proximity detection remembers the time of its last success. Every
 * public call holds a single-thread scope for its whole duration.
 */
#include "slam/registration/icp.hpp"

#include <cmath>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <open3d/geometry/PointCloud.h>

#include "parameters/parameters.hpp"
#include "slam/registration/icp_chain.hpp"
#include "slam/search/map_search.hpp"
#include "util/error.hpp"

namespace slam {
namespace {

using icp::Cloud;

// Used to skip moving a cloud by an identity pose. On the diagonal the tolerance scales with
// min(|a|, 1), so 1 + 5e-13 passes. Off the diagonal the test is absolute, so 2e-12 fails.
bool isIdentity(const Eigen::Matrix4d& m) {
    constexpr double tolerance = 1e-12;
    for (int r = 0; r < 4; ++r) {
        for (int c = 0; c < 4; ++c) {
            const double a = m(r, c);
            const bool ok =
                r == c ? std::abs(a - 1.0) <= tolerance * std::min(std::abs(a), 1.0) : std::abs(a) <= tolerance;
            if (!ok) return false;
        }
    }
    return true;
}

// Moves the cloud (points and normals) by the transform. A matrix that is
// not rigid is projected onto one with a warning; one with non-finite
// values is refused.
bool applyTransformation(Cloud& cloud, const Eigen::Matrix4d& transform) {
    // Non-finite input is refused before the rigidity test, so the projection never sees NaN or
    // infinity.
    if (!transform.allFinite()) {
        util::warn(
            "ICP::applyTransformation() failed! Invalid transformation: the matrix holds values that are not "
            "finite");
        return false;
    }
    Eigen::Matrix4d rigid = transform;
    if (!icp::isRigidTransform(transform)) {
        util::warn(
            "ICP::applyTransformation(): transformation is not a valid rigid transformation! "
            "Projecting onto an orthogonal basis.");
        // The cloud is still moved, by the projected matrix rather than the given one.
        rigid = icp::projectToRigidTransform(transform);
    }
    cloud.Transform(rigid);
    return true;
}

// Relative pose of the corrected reading: inverse(reference) * T * reading.
util::SE3 correctedPose(
    const util::SE3& referencePose, const Eigen::Matrix4d& transform, const util::SE3& readingPose) {
    // The transform maps the reading cloud, already in map coordinates, onto the reference.
    // T·readingPose is therefore the corrected map pose of the reading, and the reference's
    // inverse makes it relative.
    return (referencePose.inverse() * util::SE3::fromMatrix(transform) * readingPose).normalized();
}

class ICPImpl : public ICP {
public:
    ICPImpl(const odometry::Parameters& parameters, MapSearch* mapSearch)
        : parameters_(parameters.slam),
          mapSearch_(mapSearch),
          chain_(icp::ChainSettings::fromParameters(parameters.slam)) {}

    Result compute(const KeyFrame& reference, const KeyFrame& reading, const PoseNoise& noise, float minOverlap,
        float minEigenRatio, bool use4Dof) override {
        const icp::SingleThreadScope oneThread;
        Result result;
        result.noise = noise;
        // The initial pose comes from the uncorrected map poses and is filled even when ICP fails.
        result.initialPose = reference.mapPose.inverse() * reading.mapPose;
        Cloud referenceCloud = placedCloud(reference);
        Cloud readingCloud = placedCloud(reading);
        Eigen::Matrix4d transform;
        // `transform` is only written when runIcp succeeds, so it is read only inside this branch.
        if (runIcp(referenceCloud, readingCloud, transform, minOverlap, minEigenRatio, use4Dof, result)) {
            result.success = true;
            result.pose = correctedPose(reference.mapPose, transform, reading.mapPose);
        }
        return result;
    }

    Result refineVioTransform(const Map& map, const KeyFrame& previous, const KeyFrame& current) override {
        const icp::SingleThreadScope oneThread;
        Result result;
        result.initialPose = previous.mapPose.inverse() * current.mapPose;
        // Without an odometry link the result fails with default noise and no cloud is built.
        if (!map.hasOdometryLink(previous.id, current.id)) return result;
        result.noise = map.odometryLink(previous.id, current.id).noise;
        // The reference is the previous frame with its linked predecessors. The reading is the
        // current frame's own cloud only.
        Cloud reference = buildCloud(previous, previous.mapPose, parameters_.icpVioKeyFrames, map);
        Cloud reading = placedCloud(current);
        Eigen::Matrix4d transform;
        if (runIcp(reference, reading, transform, parameters_.icpVioMinOverlap, parameters_.icpVioMinEigenRatio,
                parameters_.icpVioUse4Dof, result)) {
            result.success = true;
            result.pose = correctedPose(previous.mapPose, transform, current.mapPose);
        }
        return result;
    }

    Result refineLoopClosureTransform(
        const Map& map, const KeyFrame& candidate, const KeyFrame& current, const util::SE3& currentPose) override {
        const icp::SingleThreadScope oneThread;
        Result result;
        result.initialPose = candidate.mapPose.inverse() * current.mapPose;
        Cloud reference = buildCloudAround(candidate, candidate.mapPose, map, parameters_.icpLoopClosureKeyFrames);
        // The reading is placed at the given currentPose, not current.mapPose, and 4 DoF is never
        // used for loop closures.
        Cloud reading = buildCloud(current, currentPose, parameters_.icpLoopClosureKeyFrames, map);
        Eigen::Matrix4d transform;
        if (runIcp(reference, reading, transform, parameters_.icpLoopClosureMinOverlap,
                parameters_.icpLoopClosureMinEigenRatio, false, result)) {
            result.success = true;
            result.pose = correctedPose(candidate.mapPose, transform, currentPose);
        }
        return result;
    }

    Result proximityDetection(const Map& map, const KeyFrame*& candidate, const KeyFrame& current) override {
        const icp::SingleThreadScope oneThread;
        Result result;
        candidate = nullptr;
        // Rate limit: no candidate is searched within the gap of the last success. Because the
        // start value is 0, frames whose time lies within the gap of zero are skipped too.
        if (std::abs(current.time - lastProximitySuccess_) < parameters_.reRecognitionMinTimeGap) return result;
        // A key frame without a cloud has nothing to search with.
        if (!current.pointCloud) return result;
        // From here on the candidate stays set even if ICP fails, so a caller can see a candidate
        // with success false.
        candidate = mapSearch_->findNearestKeyFrame(
            map, proximityCandidates(map, current), current, parameters_.icpProximityMaxDistance);
        if (!candidate) return result;
        result.initialPose = candidate->mapPose.inverse() * current.mapPose;
        Cloud reference = buildCloudAround(*candidate, candidate->mapPose, map, parameters_.icpProximityKeyFrames);
        Cloud reading = buildCloud(current, current.mapPose, parameters_.icpProximityKeyFrames, map);
        Eigen::Matrix4d transform;
        if (runIcp(reference, reading, transform, parameters_.icpProximityMinOverlap,
                parameters_.icpProximityMinEigenRatio, false, result)) {
            result.success = true;
            result.pose = correctedPose(candidate->mapPose, transform, current.mapPose);
            // Only a successful alignment restarts the rate-limit gap.
            lastProximitySuccess_ = current.time;
        }
        return result;
    }

private:
    // Stored key-frame ids, ascending, without current's most recent
    // predecessors.
    std::vector<int> proximityCandidates(const Map& map, const KeyFrame& current) {
        // The set yields ascending, unique ids. The walk below removes up to
        // icpProximityExcludedKeyFrames predecessors, stopping early at the start of the chain.
        scratchIds_.clear();
        for (const KeyFrame& k : map.keyFrames()) scratchIds_.insert(k.id);
        const KeyFrame* k = current.previous;
        for (int n = 0; k && n < parameters_.icpProximityExcludedKeyFrames; ++n, k = k->previous) {
            scratchIds_.erase(k->id);
        }
        return std::vector<int>(scratchIds_.begin(), scratchIds_.end());
    }

    // The key frame's own cloud moved by its map pose.
    Cloud placedCloud(const KeyFrame& keyFrame) {
        Cloud cloud = keyFrameCloud(keyFrame, util::SE3());
        // A failed move leaves an empty cloud, which fails the point-count gate whenever
        // icpMinPoints is positive.
        if (!applyTransformation(cloud, keyFrame.mapPose.matrix())) cloud.Clear();
        return cloud;
    }

    bool hasNormals(const util::PointCloud& cloud) const {
        return !cloud.points.empty() && cloud.normals.size() == cloud.points.size();
    }

    Cloud toCloud(const util::PointCloud& source) const {
        // Normals are needed for point-to-plane minimisation and for the correspondence-angle
        // filter.
        const bool needNormals = parameters_.icpPointToPlane || parameters_.icpMaxCorrespondenceAngle > 0;
        // Missing or mismatched normals are fatal only when they cannot be estimated.
        if (!parameters_.icpEstimateNormals && source.normals.size() != source.points.size()) {
            if (parameters_.icpPointToPlane) {
                throw std::runtime_error(
                    "Quorvane error: Point to plane error minimizer requires normals: set `pointCloudNormalsEnabled: "
                    "true` or `icpEstimateNormals: true` (or `icpPointToPlane: false`)");
            }
            if (parameters_.icpMaxCorrespondenceAngle > 0) {
                throw std::runtime_error(
                    "Quorvane error: Using icpMaxCorrespondenceAngle > 0 requires normals: set "
                    "`pointCloudNormalsEnabled: true` or `icpEstimateNormals: true` (or `icpMaxCorrespondenceAngle: "
                    "0`)");
            }
        }
        Cloud cloud;
        cloud.points_.reserve(source.points.size());
        for (const Eigen::Vector3f& p : source.points) cloud.points_.push_back(p.cast<double>());
        // Three paths. Without a need for normals, points alone are subsampled. With estimation
        // and no usable normals, normals are estimated after subsampling and normal-less points
        // are removed to keep points and normals paired. Otherwise the given normals are copied
        // before subsampling so both arrays are thinned together.
        if (!needNormals) {
            chain_.subsample(cloud);
        } else if (parameters_.icpEstimateNormals && !hasNormals(source)) {
            chain_.subsample(cloud);
            chain_.estimateNormals(cloud);
            icp::removePointsWithoutNormals(cloud.points_, cloud.normals_);
        } else {
            cloud.normals_.reserve(source.normals.size());
            for (const Eigen::Vector3f& n : source.normals) cloud.normals_.push_back(n.cast<double>());
            chain_.subsample(cloud);
        }
        return cloud;
    }

    // The key frame's converted cloud (cached by id with icpCacheClouds),
    // moved by relativePose unless that is the identity; empty without a
    // cloud or when the move fails.
    Cloud keyFrameCloud(const KeyFrame& keyFrame, const util::SE3& relativePose) {
        if (!keyFrame.pointCloud) return Cloud();
        Cloud cloud;
        if (parameters_.icpCacheClouds) {
            auto found = cache_.find(keyFrame.id);
            if (found == cache_.end()) {
                // If toCloud throws, nothing is inserted into the cache.
                found = cache_.emplace(keyFrame.id, toCloud(*keyFrame.pointCloud)).first;
            }
            cloud = found->second;
            // Evicted after the copy: the entry just added may hold the lowest id.
            if (parameters_.maxKeyFrames != 0 && cache_.size() > static_cast<std::size_t>(parameters_.maxKeyFrames)) {
                cache_.erase(cache_.begin());
            }
        } else {
            cloud = toCloud(*keyFrame.pointCloud);
        }
        const Eigen::Matrix4d m = relativePose.matrix();
        // The identity test avoids an extra transform of the cached copy for the key frame's own
        // frame.
        if (isIdentity(m)) return cloud;
        if (!applyTransformation(cloud, m)) return Cloud();
        return cloud;
    }

    // The key frame's cloud with those of up to n - 1 predecessors linked by
    // odometry, in its frame, subsampled again and moved by pose.
    Cloud buildCloud(const KeyFrame& keyFrame, const util::SE3& pose, int n, const Map& map) {
        Cloud cloud = keyFrameCloud(keyFrame, util::SE3());
        // With n ≤ 1 only the key frame's own cloud is used, without a second subsampling.
        if (n > 1) {
            appendPredecessors(cloud, keyFrame, n - 1, map);
            chain_.subsample(cloud);
        }
        if (!applyTransformation(cloud, pose.matrix())) return Cloud();
        return cloud;
    }

    // As buildCloud with ceil(n / 2) predecessors and as many successors.
    Cloud buildCloudAround(const KeyFrame& keyFrame, const util::SE3& pose, const Map& map, int n) {
        // n = 5 gives 3 predecessors and up to 3 successors; n = 4 gives 2 and 2.
        const int m = (n + 1) / 2;
        Cloud cloud = keyFrameCloud(keyFrame, util::SE3());
        appendPredecessors(cloud, keyFrame, m, map);
        util::SE3 toFirst;
        for (const KeyFrame* next :
            mapSearch_->findNextKeyFrames(map, keyFrame, static_cast<std::size_t>(std::max(m, 0)))) {
            // Collection stops at the first successor that is not odometry-linked to its
            // predecessor, even if later ones are.
            if (!next->previous || !map.hasOdometryLink(next->previous->id, next->id)) break;
            // Successor poses are composed with inverted link poses, mirroring appendPredecessors,
            // so every successor cloud lands in the key frame's coordinates.
            toFirst = toFirst * map.odometryLink(next->previous->id, next->id).relativePose.inverse();
            cloud += keyFrameCloud(*next, toFirst);
        }
        chain_.subsample(cloud);
        if (!applyTransformation(cloud, pose.matrix())) return Cloud();
        return cloud;
    }

    // Fewer than `count` clouds are added when the chain starts earlier or an odometry link is
    // missing. Link poses are accumulated by right multiplication, taking each older cloud into
    // keyFrame's coordinates.
    void appendPredecessors(Cloud& cloud, const KeyFrame& keyFrame, int count, const Map& map) {
        util::SE3 toFirst;
        const KeyFrame* k = &keyFrame;
        for (int added = 0; added < count && k->previous && map.hasOdometryLink(k->previous->id, k->id); ++added) {
            toFirst = toFirst * map.odometryLink(k->previous->id, k->id).relativePose;
            cloud += keyFrameCloud(*k->previous, toFirst);
            k = k->previous;
        }
    }

    icp::Minimizer chooseMinimizer(bool use4Dof) const {
        // Point-to-point ignores the 4 DoF request and falls back to 6 DoF with a warning.
        if (!parameters_.icpPointToPlane) {
            if (use4Dof) util::warn("4 DoF is not available for point to point point ICP, using 6DoF.");
            return icp::Minimizer::POINT_TO_POINT;
        }
        return use4Dof ? icp::Minimizer::POINT_TO_PLANE_4DOF : icp::Minimizer::POINT_TO_PLANE;
    }

    // Aligns reading onto reference (both in map coordinates) and applies the
    // overlap and degeneracy gates; the diagnostics go to result.
    bool runIcp(const Cloud& reference, const Cloud& reading, Eigen::Matrix4d& transform, float minOverlap,
        float minEigenRatio, bool use4Dof, Result& result) {
        const icp::Minimizer minimizer = chooseMinimizer(use4Dof);
        // A negative icpMinPoints acts as zero.
        const auto minPoints = static_cast<std::size_t>(std::max(parameters_.icpMinPoints, 0));
        if (reference.points_.size() < minPoints || reading.points_.size() < minPoints) return false;
        icp::ChainOutcome outcome;
        // On alignment failure the result carries no overlap or covariance.
        if (!chain_.align(reference, reading, minimizer, outcome)) return false;
        transform = outcome.transform;
        Cloud moved = reading;
        // Overlap is measured on a moved copy of the reading. A failed move counts as zero
        // overlap.
        result.overlap = applyTransformation(moved, transform) ? chain_.overlap(reference, moved) : 0.0;
        // Written as a negated comparison so that a NaN overlap is rejected.
        if (!(result.overlap >= minOverlap)) return false;
        // Covariance and eigen ratio are only filled once the overlap gate has passed.
        result.covariance = outcome.covariance;
        // Judged at the matched points' centre: the lever arm of the
        // rotation about the map origin says nothing about degeneracy.
        result.eigenRatio = icp::degeneracyRatio(icp::recentredCovariance(outcome.covariance, outcome.centre));
        return icp::passesDegeneracyGate(result.eigenRatio, minEigenRatio);
    }

    const odometry::ParametersSlam& parameters_;
    MapSearch* mapSearch_;
    icp::Chain chain_;
    // Converted clouds keyed by key-frame id. Used only with icpCacheClouds, and bounded by
    // maxKeyFrames when that is non-zero.
    std::map<int, Cloud> cache_;
    // Time of the last successful proximity alignment, in key-frame time units.
    double lastProximitySuccess_ = 0;
    // Reused between calls by proximityCandidates.
    std::set<int> scratchIds_;
};

}  // namespace

// The implementation keeps a reference to parameters.slam and the raw map-search pointer, so both
// must outlive the returned object.
std::unique_ptr<ICP> ICP::build(const odometry::Parameters& parameters, MapSearch* mapSearch) {
    return std::make_unique<ICPImpl>(parameters, mapSearch);
}

}  // namespace slam
