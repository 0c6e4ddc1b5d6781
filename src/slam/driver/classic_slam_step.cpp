// The per-frame step of the classic SLAM driver.
#include <cmath>
#include <stdexcept>

#include <absl/container/flat_hash_map.h>

#include "slam/driver/classic_slam_impl.hpp"
#include "slam/map/map_transform.hpp"
#include "slam/slam_base/key_frame_image_info_picture.hpp"
#include "tracker/frames/depth_frame.hpp"
#include "util/error.hpp"

namespace slam {
namespace {

// Constraint kinds this step asks the map about: kAbsolutePoseKind is read by keyFrameDecision and
// absoluteAlignmentReached, and kPosePriorKind by commit.
constexpr int kAbsolutePoseKind = 1;
constexpr int kPosePriorKind = 3;
// fillKeyFrameOutputs reports at most this many key frames: the current one and up to four of its
// predecessors along the previous links.
constexpr std::size_t kMaxKeyFrameOutputs = 5;

// The map pose is inverted, so the output carries the world-to-camera matrix that camera_T_world
// names.
Slam::Result::KeyFrame keyFrameOutput(const KeyFrame& k) {
    Slam::Result::KeyFrame out;
    out.time = k.time;
    out.frameNumber = static_cast<std::uint32_t>(k.frameIndex);
    out.camera_T_world = k.mapPose.inverse().matrix();
    return out;
}

// poses[1] and poses[2] put the registration's final and initial relative poses into the map frame
// by composing them after the reference's map pose. Without a reference those two are left
// default-constructed.
DebugPublisher::Registration debugRegistration(
    const ICP::Result& r, const KeyFrame& current, const KeyFrame* reference) {
    DebugPublisher::Registration out;
    out.success = r.success;
    out.poses[0] = current.mapPose.matrix();
    if (reference) {
        out.poses[1] = (reference->mapPose * r.pose).matrix();
        out.poses[2] = (reference->mapPose * r.initialPose).matrix();
    }
    out.clouds[0] = r.referenceCloud;
    out.clouds[1] = r.readingCloud;
    return out;
}

}  // namespace

// A frame coming from outside may always trigger one restart.
bool SyncSlamImpl::process(const Slam::Input& input, Slam::Result& result) { return runStep(input, result, true); }

// A restart runs the step once more on the cleared map, and never restarts
// again (a localiser asking for it on an empty map would recurse for ever).
bool SyncSlamImpl::runStep(const Slam::Input& input, Slam::Result& result, bool mayRestart) {
    Step step;
    step.mayRestart = mayRestart;
    // Registration runs before tracking, so tracking starts from the ICP-refined pose when there
    // is one.
    beginStep(input, result, step);
    refineByRegistration(step, result);
    // Dereferences the map's first camera, so the map must hold at least one camera here.
    step.firstCamera = &*map->cameras().begin();
    step.image = input.frameSet->bitmapAt(0, scratchFrames);
    // These are members that are reset each step, so that a previous frame's matches never reach
    // deduplication, forget or debug publishing.
    reRecognitionResult = ReRecognition::Result();
    debugLoop.reset();
    track(step);
    if (step.restart) {
        // The retry goes through beginStep again, which clears the result, so nothing from the
        // aborted attempt is reported.
        clearMap();
        return runStep(input, result, false);
    }
    // Optimization runs before fillResult, so the reported poses include it. Culling of the
    // previous key frame in afterCommit comes only after the result is filled.
    if (step.committed) optimize(step);
    fillResult(*step.keyFrame, result, step.tracked, step.numericalError);
    if (step.committed) afterCommit(step);
    finishStep(step, result);
    return true;
}

void SyncSlamImpl::beginStep(const Slam::Input& input, Slam::Result& result, Step& step) {
    // The result object is reused between calls, so every field this step may set is cleared
    // first.
    result.mapPoints.clear();
    result.keyFrames.clear();
    result.mesh.reset();
    result.pointCloud.reset();
    result.icpRefined = false;
    result.localized = false;
    result.numericalError = false;
    if (input.poseTrail.empty()) {
        throw std::runtime_error(
            "Quorvane error: a SLAM input without a pose trail: Slam::Input::poseTrail must hold at least the key "
            "frame's own pose (first)");
    }
    // A placeholder output built from poseTrail[0] ensures keyFrames[0] exists. fillResult later
    // overwrites or rebuilds it.
    Slam::Result::KeyFrame current;
    current.frameNumber = static_cast<std::uint32_t>(input.frameIndex);
    current.camera_T_world = input.poseTrail[0].camera_T_world;
    current.time = input.poseTrail[0].time;
    result.keyFrames.push_back(current);
    if (input.externalPoseActive) bundleAdjuster->setExternallyReferenced();
    // A restarted odometry's poses are in a new world: the key frame is
    // placed by relocalisation, not linked to the stored ones.
    if (input.odometryRestarted) keyFrameCreator->forgetTracks();
    // Setting restartRelocalizationFailures to 0 opens the after-restart phase that track tests
    // with ">= 0". A value of -1 in newWorldStart means no new world has been started.
    if (input.odometryRestarted && map->keyFrameCount() > 0) {
        tracking = false;
        restartRelocalizationFailures = 0;
        newWorldStart = -1;
        // The stored key frames are no longer linked to the new ones by the
        // odometry: the recognition may find any of them, however recent.
        reRecognition->setUnlinkedKeyFrames(map->keyFramesReversed().begin()->id);
    }

    // The creator is told whether tracking is lost. Its pending key frame is what the rest of the
    // step works on, and it stays uncommitted until commit.
    keyFrameCreator->process(*map, input, !tracking);
    step.input = &input;
    step.keyFrame = map->pendingKeyFrame();
    step.previous = step.keyFrame->previous;
    attachPointCloud(input, *step.keyFrame);
    if (slamParameters.aprilTagsEnabled) aprilTag->process(*input.frameSet, *map);
}

void SyncSlamImpl::attachPointCloud(const Slam::Input& input, KeyFrame& keyFrame) {
    // An input cloud is preferred when enabled and non-empty. Otherwise the primary depth frame's
    // cloud is copied. With neither, pointCloud is left as it was.
    if (useInputPointCloud && !input.pointCloud.points.empty()) {
        keyFrame.pointCloud = std::make_shared<util::PointCloud>(input.pointCloud);
        return;
    }
    if (!input.frameSet->hasDepth(scratchFrames)) return;
    const std::shared_ptr<tracker::DepthFrame> depth = input.frameSet->primaryDepthFrame(scratchFrames);
    if (!depth) return;
    const util::PointCloud* cloud = depth->getPointCloud();
    if (cloud) keyFrame.pointCloud = std::make_shared<util::PointCloud>(*cloud);
}

void SyncSlamImpl::refineByRegistration(Step& step, Slam::Result& result) {
    KeyFrame& keyFrame = *step.keyFrame;
    // ICP also needs the current key frame's point cloud. Odometry refinement further needs a
    // previous key frame with a cloud.
    step.icpAvailable = icp && slamParameters.icpEnabled && keyFrame.pointCloud;
    step.icpRan =
        step.icpAvailable && step.previous && step.previous->pointCloud && slamParameters.icpOdometryRefinement;
    if (!step.icpRan) return;
    step.icpOdometry = icp->refineVioTransform(*map, *step.previous, keyFrame);
    if (!step.icpOdometry.success) return;
    KeyFrameLink& link = map->odometryLink(step.previous->id, keyFrame.id);
    // The link keeps its former noise but takes the inverse of the registered pose. The key
    // frame's map pose becomes the previous map pose composed with the registered relative pose.
    link = KeyFrameLink::makeRelativePose(step.icpOdometry.pose.inverse(), link.noise);
    keyFrame.mapPose = step.previous->mapPose * step.icpOdometry.pose;
    result.icpRefined = true;
}

void SyncSlamImpl::track(Step& step) {
    // Being lost means, in landmark mode, that the localizer is not localized; otherwise it means
    // the tracking flag is off.
    const bool notTracking = slamParameters.landmarkLocalization ? !landmarkLocalizer->isLocalized() : !tracking;
    if (!notTracking) {
        trackWhileTracking(step);
        return;
    }
    if (slamParameters.landmarkLocalization) {
        // In landmark mode a lost frame is committed and reported as tracked whatever localize
        // returns.
        landmarkLocalizer->localize(*map, reRecognitionResult);
        step.tracked = true;
        commit(step);
        return;
    }
    // This is read before relocalize, because the success branch resets the counter to -1.
    const bool afterRestart = restartRelocalizationFailures >= 0;
    if (!relocalize(step)) {
        step.tracked = false;
        step.committed = false;
        // The frame is dropped unless the attempts after a restart are used up. In that case the
        // key frame starts a new world at its odometry pose.
        if (!giveUpRelocalizationAfterRestart()) return;
        // A map that is not held fixed goes on with the key frame where the
        // odometry places it, unlinked, rather than stop growing; a later
        // loop closure can join the two parts.
        tracking = true;
        followNewestWithoutLink(*step.keyFrame);
        worlds->startNew(step.keyFrame->id);
        newWorldStart = step.keyFrame->id;
        commit(step);
        return;
    }
    restartRelocalizationFailures = -1;
    // After a restart, the relocalised key frame follows the newest stored one, and the worlds
    // record joins it to the recognised key frame's world.
    if (afterRestart) {
        followNewestWithoutLink(*step.keyFrame);
        if (reRecognitionResult.keyFrame) worlds->enter(step.keyFrame->id, reRecognitionResult.keyFrame->id);
    }
    step.tracked = true;
    commit(step);
}

bool SyncSlamImpl::returnToEarlierWorld(Step& step) {
    // Matching against the unlinked key frames is tried only while a new world is open, that is
    // while newWorldStart holds a key frame id.
    if (newWorldStart < 0) return false;
    reRecognition->matchUnlinkedKeyFrames(*map, *step.keyFrame, *step.firstCamera, reRecognitionResult);
    noteCandidate();
    if (!reRecognitionResult.keyFrame) return false;
    moveIntoWorldOf(step, reRecognitionResult.keyFrame->id, reRecognitionResult.pose);
    return true;
}

// The current world's key frames are one rigid frame (the odometry links
// each part, relocalisations put the parts in one frame), so the recognised
// pose moves them all, with the map points only they see (turned about the
// vertical only: both worlds are levelled with gravity); the matched points
// then join the two parts of the map. The outputs follow into the
// recognised world.
void SyncSlamImpl::moveIntoWorldOf(Step& step, int recognisedKeyFrameId, const util::SE3& recognisedPose) {
    moveCurrentWorldInto(*map, *worlds, recognisedKeyFrameId, levelMove(step.keyFrame->mapPose, recognisedPose));
    deduplicator->deduplicate(*map, reRecognitionResult.matches);
    newWorldStart = -1;
    step.mapChanged = true;
    step.worldMoved = true;
}

// The key frame of a restarted odometry follows the newest stored one, with
// no odometry link between them: a loop closure's chain stops there instead
// of running off the start of the new part ("detached loop closure").
void SyncSlamImpl::followNewestWithoutLink(KeyFrame& keyFrame) {
    // A key frame that already has a predecessor, or an empty map, is left alone.
    // keyFramesReversed begins with the newest key frame.
    if (keyFrame.previous || map->keyFrameCount() == 0) return;
    keyFrame.previous = &*map->keyFramesReversed().begin();
}

bool SyncSlamImpl::giveUpRelocalizationAfterRestart() {
    // Outside the after-restart phase, or with a fixed map, this returns false and the counter
    // never advances.
    if (restartRelocalizationFailures < 0 || slamParameters.fixedMap) return false;
    ++restartRelocalizationFailures;
    // With relocalizationAttemptsAfterRestart = 3, the counter goes 0→1 (false), 1→2 (false), 2→3
    // (true and reset to -1), so the third failure gives up.
    if (restartRelocalizationFailures < slamParameters.relocalizationAttemptsAfterRestart) return false;
    restartRelocalizationFailures = -1;
    return true;
}

void SyncSlamImpl::trackWhileTracking(Step& step) {
    if (returnToEarlierWorld(step)) {
        step.tracked = true;
        commit(step);
        return;
    }
    KeyFrame& keyFrame = *step.keyFrame;
    // Loop closure is skipped under an external pose, while lost, on a loaded fixed map, or when
    // it is disabled.
    const bool tryLoopClosure = !step.input->externalPoseActive && tracking &&
        !(mapLoaded && slamParameters.fixedMap) && slamParameters.loopClosureEnabled;
    bool landmarkLocalized = false;
    if (tryLoopClosure) {
        if (slamParameters.landmarkLocalization) {
            landmarkLocalized = landmarkLocalizer->localize(*map, reRecognitionResult);
            // A restart is requested only on the first attempt of the frame, so the retry in
            // runStep cannot ask again.
            if (!landmarkLocalized && step.mayRestart && landmarkLocalizer->shouldReset(*map)) {
                step.restart = true;
                return;
            }
        } else {
            detectLoop(step);
        }
    }
    // A pose from a world move, loop closure or landmark localisation is taken as tracked without
    // local map tracking.
    if (step.worldMoved || step.loop.found || step.loop.proximityFound || landmarkLocalized ||
        !slamParameters.localMapTrackingEnabled) {
        step.tracked = true;
        commit(step);
        return;
    }
    if (step.icpRan && step.icpOdometry.success) {
        // After successful ICP odometry, the pose optimizer alone decides tracking, with its third
        // argument true and no map-point count.
        step.tracked = poseOptimizer->optimize(*map, keyFrame, true);
    } else {
        step.tracked = localMapTracking(keyFrame, false);
        if (step.image && debugPublisher && debugPublisher->isEnabled(DebugPublisher::POSE_OPTIMIZER)) {
            debugPublisher->publishImage(
                DebugPublisher::POSE_OPTIMIZER, poseOptimizer->debugImage(*map, *step.image, keyFrame));
        }
    }
    if (step.tracked) {
        tracking = true;
        hasTrackedOnce = true;
        lostFrames = 0;
        relocalizationFailures = 0;
    } else if (mapLoaded && slamParameters.fixedMap) {
        ++lostFrames;
        // After lostFramesLimit consecutive failures, tracking stops, the frame is not committed,
        // and the previous key frame is removed, merging its odometry links when it can.
        if (lostFrames >= static_cast<std::uint32_t>(slamParameters.lostFramesLimit)) {
            tracking = false;
            step.committed = false;
            if (step.previous) {
                forget(step, step.previous);
                removeKeyFrame(keyFrame.id, *step.previous);
                step.previous = nullptr;
            }
            return;
        }
    }
    commit(step);
}

void SyncSlamImpl::commit(Step& step) {
    // The committed key frame may live at another address, so step.keyFrame is repointed before
    // anything else reads it.
    step.keyFrame = &map->commitPendingKeyFrame();
    step.committed = true;
    const KeyFrame& k = *step.keyFrame;
    // When the new key frame carries a pose prior, the previous key frame's priors are removed, so
    // the prior moves forward to the newest key frame.
    if (slamParameters.keepPosePriorOnNewestOnly && k.previous && map->findConstraint(k.id, kPosePriorKind)) {
        map->removeConstraints(k.previous->id, kPosePriorKind);
    }
}

void SyncSlamImpl::optimize(Step& step) {
    // A fixed map is never optimized.
    if (slamParameters.fixedMap) return;
    const bool loop = step.loop.found || step.loop.proximityFound;
    if (slamParameters.multiwayAfterLoopClosure && loop && multiwayRegistration) {
        multiwayRegistration->registerSegments(*map);
    }
    BundleAdjuster::MapOptimizationArgs args;
    const int every = slamParameters.globalEveryKeyFrames;
    // Global adjustment runs after a loop closure (when enabled), or once the kept key frames
    // since the last global pass reach globalEveryKeyFrames. For example, with 10 it runs on the
    // step after the tenth kept key frame. Proximity loops only trigger multiway registration.
    if ((slamParameters.globalAfterLoopClosure && step.loop.found) ||
        (every > 0 && keyFramesSinceGlobalAdjustment >= static_cast<std::uint32_t>(every))) {
        args.kind = BundleAdjuster::GLOBAL;
        keyFramesSinceGlobalAdjustment = 0;
    }
    if (optimizeMap(args) == BundleAdjuster::FAILED) {
        util::warn("SLAM back-end: numerical error");
        step.numericalError = true;
    }
}

bool SyncSlamImpl::localMapTracking(KeyFrame& keyFrame, bool afterRelocalization) {
    // Once the pose is optimized, map points seen only by this key frame are re-placed from depth
    // at the new pose. Points shared with other key frames that have descriptors count as tracked.
    if (!poseOptimizer->optimize(*map, keyFrame, false)) return false;
    int count = 0;
    const KeyFrameImageInfo* rs = rollingShutterDepth ? rollingShutterInfo(keyFrame.id, *map) : nullptr;
    for (const MapPointObservation& o : map->observationsOfKeyFrame(keyFrame.id)) {
        if (map->observerCount(o.mapPointId) == 1) {
            Eigen::Vector3d position;
            if (MapPointObservation::pointFromDepth(o, keyFrame.mapPose, *map, position, rs)) {
                map->mapPoint(o.mapPointId).position = position;
            }
        } else if (map->hasDescriptors(o.mapPointId)) {
            ++count;
        }
    }
    // For example, with minTrackedMapPoints = 20, nineteen such shared points mean lost.
    return count >= (afterRelocalization ? slamParameters.minTrackedMapPointsAfterRelocalization
                                         : slamParameters.minTrackedMapPoints);
}

bool SyncSlamImpl::keyFrameDecision(const KeyFrame& k) const {
    // A key frame is kept when it has loop-closure edges, when it sees landmarks while lost, or
    // when it is the first with an absolute pose after one without.
    if (!map->loopClosureEdgesOf(k.id).empty()) return true;
    const bool notTracking = slamParameters.landmarkLocalization ? !landmarkLocalizer->isLocalized() : !tracking;
    if (notTracking && !map->landmarkObservationsOfKeyFrame(k.id).empty()) return true;
    if (map->findConstraint(k.id, kAbsolutePoseKind) && k.previous &&
        !map->findConstraint(k.previous->id, kAbsolutePoseKind)) {
        return true;
    }
    // The camera's optical axis is the rotation's third column. With a 10° threshold, c = cos 10°
    // ≈ 0.985, so axes whose dot product is at least 0.985 count as alike.
    const float c = static_cast<float>(std::cos(slamParameters.keyFrameAngleThreshold / 180.0 * M_PI));
    const Eigen::Vector3d axis = k.mapPose.rotationMatrix().col(2);
    const double maxDistance = slamParameters.keyFrameDistanceThreshold;
    for (const KeyFrame& o : map->keyFrames()) {
        // The map's key frames are visited in ascending id here, so only older key frames are
        // compared.
        if (o.id >= k.id) break;
        const double d = o.mapPose.rotationMatrix().col(2).dot(axis);
        // An older key frame looking the same way within keyFrameDistanceThreshold (compared
        // squared) makes this one redundant.
        if (d >= c && (o.mapPose.translation - k.mapPose.translation).squaredNorm() < maxDistance * maxDistance) {
            return false;
        }
    }
    return true;
}

void SyncSlamImpl::forget(Step& step, const KeyFrame* removed) {
    // Clears every pointer into the step and the re-recognition result that names the key frame
    // about to be removed, so that later publishing does not reach it.
    if (step.loop.keyFrame == removed) step.loop.keyFrame = nullptr;
    if (step.loop.proximityKeyFrame == removed) step.loop.proximityKeyFrame = nullptr;
    if (reRecognitionResult.keyFrame == removed) reRecognitionResult.keyFrame = nullptr;
}

void SyncSlamImpl::removeKeyFrame(int newestId, const KeyFrame& b) {
    const KeyFrame* p = b.previous;
    // When b sits between p and the newest key frame with odometry links on both sides, the links
    // are merged through it. Otherwise b is removed directly.
    if (p && map->hasOdometryLink(p->id, b.id) && map->hasOdometryLink(b.id, newestId)) {
        mergeOdometryLinks(p->id, b.id, newestId, *map);
    } else {
        map->removeKeyFrame(b.id, false);
    }
}

void SyncSlamImpl::afterCommit(Step& step) {
    const KeyFrame& keyFrame = *step.keyFrame;
    // The previous key frame is judged only once a newer one is committed. On a fixed map it is
    // always removed.
    if (step.previous) {
        mapCulling->cullKeyFrameMapPoints(*map, *step.previous);
        if (slamParameters.fixedMap || !keyFrameDecision(*step.previous)) {
            forget(step, step.previous);
            removeKeyFrame(keyFrame.id, *step.previous);
            step.previous = nullptr;
            step.mapChanged = true;
        } else {
            mapCulling->cull(*map);
            ++keyFramesSinceGlobalAdjustment;
        }
    }
    if (!slamParameters.fixedMap && !slamParameters.landmarkLocalization && !slamParameters.absoluteAlignmentMode) {
        // n counts from 0, so alignment is tried on the first gravityAlignmentKeyFrames + 1
        // commits.
        const std::uint64_t n = gravityAlignmentCount++;
        if (n <= static_cast<std::uint64_t>(slamParameters.gravityAlignmentKeyFrames) &&
            alignMapToGravity(*map, true, slamParameters.gravityAlignmentMinAngle)) {
            step.mapChanged = true;
        }
    }
    // mapChanged tells the creator that stored poses moved (culling, alignment or a world move).
    if (!step.input->externalPoseActive) keyFrameCreator->updateMapTransform(keyFrame.mapPose, step.mapChanged);
    if (mapper) mapper->addKeyFrame(*map, keyFrame, *step.input->frameSet);
}

void SyncSlamImpl::finishStep(Step& step, Slam::Result& result) {
    // Publishing happens before the pending key frame is discarded, because an uncommitted step's
    // keyFrame still points at it.
    keyFrameCreator->resetOdometryLink();
    publishImageInfo(step);
    publishDebug(step);
    if (!step.committed) map->discardPendingKeyFrame();
    result.mesh = latestMesh();
    if (mapper) {
        mapper->updateKeyFrames(*map);
        mapper->setMesh(result.mesh);
        mapper->triggerCallback(false);
    }
}

void SyncSlamImpl::publishImageInfo(const Step& step) {
    const int id = step.keyFrame->id;
    // Publishes only with a publisher, an image, image info for the key frame and the channel
    // enabled.
    if (!debugPublisher || !step.image || !map->hasKeyFrameImageInfo(id) ||
        !debugPublisher->isEnabled(DebugPublisher::KEY_FRAME_IMAGE_INFO)) {
        return;
    }
    debugPublisher->publishImage(DebugPublisher::KEY_FRAME_IMAGE_INFO,
        keyFrameImageInfoPicture(map->keyFrameImageInfo(id), *step.image, *map, id, step.firstCamera->id));
}

void SyncSlamImpl::fillDebugQueries(const KeyFrame& current) {
    keyFrameCreatorPoints.ids.clear();
    // Collects the current key frame's map points that have no creator track id (trackIdOfMapPoint
    // < 0).
    for (const int id : map->observedMapPoints(current.id)) {
        if (keyFrameCreator->trackIdOfMapPoint(id) < 0) keyFrameCreatorPoints.ids.insert(id);
    }
    reRecognitionPoints.ids.clear();
    // Both the query and the train index of each re-recognition match are recorded.
    for (const cv::DMatch& m : reRecognitionResult.matches) {
        reRecognitionPoints.ids.insert(m.queryIdx);
        reRecognitionPoints.ids.insert(m.trainIdx);
    }
}

void SyncSlamImpl::publishDebug(const Step& step) {
    if (!debugPublisher) return;
    fillDebugQueries(*step.keyFrame);
    ClassicDebugMap::Step s;
    s.map = map.get();
    s.mapSearch = mapSearch.get();
    s.bundleAdjuster = bundleAdjuster.get();
    s.poseOptimizer = poseOptimizer.get();
    s.current = step.keyFrame;
    s.frameSet = step.input->frameSet.get();
    s.debugObservations = &debugObservations;
    s.keyFrameCreator = &keyFrameCreatorPoints;
    s.reRecognition = &reRecognitionPoints;
    // These registrations are locals, so the pointers stored in s are valid only during publish.
    DebugPublisher::Registration odometry, loop, proximity;
    if (step.icpRan) {
        odometry = debugRegistration(step.icpOdometry, *step.keyFrame, step.previous);
        s.icpOdometry = &odometry;
    }
    if (step.loop.icpUsed && step.loop.keyFrame) {
        loop = debugRegistration(step.loop.icpResult, *step.keyFrame, step.loop.keyFrame);
        s.icpLoopClosure = &loop;
    }
    if (step.loop.proximityTried && step.loop.proximityKeyFrame) {
        proximity = debugRegistration(step.loop.proximityResult, *step.keyFrame, step.loop.proximityKeyFrame);
        s.icpProximity = &proximity;
    }
    s.loop = &debugLoop;
    s.loopOutcome = debugLoop.stats.stage;
    debugMap.publish(debugPublisher, s);
}

bool SyncSlamImpl::absoluteAlignmentReached(const KeyFrame& keyFrame) {
    // The state moves forward only: NO_SAMPLE_SEEN → FIRST_SAMPLE_STORED → MOVED_FAR_ENOUGH. A key
    // frame without the constraint leaves it unchanged.
    const KeyFrameConstraint* c = map->findConstraint(keyFrame.id, kAbsolutePoseKind);
    if (!c) return absoluteAlignmentState == MOVED_FAR_ENOUGH;
    const Eigen::Vector3d& position = c->absolutePose.position;
    if (absoluteAlignmentState == NO_SAMPLE_SEEN) {
        firstAbsolutePosition = position;
        absoluteAlignmentState = FIRST_SAMPLE_STORED;
    } else if (absoluteAlignmentState == FIRST_SAMPLE_STORED &&
        (position - firstAbsolutePosition).norm() > slamParameters.absoluteAlignmentDistance) {
        absoluteAlignmentState = MOVED_FAR_ENOUGH;
    }
    return absoluteAlignmentState == MOVED_FAR_ENOUGH;
}

void SyncSlamImpl::fillResult(const KeyFrame& keyFrame, Slam::Result& result, bool tracked, bool numericalError) {
    result.numericalError = numericalError;
    result.pointCloud = keyFrame.pointCloud;
    result.tracking = tracking;
    result.world = worlds->current();
    if (slamParameters.landmarkLocalization) {
        result.localized = landmarkLocalizer->isLocalized();
    } else if (slamParameters.absoluteAlignmentMode) {
        result.localized = absoluteAlignmentReached(keyFrame);
    } else {
        // Otherwise a frame counts as localized once any frame has been tracked.
        result.localized = hasTrackedOnce;
    }
    if (slamParameters.outputAllMapPoints) {
        for (const MapPoint& p : map->mapPoints()) {
            Slam::Result::MapPoint out;
            out.id = p.id;
            out.position = p.position;
            result.mapPoints.push_back(out);
        }
    }
    // For an untracked frame only keyFrames[0] is replaced. Map points stay empty unless all are
    // output.
    if (!tracked) {
        result.keyFrames.at(0) = keyFrameOutput(keyFrame);
        return;
    }
    if (!slamParameters.outputAllMapPoints) {
        for (const MapPointObservation& o : map->observationsOfKeyFrame(keyFrame.id)) {
            const int trackId = keyFrameCreator->trackIdOfMapPoint(o.mapPointId);
            // A point is skipped when it lacks descriptors, or when at most one key frame sees it
            // and the creator has no track for it.
            if ((map->observerCount(o.mapPointId) <= 1 && trackId == -1) || !map->hasDescriptors(o.mapPointId)) {
                continue;
            }
            Slam::Result::MapPoint out;
            out.id = o.mapPointId;
            out.trackId = trackId;
            out.position = map->mapPoint(o.mapPointId).position;
            result.mapPoints.push_back(out);
        }
    }
    fillKeyFrameOutputs(keyFrame, result);
}

void SyncSlamImpl::fillKeyFrameOutputs(const KeyFrame& keyFrame, Slam::Result& result) {
    absl::flat_hash_map<int, std::size_t> outputIndex;
    // Maps each reported map-point id to its index in result.mapPoints. If an id appears twice,
    // the last index wins.
    for (std::size_t i = 0; i < result.mapPoints.size(); ++i) outputIndex[result.mapPoints[i].id] = i;
    result.keyFrames.clear();
    // Walks back along previous links, rebuilding the key-frame outputs from scratch.
    for (const KeyFrame* k = &keyFrame; k && result.keyFrames.size() < kMaxKeyFrameOutputs; k = k->previous) {
        const std::uint64_t index = result.keyFrames.size();
        result.keyFrames.push_back(keyFrameOutput(*k));
        Slam::Result::KeyFrame& out = result.keyFrames.back();
        for (const MapPointObservation& o : map->observationsOfKeyFrame(k->id)) {
            const auto found = outputIndex.find(o.mapPointId);
            // Only observations of reported points are linked, and only the first pixel of each. A
            // pixel that fails to convert to normalized coordinates is skipped.
            if (found == outputIndex.end() || o.pixels.empty()) continue;
            const PixelObservation& pixel = o.pixels.front();
            const float model[2] = {pixel.x, pixel.y};
            double normalized[2];
            if (!map->camera(pixel.cameraId).model->pixelToNormalizedWithJacobian(model, normalized)) continue;
            // The two sides index each other: the map point stores (key frame index, observation
            // index), and the key frame stores (map point index, normalized x, y).
            result.mapPoints[found->second].observations.push_back({index, out.observations.size()});
            out.observations.push_back(
                {found->second, static_cast<float>(normalized[0]), static_cast<float>(normalized[1])});
        }
    }
}

}  // namespace slam
