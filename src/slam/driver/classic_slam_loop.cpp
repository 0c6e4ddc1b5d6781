// Relocalisation and loop detection of the classic SLAM driver.
#include "slam/driver/classic_slam_impl.hpp"

namespace slam {

bool SyncSlamImpl::relocalize(Step& step) {
    KeyFrame& keyFrame = *step.keyFrame;
    // The attempts below may move the key frame's pose; a failed relocalisation puts back this
    // predicted pose, so the step goes on from where the odometry placed it.
    const util::SE3 remembered = keyFrame.mapPose;
    const Camera& camera = *step.firstCamera;
    util::SE3 registeredPose;
    bool registered = false;
    bool confirmed = false;
    // After an odometry restart the place is most likely one the map saw
    // moments ago, which the recognition outside the local map leaves out
    // (reRecognitionMinTimeGap), and the key frame's predicted pose is in
    // the old odometry world: the whole map is searched at once, as in a map
    // loaded at start.
    const bool afterRestart = restartRelocalizationFailures >= 0;
    // The recognition route runs only in a map that has tracked before and not after an odometry
    // restart; the other cases go straight to the single-shot localiser below.
    if (hasTrackedOnce && !afterRestart) {
        reRecognition->matchMapPointsOutsideLocalMap(*map, keyFrame, camera, false, true, reRecognitionResult);
        noteCandidate();
        if (!reRecognitionResult.keyFrame) {
            // Counts consecutive steps without any candidate; a candidate resets it, even one
            // whose pose is then not confirmed.
            ++relocalizationFailures;
        } else {
            relocalizationFailures = 0;
            if (step.image && debugPublisher && debugPublisher->isEnabled(DebugPublisher::RE_RECOGNITION)) {
                debugPublisher->publishImage(DebugPublisher::RE_RECOGNITION, reRecognition->debugImage(*step.image));
            }
            // The recognition's matches go to the deduplicator before the pose is checked.
            deduplicator->deduplicate(*map, reRecognitionResult.matches);
            confirmed = confirmPose(step, registeredPose, registered);
        }
    }
    // Example: with lostFramesLimit 5, five steps in a row without a candidate make each later
    // step also try the single-shot localiser, until a recognition finds a candidate again.
    const bool singleShot = !hasTrackedOnce || afterRestart ||
        relocalizationFailures >= static_cast<std::uint32_t>(slamParameters.lostFramesLimit);
    // The single-shot localiser writes into the same recognition result, so the candidate noted
    // and the matches deduplicated are now its own.
    if (!confirmed && singleShot && singleShotLocalizer->localize(*map, camera, reRecognitionResult)) {
        noteCandidate();
        deduplicator->deduplicate(*map, reRecognitionResult.matches);
        if (step.image && debugPublisher && debugPublisher->isEnabled(DebugPublisher::SINGLE_SHOT_LOCALIZER)) {
            debugPublisher->publishImage(
                DebugPublisher::SINGLE_SHOT_LOCALIZER, singleShotLocalizer->visualize(*step.image));
        }
        confirmed = confirmPose(step, registeredPose, registered);
    }
    if (!confirmed) {
        keyFrame.mapPose = remembered;
        return false;
    }
    // Success ends the lost state: the failure counts start over and the step's map counts as
    // changed.
    tracking = true;
    hasTrackedOnce = true;
    lostFrames = 0;
    relocalizationFailures = 0;
    step.mapChanged = true;
    // Only a confirmation by point-cloud registration gives a new pose; local map tracking leaves
    // the pose it reached in the key frame.
    if (registered) keyFrame.mapPose = registeredPose;
    return true;
}

void SyncSlamImpl::noteCandidate() {
    const ReRecognition::Result& r = reRecognitionResult;
    // The candidate may be null when nothing was recognised; the debug state still records the
    // counts.
    debugLoop.noteCandidate(r.keyFrame, r.pose, r.statistics.descriptorMatchCount, r.matches.size());
}

bool SyncSlamImpl::confirmPose(Step& step, util::SE3& registeredPose, bool& registered) {
    registered = false;
    // With registration enabled, a recognised key frame is confirmed by registration alone. A
    // result without a key frame falls back to local map tracking, and `registered` then stays
    // false.
    if (step.icpAvailable && slamParameters.icpLoopClosureRefinement) {
        step.loop.icpUsed = true;
        if (reRecognitionResult.keyFrame) {
            registered = icpLoop(*step.keyFrame, step.loop, registeredPose);
            return registered;
        }
        return localMapTracking(*step.keyFrame, true);
    }
    step.loop.icpUsed = false;
    return localMapTracking(*step.keyFrame, true);
}

bool SyncSlamImpl::icpLoop(KeyFrame& keyFrame, LoopClosureResult& loop, util::SE3& poseOut) {
    // The recognised key frame is looked up again by id; without it, nothing is registered and the
    // loop fails.
    loop.keyFrame = map->findKeyFrame(reRecognitionResult.keyFrame->id, false);
    if (!loop.keyFrame) return false;
    // The key frame's current map pose is the starting guess. The result is relative to the loop
    // key frame and is composed with that key frame's pose, so `poseOut` is a map pose. On failure
    // `poseOut` is left untouched.
    loop.icpResult = icp->refineLoopClosureTransform(*map, *loop.keyFrame, keyFrame, keyFrame.mapPose);
    if (loop.icpResult.success) poseOut = loop.keyFrame->mapPose * loop.icpResult.pose;
    return loop.icpResult.success;
}

void SyncSlamImpl::detectLoop(Step& step) {
    KeyFrame& keyFrame = *step.keyFrame;
    LoopClosureResult& loop = step.loop;
    if (debugPublisher) debugPublisher->showLoopClosureStage(DebugPublisher::LOOP_STARTED);
    reRecognition->matchMapPointsOutsideLocalMap(*map, keyFrame, *step.firstCamera, false, true, reRecognitionResult);
    noteCandidate();
    util::SE3 registeredPose;
    if (reRecognitionResult.keyFrame) {
        if (step.image && debugPublisher && debugPublisher->isEnabled(DebugPublisher::RE_RECOGNITION)) {
            debugPublisher->publishImage(DebugPublisher::RE_RECOGNITION, reRecognition->debugImage(*step.image));
        }
        loop.keyFrame = map->findKeyFrame(reRecognitionResult.keyFrame->id, false);
        bool registrationFailed = false;
        if (step.icpAvailable && slamParameters.icpLoopClosureRefinement) {
            loop.icpUsed = true;
            registrationFailed = !icpLoop(keyFrame, loop, registeredPose);
        } else {
            loop.icpUsed = false;
        }
        // Without registration `registrationFailed` stays false, so the world move takes the
        // recognition's own pose.
        if (loop.keyFrame && !registrationFailed && worlds->worldOf(loop.keyFrame->id) != worlds->current()) {
            // A place of another world: a loop closure would hold this
            // world's first key frame fixed; the world moves instead.
            moveIntoWorldOf(step, loop.keyFrame->id, loop.icpUsed ? registeredPose : reRecognitionResult.pose);
            return;
        }
        if (loop.keyFrame && !registrationFailed) {
            // The statistics are reset so that they describe only this closing attempt.
            loopClosureStats = LoopClosureStats();
            LoopClosureRequest request;
            request.icpPose = loop.icpUsed ? &registeredPose : nullptr;
            request.matches = &reRecognitionResult.matches;
            request.maxIdGap = slamParameters.loopChainLimit;
            loop.found = loopClosureOptimizer->closeLoop(*map, keyFrame, *loop.keyFrame, request, loopClosureStats);
            debugLoop.stats.stage = loop.found ? DebugPublisher::LOOP_ACCEPTED : DebugPublisher::LOOP_REJECTED;
            if (debugPublisher) debugPublisher->showLoopClosureStage(debugLoop.stats.stage);
        }
    }
    if (loop.found) {
        step.mapChanged = true;
        if (slamParameters.addLoopClosureEdges) {
            // Without registration, the relative pose is read from the map poses after closeLoop,
            // that is, as the optimiser left them.
            addLoopEdge(keyFrame, *loop.keyFrame,
                loop.icpUsed ? loop.icpResult.pose : loop.keyFrame->mapPose.inverse() * keyFrame.mapPose);
        }
        return;
    }
    // Proximity detection runs whenever no loop was accepted: when there was no candidate, when
    // the lookup or registration failed, or when the optimiser rejected the loop.
    if (step.icpAvailable && slamParameters.icpProximityDetection) detectProximityLoop(step);
}

void SyncSlamImpl::detectProximityLoop(Step& step) {
    KeyFrame& keyFrame = *step.keyFrame;
    LoopClosureResult& loop = step.loop;
    loop.proximityTried = true;
    // `loop.proximityKeyFrame` is handed to the detection and read only after it.
    loop.proximityResult = icp->proximityDetection(*map, loop.proximityKeyFrame, keyFrame);
    // Nearness to a key frame of another world, in another frame, means nothing.
    if (loop.proximityResult.success && loop.proximityKeyFrame &&
        worlds->worldOf(loop.proximityKeyFrame->id) == worlds->current()) {
        const util::SE3 pose = loop.proximityKeyFrame->mapPose * loop.proximityResult.pose;
        LoopClosureRequest request;
        request.icpPose = &pose;
        request.maxIdGap = slamParameters.loopChainLimit;
        // The proximity attempt's statistics are thrown away, so loopClosureStats keeps those of
        // the recognition attempt.
        LoopClosureStats scratch;
        loop.proximityFound =
            loopClosureOptimizer->closeLoop(*map, keyFrame, *loop.proximityKeyFrame, request, scratch);
    }
    if (!loop.proximityFound) {
        // `proximityTried` stays true only for a proximity loop that closed.
        loop.proximityTried = false;
        return;
    }
    step.mapChanged = true;
    if (slamParameters.addLoopClosureEdges) addLoopEdge(keyFrame, *loop.proximityKeyFrame, loop.proximityResult.pose);
}

// The edge's noise is the odometry link's, scaled; a key frame without an
// odometry link has no noise to scale and gets no edge (an edge of zero
// noise would be a constraint of infinite weight).
void SyncSlamImpl::addLoopEdge(
    const KeyFrame& keyFrame, const KeyFrame& loopKeyFrame, const util::SE3& loop_T_keyFrame) {
    if (!keyFrame.previous || !map->hasOdometryLink(keyFrame.previous->id, keyFrame.id)) return;
    const PoseNoise& linkNoise = map->odometryLink(keyFrame.previous->id, keyFrame.id).noise;
    // An edge that already exists between the two key frames is overwritten rather than
    // duplicated.
    LoopClosureEdge& edge = map->loopClosureEdgeOrCreate(keyFrame.id, loopKeyFrame.id);
    edge.relativePose = loop_T_keyFrame;
    for (std::size_t i = 0; i < linkNoise.size(); ++i) {
        // The noise is scaled element by element. Example: a scale of 10 on a link noise of 0.01
        // gives 0.1.
        edge.noise[i] = slamParameters.loopClosureEdgeNoiseScale * linkNoise[i];
    }
}

}  // namespace slam
