#include "odometry/aft_session/aft_session.hpp"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <sstream>
#include <utility>
#include <vector>

#include "odometry/aft_session/slam_aft.hpp"
#include "odometry/output/odometry_output.hpp"
#include "odometry/output/tracking_quality.hpp"
#include "odometry/output/vio_adapters.hpp"
#include "odometry/sensors/external_pose_state.hpp"
#include "odometry/tracking/duplicate_frame_check.hpp"
#include "odometry/tracking/tracker_control.hpp"
#include "slam/window/slam_link/slam_back_end.hpp"
#include "slam/window/slam_link/window_slam.hpp"
#include "util/fps_estimator.hpp"
#include "util/timing_stats.hpp"

namespace odometry {
namespace {

// Kept across a reset.
struct AftContext {
    // Without a factory, the engine's own SLAM, which hands the files it
    // could not write to the output processor.
    AftContext(const Parameters& parameters, api::OutputProcessor* outputProcessor,
        const slam::SlamAft::SlamFactory& slamFactory)
        : parameters(parameters),
          outputProcessor(outputProcessor),
          slamFactory(slamFactory ? slamFactory : [outputProcessor](const Parameters& p) {
              return aft::SyncSlam::build(p, nullptr, aft::SyncSlam::Shutdown::FINISH, outputProcessor);
          }),
          quality(TrackingQualityEstimator::build(parameters)) {
        if (parameters.tracker.duplicateFrameCheck) duplicateFrameCheck = DuplicateFrameCheck::build(parameters);
    }

    const Parameters& parameters;
    api::OutputProcessor* outputProcessor;
    const slam::SlamAft::SlamFactory slamFactory;
    DebugAPI* debugApi = nullptr;
    Eigen::Vector3d priorPosition = Eigen::Vector3d::Zero();
    Eigen::Vector4d priorOrientation = Eigen::Vector4d::Zero();  // world-to-IMU (w, x, y, z); zero: none
    slam::SlamAft::FrameInput frameInput;
    Output lastOutput;
    TrackerControl::Output trackerOutput;
    TrackerControl::Input trackerInput;
    tracker::FrameSet::FrameList frames;
    // Kept so that what ends a session (an accelerometer at its rail) still
    // holds the status LOST in the next one; reset with each new session.
    std::unique_ptr<TrackingQualityEstimator> quality;
    // Kept too: the images a camera froze on stay repeated for the next
    // window, which would otherwise begin on them (its first frame sets pass
    // a new check) and start from images that show no motion.
    std::unique_ptr<DuplicateFrameCheck> duplicateFrameCheck;
    // With useSlam, the link to the SLAM behind the window, built with the
    // first window: the SLAM and its map outlive the sessions, each new
    // window going on with the ids after the last one's.
    std::unique_ptr<aft::SlamBackEnd> slamLink;
    slam::SlamAft::Ids nextIds;
};

// The prior orientation as the optimiser takes it: IMU-to-world (the
// conjugate), x, y, z, w; identity when no prior was given.
Eigen::Vector4f optimiserPrior(const Eigen::Vector4d& q) {
    if (q.cwiseAbs().maxCoeff() <= 1e-12) return Eigen::Vector4f(0, 0, 0, 1);
    return Eigen::Vector4f(
        static_cast<float>(-q(1)), static_cast<float>(-q(2)), static_cast<float>(-q(3)), static_cast<float>(q(0)));
}

slam::SlamAft::AbsolutePose absolutePoseOf(const slam::PoseSample& sample) {
    slam::SlamAft::AbsolutePose pose;
    pose.time = sample.time;
    pose.position = sample.position;
    pose.positionCovariance = sample.positionCovariance;
    pose.orientation = sample.orientationVariance > 0 ? sample.orientation : Eigen::Vector4d::Zero();
    pose.orientationVariance = sample.orientationVariance;
    pose.kind = sample.kind;
    return pose;
}

class AftSessionImpl : public AftSession {
public:
    explicit AftSessionImpl(std::unique_ptr<AftContext> context)
        : context_(std::move(context)),
          trackerControl_(TrackerControl::build(context_->parameters)),
          adapter_(AftVioAdapter::build(context_->parameters)),
          imuRate_(util::FpsEstimator::build(100.0, 100)),
          quality_(*context_->quality) {
        const Parameters& p = context_->parameters;
        if (p.odometry.useExternalPoses) externalPoses_ = ExternalPoseState::build(p, false);
        if (context_->debugApi) handDebugApi(*context_->debugApi);
    }

    void connectDebugAPI(DebugAPI& debugApi) final {
        context_->debugApi = &debugApi;
        handDebugApi(debugApi);
    }

    std::string statusText() final {
        std::ostringstream text;
        const Output& last = context_->lastOutput;
        if (last.status != STATUS_NONE) {
            const std::uint64_t points =
                last.pointCloud ? last.pointCloud->size() : std::numeric_limits<std::uint64_t>::max();
            text << "KFs " << (last.poseTrailSize() + 1) << ", MPs " << points << ", t " << last.time << ", quality "
                 << quality_.statusName();
        } else {
            text << "UNINITIALIZED";
        }
        text << ", frame " << context_->frameInput.tracks.frameIndex << ", KPs "
             << context_->frameInput.tracks.features.size();
        return text.str();
    }

    ProcessResult process(
        const SyncedSample& sample, const PoseList& poses, const Optional<util::GnssConverter>&, Output& out) final {
        addPoses(poses);
        lastSampleTime_ = sample.imu.time;
        // What ends the filter's tracking between frames (an IMU gap the
        // preintegration cannot bridge, an accelerometer at its rail) ends
        // the window's too.
        imuRate_->addTimestamp(sample.imu.time);
        quality_.updateTime(imuRate_->getFps(), sample.imu);
        if (!optimiser_) buildOptimiser();
        Eigen::Vector3d position;
        Eigen::Vector4d orientation;
        if (!optimiser_->addSample(optimiserSample(sample, hasNewFrame(sample)), position, orientation)) {
            return NO_OUTPUT;
        }
        windowBegun_ = true;
        prepareFrame(sample, position, orientation);
        fillFrameInput(sample.frameSet);
        if (!optimiser_->processFrame(context_->frameInput, out)) return NO_OUTPUT;
        finishOutput(sample, out);
        return OUTPUT;
    }

    bool isInitializing() final { return false; }
    void setInitialPose(const InitialPose&) final {}

    void outputAtTime(double t, Output&, bool) final {
        std::fprintf(stderr, "Quorvane WARN: ignoring trigger %g\n", t);
    }

    void restartInitialization(const Eigen::Vector3d& position, const Eigen::Vector4d& orientation, bool) final {
        if (orientation.cwiseAbs().maxCoeff() <= 1e-12) return;
        context_->priorPosition = position;
        context_->priorOrientation = orientation;
    }

    // The context, with the ids the next window starts from.
    std::unique_ptr<AftContext> releaseContext() {
        if (optimiser_) context_->nextIds = optimiser_->nextIds();
        optimiser_.reset();
        return std::move(context_);
    }

private:
    void buildOptimiser() {
        AftContext& c = *context_;
        if (c.parameters.slam.useSlam && !c.slamLink) {
            c.slamLink = aft::SlamBackEnd::build(c.parameters, [&c] { return c.slamFactory(c.parameters); });
        }
        optimiser_ = slam::SlamAft::build(c.parameters, {}, c.slamLink.get(), c.nextIds);
    }

    void handDebugApi(DebugAPI& debugApi) { trackerControl_->setDebugPublisher(debugApi.publisher); }

    // The window receives absolute poses through the frame input; the
    // filter-style corrections the state asks for have no use here.
    void addPoses(const PoseList& poses) {
        if (!externalPoses_) return;
        for (const slam::PoseSample& pose : poses) {
            if (pose.hasOrientation()) {
                externalPoses_->addPose(pose, *adapter_);
            } else {
                externalPoses_->addPosition(pose, *adapter_);
            }
        }
    }

    // A frame set that repeats the previous images (a camera that froze or
    // sent its image twice) is dropped, as the filter drops it: its sample
    // goes to the window as one without a frame. The same check as the
    // filter's, with its time gap after which an unchanged set is kept, but
    // a new window begins only on images that changed: one begun on the
    // images a camera froze on would hold key frames that show no motion
    // while the device moves, which its optimisation (one iteration a frame)
    // keeps failing to improve on for as long as they stay in the window.
    bool hasNewFrame(const SyncedSample& sample) {
        if (!sample.frameSet) return false;
        DuplicateFrameCheck* check = context_->duplicateFrameCheck.get();
        if (!check) return true;
        const util::ScopedCpuTiming timing(util::GlobalTiming::VIO_FUNCTIONS, "duplicate check and pyramids");
        if (!check->check(sample.frameSet, forgetCamera_)) return false;
        return windowBegun_ || !check->keptUnchanged();
    }

    slam::SlamAft::Sample optimiserSample(const SyncedSample& sample, bool hasFrame) const {
        slam::SlamAft::Sample s;
        s.time = sample.imu.time;
        s.hasFrame = hasFrame;
        s.gyroscope = sample.imu.gyroscope.cast<float>();
        s.accelerometer = sample.imu.accelerometer.cast<float>();
        s.positionPrior = context_->priorPosition;
        s.orientationPrior = optimiserPrior(context_->priorOrientation);
        return s;
    }

    void prepareFrame(const SyncedSample& sample, const Eigen::Vector3d& position, const Eigen::Vector4d& orientation) {
        AftContext& c = *context_;
        if (c.parameters.tracker.useOptimizerPrediction) adapter_->predict(sample.imu.time, position, orientation);
        c.trackerInput = TrackerControl::Input();
        sample.frameSet->getVioFrames(c.frames);
        const util::ScopedCpuTiming timing(util::GlobalTiming::VIO_FUNCTIONS, "tracking");
        trackerControl_->apply(*adapter_, sample.frameSet, c.frames, c.trackerInput, c.trackerOutput);
    }

    void fillFrameInput(const std::shared_ptr<tracker::FrameSet>& frameSetPointer) {
        const tracker::FrameSet& frameSet = *frameSetPointer;
        AftContext& c = *context_;
        slam::SlamAft::FrameInput& input = c.frameInput;
        input.tracks.frameSet = frameSetPointer;
        input.tracks.features = c.trackerOutput.features;
        input.tracks.descriptors = c.trackerOutput.descriptorObservations;
        input.tracks.frameIndex = frameSet.frameNumber;
        input.stationary = c.trackerOutput.stationary;
        input.hasAbsolutePose = false;
        if (externalPoses_) {
            const Optional<slam::PoseSample> pose = externalPoses_->popUntil(frameSet.time);
            if (pose) {
                input.hasAbsolutePose = true;
                input.absolutePose = absolutePoseOf(*pose);
            }
        }
    }

    void finishOutput(const SyncedSample& sample, Output& out) {
        AftContext& c = *context_;
        initialized_ = true;
        adapter_->setOutput(out);
        out.time = sample.imu.time;
        out.tag = sample.frameSet->tag;
        const int features = static_cast<int>(c.frameInput.tracks.features.size());
        const int mapPoints = out.pointCloud ? static_cast<int>(out.pointCloud->size()) : 0;
        const double rate = c.parameters.tracker.targetFps > 0 ? c.parameters.tracker.targetFps : 30.0;
        quality_.updateOutliers(features, mapPoints, out.time, rate);
        quality_.updateImuResidual(optimiser_->newestImuResidual(), out.time);
        quality_.updateStatus(c.trackerOutput.stationary, out.time);
        // LOST also before the window is optimised: a window begun on
        // readings at the accelerometer's rail is made anew until they end.
        if (out.status == STATUS_TRACKING || quality_.state() == TrackingQualityEstimator::LOST) {
            out.status = quality_.status();
            out.trackingQuality = quality_.quality();
            if (quality_.isTracking()) {
                c.priorPosition = out.position();
                c.priorOrientation = out.orientation();
            }
        }
        c.lastOutput = out;
    }

    std::unique_ptr<AftContext> context_;
    std::unique_ptr<slam::SlamAft> optimiser_;
    std::unique_ptr<TrackerControl> trackerControl_;
    std::unique_ptr<AftVioAdapter> adapter_;
    std::unique_ptr<ExternalPoseState> externalPoses_;
    // A camera frozen while the others go on: the tracker forgets its cached
    // bearings (the window has no track store to clear).
    const DuplicateFrameCheck::ForgetCamera forgetCamera_ = [this](int) { trackerControl_->clearCache(); };
    std::unique_ptr<util::FpsEstimator> imuRate_;
    TrackingQualityEstimator& quality_;  // the context's
    bool initialized_ = false;
    bool windowBegun_ = false;  // a frame set reached the window
    double lastSampleTime_ = 0;
};

}  // namespace

std::unique_ptr<AftSession> AftSession::build(const Parameters& parameters, api::OutputProcessor* outputProcessor) {
    return build(parameters, outputProcessor, {});
}

std::unique_ptr<AftSession> AftSession::build(const Parameters& parameters, api::OutputProcessor* outputProcessor,
    const slam::SlamAft::SlamFactory& slamFactory) {
    // Refuse what the optimiser cannot run with now, not on the first sample;
    // the check writes nothing (a saving SLAM would replace the map file).
    slam::SlamAft::check(parameters);
    return std::make_unique<AftSessionImpl>(std::make_unique<AftContext>(parameters, outputProcessor, slamFactory));
}

std::unique_ptr<AftSession> AftSession::rebuild(std::unique_ptr<AftSession> old) {
    std::unique_ptr<AftContext> context = static_cast<AftSessionImpl&>(*old).releaseContext();
    old.reset();
    context->quality->reset();
    if (context->slamLink) context->slamLink->odometryRestarted();
    return std::make_unique<AftSessionImpl>(std::move(context));
}

}  // namespace odometry
