#include "odometry/slam_handoff/slam_handler.hpp"

#include <algorithm>
#include <chrono>
#include <deque>
#include <future>
#include <stdexcept>
#include <string>
#include <utility>

#include "odometry/debug/debug_publisher.hpp"
#include "odometry/slam_handoff/slam_input_measures.hpp"
#include "odometry/slam_handoff/slam_pose_constraint.hpp"
#include "parameters/parameter_checks.hpp"
#include "slam/mapping/slam_input.hpp"
#include "util/allocator.hpp"
#include "util/error.hpp"
#include "util/pose_matrix.hpp"
#include "util/rotation.hpp"

namespace odometry {

SlamHandler::~SlamHandler() = default;

namespace {

using Input = slam::Slam::Input;
using Result = slam::Slam::Result;

// Lidar scans kept for the key frames' clouds.
constexpr std::size_t kMaxLidarSamples = 15;
// Metres: two successive SLAM results that place a key frame this close agree
// (the alignment of tracking results moves by millimetres to centimetres
// from one key frame to the next).
constexpr double kSettledAlignment = 0.05;

void checkConfiguration(const Parameters& parameters) {
    const ParametersSlam& s = parameters.slam;
    checkAtLeast("keyframeCandidateInterval", s.keyframeCandidateInterval, 0);
    checkAtLeast("delayFrames", s.delayFrames, 0);
    checkAtLeast("waitForResultsFrames", s.waitForResultsFrames, 0);
    checkAtLeast("maxPendingSlamResults", s.maxPendingSlamResults, 0);
    checkAtLeast("keyframeCandidatesPerKeyFrame", s.keyframeCandidatesPerKeyFrame, 1);
    // A key frame's pose must still be in the trail when its result is taken.
    const int trail = parameters.odometry.cameraTrailLength;
    const long long reach = static_cast<long long>(s.delayFrames) + s.waitForResultsFrames + 1;
    if (trail <= reach) {
        refuseParameter("cameraTrailLength", std::to_string(trail),
            "must exceed `delayFrames` + `waitForResultsFrames` + 1 = " + std::to_string(reach) +
                " with the SLAM on (a key frame leaves the trail before its result is taken)");
    }
}

const tracker::Frame& firstFrame(const std::vector<const tracker::Frame*>& frames) {
    if (frames.empty() || !frames.front()) throw std::out_of_range("invalid vector subscript");
    return *frames.front();
}

class SlamHandlerImpl final : public SlamHandler {
public:
    SlamHandlerImpl(const Parameters& parameters, std::unique_ptr<slam::Slam> slam, CoordinateTransformer& transformer)
        : parameters_(parameters),
          inputs_("SLAM input store"),
          slam_(std::move(slam)),
          transformer_(transformer),
          everyFrame_(parameters.slam.keyframeCandidateInterval == 0),
          relocalizing_(!parameters.slam.mapLoadPath.empty()) {}

    ~SlamHandlerImpl() override {
        // Every sent input's result is waited for before the SLAM stops.
        for (const Pending& p : pending_) {
            if (p.result && p.result->future.valid()) p.result->future.wait();
        }
        pending_.clear();
        slam_.reset();
    }

    bool update(const SlamHandlerFrame& f, bool& inputCreated, bool& resultFlag) override {
        inputCreated = false;
        const int frameNumber = f.frameSet->frameNumber;
        f.adapter->prepareFrame(*f.frames);
        collectLidar(f);
        const bool hasImages = imageCheck(*f.frameSet);
        const int h = everyFrame_ ? 1 : parameters_.slam.keyframeCandidatesPerKeyFrame;
        if (f.pushedToTrail && qualifies(frameNumber, h) && f.tracking && hasImages && belowInFlightLimit()) {
            inputCreated = makeCandidate(f, frameNumber, h);
        }
        // A candidate's depth cloud takes its colours from the image (with
        // depthPointCloud), so that its key frame can texture the mesh.
        if (inputCreated) f.pointClouds->colorDepthPointCloud(*f.frameSet, *f.frames);
        chooseKeyFrame(h);
        sendDelayed(f, frameNumber);
        return collectResults(f, frameNumber, resultFlag);
    }

    const std::vector<SlamMapPoint>& mapPoints() const override { return mapPoints_; }
    const std::unordered_map<int, int>& trackToMapPoint() const override { return trackToMapPoint_; }
    bool feedsOdometry() const override {
        return parameters_.slam.useSlamInOdometry || parameters_.slam.enableSlamFeedback;
    }
    bool isActive() const override { return active_; }
    int pendingResults() const override { return static_cast<int>(pending_.size()); }
    std::shared_ptr<const util::PointCloud> outputPointCloud() const override { return outputPointCloud_; }

    void connectDebugAPI(DebugAPI& debugApi) override {
        debugApi_ = &debugApi;
        if (slam::DebugPublisher* publisher = debugApi.slamPublisher(DebugAPI::SLAM_SIDE)) {
            slam_->setDebugPublisher(publisher);
        }
    }

    void odometryRestarted() override {
        candidates_.clear();
        delayed_.clear();
        // Track ids start over with the new odometry's tracker.
        mapPoints_.clear();
        trackToMapPoint_.clear();
        lastKeyFrame_ = -1;
        ++generation_;
        // With nothing sent and no map loaded there is no map to return to.
        relocalizing_ = sentInputs_ > 0 || !parameters_.slam.mapLoadPath.empty();
        restartPending_ = true;
    }

    bool relocalizing() const override { return relocalizing_; }
    std::int32_t worldIndex() const override { return worldIndex_; }

private:
    struct Candidate {
        int frameNumber;
        float score;
        std::shared_ptr<Input> input;
    };
    struct Delayed {
        int frameNumber;
        std::shared_ptr<Input> input;
    };
    struct Pending {
        int frameNumber;
        std::shared_ptr<slam::Slam::AsyncResult> result;
        // The odometry world the input was sent in (odometryRestarted counts them).
        int generation;
        // The key frame's camera_T_world as sent: the alignment's odometry
        // side once the key frame has left the pose trail.
        Eigen::Matrix4d sentPose;
    };

    void collectLidar(const SlamHandlerFrame& f) {
        const int kind = parameters_.odometry.lidarKindFilter;
        if (f.lidarSamples) {
            for (const auto& sample : *f.lidarSamples) {
                if (sample && (kind < 0 || sample->model == kind)) lidar_.push_back(sample);
            }
        }
        // Scans older than the second-oldest trail time have no pose left.
        const int oldest = f.ekf->trailTimeStampCount() - 2;
        if (oldest >= 0) {
            const double limit = f.ekf->trailTime(oldest);
            while (!lidar_.empty() && lidar_.front()->time < limit) lidar_.erase(lidar_.begin());
        }
        while (lidar_.size() > kMaxLidarSamples) lidar_.erase(lidar_.begin());
    }

    // Frame sets without images switch to every-frame mode for good.
    bool imageCheck(const tracker::FrameSet& frameSet) {
        const bool derived = frameSet.usesDerivedFrames();
        if (!frameSet.hasImageFrames() && !derived) {
            everyFrame_ = true;
            return false;
        }
        if (everyFrame_ && derived) std::fputs("Quorvane WARN: Switching SLAM mode.\n", stderr);
        return true;
    }

    bool qualifies(int frameNumber, int h) const {
        if (everyFrame_) return true;
        const int k = parameters_.slam.keyframeCandidateInterval;
        const int spacing = std::max(0, k - h / 2);
        const int last = lastKeyFrame_ >= 0 ? lastKeyFrame_ : 1 - spacing;
        return frameNumber >= last + spacing && static_cast<int>(candidates_.size()) < h;
    }

    bool belowInFlightLimit() const {
        const int limit = parameters_.slam.maxPendingSlamResults;
        return limit == 0 || static_cast<int>(pending_.size()) <= limit;
    }

    bool makeCandidate(const SlamHandlerFrame& f, int frameNumber, int h) {
        // A full pool means the SLAM holds on to its inputs: skip the
        // candidate rather than fail the odometry.
        std::shared_ptr<Input> input = inputs_.tryAcquire();
        if (!input) {
            if (poolFull_.shouldPrint()) util::warn("SLAM input store is full: key-frame candidate skipped.");
            return false;
        }
        const tracker::Frame& first = firstFrame(*f.frames);
        input->poseTrail.clear();
        input->features = f.trackerOutput->features;
        input->descriptors = f.trackerOutput->descriptorObservations;
        input->frameSet = f.frameSet;
        input->externalPoseActive = f.externalPoseState && f.externalPoseState->isActive();
        input->frameIndex = frameNumber;
        input->hasAbsolutePose = false;
        input->absolutePose = slam::AbsolutePoseSample();
        const SlamCameraVelocity velocity = slamCameraVelocity(first, f.gyroscope, *f.ekf);
        input->angularVelocity = velocity.angular;
        input->velocity = velocity.linear;
        slamFeatureDepthPriors(*f.adapter, parameters_, *f.frames, input->features);
        f.trackStore->keepFrame(frameNumber);
        const float score = h >= 2 ? slamMotionScore(first, input->features, velocity) : 0.0f;
        candidates_.push_back({frameNumber, score, std::move(input)});
        return true;
    }

    // The sharpest candidate of a full window (the first on ties). A window
    // that outgrew h (the mode changed to every frame meanwhile) is closed
    // too, so key frames never stop.
    void chooseKeyFrame(int h) {
        if (candidates_.empty() || static_cast<int>(candidates_.size()) < h) return;
        std::size_t best = 0;
        for (std::size_t k = 1; k < candidates_.size(); ++k) {
            if (candidates_[k].score > candidates_[best].score) best = k;
        }
        lastKeyFrame_ = candidates_[best].frameNumber;
        delayed_.push_back({candidates_[best].frameNumber, std::move(candidates_[best].input)});
        candidates_.clear();
    }

    void sendDelayed(const SlamHandlerFrame& f, int frameNumber) {
        // The first key frame after a restart goes at once: the SLAM places it
        // by recognising the view, and the outputs wait for that.
        const int delay = relocalizing_ && restartPending_ ? 0 : parameters_.slam.delayFrames;
        while (!delayed_.empty() && frameNumber - delayed_.front().frameNumber >= delay) {
            Delayed entry = std::move(delayed_.front());
            delayed_.pop_front();
            f.trackStore->releaseFramesBefore(entry.frameNumber);
            if (!f.tracking) continue;
            Input& input = *entry.input;
            fillPoseTrail(f, frameNumber, entry.frameNumber, delay, input);
            if (input.poseTrail.empty()) return;
            const slam::PoseTrailEntry& newest = input.poseTrail.front();
            input.pointCloud = util::PointCloud();
            if (!lidar_.empty()) {
                f.adapter->prepareFrame(*f.frames);
                f.pointClouds->processLidar(
                    *f.adapter, lidar_, input.pointCloud, newest.frameNumber, newest.time, newest.camera_T_world);
            }
            if (f.externalPoseState) {
                const Optional<slam::PoseSample> sample = f.externalPoseState->popUntil(newest.time);
                if (sample) {
                    const SlamPoseConstraint c =
                        toSlamPoseConstraint(*sample, *f.adapter, false, *f.frames, parameters_);
                    input.hasAbsolutePose = c.valid;
                    if (c.valid) input.absolutePose = c.pose;
                }
            }
            input.odometryRestarted = restartPending_;
            restartPending_ = false;
            const Eigen::Matrix4d sentPose = newest.camera_T_world;
            ++sentInputs_;
            pending_.push_back({entry.frameNumber, slam_->process(std::move(entry.input)), generation_, sentPose});
        }
    }

    // The key frame and the older trail poses as camera_T_world, newest
    // first, with the noise of the motion to the next older pose.
    void fillPoseTrail(const SlamHandlerFrame& f, int frameNumber, int keyFrameNumber, int delay, Input& input) {
        const EKF& ekf = *f.ekf;
        const TrackStore& store = *f.trackStore;
        const int count = store.frameCount();
        input.poseTrail.clear();
        for (int i = 0; i < count - 1; ++i) {
            if (delay > 0 && store.frameIdAt(i + 1) > keyFrameNumber) continue;
            if (!transformer_.ready) util::throwCheckFailure(43);
            slam::PoseTrailEntry entry;
            if (i + 1 < count - 1) {
                // Position noise in the camera: camera_R_imu · imu_R_world.
                const Eigen::Matrix3d R = firstFrame(*f.frames).getImuToCamera().topLeftCorner<3, 3>() *
                    util::rotationMatrix(ekf.trailOrientation(i + 1));
                const Eigen::Matrix<double, 3, 6> noise = slamRelativePoseUncertainty(ekf, i, R);
                std::copy(noise.data(), noise.data() + 18, entry.noise.begin());
            }
            const int trail = i == 0 ? -1 : i;
            entry.camera_T_world = util::inversePoseTimesOrIdentity(
                ekf.trailPosition(trail), ekf.trailOrientation(trail), transformer_.imuToCamera);
            entry.time = ekf.trailTime(trail);
            entry.frameNumber = i == 0 ? frameNumber : store.frameIdAt(i + 1);
            input.poseTrail.push_back(entry);
        }
    }

    bool collectResults(const SlamHandlerFrame& f, int frameNumber, bool& resultFlag) {
        bool applied = false;
        const int age = parameters_.slam.delayFrames + parameters_.slam.waitForResultsFrames;
        while (!pending_.empty()) {
            const Pending& front = pending_.front();
            if (parameters_.slam.nonBlockingSlam) {
                if (front.result->future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) break;
            } else if (frameNumber - front.frameNumber < age) {
                break;
            }
            const Pending taken = std::move(pending_.front());
            pending_.pop_front();
            // Taken even when discarded, so a failure of the SLAM always
            // reaches the caller.
            const std::shared_ptr<Result> result = taken.result->future.get();
            if (applied || !result) continue;
            applied = apply(f, taken, *result, resultFlag);
        }
        return applied;
    }

    bool apply(const SlamHandlerFrame& f, const Pending& sent, const Result& result, bool& resultFlag) {
        resultFlag = result.numericalError;
        // A result of the odometry's earlier world would align the new one
        // with poses it never had.
        if (sent.generation != generation_) return false;
        matches_.clear();
        matchedFrameIds_.clear();
        for (std::size_t k = 0; k < result.keyFrames.size(); ++k) {
            const auto id = static_cast<std::int32_t>(result.keyFrames[k].frameNumber);
            const int index = f.trackStore->findFrameIndex(id);
            if (index < 0) continue;
            matches_.push_back({index, k, id});
            matchedFrameIds_.push_back(id);
        }
        // A result that comes after its key frame left the pose trail (a
        // SLAM slower than the trail is long) still aligns, from the pose the
        // key frame was sent with; the map-point feedback needs the trail.
        const bool late = matches_.empty();
        if (late &&
            (result.keyFrames.empty() || static_cast<int>(result.keyFrames.front().frameNumber) != sent.frameNumber)) {
            return false;
        }
        // The key frame's odometry pose O and SLAM pose S (camera_T_world):
        // as sent when the key frame has left the pose trail, else the first
        // matched key frame's (its own SLAM pose, not the result's first
        // entry's, which may be another frame when that one left the track
        // store).
        const Eigen::Matrix4d O = late ? sent.sentPose : trailCameraPose(*f.ekf, matches_.front().trackStoreIndex);
        const Eigen::Matrix4d S = result.keyFrames[late ? 0 : matches_.front().keyFrameIndex].camera_T_world;
        // A relocalisation, and a move into another SLAM world, count once
        // the next result agrees: until then the outputs stay where they are.
        const Alignment alignment = alignmentOf(O, S);
        const bool settled = alignmentSettled(alignment, result.world);
        const bool newWorld = result.world != worldIndex_;
        if ((relocalizing_ || newWorld) && !settled) return false;
        active_ = result.localized;
        const ParametersSlam& s = parameters_.slam;
        if (!late && feedsOdometry() && s.slamFeedbackMode != 0) {
            f.visualUpdate->auxiliaryUpdate(*f.ekf, *f.trackStore, *f.frames, result, matches_);
            f.trackStore->setHeldMapFrameIds(matchedFrameIds_);
        }
        updateAlignment(alignment, newWorld);
        worldIndex_ = result.world;
        if (result.tracking) relocalizing_ = false;
        takePointCloud(result);
        mapPointsInOdometry(result);
        return true;
    }

    // A result's cloud becomes the output point cloud and goes to the debug
    // host, as a cloud of the result's frame.
    void takePointCloud(const Result& result) {
        if (!result.pointCloud) return;
        outputPointCloud_ = result.pointCloud;
        DebugPublisher* publisher = debugApi_ ? debugApi_->publisher : nullptr;
        if (!publisher || result.keyFrames.empty()) return;
        const util::PointCloud& cloud = *result.pointCloud;
        publisher->publishPointCloud(static_cast<int>(result.keyFrames.front().frameNumber), &cloud,
            cloud.colors.empty() ? nullptr : &cloud.colors, 0);
    }

    // The camera_T_world of the pose trail's entry of a track-store index.
    Eigen::Matrix4d trailCameraPose(const EKF& ekf, int trackStoreIndex) const {
        if (!transformer_.ready) util::throwCheckFailure(43);
        const int trail = trackStoreIndex - 1;
        return util::inversePoseTimesOrIdentity(
            ekf.trailPosition(trail), ekf.trailOrientation(trail), transformer_.imuToCamera);
    }

    // The alignment of a result from a key frame's poses O in the odometry
    // and S in the SLAM (camera_T_world): odometry_T_slam = O⁻¹·S, its
    // inverse, and the key frame's camera centre in the odometry.
    struct Alignment {
        Eigen::Matrix4d odometryFromSlam;
        Eigen::Matrix4d slamFromOdometry;
        Eigen::Vector4d centre;
    };

    static Alignment alignmentOf(const Eigen::Matrix4d& O, const Eigen::Matrix4d& S) {
        const Eigen::Matrix4d OInverse = util::inversePoseMatrix(O);
        return {OInverse * S, util::inversePoseMatrix(S) * O, OInverse.col(3)};
    }

    // Whether a result's alignment agrees with the previous result's of the
    // same odometry and SLAM world: the two place the key frame's camera
    // centre within kSettledAlignment of each other. A relocalisation is
    // trusted once the next result agrees with it; the first one may place
    // the key frame a metre off, which the following ones then pull back.
    bool alignmentSettled(const Alignment& a, std::int32_t world) {
        const bool settled = lastAlignmentGeneration_ == generation_ && lastAlignmentWorld_ == world &&
            (lastSlamFromOdometry_ * a.centre - a.slamFromOdometry * a.centre).norm() < kSettledAlignment;
        lastSlamFromOdometry_ = a.slamFromOdometry;
        lastAlignmentGeneration_ = generation_;
        lastAlignmentWorld_ = world;
        return settled;
    }

    // A result's alignment, taken when it moves the key frame's camera
    // centre by more than alignmentUpdateThreshold, or always into another
    // SLAM world (`newWorld`).
    void updateAlignment(const Alignment& a, bool newWorld) {
        // How far the key frame's camera centre moves in SLAM coordinates.
        const double threshold = parameters_.odometry.alignmentUpdateThreshold;
        const double change = (transformer_.slamFromOdometry * a.centre - a.slamFromOdometry * a.centre).squaredNorm();
        if (newWorld || change > threshold * threshold) {
            transformer_.odometryFromSlam = a.odometryFromSlam;
            transformer_.slamFromOdometry = a.slamFromOdometry;
        }
    }

    void mapPointsInOdometry(const Result& result) {
        trackToMapPoint_.clear();
        mapPoints_.clear();
        const Eigen::Matrix4d& T = transformer_.odometryFromSlam;
        for (std::size_t n = 0; n < result.mapPoints.size(); ++n) {
            const SlamMapPoint& point = result.mapPoints[n];
            if (point.trackId >= 0) trackToMapPoint_[point.trackId] = static_cast<int>(n);
            mapPoints_.push_back(point);
            mapPoints_.back().position = (T * point.position.homogeneous()).head<3>();
        }
    }

    const Parameters& parameters_;
    util::Allocator<Input> inputs_;  // declared before the SLAM, which may hold inputs until it stops
    std::unique_ptr<slam::Slam> slam_;
    CoordinateTransformer& transformer_;
    bool everyFrame_;
    int lastKeyFrame_ = -1;
    std::vector<SlamMapPoint> mapPoints_;
    std::shared_ptr<const util::PointCloud> outputPointCloud_;
    std::unordered_map<int, int> trackToMapPoint_;
    std::deque<Delayed> delayed_;
    std::vector<Candidate> candidates_;
    std::deque<Pending> pending_;
    bool active_ = false;
    bool relocalizing_;
    std::int32_t worldIndex_ = 0;  // the SLAM world of the applied alignment
    int generation_ = 0;
    // The previous applied result's alignment, its odometry world
    // (generation) and SLAM world.
    Eigen::Matrix4d lastSlamFromOdometry_ = Eigen::Matrix4d::Identity();
    int lastAlignmentGeneration_ = -1;
    std::int32_t lastAlignmentWorld_ = 0;
    bool restartPending_ = false;
    long long sentInputs_ = 0;
    std::vector<SlamKeyFrameMatch> matches_;
    std::vector<std::int32_t> matchedFrameIds_;
    std::vector<std::shared_ptr<util::LidarSample>> lidar_;
    util::WarningThrottle poolFull_;
    DebugAPI* debugApi_ = nullptr;  // not owned
};

}  // namespace

std::unique_ptr<SlamHandler> SlamHandler::build(
    const Parameters& parameters, std::unique_ptr<slam::Slam> slam, CoordinateTransformer& transformer) {
    checkConfiguration(parameters);
    return std::make_unique<SlamHandlerImpl>(parameters, std::move(slam), transformer);
}

std::unique_ptr<SlamHandler> SlamHandler::build(
    const Parameters& parameters, api::OutputProcessor* outputProcessor, CoordinateTransformer& transformer) {
    checkConfiguration(parameters);
    return std::make_unique<SlamHandlerImpl>(parameters, slam::Slam::build(parameters, outputProcessor), transformer);
}

}  // namespace odometry
