#include "odometry/control.hpp"

#include <atomic>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "odometry/aft_session/aft_session.hpp"
#include "odometry/input/frame_set_check.hpp"
#include "odometry/input/imu_clock_check.hpp"
#include "odometry/input/imu_rate_check.hpp"
#include "odometry/input/imu_sample_sync.hpp"
#include "odometry/input/sample_sync.hpp"
#include "odometry/output/front_end.hpp"
#include "odometry/output/odometry_output.hpp"
#include "odometry/sensors/barometer.hpp"
#include "odometry/sensors/imu_anomaly_filter.hpp"
#include "odometry/sensors/magnetometer_state.hpp"
#include "odometry/session/session.hpp"
#include "slam/map/map_paths.hpp"
#include "util/error.hpp"
#include "util/gnss_converter.hpp"
#include "util/input_values.hpp"
#include "util/rotation.hpp"
#include "util/timing_stats.hpp"

namespace odometry {

BackEndBase::~BackEndBase() = default;
Control::~Control() = default;

BackEndFactory BackEndFactory::fromParameters() {
    BackEndFactory factory;
    factory.build = [](const Parameters& parameters, api::OutputProcessor* outputProcessor,
                        Barometer* barometer) -> std::unique_ptr<BackEnd> {
        if (parameters.slam.aftBackEndEnabled) return AftSession::build(parameters, outputProcessor);
        if (parameters.odometry.useEkf) return Session::build(parameters, outputProcessor, barometer);
        return nullptr;
    };
    factory.rebuild = [](std::unique_ptr<BackEnd> old, Barometer* barometer,
                          bool keepPose) -> std::unique_ptr<BackEnd> {
        if (dynamic_cast<AftSession*>(old.get())) {
            return AftSession::rebuild(std::unique_ptr<AftSession>(static_cast<AftSession*>(old.release())));
        }
        if (!dynamic_cast<Session*>(old.get())) return old;
        return Session::rebuild(std::unique_ptr<Session>(static_cast<Session*>(old.release())), barometer, keepPose);
    };
    return factory;
}

namespace {

bool isIdentity(const Eigen::Matrix4d& m) { return m == Eigen::Matrix4d::Identity(); }

constexpr double kNoDeadline = std::numeric_limits<double>::infinity();

// Position, orientation, velocity and their covariances are finite.
bool isPublishable(const Output& out) {
    return out.position().allFinite() && out.orientation().allFinite() && out.velocity().allFinite() &&
        out.positionCovariance().allFinite() && out.velocityCovariance().allFinite();
}

}  // namespace

class ControlImplementation : public Control {
public:
    ControlImplementation(const Parameters& parameters, OutputCallback outputCallback,
        api::OutputProcessor* outputProcessor, const BackEndFactory& backEnds)
        : parameters_(parameters), backEnds_(backEnds) {
        const ParametersOdometry& p = parameters.odometry;
        if (!backEnds_.build || !backEnds_.rebuild) throw std::invalid_argument("Control: incomplete back-end factory");
        slam::checkMapPaths(parameters);
        if (p.useMagnetometer) magnetometerState_ = MagnetometerState::build(parameters);

        outputCallback_ = std::move(outputCallback);

        if (p.gyroscopeAnomalyFilter) {
            gyroFilter_ = ImuAnomalyFilter::build(p.gyroscopeAnomalyThreshold, p.gyroscopeAnomalyCount);
        }
        if (p.accelerometerAnomalyFilter) {
            accFilter_ = ImuAnomalyFilter::build(p.accelerometerAnomalyThreshold, p.accelerometerAnomalyCount);
        }
        imuSync_ = ImuSampleSync::build(parameters);
        imuRate_ = ImuRateCheck::build(p.minImuRate);

        syncResult_ = !p.useFrames;
        sampleSync_ = SampleSync::build(
            parameters,
            [this](SyncedSample& sample, const SampleSync::PoseList& poses,
                const std::vector<SampleSync::Trigger>& triggers) { return onSyncedSample(sample, poses, triggers); },
            {}, [this](double newestImuTime) { onFrameOutputOverdue(newestImuTime); });

        if (p.useBarometer) barometer_ = Barometer::build(parameters, false);

        setBackEnd(backEnds_.build(parameters, outputProcessor, barometer_.get()));

        if (p.useAhrs) util::throwError("`useAhrs` requires build with VPS support.");
        if (p.useAerialVioInit) util::throwError("`useAerialVioInit` requires build with VPS support.");
        if (!p.vpsMapPath.empty()) util::throwError("`vpsMapPath` requires build with VPS support.");

        if (p.lowLatencyOutput) frontEnd_ = FrontEnd::build(parameters);
    }

    ~ControlImplementation() override {
        // Closed before the mutex is taken: a sample in progress finishes, and
        // every later callback returns at once, however the worker and this
        // thread race for the mutex.
        closed_ = true;
        { std::lock_guard<std::mutex> lock(mutex_); }
        // The worker first: nothing reaches the members below afterwards.
        sampleSync_.reset();
    }

    void connectDebugAPI(DebugAPI& debugApi) final {
        // Taken over on the processing thread, before the next sample.
        pendingDebugApi_.store(&debugApi);
    }

    std::string statusText() final {
        std::lock_guard<std::mutex> lock(mutex_);
        return backEnd_ ? backEnd_->statusText() : std::string();
    }

    void resetSession(bool keepPose) final {
        std::lock_guard<std::mutex> lock(mutex_);
        if (closed_) return;
        resetSessionLocked(keepPose);
    }

    void addGyro(double t, const Eigen::Vector3d& gyroscope) final { addImu(gyroFilter_.get(), true, t, gyroscope); }

    void addAcc(double t, const Eigen::Vector3d& accelerometer) final {
        addImu(accFilter_.get(), false, t, accelerometer);
    }

    void addBarometer(double t, double pressureHectopascals, Optional<double> temperatureKelvins) final {
        sampleSync_->addBarometer(t, pressureHectopascals, temperatureKelvins);
    }

    void addMagnetometer(double t, const Eigen::Vector3d& magneticField) final {
        sampleSync_->addMagnetometer(t, magneticField);
    }

    void setWorldMagneticField(double t, const Eigen::Vector3d& field) final {
        sampleSync_->setWorldMagneticField(t, field);
    }

    void addVelocity(double t, const Eigen::Vector3d& velocity, const Eigen::Matrix3d& covariance) final {
        VelocitySample sample;
        sample.time = t;
        sample.velocity = velocity;
        sample.velocityCovariance = covariance;
        sample.pseudoMeasurement = false;
        sampleSync_->addVelocity(sample);
    }

    void addSpeed(double t, double speed, double variance) final {
        SpeedSample sample;
        sample.time = t;
        sample.speed = speed;
        sample.speedVariance = variance;
        sampleSync_->addSpeed(sample);
    }

    void addLidar(std::shared_ptr<util::LidarSample> sample) final { sampleSync_->addLidar(sample); }

    void addAltitude(double t, float altitude) final {
        sampleSync_->addAltitude(t, altitude + parameters_.odometry.altitudeOffset);
    }

    void addHeading(double t, float heading) final { sampleSync_->addHeading(t, heading); }

    void addVps(const VpsSample&) final { util::throwError("VPS integration is not supported in this build"); }

    void addPose(const slam::PoseSampleMaybeWgs& pose) final { sampleSync_->addPose(pose); }

    void drainOutputs() final {
        sampleSync_->rethrowWorkerFailure();
        if (!frontEnd_) return;
        Output output;
        while (frontEnd_->popOutput(output)) outputCallback_(output);
    }

    void addFrameSet(std::shared_ptr<tracker::FrameSet> frameSet) final {
        if (!frameSet) throw std::invalid_argument("Control::addFrameSet: no frame set");
        // Here, on the caller's thread: a bad set never reaches processing.
        checkFrameSet(*frameSet);
        {
            // The frames' clock tells the IMU clock checks a gap from a jump.
            std::lock_guard<std::mutex> lock(imuMutex_);
            gyroClock_->addFrameTime(frameSet->receivedTime);
            accClock_->addFrameTime(frameSet->receivedTime);
        }
        if (frontEnd_ && parameters_.odometry.outputOnFrames) {
            frontEnd_->addFrameTrigger(frameSet->receivedTime, frameSet->tag);
        }
        sampleSync_->addFrame(std::move(frameSet));
    }

    void addTrigger(double t, std::int32_t tag) final {
        if (frontEnd_) {
            frontEnd_->addTrigger(t, tag);
        } else {
            sampleSync_->addTrigger(t, tag);
        }
    }

private:
    void setBackEnd(std::unique_ptr<BackEnd> backEnd) {
        backEnd_ = std::move(backEnd);
        ekfBackEnd_ = dynamic_cast<EkfBackEnd*>(backEnd_.get());
    }

    // One IMU stream, through its anomaly filter when it has one, into the
    // pairing; every completed pair goes on to the synchroniser (and the
    // output queue). Serialised so that pairs leave in the order they were
    // completed whatever thread feeds which stream.
    void addImu(ImuAnomalyFilter* filter, bool leader, double t, const Eigen::Vector3d& value) {
        std::lock_guard<std::mutex> lock(imuMutex_);
        // A NaN or infinite reading would spoil the filter for good: the
        // sample never goes further.
        if (!util::isUsableInput(value)) {
            util::WarningThrottle& dropped = leader ? unusableGyroscope_ : unusableAccelerometer_;
            if (dropped.shouldPrint()) {
                util::warnf("Dropped %lld %s samples with a non-finite or absurdly large value", dropped.count(),
                    leader ? "gyroscope" : "accelerometer");
            }
            return;
        }
        // A clock that jumped and stays is moved back onto the frames' clock;
        // re-sent samples and lone times far off go no further.
        std::vector<ImuClockCheck::Sample>& checked = checkedImu_;
        const std::size_t count = (leader ? gyroClock_ : accClock_)->add(t, value, checked);
        bool paired = false;
        const auto pairing = [&](double time, const Eigen::Vector3d& v) {
            if (leader) {
                imuSync_->addLeader(time, v);
            } else {
                imuSync_->addFollower(time, v);
            }
            paired = true;
        };
        for (std::size_t i = 0; i < count; ++i) {
            if (!filter) {
                pairing(checked[i].time, checked[i].value);
                continue;
            }
            filter->addSample(checked[i].time, checked[i].value);
            double time = 0;
            Eigen::Vector3d v;
            while (filter->popSample(time, v)) pairing(time, v);
        }
        if (!paired) return;
        ImuSample pair;
        while (imuSync_->pop(pair)) {
            imuRate_->add(pair.time);
            sampleSync_->addImu(pair);
            if (frontEnd_) {
                frontEnd_->addImu(pair);
                if (parameters_.odometry.outputOnImuSamples) frontEnd_->addTrigger(pair.time, -1);
            }
        }
    }

    bool onSyncedSample(SyncedSample& sample, const SampleSync::PoseList& poseInputs,
        const std::vector<SampleSync::Trigger>& triggers) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (closed_) return false;
        if (DebugAPI* debugApi = pendingDebugApi_.exchange(nullptr)) connectDebugApiLocked(*debugApi);
        processSample(sample, poseInputs, triggers);
        return syncResult_;
    }

    // The synchroniser's frame-output deadline passed: IMU data received
    // while the samples wait for frame sets that do not come.
    void onFrameOutputOverdue(double newestImuTime) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (closed_) return;
        frameOutputDeadline_ = kNoDeadline;  // disarmed as it fired
        loseTrackingWithoutFrameOutputs(newestImuTime - lastOutputSampleTime_, "received");
    }

    void processSample(
        SyncedSample& sample, const SampleSync::PoseList& poseInputs, const std::vector<SampleSync::Trigger>& triggers);
    void convertPoses(const SampleSync::PoseList& poseInputs);
    void deliver(Output& out, double sampleTime);
    void checkFrameOutputGap(double sampleTime);
    void loseTrackingWithoutFrameOutputs(double gap, const char* imuData);
    double watchFrameOutputs();
    void resetSessionLocked(bool keepPose);

    void connectDebugApiLocked(DebugAPI& debugApi) {
        if (debugApi.publisher) debugPublisher_ = debugApi.publisher;
        if (backEnd_) backEnd_->connectDebugAPI(debugApi);
        if (barometer_) barometer_->setDebugPublisher(debugApi.publisher);
    }

    const Parameters& parameters_;
    BackEndFactory backEnds_;
    // Held for each synced sample's whole processing; guards everything the
    // processing touches against the other entries into the back end.
    std::mutex mutex_;
    std::atomic<bool> closed_{false};
    Optional<util::GnssConverter> gnss_;
    std::unique_ptr<MagnetometerState> magnetometerState_;
    TrackingStatus lastStatus_ = STATUS_NONE;
    bool hasFirstOutputTime_ = false;
    double firstOutputTime_ = 0;
    bool hasSample_ = false;
    double lastSampleTime_ = 0;
    double lastOutputSampleTime_ = 0;  // of the back end's last output
    // The synchroniser's frame-output deadline while armed (IMU time).
    double frameOutputDeadline_ = kNoDeadline;
    bool syncResult_ = false;
    OutputCallback outputCallback_;
    bool hasLastOutput_ = false;
    Output lastOutput_;
    std::mutex imuMutex_;
    // IMU samples dropped for their values, per stream (under imuMutex_):
    // warned about at counts 1, 10, 100, ...
    util::WarningThrottle unusableGyroscope_;
    util::WarningThrottle unusableAccelerometer_;
    std::unique_ptr<ImuClockCheck> gyroClock_ = ImuClockCheck::build("gyroscope");
    std::unique_ptr<ImuClockCheck> accClock_ = ImuClockCheck::build("accelerometer");
    std::vector<ImuClockCheck::Sample> checkedImu_;  // what the clock check passed (under imuMutex_)
    std::unique_ptr<ImuRateCheck> imuRate_;          // of the pairs (under imuMutex_)
    std::unique_ptr<ImuAnomalyFilter> gyroFilter_;
    std::unique_ptr<ImuAnomalyFilter> accFilter_;
    std::unique_ptr<ImuSampleSync> imuSync_;
    std::unique_ptr<FrontEnd> frontEnd_;
    std::unique_ptr<BackEnd> backEnd_;
    EkfBackEnd* ekfBackEnd_ = nullptr;  // backEnd_ when it is the EKF back end
    std::unique_ptr<Barometer> barometer_;
    std::unique_ptr<SampleSync> sampleSync_;
    // Dropped global-pose inputs: warned about at counts 1, 10, 100, ...
    util::WarningThrottle poseDropWarning_;
    DebugPublisher* debugPublisher_ = nullptr;
    std::atomic<DebugAPI*> pendingDebugApi_{nullptr};
    BackEnd::PoseList poses_;
};

void ControlImplementation::processSample(
    SyncedSample& sample, const SampleSync::PoseList& poseInputs, const std::vector<SampleSync::Trigger>& triggers) {
    const ParametersOdometry& p = parameters_.odometry;
    if (sample.frameSet) {
        for (util::GlobalTiming table :
            {util::GlobalTiming::VIO_FUNCTIONS, util::GlobalTiming::VIO_TOTAL, util::GlobalTiming::EXTRA_OVERLAPPING}) {
            if (const auto stats = util::globalTimingStats(table)) stats->nextFrame();
        }
    }

    convertPoses(poseInputs);
    if (ekfBackEnd_ && ekfBackEnd_->hasExternalPose()) poses_.clear();

    if (barometer_) {
        if ((!p.globalPoseAltitudeAfterReference || barometer_->hasReference()) && !p.ignoreGlobalPoseAltitude &&
            gnss_) {
            for (const slam::PoseSample& pose : poses_) {
                const quorvane::WgsCoordinates wgs = gnss_->enuToWgs(pose.position);
                barometer_->addReferenceAltitude(wgs.altitude, pose.time, pose.positionCovariance(2, 2), 0);
            }
        }
        barometer_->process(sample);
    }

    if (magnetometerState_ && sample.magnetometer) {
        sample.calibratedMagnetometer = magnetometerState_->calibrate(*sample.magnetometer);
    }

    hasSample_ = true;
    lastSampleTime_ = sample.imu.time;

    if (!backEnd_) return;
    Output out;
    const bool filled = backEnd_->process(sample, poses_, gnss_, out) != BackEnd::NO_OUTPUT;
    if (filled) syncResult_ = true;

    if (p.propagateFrameTimeShift) {
        const double shift = (ekfBackEnd_ ? ekfBackEnd_->timeShift() : 0.0) + p.imuToCameraShiftSeconds;
        sampleSync_->setFrameTimeShift(shift);
        if (frontEnd_) frontEnd_->setTimeOffset(shift);
    }

    if (filled) {
        lastOutputSampleTime_ = sample.imu.time;
        if (sample.frameSet) out.time = sample.frameSet->receivedTime;
        deliver(out, sample.imu.time);
    } else {
        checkFrameOutputGap(sample.imu.time);
    }

    for (const SampleSync::Trigger& trigger : triggers) {
        Output o;
        backEnd_->outputAtTime(trigger.time, o, true);
        // Never a pose that is not a set of numbers: the last published
        // output, as lost, stands in.
        if (!isPublishable(o)) {
            o = lastOutput_;
            o.status = STATUS_LOST;
        }
        o.time = trigger.inputTime;
        o.tag = trigger.tag;
        if (gnss_) o.gnssConverter = gnss_;
        outputCallback_(o);
    }
}

void ControlImplementation::convertPoses(const SampleSync::PoseList& poseInputs) {
    poses_.clear();
    for (const slam::PoseSampleMaybeWgs& input : poseInputs) {
        const double limit = parameters_.maxGlobalPoseUncertainty(input.kind);
        if (limit > 0) {
            const double u = util::horizontalUncertainty(input.positionCovariance);
            // A NaN uncertainty is dropped too.
            if (!(u >= 0 && u <= limit)) {
                if (poseDropWarning_.shouldPrint()) {
                    const bool external = input.kind == slam::PoseSample::EXTERNAL_POSE;
                    util::warnf(
                        "Dropping `%s` global pose inputs (count %zu). Consider increasing `%s` (current "
                        "value %.1f).",
                        external ? "EXTERNAL" : "GNSS", static_cast<std::size_t>(poseDropWarning_.count()),
                        external ? "maxExternalPoseUncertainty" : "maxGnssUncertainty", limit);
                }
                continue;
            }
        }
        slam::PoseSample pose = input;
        if (input.hasWgs) {
            if (!gnss_) gnss_ = util::GnssConverter::horizontalOnly(input.wgs);
            pose.position = gnss_->wgsToEnu(input.wgs);
        }
        const Eigen::Matrix4d& imuToOutput = parameters_.imuToOutput;
        if (!isIdentity(imuToOutput) && input.hasOrientation()) {
            // The input is the output frame's pose: world_T_imu = world_T_output · output_T_imu.
            Eigen::Matrix4d world_T_output = Eigen::Matrix4d::Identity();
            world_T_output.topLeftCorner<3, 3>() = util::rotationMatrix(input.orientation.normalized());
            world_T_output.block<3, 1>(0, 3) = pose.position;
            const Eigen::Matrix4d world_T_imu = world_T_output * imuToOutput;
            pose.position = world_T_imu.block<3, 1>(0, 3);
            pose.orientation = util::quaternionFromRotationMatrix(world_T_imu.topLeftCorner<3, 3>()).normalized();
            const Eigen::Matrix3d R = imuToOutput.topLeftCorner<3, 3>();
            pose.positionCovariance = R.transpose() * input.positionCovariance * R;
        }
        poses_.push_back(pose);
    }
}

void ControlImplementation::deliver(Output& out, double sampleTime) {
    const ParametersOdometry& p = parameters_.odometry;
    // An output that is not a set of finite numbers is never published: it
    // counts as lost (its session ends, whatever reset-when-lost says) and
    // the last published output stands in for it.
    const bool publishable = isPublishable(out);
    if (!publishable) out.status = STATUS_LOST;

    const TrackingStatus newStatus = out.status;
    const TrackingStatus oldStatus = lastStatus_;
    if (oldStatus == STATUS_NONE || newStatus != STATUS_NONE) lastStatus_ = newStatus;

    if (!hasFirstOutputTime_) {
        hasFirstOutputTime_ = true;
        firstOutputTime_ = sampleTime;
    }
    const bool elapsed = sampleTime > firstOutputTime_ + p.resetTimerSeconds;
    if (lastStatus_ == STATUS_NONE && elapsed && p.resetWithoutStatus) {
        resetSessionLocked(false);
    } else if (((p.resetWhenLost || !publishable) && newStatus == STATUS_LOST) ||
        (lastStatus_ != STATUS_NONE && newStatus == STATUS_NONE && elapsed)) {
        resetSessionLocked(true);
    }

    out.status = lastStatus_;
    const double servedUntil = watchFrameOutputs();
    const quorvane::TrackingStatus newPublic = publicTrackingStatus(newStatus);
    const bool deliver = p.deliverAllOutputs ||
        publicTrackingStatus(lastStatus_) == quorvane::TrackingStatus::TRACKING ||
        (newPublic == quorvane::TrackingStatus::INIT && p.deliverInitOutputs) ||
        (newPublic == quorvane::TrackingStatus::LOST_TRACKING && p.deliverLostOutputs);
    const bool lostNow = oldStatus == STATUS_TRACKING && newPublic == quorvane::TrackingStatus::LOST_TRACKING;

    if (!publishable) {
        if ((deliver || lostNow) && hasLastOutput_) {
            lastOutput_.status = STATUS_LOST;
            if (frontEnd_) {
                frontEnd_->repeatLastAsLost();
            } else if (p.outputOnFrames) {
                outputCallback_(lastOutput_);
            }
        }
        return;
    }
    if (frontEnd_) {
        if (deliver) {
            frontEnd_->addOutput(out, servedUntil);
            lastOutput_ = out;
            hasLastOutput_ = true;
        } else if (lostNow) {
            frontEnd_->repeatLastAsLost();
        }
    } else if (!p.outputOnFrames) {
        if (deliver) {
            lastOutput_ = out;
            hasLastOutput_ = true;
        }
    } else if (deliver) {
        outputCallback_(out);
        lastOutput_ = out;
        hasLastOutput_ = true;
    } else if (lostNow) {
        if (!hasLastOutput_) {
            lastOutput_ = out;
            hasLastOutput_ = true;
        }
        lastOutput_.status = STATUS_LOST;
        outputCallback_(lastOutput_);
    }
}

// TRACKING left standing while the frame sets give no output would hide that
// the odometry no longer sees. Two clocks judge it: the IMU data processed
// (the frame sets come but are discarded, dropped or give no output), and,
// through the synchroniser's deadline, the IMU data received (no frame set
// comes, so the samples wait for one, however many the IMU buffer holds).
void ControlImplementation::checkFrameOutputGap(double sampleTime) {
    const double limit = parameters_.odometry.maxFrameOutputGapSeconds;
    const double gap = sampleTime - lastOutputSampleTime_;
    if (limit > 0 && gap > limit) loseTrackingWithoutFrameOutputs(gap, "processed");
}

// Past the limit a TRACKING odometry counts as lost, as if the back end had
// said so: the last output once more as lost, a reset with resetWhenLost.
void ControlImplementation::loseTrackingWithoutFrameOutputs(double gap, const char* imuData) {
    const ParametersOdometry& p = parameters_.odometry;
    if (!p.useFrames || lastStatus_ != STATUS_TRACKING || !hasLastOutput_) return;
    util::warnf(
        "No frame set gave an output over %.2f s of IMU data %s (`maxFrameOutputGapSeconds` %g): tracking is lost "
        "since the output at %.3f s",
        gap, imuData, p.maxFrameOutputGapSeconds, lastOutput_.time);
    Output lost = lastOutput_;
    lost.status = STATUS_LOST;
    // On the processed samples' clock, which the session timers follow.
    deliver(lost, lastSampleTime_);
}

// Arms the synchroniser's frame-output deadline after an output of a
// tracking odometry, disarms it otherwise; returns the armed deadline, up to
// which the output queue may serve triggers from the output.
double ControlImplementation::watchFrameOutputs() {
    if (lastStatus_ == STATUS_TRACKING) {
        frameOutputDeadline_ = sampleSync_->armFrameOutputDeadline();
    } else if (frameOutputDeadline_ != kNoDeadline) {
        sampleSync_->clearFrameOutputDeadline();
        frameOutputDeadline_ = kNoDeadline;
    }
    return frameOutputDeadline_;
}

void ControlImplementation::resetSessionLocked(bool keepPose) {
    if (!hasSample_) return;
    hasFirstOutputTime_ = true;
    firstOutputTime_ = lastSampleTime_;
    if (backEnd_) setBackEnd(backEnds_.rebuild(std::move(backEnd_), barometer_.get(), keepPose));
}

std::unique_ptr<Control> Control::build(
    const Parameters& parameters, OutputCallback outputCallback, api::OutputProcessor* outputProcessor) {
    return build(parameters, std::move(outputCallback), outputProcessor, BackEndFactory::fromParameters());
}

std::unique_ptr<Control> Control::build(const Parameters& parameters, OutputCallback outputCallback,
    api::OutputProcessor* outputProcessor, const BackEndFactory& backEnds) {
    return std::make_unique<ControlImplementation>(parameters, std::move(outputCallback), outputProcessor, backEnds);
}

}  // namespace odometry
