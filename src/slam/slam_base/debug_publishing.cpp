/*
 * Fills one debug frame for the SLAM drivers: each routine opens a frame on the publisher, shows
 * the map, the VIO frames, the loop statistics, every key frame with its flags and links, every
 * map point with its flags and the optimiser's debug observations, then closes the frame. Both
 * routines first gather the current key frame's second-neighbour map points into a set that the
 * map-point flags read. Both draw covisibility links, point clouds, loop-closure edges and the
 * loop candidate through the same helpers. A current key frame the map has not committed is drawn
 * once more, with flag 2. ClassicDebugMap keeps its scratch containers between calls and resets
 * the step's loop state after the frame ends.
 */
#include "slam/slam_base/debug_publishing.hpp"

namespace slam {

void DebugLoopState::noteCandidate(
    const KeyFrame* candidate, const util::SE3& pose, std::size_t matches, std::size_t inliers) {
    // A null candidate stores -1 and leaves the previous poses in stats untouched; only the two
    // counts are always overwritten.
    bestCandidate = candidate ? candidate->id : -1;
    stats.matches = static_cast<std::int32_t>(matches);
    stats.inliers = static_cast<std::int32_t>(inliers);
    if (candidate) {
        stats.candidatePose = pose.matrix();
        // The given pose expressed relative to the candidate: the inverse of the candidate's map
        // pose composed with `pose`, so equal poses give the identity.
        stats.relativePose = (candidate->mapPose.inverse() * pose).matrix();
    }
}

namespace {

using Flags = DebugPublisher::Flags;

// Bits 0 to 7 of a map point.
Flags commonMapPointFlags(const Map& map, const KeyFrame& current, std::int32_t id,
    const absl::flat_hash_set<std::int32_t>& secondNeighbours, const BundleAdjuster* bundleAdjuster,
    const MapPointQuery* keyFrameCreator, const MapPointQuery* reRecognition) {
    Flags flags;
    // Bit 0 is set for a map point with an observer count of 0 or 1.
    flags.set(0, map.observerCount(id) < 2);
    // Without an adjuster, bits 1 and 2 stay clear, as bits 6 and 7 do without their queries.
    if (bundleAdjuster != nullptr) {
        flags.set(1, bundleAdjuster->containsMapPoint(id));
        flags.set(2, bundleAdjuster->isMapPointFixed(id));
    }
    flags.set(3, map.hasDescriptors(id));
    flags.set(4, map.hasObservation(current.id, id));
    flags.set(5, secondNeighbours.contains(id));
    if (keyFrameCreator != nullptr) flags.set(6, keyFrameCreator->reports(id));
    if (reRecognition != nullptr) flags.set(7, reRecognition->reports(id));
    return flags;
}

// Committed means the lookup with false as its second argument finds the key frame; the picture
// routine passes true to include the pending one.
bool isCommitted(const Map& map, const KeyFrame& k) { return map.findKeyFrame(k.id, false) != nullptr; }

void collectSecondNeighbours(
    const Map& map, MapSearch& search, const KeyFrame& current, absl::flat_hash_set<std::int32_t>& out) {
    // Cleared first because ClassicDebugMap reuses its set across steps; otherwise ids from
    // earlier steps would keep bit 5 set.
    out.clear();
    search.findSecondNeighborMapPoints(
        map, current, [&out](int id) { out.insert(id); }, true, 1);
}

// Covisibility links to key frames of smaller id, the point cloud and the
// loop-closure edges leaving k (steps both routines share).
void publishNeighbourhood(DebugPublisher& publisher, const Map& map, MapSearch& search, const KeyFrame& k) {
    search.findCovisibleKeyFrames(
        map, k,
        [&](int id) {
            // Only links towards smaller ids are drawn, so a pair of key frames that each list the
            // other is shown once, from its larger id.
            if (id < k.id) publisher.showKeyFrameLink(id, k.id, DebugPublisher::COVISIBILITY);
        },
        1);
    if (k.pointCloud) publisher.showKeyFramePointCloud(k.id, k.pointCloud);
    for (const LoopClosureEdge& edge : map.loopClosureEdgesOf(k.id)) {
        // Both ends are looked up with true, so an edge reaching a pending key frame still
        // resolves to a position.
        publisher.showLoopClosureEdge(map.keyFrame(edge.from, true).mapPose.translation,
            map.keyFrame(edge.to, true).mapPose.translation, edge.weight);
    }
}

// The loop candidate: its link when both key frames are committed, then its
// pose with every flag set.
void publishLoopCandidate(
    DebugPublisher& publisher, const Map& map, const KeyFrame& current, const DebugLoopState& loop) {
    // Without a candidate nothing is shown, not even the candidate pose.
    if (loop.bestCandidate < 0) return;
    const KeyFrame* candidate = map.findKeyFrame(loop.bestCandidate, false);
    if (candidate != nullptr && isCommitted(map, current)) {
        publisher.showKeyFrameLink(current.id, candidate->id, DebugPublisher::LOOP_CANDIDATE);
    }
    // The pose is shown under id -2 with every flag bit set, even when the link above was skipped
    // because the candidate is gone or the current key frame is pending.
    publisher.showKeyFrame(-2, current.time, loop.stats.candidatePose, Flags().set());
}

// The shared routine's key frame.
void publishSharedKeyFrame(
    DebugPublisher& publisher, const Map& map, MapSearch& search, const KeyFrame& k, Flags flags) {
    if (!map.hasCamera(0)) return;
    for (const KeyFrameConstraint& c : map.constraintsOfKeyFrame(k.id)) {
        if (c.kind == KeyFrameConstraint::ABSOLUTE_POSE) {
            publisher.showAbsolutePoseConstraint(c.absolutePose, k.mapPose.matrix());
        } else if (c.kind == KeyFrameConstraint::FLAGGED_IMU_STATE_PRIOR) {
            // Bit 9 marks a flagged IMU state prior; `flags` is a by-value copy, so the caller's
            // flags are not changed.
            flags.set(9);
        }
    }
    // mapPose * camera0.pose⁻¹ is camera 0's pose in the map (the picture code uses camera.pose *
    // mapPose⁻¹ as camera_T_world), whereas the classic routine shows mapPose itself.
    publisher.showKeyFrame(k.id, k.time, (k.mapPose * map.camera(0).pose.inverse()).matrix(), flags);
    if (map.hasImuState(k.id)) {
        const KeyFrameImuState& imu = map.imuState(k.id);
        publisher.showKeyFrameImuState(
            k.id, imu.velocity.cast<float>(), imu.gyroscopeBias.cast<float>(), imu.accelerometerBias.cast<float>());
    }
    // Drawn only when the map records an odometry link between the two; the classic routine draws
    // a link to any previous key frame.
    if (k.previous != nullptr && map.hasOdometryLink(k.previous->id, k.id)) {
        publisher.showKeyFrameLink(k.id, k.previous->id, DebugPublisher::ODOMETRY_LINK);
    }
    publishNeighbourhood(publisher, map, search, k);
    for (const LandmarkObservation& o : map.landmarkObservationsOfKeyFrame(k.id)) {
        publisher.showLandmarkObservation(
            map.landmark(o.landmarkId).pose.matrix(), o.pose.matrix(), static_cast<std::uint8_t>(o.accepted));
    }
}

}  // namespace

void publishDebugMap(DebugPublisher& publisher, const Map& map, const KeyFrame& current,
    const odometry::ParametersSlam&, const DebugMapSources& sources) {
    // Without camera 0 nothing reaches the publisher, not even beginFrame and endFrame.
    if (!map.hasCamera(0)) return;
    const std::unique_ptr<MapSearch> search = MapSearch::build();
    publisher.beginFrame();
    if (sources.frameSet != nullptr) {
        if (sources.frameSet->extras) publisher.showFrameSetExtras(*sources.frameSet->extras, sources.frameSet->tag);
        tracker::FrameSet::FrameList frames;
        sources.frameSet->getVioFrames(frames);
        publisher.showVioFrames(frames, current.id);
    }
    publisher.showMap(map);
    // The culling module draws its own data after the map and before the key frames.
    if (sources.mapCulling != nullptr) sources.mapCulling->visitKeyFrames(publisher);
    absl::flat_hash_set<std::int32_t> secondNeighbours;
    collectSecondNeighbours(map, *search, current, secondNeighbours);
    if (sources.loop != nullptr) {
        publisher.showLoopClosureStats(sources.loop->stats);
        publishLoopCandidate(publisher, map, current, *sources.loop);
    }
    absl::flat_hash_set<std::int32_t> priorKeyFrames;
    // Key frames holding a prior variable are gathered into a set, so the bit 7 test for each key
    // frame is a lookup.
    for (const VariableId& v : map.priorVariables()) {
        if (v.kind == VariableId::KEY_FRAME) priorKeyFrames.insert(v.id);
    }
    const BundleAdjuster* adjuster = sources.bundleAdjuster;
    for (const KeyFrame& k : map.keyFrames()) {
        Flags flags;
        if (adjuster != nullptr) {
            flags.set(0, adjuster->containsKeyFrame(k.id));
            flags.set(1, adjuster->isKeyFrameFixed(k.id));
        }
        flags.set(5, k.frameIndex < 0);
        if (sources.sharedVariables != nullptr) {
            flags.set(6, sources.sharedVariables->contains(VariableId{VariableId::KEY_FRAME, k.id}));
        }
        flags.set(7, priorKeyFrames.contains(k.id));
        publishSharedKeyFrame(publisher, map, *search, k, flags);
    }
    // A current key frame that is not yet committed is absent from map.keyFrames(), so it is drawn
    // here with bit 2 only.
    if (!isCommitted(map, current)) publishSharedKeyFrame(publisher, map, *search, current, Flags().set(2));
    for (const MapPoint& p : map.mapPoints()) {
        publisher.showMapPoint(p.id, p.position,
            commonMapPointFlags(
                map, current, p.id, secondNeighbours, adjuster, sources.keyFrameCreator, sources.reRecognition));
    }
    if (sources.debugObservations != nullptr) {
        for (const MapOptimizer::DebugObservation& o : *sources.debugObservations) publisher.showDebugObservation(o);
    }
    publisher.endFrame();
}

// --- Classic ---

void ClassicDebugMap::publish(DebugPublisher* publisher, const Step& step) {
    if (publisher == nullptr) return;
    const Map& map = *step.map;
    const KeyFrame& current = *step.current;
    publisher->beginFrame();
    if (step.frameSet != nullptr && step.frameSet->extras) {
        publisher->showFrameSetExtras(*step.frameSet->extras, step.frameSet->tag);
    }
    publisher->showMap(map);
    // The buffer is cleared first, so a step without a frame set shows an empty list instead of
    // the previous step's frames.
    vioFrames_.clear();
    if (step.frameSet != nullptr) step.frameSet->getVioFrames(vioFrames_);
    publisher->showVioFrames(vioFrames_, current.id);
    // Kept in a member because mapPointFlags reads the set later in this call.
    collectSecondNeighbours(map, *step.mapSearch, current, debugMapPoints_);
    if (map.findConstraint(current.id, KeyFrameConstraint::POSE_PRIOR) != nullptr) {
        // With a pose prior on the current key frame, its odometry pose is shown under id -2 with
        // bit 4.
        publisher->showKeyFrame(-2, current.time, current.odometryPose.matrix(), Flags().set(4));
    }
    if (step.loop != nullptr) {
        // The step's outcome is written into the loop state before the stats are shown.
        step.loop->stats.stage = step.loopOutcome;
        publisher->showLoopClosureStats(step.loop->stats);
        publishLoopCandidate(*publisher, map, current, *step.loop);
    }
    // A classic step must carry a bundle adjuster, a map search, a map and a current key frame;
    // all are dereferenced without a check.
    const BundleAdjuster& adjuster = *step.bundleAdjuster;
    for (const KeyFrame& k : map.keyFrames()) {
        Flags flags;
        flags.set(0, adjuster.containsKeyFrame(k.id));
        flags.set(1, adjuster.isKeyFrameFixed(k.id));
        flags.set(10, adjuster.isReferenceKeyFrame(k.id));
        publishKeyFrame(*publisher, step, k, flags);
    }
    if (!isCommitted(map, current)) publishKeyFrame(*publisher, step, current, Flags().set(2));
    for (const MapPoint& p : map.mapPoints()) publisher->showMapPoint(p.id, p.position, mapPointFlags(step, p.id));
    if (step.icpOdometry != nullptr) publisher->showIcpOdometry(*step.icpOdometry);
    if (step.icpLoopClosure != nullptr) publisher->showIcpLoopClosure(*step.icpLoopClosure);
    if (step.icpProximity != nullptr) publisher->showIcpProximity(*step.icpProximity);
    if (step.debugObservations != nullptr) {
        for (const MapOptimizer::DebugObservation& o : *step.debugObservations) publisher->showDebugObservation(o);
    }
    for (const Landmark& landmark : map.landmarks()) publisher->showLandmark(landmark.pose.matrix());
    publisher->endFrame();
    // The reset happens only after endFrame, so the next step starts with no candidate and zero
    // counts.
    if (step.loop != nullptr) step.loop->reset();
}

void ClassicDebugMap::publishKeyFrame(
    DebugPublisher& publisher, const Step& step, const KeyFrame& k, const DebugPublisher::Flags& flags) {
    const Map& map = *step.map;
    publisher.showKeyFrame(k.id, k.time, k.mapPose.matrix(), flags);
    if (k.previous != nullptr) publisher.showKeyFrameLink(k.id, k.previous->id, DebugPublisher::ODOMETRY_LINK);
    publishNeighbourhood(publisher, map, *step.mapSearch, k);
    for (const KeyFrameConstraint& c : map.constraintsOfKeyFrame(k.id)) {
        if (c.kind == KeyFrameConstraint::ABSOLUTE_POSE) {
            publisher.showAbsolutePoseConstraint(c.absolutePose, k.mapPose.matrix());
        }
    }
    // Observations of markers outside the loaded marker map (size 0) are
    // not shown.
    for (const LandmarkObservation& o : map.landmarkObservationsOfKeyFrame(k.id)) {
        // The size is compared exactly with 0; any other size, even a tiny one, is shown.
        if (o.size == 0.0f) continue;
        publisher.showLandmarkObservation(
            map.landmark(o.landmarkId).pose.matrix(), o.pose.matrix(), static_cast<std::uint8_t>(o.accepted));
    }
}

DebugPublisher::Flags ClassicDebugMap::mapPointFlags(const Step& step, std::int32_t id) const {
    Flags flags = commonMapPointFlags(
        *step.map, *step.current, id, debugMapPoints_, step.bundleAdjuster, step.keyFrameCreator, step.reRecognition);
    // Bit 9 is added to the shared bits 0 to 7, and only when a pose optimiser is present.
    if (step.poseOptimizer != nullptr) flags.set(9, step.poseOptimizer->isOutlier(id));
    return flags;
}

}  // namespace slam
