#include "slam/window/slam_link/slam_back_end.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "slam/map/map_slice.hpp"
#include "slam/map/map_transform.hpp"
#include "slam/window/slam_link/channel.hpp"
#include "util/error.hpp"

namespace aft {
namespace {

using slam::KeyFrame;
using slam::VariableId;

VariableId keyFrameVariable(int id) { return {VariableId::KEY_FRAME, id}; }

class BackEndImpl : public SlamBackEnd {
public:
    BackEndImpl(const odometry::Parameters& parameters, const Channel::SlamMaker& makeSlam)
        : parameters_(parameters), channel_(Channel::build(makeSlam, parameters_)) {}

    ~BackEndImpl() override {
        channel_.reset();  // the SLAM's shutdown, before the parameters it may read go
    }

    bool fetchResponses(slam::Map& map, bool block, bool& failed) override {
        failed = false;
        if (noMessageSent_) return false;
        const bool nonBlocking = parameters_.slam.nonBlockingSlam;
        if (!nonBlocking && !block) {
            channel_->proceed();
            return false;
        }
        bool applied = false;
        channel_->receive(
            [&](const SlamToVioResponse& response) {
                // The SLAM's map moved before the step ended, failed or not,
                // and moves only once: the window follows it, or the two part.
                const bool moved = followWorld(map, response);
                if (response.failed) {
                    failed = true;
                    reportFailure(response);
                    if (response.aligned) align(map, response.alignment);
                    return;
                }
                applied = apply(map, response) || moved;
            },
            !nonBlocking);
        return applied && !failed;
    }

    bool sendUpdates(slam::Map& map, const std::shared_ptr<const tracker::FrameSet>& frameSet,
        absl::flat_hash_map<int, slam::AbsolutePoseSample>& pendingAbsolutePoses) override {
        const int lastSent = lastSentKeyFrameId_;
        if (!buildSlice(map)) return false;
        const bool atRest = restsSinceLastSync(map);
        if (exchanges_ < parameters_.slam.initialExchangeSkip) {
            ++exchanges_;
        } else if (atRest) {
            // The next message begins at the last key frame sent, which links it to the SLAM's chain.
            if (!noMessageSent_) lastSentKeyFrameId_ = lastSent;
        } else if (channel_->send(
                       [&](VioToSlamMessage& message) { fill(map, frameSet, pendingAbsolutePoses, message); })) {
            noMessageSent_ = false;
            restartPending_ = false;
        }
        return !noMessageSent_;
    }

    const absl::flat_hash_set<VariableId>& sharedVariables() const override { return sharedVariables_; }
    const std::vector<VariableId>& fixedKeyFrames() const override { return fixedKeyFrames_; }

    std::int32_t world() const override { return world_; }

    void odometryRestarted() override {
        // The old window's responses: only what they tell of the worlds.
        while (channel_->receive([this](const SlamToVioResponse& response) { noteWorlds(response); }, true)) {
        }
        // The SLAM numbers the new window's world as this does: the next one.
        if (!restartPending_) world_ = ++largestWorld_;
        sharedVariables_.clear();
        fixedKeyFrames_.clear();
        noMessageSent_ = true;
        lastSentKeyFrameId_ = -1;
        exchanges_ = 0;
        restartPending_ = true;
        lastSyncPose_.reset();
    }

private:
    // The newest key frame lies within windowRedundancyDistance of, and
    // turned less than keyFrameAngleThreshold from, the newest one at the
    // previous synchronisation: the device rests. Its key frames then only
    // repeat one place; sharing them with the SLAM would fill the SLAM map
    // with copies (and in the prior and selection modes make the window keep
    // them), so the exchange is skipped.
    bool restsSinceLastSync(const slam::Map& map) {
        const util::SE3& newest = map.keyFramesReversed().begin()->mapPose;
        const std::optional<util::SE3> before = std::exchange(lastSyncPose_, newest);
        if (!before) return false;
        const auto& slam = parameters_.slam;
        const double angle = newest.rotation.angularDistance(before->rotation) * 180.0 / M_PI;
        return (newest.translation - before->translation).norm() < slam.windowRedundancyDistance &&
            angle < slam.keyFrameAngleThreshold;
    }

    // The cameras, the key frames from the last one sent on and the map
    // points of the key frames newer than it. The message begins at the last
    // key frame sent, which links it to the SLAM's chain; when the window has
    // culled that one since (outside the prior and selection modes it
    // chooses as it would alone), at the key frame before it, which the SLAM
    // holds too and which then links the chain. False when no key frame was
    // ever seen.
    bool buildSlice(const slam::Map& map) {
        slice_.clear();
        slice_.secondFlag = false;
        for (const slam::Camera& camera : map.cameras()) slice_.variables.push_back({VariableId::CAMERA, camera.id});
        addedMapPoints_.clear();
        int newest = lastSentKeyFrameId_;
        for (const KeyFrame& k : map.keyFramesReversed()) {
            slice_.variables.push_back(keyFrameVariable(k.id));
            if (k.id <= lastSentKeyFrameId_) break;
            newest = std::max(newest, k.id);
            for (int m : map.observedMapPoints(k.id)) {
                if (addedMapPoints_.insert(m).second) slice_.variables.push_back({VariableId::MAP_POINT, m});
            }
        }
        if (newest < 0) return false;
        lastSentKeyFrameId_ = newest;
        return true;
    }

    void fill(const slam::Map& map, const std::shared_ptr<const tracker::FrameSet>& frameSet,
        absl::flat_hash_map<int, slam::AbsolutePoseSample>& pendingAbsolutePoses, VioToSlamMessage& message) {
        if (!message.map) message.map = slam::Map::build();
        message.odometryRestarted = restartPending_;
        message.movesApplied = movesApplied_;
        slam::Map& out = *message.map;
        slam::MapSlice::extractSubmap(slice_, map, out);
        if (out.keyFrameCount() == 0) return;
        if (noMessageSent_ && !parameters_.slam.visualOnly) addFirstImuStatePrior(out);
        const int newestSent = out.keyFramesReversed().begin()->id;
        const bool newestOfWindow = map.keyFrameCount() > 0 && map.keyFramesReversed().begin()->id == newestSent;
        message.frameSet = newestOfWindow ? frameSet : nullptr;
        for (const auto& [keyFrameId, sample] : pendingAbsolutePoses) {
            if (out.findKeyFrame(keyFrameId, false)) {
                out.addConstraint(keyFrameId) = slam::KeyFrameConstraint::makeAbsolutePose(sample);
            }
        }
        pendingAbsolutePoses.clear();
        message.sharedVariables.clear();
        sharedVariables_.insert(keyFrameVariable(lastSentKeyFrameId_));
        message.sharedVariables.insert(keyFrameVariable(lastSentKeyFrameId_));
        if (parameters_.slam.slamPriorMode) addCovisibleSharedKeyFrames(map, message);
    }

    // The SLAM map's first key frame is anchored in velocity and biases.
    static void addFirstImuStatePrior(slam::Map& out) {
        const int oldest = out.keyFrames().begin()->id;
        for (const slam::KeyFrameConstraint& c : out.constraintsOfKeyFrame(oldest)) {
            if (c.kind == slam::KeyFrameConstraint::IMU_STATE_PRIOR) return;
        }
        out.addConstraint(oldest) = slam::KeyFrameConstraint::makeImuStatePrior();
    }

    // Prior mode: the shared key frames still in the window that see more than
    // covisibilityThreshold of the last sent key frame's map points, newest
    // first, up to cameraTrailLength − slamSyncPeriod − 1 entries.
    void addCovisibleSharedKeyFrames(const slam::Map& map, VioToSlamMessage& message) {
        covisible_.clear();
        for (int m : map.observedMapPoints(lastSentKeyFrameId_)) covisible_.insert(m);
        candidates_.clear();
        for (const VariableId& v : sharedVariables_) {
            if (v.kind == VariableId::KEY_FRAME && v.id < lastSentKeyFrameId_ && map.findKeyFrame(v.id, false)) {
                candidates_.insert(v.id);
            }
        }
        const std::uint32_t limit = static_cast<std::uint32_t>(parameters_.odometry.cameraTrailLength) -
            static_cast<std::uint32_t>(parameters_.slam.slamSyncPeriod) - 1u;
        for (auto it = candidates_.rbegin(); it != candidates_.rend(); ++it) {
            if (message.sharedVariables.size() >= limit) break;
            int common = 0;
            for (int m : map.observedMapPoints(*it)) common += covisible_.contains(m) ? 1 : 0;
            if (common > parameters_.slam.covisibilityThreshold) message.sharedVariables.insert(keyFrameVariable(*it));
        }
    }

    // A failed step ends the window's step (its output is lost); what a
    // throwing step threw is told, throttled.
    void reportFailure(const SlamToVioResponse& response) {
        if (response.error.empty() || !failureWarnings_.shouldPrint()) return;
        util::warn("SLAM step failed (" + std::to_string(failureWarnings_.count()) + " so far): " + response.error);
    }

    // Moves the window into the absolute frame.
    static void align(slam::Map& map, const util::SE3& alignment) {
        map.setAligned(true);
        slam::transformMap(map, alignment);
        dropPrior(map);
    }

    // Moves the window's world (the odometry poses too) with the SLAM's, its
    // prior with it. False when there was no prior to move.
    static bool move(slam::Map& map, const util::SE3& transform) {
        slam::moveWorld(map, transform);
        return slam::movePrior(map, transform) && map.hasMarginalizationPrior();
    }

    // The window's prior was formed in the old frame and holds its position
    // and heading there: dropped, as the window's own alignment does (a
    // response's prior, if any, follows).
    static void dropPrior(slam::Map& map) {
        if (map.hasMarginalizationPrior()) map.clearPriorVariables();
    }

    // The response's world, and the moves of worlds the window has not made;
    // the moves the old window had not made are made by no window.
    void noteWorlds(const SlamToVioResponse& response) {
        world_ = response.world;
        largestWorld_ = std::max(largestWorld_, response.world);
        movesApplied_ = std::max(movesApplied_, response.moves.size());
    }

    // Takes the response's world; true when the window moved with it. A
    // moved window without a prior holds the key frames it shares with the
    // SLAM where the move put them, until the SLAM hands over its own.
    bool followWorld(slam::Map& map, const SlamToVioResponse& response) {
        const std::size_t applied = movesApplied_;
        bool withPrior = true;
        for (std::size_t i = applied; i < response.moves.size(); ++i) {
            withPrior = move(map, response.moves[i]) && withPrior;
        }
        noteWorlds(response);
        if (response.moves.size() == applied) return false;
        fixedKeyFrames_.clear();
        if (withPrior) return true;
        for (const VariableId& v : sharedVariables_) {
            if (v.kind == VariableId::KEY_FRAME && map.findKeyFrame(v.id, false)) fixedKeyFrames_.push_back(v);
        }
        return true;
    }

    // True when the response changed the window (its alignment or its key frames).
    bool apply(slam::Map& map, const SlamToVioResponse& response) {
        if (response.aligned) align(map, response.alignment);
        if (response.sharedVariables.empty()) return response.aligned;
        for (const VariableId& v : response.sharedVariables) {
            if (map.findKeyFrame(v.id, false)) continue;
            if (!parameters_.slam.nonBlockingSlam) util::warn("unexpected missing variable");
            return response.aligned;
        }
        sharedVariables_.clear();
        sharedVariables_.insert(response.sharedVariables.begin(), response.sharedVariables.end());
        sharedVariables_.insert(keyFrameVariable(lastSentKeyFrameId_));
        fixedKeyFrames_.clear();
        if (response.hasPrior) {
            if (map.hasMarginalizationPrior()) map.clearPriorVariables();
            map.setMarginalizationPrior(response.prior, response.sharedVariables);
        } else if (!response.map) {
            util::throwErrorMessage("unexpected");
        }
        if (!response.map) return true;
        for (const KeyFrame& f : response.map->keyFrames()) {
            if (parameters_.slam.selectFixedKeyFrames) {
                takeOverSelected(map, *response.map, f);
            } else {
                takeOverPose(map, *response.map, f);
            }
        }
        // The key frames held where the SLAM put them (after a loop closure,
        // far from where the window had them) give the window its frame; a
        // prior the window formed before holds its old frame against them.
        if (!response.hasPrior && !fixedKeyFrames_.empty() && map.hasMarginalizationPrior()) {
            map.clearPriorVariables();
        }
        return true;
    }

    // Plain and prior mode: the SLAM's pose (and IMU state) of a shared key frame.
    void takeOverPose(slam::Map& map, const slam::Map& slam, const KeyFrame& f) {
        KeyFrame* k = map.findKeyFrame(f.id, true);
        if (!k) return;  // culled by the window since (only the response's shared key frames were checked)
        k->mapPose = f.mapPose;
        fixedKeyFrames_.push_back(keyFrameVariable(f.id));
        if (slam.hasImuState(f.id)) map.imuStateOrCreate(f.id) = slam.imuState(f.id);
    }

    // Selection mode: the window takes over the key frames it holds and
    // creates the anchors it lacks, observing the map points it holds.
    void takeOverSelected(slam::Map& map, const slam::Map& slam, const KeyFrame& f) {
        if (KeyFrame* k = map.findKeyFrame(f.id, false)) {
            k->mapPose = f.mapPose;
            if (slam.hasImuState(f.id) && map.hasImuState(f.id)) map.imuState(f.id) = slam.imuState(f.id);
            map.clearConstraints(f.id);
            for (const slam::KeyFrameConstraint& c : slam.constraintsOfKeyFrame(f.id)) map.addConstraint(f.id) = c;
        } else {
            KeyFrame& created = map.createKeyFrame(f.id);
            created.id = f.id;
            created.frameIndex = f.frameIndex;
            created.time = f.time;
            created.odometryPose = f.odometryPose;
            created.mapPose = f.mapPose;
            created.previous = nullptr;
            for (int m : slam.observedMapPoints(f.id)) {
                if (map.hasMapPoint(m)) map.addObservation(f.id, m) = slam.observation(f.id, m);
            }
        }
        sharedVariables_.insert(keyFrameVariable(f.id));
        fixedKeyFrames_.push_back(keyFrameVariable(f.id));
    }

    const odometry::Parameters parameters_;
    std::unique_ptr<Channel> channel_;
    absl::flat_hash_set<VariableId> sharedVariables_;
    std::vector<VariableId> fixedKeyFrames_;
    bool noMessageSent_ = true;      // by the current window
    bool restartPending_ = false;    // the next message sent is the first of a restarted window
    std::int32_t world_ = 0;         // the window's (VioOutput::worldIndex)
    std::int32_t largestWorld_ = 0;  // the largest world number given so far
    std::size_t movesApplied_ = 0;   // of the SLAM's moves of worlds (SlamToVioResponse::moves)
    int lastSentKeyFrameId_ = -1;
    std::optional<util::SE3> lastSyncPose_;  // the newest key frame's at the last synchronisation
    int exchanges_ = 0;
    util::WarningThrottle failureWarnings_;
    slam::MapSlice slice_;
    absl::flat_hash_set<int> addedMapPoints_;
    absl::flat_hash_set<int> covisible_;
    std::set<int> candidates_;
};

}  // namespace

std::unique_ptr<SlamBackEnd> SlamBackEnd::build(
    const odometry::Parameters& parameters, slam::DebugPublisher* slamPublisher, SyncSlam::Shutdown shutdown) {
    return build(parameters, [&] { return SyncSlam::build(parameters, slamPublisher, shutdown); });
}

std::unique_ptr<SlamBackEnd> SlamBackEnd::build(
    const odometry::Parameters& parameters, const Channel::SlamMaker& makeSlam) {
    return std::make_unique<BackEndImpl>(parameters, makeSlam);
}

std::unique_ptr<SlamBackEnd> SlamBackEnd::buildWithSlam(
    const odometry::Parameters& parameters, std::unique_ptr<SyncSlam> slam) {
    return build(parameters, [&slam] { return std::move(slam); });
}

}  // namespace aft
