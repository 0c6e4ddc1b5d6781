#include "slam/window/slam_link/window_slam.hpp"

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include <absl/container/flat_hash_set.h>

#include "parameters/parameter_checks.hpp"
#include "slam/loop_closure/loop_closure_optimizer.hpp"
#include "slam/loop_closure/re_recognition.hpp"
#include "slam/map/map_export.hpp"
#include "slam/map/map_transform.hpp"
#include "slam/map/map_worlds.hpp"
#include "slam/mapping/deduplicator.hpp"
#include "slam/slam_base/debug_publishing.hpp"
#include "slam/slam_base/shutdown_stage.hpp"
#include "slam/window/key_frames/window_driver_base.hpp"
#include "slam/window/slam_link/slam_map_culling.hpp"
#include "slam/window/slam_link/slam_response_computer.hpp"
#include "util/error.hpp"
#include "util/timing_stats.hpp"

namespace aft {
namespace {

using slam::KeyFrame;
using slam::Map;

// Metres: two recognitions of another world agree on the move into it when
// they put the newest key frame's camera this close (as the filter's
// successive SLAM alignments must).
constexpr double kAgreeingMove = 0.05;

// Copies into `slam` what it lacks of the window's message map: cameras, map
// points (with descriptors) and key frames with their link from the previous
// key frame, IMU state, image info (rolling-shutter timing), constraints and
// observations. What the SLAM map holds
// already stays as it is: its estimate wins over the window's. A new key
// frame that follows none of the message's follows `restartedAfter` (when
// the window started anew: the newest key frame stored before it) with no
// odometry link between them, so that a loop closure's chain stops there
// instead of running off the start of the new window's part.
void mergeMessageMap(const Map& message, Map& slam, const KeyFrame* restartedAfter) {
    for (const slam::Camera& camera : message.cameras()) {
        if (!slam.hasCamera(camera.id)) camera.copyTo(slam.cameraOrCreate(camera.id));
    }
    for (const slam::MapPoint& point : message.mapPoints()) {
        if (slam.hasMapPoint(point.id)) continue;
        slam.createMapPoint(point.id).position = point.position;
        if (message.hasDescriptors(point.id)) message.copyDescriptorsTo(point.id, slam);
    }
    for (const KeyFrame& source : message.keyFrames()) {
        if (slam.findKeyFrame(source.id, false)) continue;
        KeyFrame& k = slam.createKeyFrame(source.id);
        k = source;
        k.previous = source.previous ? nullptr : restartedAfter;
        if (source.previous) {
            const int p = source.previous->id;
            k.previous = slam.findKeyFrame(p, false);
            if (k.previous && message.hasOdometryLink(p, k.id)) {
                slam.odometryLinkOrCreate(p, k.id) = message.odometryLink(p, k.id);
            }
        }
        if (message.hasImuState(k.id)) slam.imuStateOrCreate(k.id) = message.imuState(k.id);
        if (message.hasKeyFrameImageInfo(k.id)) slam.keyFrameImageInfoOrCreate(k.id) = message.keyFrameImageInfo(k.id);
        for (const slam::KeyFrameConstraint& c : message.constraintsOfKeyFrame(k.id)) slam.addConstraint(k.id) = c;
        for (int m : message.observedMapPoints(k.id)) {
            if (slam.hasMapPoint(m)) slam.addObservation(k.id, m) = message.observation(k.id, m);
        }
    }
}

// The window, outside the prior and selection modes, culls as it would alone:
// the last key frame it sent may be gone by its next message, which then
// begins at the key frame before it. The SLAM drops its copies of the key
// frames after the message's first that the message lacks (newest first:
// each is then the newest, linked on one side only), so that the message's
// key frames continue its chain from the first. Nothing is dropped when the
// SLAM lacks the first key frame or holds one of the message's after it.
void dropKeyFramesTheWindowCulled(const Map& message, Map& slam, std::vector<int>& dropped) {
    dropped.clear();
    if (message.keyFrameCount() == 0) return;
    const int first = message.keyFrames().begin()->id;
    if (!slam.findKeyFrame(first, false)) return;
    for (const KeyFrame& k : slam.keyFramesReversed()) {
        if (k.id <= first) break;
        if (message.findKeyFrame(k.id, false)) return;
        dropped.push_back(k.id);
    }
    for (int id : dropped) slam.removeKeyFrame(id, false);
}

// The window holds the response's key frames fixed. A key frame the SLAM has
// never adjusted carries only the window's own estimate from when it was sent
// (its least settled one); fixing it would freeze the window on that estimate,
// so the response hands over only key frames up to `newestOptimized`.
void keepOptimizedKeyFrames(slam::Map& response, int newestOptimized) {
    std::vector<int> unadjusted;
    for (const KeyFrame& k : response.keyFramesReversed()) {
        if (k.id <= newestOptimized) break;
        unadjusted.push_back(k.id);
    }
    for (int id : unadjusted) response.removeKeyFrame(id, false);  // newest first: never linked on both sides
}

// Shows the stretch of the SLAM map's last VIO-factor rebuild: its key frames
// (ids − 100000, the two it kept marked) and its map points.
class RecoveryMapDisplay : public slam::DebugKeyFrameVisitor {
public:
    explicit RecoveryMapDisplay(const SlamMapCulling& culling) : culling_(culling) {}

    void visitKeyFrames(slam::DebugPublisher& publisher) override {
        const slam::Map* map = culling_.lastRecoveryMap();
        if (!map || map->keyFrameCount() == 0) return;
        const int from = map->keyFrames().begin()->id, to = map->keyFramesReversed().begin()->id;
        for (const KeyFrame& k : map->keyFrames()) {
            slam::DebugPublisher::Flags flags;
            flags.set(8);
            flags.set(6, k.id == from || k.id == to);
            publisher.showKeyFrame(k.id - 100000, k.time, k.mapPose.matrix(), flags);
        }
        for (const slam::MapPoint& p : map->mapPoints()) {
            publisher.showMapPoint(p.id, p.position, slam::DebugPublisher::Flags().set(10));
        }
    }

private:
    const SlamMapCulling& culling_;
};

class SyncSlamImpl : public SyncSlam, public SyncSlamBase {
public:
    SyncSlamImpl(const odometry::Parameters& parameters, slam::DebugPublisher* debugPublisher, Shutdown shutdown,
        api::OutputProcessor* outputProcessor, const Modules& modules)
        : SyncSlamBase(parameters, false, debugPublisher),
          shutdown_(shutdown),
          outputProcessor_(outputProcessor),
          deduplicator_(slam::Deduplicator::build(slamParameters)),
          loopClosure_(modules.loopClosureOptimizer
                  ? modules.loopClosureOptimizer(deduplicator_.get(), this->parameters, debugPublisher)
                  : slam::LoopClosureOptimizer::build(deduplicator_.get(), this->parameters, debugPublisher)),
          reRecognition_(modules.reRecognition ? modules.reRecognition(this->parameters, debugPublisher)
                                               : slam::ReRecognition::build(this->parameters, debugPublisher)),
          culling_(SlamMapCulling::build(this->parameters, &sharedVariables_)),
          responses_(SlamResponseComputer::build(this->parameters)),
          recoveryDisplay_(*culling_) {
        if (shutdown_ == Shutdown::FINISH) warnIfCalibrationIsNotValidated();
    }

    // A failed final adjustment writes nothing back: the files are still
    // written, from the map as the steps left it (a user would rather keep
    // that than nothing), and the failure is reported as a file not written
    // as asked.
    ~SyncSlamImpl() override {
        if (shutdown_ == Shutdown::DISCARD) return;
        finalAdjustments();
        slam::runShutdownStage("validating the calibration", [&] { validateCalibration(); });
        const auto& s = slamParameters;
        if (!s.mapSavePath.empty()) {
            slam::runShutdownStage(
                "saving the map", [&] { slam::saveMap(*map, s.mapSavePath); }, outputProcessor_);
        }
        if (!s.poseTrailPath.empty()) {
            slam::runShutdownStage(
                "writing the pose trail",
                [&] {
                    slam::writeMapPoseTrail(*map, parameters.imuToOutput, Eigen::Matrix4d::Identity(), s.poseTrailPath);
                },
                outputProcessor_);
        }
    }

    void process(VioToSlamMessage& message, SlamToVioResponse& response) override {
        if (beginStep(message, response)) finishStep(message, response);
    }

    // Merging, key-frame culling and the loop-closure search; the map-point
    // culling, adjustment and response are left for finishStep.
    bool beginStep(VioToSlamMessage& message, SlamToVioResponse& response) override {
        if (const auto timing = util::globalTimingStats(util::GlobalTiming::SLAM)) timing->nextFrame();
        response.failed = false;
        step_ = StepState();
        {
            const util::ScopedCpuTiming timing(util::GlobalTiming::SLAM, "merge");
            if (message.map && !message.odometryRestarted) dropKeyFramesTheWindowCulled(*message.map, *map, dropped_);
            const int newestBefore = map->keyFrameCount() > 0 ? map->keyFramesReversed().begin()->id : -1;
            const KeyFrame* restartedAfter = nullptr;
            if (message.odometryRestarted) {
                keyFrameCreator->forgetTracks();
                if (newestBefore >= 0) restartedAfter = &map->keyFrame(newestBefore, false);
            }
            if (message.map) mergeMessageMap(*message.map, *map, restartedAfter);
            catchUpMoves(message, newestBefore);
            if (message.odometryRestarted) beginNewWorld(newestBefore);
            if (message.frameSet) step_.keyFrameProcessed = keyFrameCreator->processFrameSet(*map, *message.frameSet);
        }
        if (map->keyFrameCount() > 0) {
            step_.newestId = map->keyFramesReversed().begin()->id;
            step_.newestAsSent = map->keyFramesReversed().begin()->mapPose;
            step_.movesBefore = moves_.size();
        }
        tellWorld(response);
        sharedVariables_ = message.sharedVariables;
        if (!message.sharedVariables.empty()) {
            const util::ScopedCpuTiming timing(util::GlobalTiming::SLAM, "key-frame culling");
            if (!culling_->cullKeyFrames(*map)) {
                response.failed = true;
                return false;
            }
        }
        step_.periodStart = messageCount_ % static_cast<std::uint64_t>(slamParameters.reRecognitionPeriod) == 0;
        ++messageCount_;
        if (newWorldStart_ >= 0 && step_.keyFrameProcessed) {
            const util::ScopedCpuTiming timing(util::GlobalTiming::SLAM, "re-recognition");
            step_.loopClosureFound = returnToEarlierWorld(step_.matched);
            tellWorld(response);
        }
        if (!step_.loopClosureFound && step_.reRecognitionRuns()) {
            const util::ScopedCpuTiming timing(util::GlobalTiming::SLAM, "re-recognition");
            step_.loopClosureFound = reRecognize(message, step_.matched);
        }
        return true;
    }

    void finishStep(VioToSlamMessage& message, SlamToVioResponse& response) override {
        culling_->cullMapPoints(*map, step_.loopClosureFound);
        alignToAbsoluteFrame(response);
        if (step_.loopClosureFound || (step_.periodStart && slamParameters.localBundleAdjustmentEnabled)) {
            const util::ScopedCpuTiming timing(util::GlobalTiming::SLAM, "adjustment");
            const slam::BundleAdjuster::Status status = optimize(step_.loopClosureFound, step_.matched);
            if (status == slam::BundleAdjuster::FAILED) {
                response.failed = true;
            } else if (step_.loopClosureFound && followsByPosition()) {
                followLoopClosure();
            } else if (status == slam::BundleAdjuster::OPTIMIZED) {
                newestOptimized_ = map->keyFramesReversed().begin()->id;
            }
        }
        if (message.sharedVariables.empty() || response.failed) {
            response.sharedVariables.clear();
        } else {
            const util::ScopedCpuTiming timing(util::GlobalTiming::SLAM, "response");
            responses_->compute(*map, message.sharedVariables, response);
            if (response.map) keepOptimizedKeyFrames(*response.map, newestOptimized_);
            if (!response.failed) {
                sharedVariables_.clear();
                sharedVariables_.insert(response.sharedVariables.begin(), response.sharedVariables.end());
            }
        }
        tellWorld(response);
        publishDebug(message, step_.loopClosureFound, step_.matched, step_.reRecognitionRuns());
    }

private:
    // The window's world as the response tells it: its number and every move
    // the SLAM made of a world into an earlier one.
    void tellWorld(SlamToVioResponse& response) const {
        response.world = worlds_->current();
        response.moves = moves_;
    }

    // Without a prior or a selection of key frames to hand over, the window
    // follows a loop closure by position only.
    bool followsByPosition() const { return !slamParameters.slamPriorMode && !slamParameters.selectFixedKeyFrames; }

    // A loop closure and its adjustment turn the newest key frames by a few
    // degrees at once; held fixed in the window, such poses wrench its
    // estimate. The window is instead moved (a move of its world, its prior
    // with it) so that its newest key frame as sent lies where the closure
    // put it: the loop's position correction, and no heading step.
    void followLoopClosure() {
        const KeyFrame* newest = map->findKeyFrame(step_.newestId, false);
        if (!newest) return;
        util::SE3 asSent = step_.newestAsSent;  // in the world the window will be in: after this step's move
        for (std::size_t i = step_.movesBefore; i < moves_.size(); ++i) asSent = moves_[i] * asSent;
        const Eigen::Vector3d shift = newest->mapPose.translation - asSent.translation;
        if (shift.squaredNorm() == 0.0) return;
        moves_.push_back(util::SE3(shift, Eigen::Quaterniond::Identity()));
    }

    // The key frames from the one after `newestBefore` on are a restarted
    // window's, in a world of their own until a place of the earlier key
    // frames is recognised in them, which the re-recognition may find
    // however recent they are.
    void beginNewWorld(int newestBefore) {
        worlds_->startNew(newestBefore + 1);
        newWorldStart_ = newestBefore >= 0 ? newestBefore + 1 : -1;
        if (newestBefore >= 0) reRecognition_->setUnlinkedKeyFrames(newestBefore);
    }

    // What a message brings new (the key frames after `newestBefore` and the
    // points only they observe) is in the world the window had when it
    // filled the message: moved as the SLAM has moved that world since.
    void catchUpMoves(const VioToSlamMessage& message, int newestBefore) {
        if (message.movesApplied >= moves_.size()) return;
        util::SE3 missing;
        for (std::size_t i = message.movesApplied; i < moves_.size(); ++i) missing = moves_[i] * missing;
        slam::transformMapPart(*map, newestBefore + 1, missing);
    }

    // In a restarted window's world, its newest key frame searched among the
    // earlier key frames: a place recognised there brings the world back
    // (moveIntoRecognisedWorld).
    bool returnToEarlierWorld(const KeyFrame*& matched) {
        KeyFrame& newest = *map->keyFramesReversed().begin();
        if (newest.id < newWorldStart_ || map->cameraCount() == 0) return false;
        reRecognition_->matchUnlinkedKeyFrames(*map, newest, *map->cameras().begin(), reRecognitionResult_);
        if (!reRecognitionResult_.keyFrame) return false;
        return moveIntoRecognisedWorld(newest, matched);
    }

    // The newest key frame recognised a place of another world: the whole
    // current world (one rigid frame: the odometry links each part,
    // recognitions put the parts in one frame) moves into the recognised key
    // frame's world (turned about the vertical only: both worlds are
    // levelled with gravity), the window with it (moves_), the matched points
    // join the two parts, and the step adjusts the map around the recognised
    // key frame as after a loop closure. The move is made once the next
    // recognition agrees with it, as the filter's outputs follow a SLAM
    // result only once the next one agrees: a single recognition may be
    // wrong, and the window cannot take a move back.
    bool moveIntoRecognisedWorld(const KeyFrame& newest, const KeyFrame*& matched) {
        const int recognised = reRecognitionResult_.keyFrame->id;
        const std::int32_t into = worlds_->worldOf(recognised);
        if (into == worlds_->current()) return false;
        const util::SE3 move = slam::levelMove(newest.mapPose, reRecognitionResult_.pose);
        if (!moveAgrees(move, newest.mapPose.translation, into)) return false;
        slam::moveCurrentWorldInto(*map, *worlds_, recognised, move);
        moves_.push_back(move);
        deduplicator_->deduplicate(*map, reRecognitionResult_.matches);
        newWorldStart_ = -1;
        matched = map->findKeyFrame(recognised, false);
        return matched != nullptr;
    }

    // Whether `move` of the current world into world `into` agrees with the
    // one the previous recognition found: the two put `centre` (the newest
    // key frame's camera) within kAgreeingMove of each other. Keeps it for
    // the next one.
    bool moveAgrees(const util::SE3& move, const Eigen::Vector3d& centre, std::int32_t into) {
        const std::int32_t from = worlds_->current();
        const bool agrees = lastMove_ && lastMove_->from == from && lastMove_->into == into &&
            (lastMove_->move.transformPoint(centre) - move.transformPoint(centre)).norm() < kAgreeingMove;
        if (agrees) {
            lastMove_.reset();
        } else {
            lastMove_ = RecognisedMove{move, from, into};
        }
        return agrees;
    }

    // Loop closure from the newest key frame against the map outside its
    // neighbourhood; matches found by reprojecting from the key frame's own
    // pose only test the loop (and name no key frame).
    bool reRecognize(const VioToSlamMessage& message, const KeyFrame*& matched) {
        matched = nullptr;
        debugLoop_.reset();
        if (map->keyFrameCount() == 0 || map->cameraCount() == 0) return false;
        reRecognitionResult_ = slam::ReRecognition::Result();
        KeyFrame& newest = *map->keyFramesReversed().begin();
        const slam::Camera& camera = *map->cameras().begin();
        if (debugPublisher) debugPublisher->showLoopClosureStage(slam::DebugPublisher::LOOP_STARTED);
        reRecognition_->matchMapPointsOutsideLocalMap(
            *map, newest, camera, true, slamParameters.reRecognitionDescriptorSearch, reRecognitionResult_);
        noteCandidate();
        if (reRecognitionResult_.matches.empty()) return false;
        publishReRecognitionImage(message);
        if (!reRecognitionResult_.keyFrame) return false;
        const KeyFrame* candidate = map->findKeyFrame(reRecognitionResult_.keyFrame->id, false);
        if (!candidate) return false;
        const bool byReprojection = reRecognitionResult_.usedPosePrior;
        slam::LoopClosureRequest request;
        request.matches = &reRecognitionResult_.matches;
        request.apply = !byReprojection;
        request.maxIdGap = slamParameters.loopChainLimit * slamParameters.slamSyncPeriod;
        // A place of another world: a loop closure would hold this world's
        // first key frame fixed and leave its older parts where they are.
        if (worlds_->worldOf(candidate->id) != worlds_->current()) {
            return !byReprojection && moveIntoRecognisedWorld(newest, matched);
        }
        const bool accepted =
            loopClosure_->closeLoop(*map, newest, *candidate, request, reRecognitionResult_.statistics);
        debugLoop_.stats.stage = accepted ? slam::DebugPublisher::LOOP_ACCEPTED : slam::DebugPublisher::LOOP_REJECTED;
        if (debugPublisher) debugPublisher->showLoopClosureStage(debugLoop_.stats.stage);
        if (!accepted) return false;
        if (!byReprojection) matched = candidate;
        return true;
    }

    // The re-recognition's candidate and its counts, for the debug display.
    void noteCandidate() {
        const slam::ReRecognition::Result& r = reRecognitionResult_;
        debugLoop_.noteCandidate(r.keyFrame, r.pose, r.statistics.descriptorMatchCount, r.matches.size());
    }

    void publishReRecognitionImage(const VioToSlamMessage& message) {
        if (!debugPublisher || !message.frameSet || !debugPublisher->isEnabled(slam::DebugPublisher::RE_RECOGNITION)) {
            return;
        }
        const cv::Mat* image = message.frameSet->bitmapAt(0, scratchFrames_);
        if (image)
            debugPublisher->publishImage(slam::DebugPublisher::RE_RECOGNITION, reRecognition_->debugImage(*image));
    }

    // The step's map, shared key frames, loop attempt and the stretch of the
    // last VIO-factor rebuild, to the debug publisher.
    void publishDebug(
        const VioToSlamMessage& message, bool loopClosureFound, const KeyFrame* matched, bool reRecognitionRan) {
        if (!debugPublisher || map->keyFrameCount() == 0) return;
        if (loopClosureFound && matched) debugLoop_.bestCandidate = matched->id;
        slam::DebugMapSources sources;
        sources.debugObservations = &debugObservations;
        sources.mapCulling = &recoveryDisplay_;
        sources.bundleAdjuster = bundleAdjuster.get();
        sources.sharedVariables = &sharedVariables_;
        sources.loop = reRecognitionRan ? &debugLoop_ : nullptr;
        sources.frameSet = message.frameSet.get();
        slam::publishDebugMap(*debugPublisher, *map, *map->keyFramesReversed().begin(), slamParameters, sources);
        if (reRecognitionRan) {
            reRecognitionResult_ = slam::ReRecognition::Result();
            debugLoop_.reset();
        }
    }

    // Once: moves the whole SLAM map into the absolute frame and reports the transform.
    void alignToAbsoluteFrame(SlamToVioResponse& response) {
        response.aligned = false;
        if (!aligner || aligner->update(*map) != AbsolutePoseAligner::ALIGNED) return;
        const util::SE3 transform = aligner->transform();
        slam::transformMap(*map, transform);
        map->setAligned(true);
        response.aligned = true;
        response.alignment = transform;
        aligner.reset();
    }

    // Gravity re-alignment while the map is young, then a loop-closure or local adjustment.
    slam::BundleAdjuster::Status optimize(bool loopClosureFound, const KeyFrame* matched) {
        if (map->keyFrameCount() > static_cast<std::size_t>(slamParameters.initialExchangeSkip)) {
            ++gravityAlignmentCount_;
            if (gravityAlignmentCount_ < static_cast<std::uint64_t>(slamParameters.gravityAlignmentKeyFrames)) {
                slam::alignMapToGravity(*map, false, slamParameters.gravityAlignmentMinAngle);
            }
        }
        slam::BundleAdjuster::MapOptimizationArgs args;
        int matchedId = -1;
        if (loopClosureFound && matched) {
            matchedId = matched->id;
            args.kind = slam::BundleAdjuster::LOOP_CLOSURE;
            args.loopClosureKeyFrameId = &matchedId;
        }
        return optimizeMap(args);
    }

    // The final global passes, up to the first failed one; a failure names
    // the files the shutdown writes from the map without them.
    void finalAdjustments() {
        if (!slamParameters.finalGlobalBundleAdjustment) return;
        slam::BundleAdjuster::MapOptimizationArgs args;
        args.kind = slam::BundleAdjuster::GLOBAL;
        slam::runFinalAdjustments(
            slamParameters.finalPasses, [&] { return optimizeMap(args) != slam::BundleAdjuster::FAILED; },
            {validatesCalibration() ? slamParameters.calibrationResultPath : std::string(), slamParameters.mapSavePath,
                slamParameters.poseTrailPath},
            outputProcessor_);
    }

    const Shutdown shutdown_;
    api::OutputProcessor* outputProcessor_;  // may be null
    absl::flat_hash_set<slam::VariableId> sharedVariables_;
    std::unique_ptr<slam::Deduplicator> deduplicator_;
    std::unique_ptr<slam::LoopClosureOptimizer> loopClosure_;
    std::unique_ptr<slam::ReRecognition> reRecognition_;
    std::unique_ptr<SlamMapCulling> culling_;
    std::unique_ptr<SlamResponseComputer> responses_;
    std::uint64_t messageCount_ = 0;
    std::uint64_t gravityAlignmentCount_ = 0;
    // What beginStep found, for finishStep.
    struct StepState {
        bool keyFrameProcessed = false;
        bool periodStart = false;  // the first message of a re-recognition period
        bool loopClosureFound = false;
        const KeyFrame* matched = nullptr;  // the loop's key frame in the SLAM map
        // The newest key frame after the merge and its pose then, before any
        // loop closure moved it.
        int newestId = -1;
        util::SE3 newestAsSent;
        std::size_t movesBefore = 0;  // moves_ then
        bool reRecognitionRuns() const { return keyFrameProcessed && periodStart; }
    };
    StepState step_;
    // Newest key frame the SLAM map held at its last adjustment; the newer
    // ones are still the window's own estimates.
    int newestOptimized_ = -1;
    slam::ReRecognition::Result reRecognitionResult_;
    std::unique_ptr<slam::MapWorlds> worlds_ = slam::MapWorlds::build();
    // A restarted window's first key frame, until its world returns into an
    // earlier one; -1 otherwise.
    int newWorldStart_ = -1;
    std::vector<int> dropped_;      // scratch: key frames the window culled after sending them
    std::vector<util::SE3> moves_;  // every move of a world into an earlier one, in order
    // The move of the last recognition of another world not made yet: of
    // world `from` into world `into`.
    struct RecognisedMove {
        util::SE3 move;
        std::int32_t from;
        std::int32_t into;
    };
    std::optional<RecognisedMove> lastMove_;
    slam::DebugLoopState debugLoop_;
    RecoveryMapDisplay recoveryDisplay_;
    tracker::FrameSet::FrameList scratchFrames_;
};

}  // namespace

std::unique_ptr<SyncSlam> SyncSlam::build(const odometry::Parameters& parameters, slam::DebugPublisher* debugPublisher,
    Shutdown shutdown, api::OutputProcessor* outputProcessor) {
    return build(parameters, debugPublisher, shutdown, outputProcessor, Modules());
}

std::unique_ptr<SyncSlam> SyncSlam::build(const odometry::Parameters& parameters, slam::DebugPublisher* debugPublisher,
    Shutdown shutdown, api::OutputProcessor* outputProcessor, const Modules& modules) {
    odometry::checkAtLeast("reRecognitionPeriod", parameters.slam.reRecognitionPeriod, 1);
    return std::make_unique<SyncSlamImpl>(parameters, debugPublisher, shutdown, outputProcessor, modules);
}

}  // namespace aft
