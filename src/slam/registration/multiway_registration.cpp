/*
 * Cuts a map's key frames into runs of consecutive key frames with multiwaySegmentSizes, merges
 * each run's clouds into its first key frame's frame, and aligns every pair of segments that has
 * at least one segment between them with the embedded ICP. Each successful alignment becomes a
 * loop-closure edge from the later segment's first key frame to the earlier one's. The edges go
 * into a scratch copy of the map built through a map slice, and the optimiser solves that copy.
 * Only the resulting key-frame poses are carried back to the map, through a second copy. The
 * scratch maps, slice, builder and apply context are members reused across calls, and constraints_
 * is emptied at the start of each call.
 */
#include "slam/registration/multiway_registration.hpp"

#include <stdexcept>
#include <string>
#include <utility>

#include "parameters/parameters.hpp"
#include "slam/map/map_slice.hpp"
#include "slam/map_optimizer/map_optimizer.hpp"
#include "slam/registration/icp.hpp"
#include "slam/search/map_search.hpp"

namespace slam {
namespace {

// A run of consecutive key frames in map order and their merged cloud; mergeClouds fills `cloud`,
// and alignPair skips a segment whose cloud is null or holds no points.
struct Segment {
    std::vector<const KeyFrame*> keyFrames;
    std::shared_ptr<util::PointCloud> cloud;  // first key frame's frame; null when not all linked
};

// The parameters of the embedded ICP: as given, without the cloud cache (the
// temporary segment records carry their first key frame's id, so a cached
// cloud would outlive changes of the segment).
odometry::Parameters icpParameters(const odometry::Parameters& parameters) {
    // Runs inside the constructor's initialiser list, so a bad setting fails construction before
    // the optimiser, search and ICP are built.
    if (parameters.slam.multiwaySegmentKeyFrames < 1) {
        throw std::invalid_argument("multiwaySegmentKeyFrames: must be at least 1");
    }
    odometry::Parameters copy = parameters;
    copy.slam.icpCacheClouds = false;
    return copy;
}

// The segment's clouds placed in its first key frame's frame along the
// odometry links; stays null when a link is missing.
void mergeClouds(Segment& segment, const Map& map) {
    auto merged = std::make_shared<util::PointCloud>();
    util::SE3 toFirst;
    // toFirst carries the current key frame's frame into the first one's by composing, step by
    // step, the inverse of each odometry link's relative pose. It is advanced before the cloud
    // test, so a key frame without a cloud does not shift the clouds after it.
    for (std::size_t i = 0; i < segment.keyFrames.size(); ++i) {
        const KeyFrame& k = *segment.keyFrames[i];
        if (i > 0) {
            // A missing previous pointer or odometry link ends the merge before segment.cloud is
            // assigned, so the segment keeps a null cloud and takes part in no pair.
            if (!k.previous || !map.hasOdometryLink(k.previous->id, k.id)) return;
            toFirst = toFirst * map.odometryLink(k.previous->id, k.id).relativePose.inverse().cast<float, float>();
        }
        if (!k.pointCloud) continue;
        // Normals only turn with the frame, so they take the rotation alone, while points take the
        // full transform, computed in double.
        const Eigen::Matrix3f rotation = toFirst.rotationMatrix().cast<float>();
        for (const Eigen::Vector3f& p : k.pointCloud->points) {
            merged->points.push_back(toFirst.transformPoint(p.cast<double>()).cast<float>());
        }
        for (const Eigen::Vector3f& n : k.pointCloud->normals) merged->normals.push_back(rotation * n);
    }
    Eigen::Vector3d sum = Eigen::Vector3d::Zero();
    for (const Eigen::Vector3f& p : merged->points) sum += p.cast<double>();
    // The mean of the merged points, summed in double; alignPair moves it into map coordinates to
    // gate pairs by distance. With no points the centroid is left as constructed.
    if (!merged->points.empty()) merged->centroid = (sum / static_cast<double>(merged->points.size())).cast<float>();
    segment.cloud = std::move(merged);
}

// The noise of the odometry link into the key frame, or null.
const PoseNoise* linkNoiseInto(const Map& map, const KeyFrame& keyFrame) {
    // Null for a key frame with no previous one or no link into it; alignPair then tries the other
    // segment's first key frame or skips the pair.
    if (!keyFrame.previous || !map.hasOdometryLink(keyFrame.previous->id, keyFrame.id)) return nullptr;
    return &map.odometryLink(keyFrame.previous->id, keyFrame.id).noise;
}

class MultiwayRegistrationImpl : public MultiwayRegistration {
public:
    explicit MultiwayRegistrationImpl(const odometry::Parameters& parameters)
        : parameters_(parameters.slam),
          icpParameters_(icpParameters(parameters)),
          optimizer_(MapOptimizer::build(parameters, 0)),
          mapSearch_(MapSearch::build()),
          icp_(ICP::build(icpParameters_, mapSearch_.get())),
          scratch_(Map::build()),
          poses_(Map::build()) {}

    bool registerSegments(Map& map) override {
        std::vector<Segment> segments = segment(map);
        // Adjacent segments are never paired, so with two segments no pair is tried and the call
        // returns false below.
        if (segments.size() < 2) return false;
        constraints_.clear();
        for (std::size_t i = 0; i < segments.size(); ++i) {
            // k starts at i + 2, so neighbouring segments are skipped: with four segments the
            // pairs are (0, 2), (0, 3) and (1, 3).
            for (std::size_t k = i + 2; k < segments.size(); ++k) alignPair(map, segments[i], segments[k]);
        }
        if (constraints_.empty()) return false;
        buildProblem(map);
        // The optimiser works on scratch_, which buildProblem filled from the map plus the new
        // edges; a failure returns before anything in `map` changes.
        if (optimizer_->optimize(*scratch_, &slice_) == MapOptimizer::FAILED) return false;
        // applyToMap copies the source's loop-closure edges that the target
        // lacks; the new edges belong to this registration alone, so the
        // poses travel in a fresh copy of the slice without them.
        MapSlice::extractSubmap(slice_, map, *poses_);
        // poses_ holds the slice's key frames as they stand in `map`, without the new edges, and
        // only their map poses are overwritten with the optimised ones.
        for (KeyFrame& k : poses_->keyFrames()) k.mapPose = scratch_->keyFrame(k.id, false).mapPose;
        // A fresh context on each call, so no setting from an earlier application carries over.
        context_ = MapSlice::ApplyContext();
        context_.source = poses_.get();
        context_.target = &map;
        context_.rigidCorrection = true;
        MapSlice::applyToMap(slice_, context_);
        return true;
    }

private:
    std::vector<Segment> segment(const Map& map) const {
        // The sizes sum to the key-frame count, so while key frames are walked in map order s
        // moves on exactly when the current segment is full and never passes the last one. An
        // empty map gives no segments.
        const std::vector<std::size_t> sizes =
            multiwaySegmentSizes(map.keyFrameCount(), static_cast<std::size_t>(parameters_.multiwaySegmentKeyFrames));
        std::vector<Segment> segments(sizes.size());
        std::size_t s = 0;
        for (const KeyFrame& k : map.keyFrames()) {
            if (segments[s].keyFrames.size() == sizes[s]) ++s;
            segments[s].keyFrames.push_back(&k);
        }
        for (Segment& segment : segments) mergeClouds(segment, map);
        return segments;
    }

    void alignPair(const Map& map, const Segment& a, const Segment& b) {
        if (!a.cloud || !b.cloud || a.cloud->points.empty() || b.cloud->points.empty()) return;
        const KeyFrame& firstA = *a.keyFrames.front();
        const KeyFrame& firstB = *b.keyFrames.front();
        // Centroids are stored in each segment's first key frame's frame, so that key frame's map
        // pose puts them in map coordinates; pairs farther apart than multiwayMaxSegmentDistance
        // are not aligned.
        const Eigen::Vector3d centreA = firstA.mapPose.transformPoint(a.cloud->centroid.cast<double>());
        const Eigen::Vector3d centreB = firstB.mapPose.transformPoint(b.cloud->centroid.cast<double>());
        if ((centreA - centreB).norm() > parameters_.multiwayMaxSegmentDistance) return;
        const PoseNoise* noise = linkNoiseInto(map, firstB);
        if (!noise) noise = linkNoiseInto(map, firstA);
        if (!noise) return;
        // Both segments go in as records with their first key frame's id and map pose, under the
        // multiway minimum overlap and eigenvalue ratio.
        const ICP::Result result = icp_->compute(record(firstA, a), record(firstB, b), *noise,
            parameters_.multiwayMinOverlap, parameters_.multiwayMinEigenRatio, false);
        if (!result.success) return;
        LoopClosureEdge edge;
        edge.from = firstB.id;
        edge.to = firstA.id;
        edge.relativePose = result.pose;
        // Each noise component of the ICP result is scaled by loopClosureEdgeNoiseScale.
        for (std::size_t j = 0; j < edge.noise.size(); ++j) {
            edge.noise[j] = result.noise[j] * parameters_.loopClosureEdgeNoiseScale;
        }
        edge.weight = 1.0;
        constraints_.push_back(edge);
    }

    // A key-frame record with the first key frame's id and map pose and the
    // segment's merged cloud.
    static KeyFrame record(const KeyFrame& first, const Segment& segment) {
        KeyFrame k;
        k.id = first.id;
        k.time = first.time;
        k.mapPose = first.mapPose;
        k.pointCloud = segment.cloud;
        return k;
    }

    void buildProblem(Map& map) {
        // The slice takes the fixed cameras and every key frame; without absolute pose priors the
        // first key frame is held fixed.
        builder_.reset(map).addFixedCameras().addAllKeyFrames(true);
        if (!parameters_.useAbsolutePosePrior && map.keyFrameCount() > 0) {
            builder_.setKeyFrameFixed(map.keyFrames().begin()->id, true);
        }
        builder_.build(slice_);
        MapSlice::extractSubmap(slice_, map, *scratch_);
        for (const KeyFrame& k : scratch_->keyFrames())
            scratch_->removeConstraints(k.id, KeyFrameConstraint::POSE_PRIOR);
        for (const LoopClosureEdge& c : constraints_) {
            // An edge the scratch map already holds between the same two key frames is overwritten
            // with the new alignment.
            LoopClosureEdge& edge = scratch_->loopClosureEdgeOrCreate(c.from, c.to);
            edge.relativePose = c.relativePose;
            edge.noise = c.noise;
            edge.weight = 1.0;
        }
    }

    // A reference: the parameters passed to build must outlive this object.
    const odometry::ParametersSlam& parameters_;
    // Members are initialised in declaration order, and icpParameters_ and mapSearch_ come before
    // icp_, which is built from both.
    const odometry::Parameters icpParameters_;
    std::unique_ptr<MapOptimizer> optimizer_;
    std::unique_ptr<MapSearch> mapSearch_;
    std::unique_ptr<ICP> icp_;
    std::unique_ptr<Map> scratch_;
    std::unique_ptr<Map> poses_;  // the optimised poses without the new edges
    MapSlice slice_;
    MapSlice::Builder builder_;
    MapSlice::ApplyContext context_;
    std::vector<LoopClosureEdge> constraints_;
};

}  // namespace

std::vector<std::size_t> multiwaySegmentSizes(std::size_t n, std::size_t segmentKeyFrames) {
    std::vector<std::size_t> sizes;
    for (std::size_t i = 0; i < n; ++i) {
        // A new segment starts only when the last one is full and at least segmentKeyFrames key
        // frames, this one included, remain; otherwise the key frame joins the last segment. For n
        // = 7 and 3 this gives 3, 4; for n = 2 and 3 a single 2.
        if (sizes.empty() || (n >= i + segmentKeyFrames && sizes.back() >= segmentKeyFrames)) {
            sizes.push_back(1);
        } else {
            ++sizes.back();
        }
    }
    return sizes;
}

std::unique_ptr<MultiwayRegistration> MultiwayRegistration::build(const odometry::Parameters& parameters) {
    return std::make_unique<MultiwayRegistrationImpl>(parameters);
}

}  // namespace slam
