// The sliding-window VIO without the SLAM behind it: per frame a key frame is
// added, absolute pose samples are attached (and, once, the window aligned to
// them), the window is culled and optimised, and the newest key frame becomes
// the output.
#include <cmath>
#include <exception>
#include <string>
#include <vector>

#include "odometry/aft_session/imu_residual.hpp"
#include "odometry/aft_session/output_converter.hpp"
#include "odometry/aft_session/slam_aft.hpp"
#include "odometry/output/odometry_output.hpp"
#include "parameters/parameter_checks.hpp"
#include "slam/map/map_transform.hpp"
#include "slam/slam_base/debug_publishing.hpp"
#include "slam/window/key_frames/vio_map_culling.hpp"
#include "slam/window/key_frames/window_driver_base.hpp"
#include "slam/window/slam_link/slam_back_end.hpp"
#include "util/error.hpp"
#include "util/timing_stats.hpp"

namespace aft {
namespace {

// A bias random walk or deviation of the window: a zero walk would leave
// the IMU factors' covariance singular at the first key frame, a zero
// deviation its prior.
double noiseLevel(const char* key, double value) {
    odometry::checkNoiseLevel(key, value);
    return value;
}

// The window's own copy of the parameters: its solver settings, no
// triangulation by the map-point creator, the window length as the local
// window, the window's map-point budget per slice, its own bias random
// walks (the deviations of the bias changes per IMU sample; the gyroscope's
// after the turn-on time, which the key-frame creator reads) and its own
// initial gyroscope-bias deviation, kept apart from the filter's noise so
// that the window can be tuned without changing the filter.
odometry::Parameters windowParameters(const odometry::Parameters& parameters) {
    const auto& p = parameters;
    odometry::checkAtLeast("slamSyncPeriod", p.slam.slamSyncPeriod, 1);
    odometry::checkAtLeast("vioOptimizationPeriod", p.odometry.vioOptimizationPeriod, 0);
    odometry::checkAtLeast("cameraTrailLength", p.odometry.cameraTrailLength, 2);
    const double accWalk = noiseLevel("vioAccBiasRandomWalk", p.odometry.vioAccBiasRandomWalk);
    const double gyroWalk = noiseLevel("vioGyroBiasRandomWalk", p.odometry.vioGyroBiasRandomWalk);
    noiseLevel("vioGyroBiasTurnOnRandomWalk", p.odometry.vioGyroBiasTurnOnRandomWalk);
    noiseLevel("vioGyroBiasRestRandomWalk", p.odometry.vioGyroBiasRestRandomWalk);
    odometry::checkFiniteNonNegative("vioTurnOnSeconds", p.odometry.vioTurnOnSeconds);
    odometry::checkFiniteNonNegative("vioTurnOnStillSeconds", p.odometry.vioTurnOnStillSeconds);
    odometry::checkFiniteNonNegative("vioZeroVelocityImuGate", p.odometry.vioZeroVelocityImuGate);
    const double gyroBiasStd = noiseLevel("vioInitialGyroBiasStd", p.odometry.vioInitialGyroBiasStd);
    odometry::Parameters w = parameters;
    w.odometry.accBiasRandomWalk = accWalk;
    w.odometry.gyroBiasRandomWalk = gyroWalk;
    w.odometry.initialGyroBiasStd = gyroBiasStd;
    w.slam.solverMaxIterations = p.slam.vioSolverMaxIterations;
    w.slam.singlePrecisionSolver = p.slam.vioSinglePrecisionSolver;
    w.slam.solverInitialDamping = p.slam.vioSolverInitialDamping;
    w.slam.vioWindowMode = true;
    w.slam.mapPointTriangulation = 0;
    w.slam.localWindowSize = p.odometry.cameraTrailLength;
    w.slam.maxMapPointsPerSlice = p.odometry.vioMaxMapPointsPerSlice;
    return w;
}

using Shutdown = SyncSlam::Shutdown;

// The link to the SLAM behind the window, with useSlam only.
std::unique_ptr<SlamBackEnd> buildBackEnd(const odometry::Parameters& parameters, slam::DebugPublisher* slamPublisher,
    const slam::SlamAft::SlamFactory& slamFactory, Shutdown shutdown) {
    if (!parameters.slam.useSlam) return nullptr;
    if (slamFactory) return SlamBackEnd::build(parameters, [&] { return slamFactory(parameters); });
    return SlamBackEnd::build(parameters, slamPublisher, shutdown);
}

// A list of exactly three values as an offset, else zero.
Eigen::Vector3f offsetOf(const std::vector<double>& values) {
    if (values.size() != 3) return Eigen::Vector3f::Zero();
    return Eigen::Vector3f(static_cast<float>(values[0]), static_cast<float>(values[1]), static_cast<float>(values[2]));
}

class SyncVioImpl : public slam::SlamAft, public SyncSlamBase {
public:
    // Over the caller's link `slamLink`, or without one over a link of its
    // own to the SLAM that `slamFactory` builds (with useSlam).
    SyncVioImpl(const odometry::Parameters& parameters, const DebugPublishers& debugPublishers,
        const slam::SlamAft::SlamFactory& slamFactory, SlamBackEnd* slamLink, const Ids& first, Shutdown shutdown)
        : SyncSlamBase(windowParameters(parameters), true, debugPublishers.window),
          shutdown_(shutdown),
          ownedBackEnd_(slamLink ? nullptr : buildBackEnd(parameters, debugPublishers.slam, slamFactory, shutdown)),
          backEnd_(slamLink ? slamLink : ownedBackEnd_.get()),
          culling_(VioMapCulling::build(this->parameters, backEnd_ ? &backEnd_->sharedVariables() : nullptr)),
          converter_(OutputConverter::build(this->parameters, keyFrameCreator.get())),
          gyroscopeOffset_(offsetOf(parameters.odometry.vioGyroscopeOffset)),
          accelerometerOffset_(offsetOf(parameters.odometry.vioAccelerometerOffset)) {
        if (!backEnd_ && shutdown_ == Shutdown::FINISH) warnIfCalibrationIsNotValidated();
        nextMapPointId = first.mapPoint;
        keyFrameCreator->setNextKeyFrameId(first.keyFrame);
    }

    // The SLAM behind the window validates the calibration of its own map.
    ~SyncVioImpl() override {
        if (backEnd_ || shutdown_ == Shutdown::DISCARD) return;
        try {
            validateCalibration();
        } catch (const std::exception& e) {
            util::warn(std::string("validating the calibration failed: ") + e.what());
        }
    }

    bool addSample(const Sample& sample, Eigen::Vector3d& position, Eigen::Vector4d& orientation) final {
        frameAvailable_ = true;
        sample_ = sample;
        sample_.gyroscope -= gyroscopeOffset_;
        sample_.accelerometer -= accelerometerOffset_;
        if (!sample.hasFrame) frameAvailable_ = false;
        if (!keyFrameCreator->addState(*map, sample_)) {
            frameAvailable_ = false;
            return false;
        }
        converter_->getPose(*map->pendingKeyFrame(), position, orientation);
        return true;
    }

    Ids nextIds() const final { return {keyFrameCreator->nextKeyFrameId(), nextMapPointId}; }

    double newestImuResidual() const final { return newestImuResidual_; }

    bool processFrame(const FrameInput& input, odometry::Output& output) final {
        converter_->initOutput(output);
        newestImuResidual_ = -1;
        if (!frameAvailable_) return false;
        frameAvailable_ = false;
        const bool ok = step(input);
        const slam::KeyFrame& newest = *map->keyFramesReversed().begin();
        converter_->convert(*map, newest, sample_, initialized_, !ok, output);
        if (backEnd_) output.worldIndex = backEnd_->world();
        publishDebug(newest, input);
        return true;
    }

private:
    bool step(const FrameInput& input) {
        ++frameCount_;
        {
            const util::ScopedCpuTiming timing(util::GlobalTiming::VIO_FUNCTIONS, "key frame and map points");
            keyFrameCreator->addFrame(*map, input);
            map->commitPendingKeyFrame();
        }
        bool blocking = false;
        if (backEnd_) {
            blocking = frameCount_ % static_cast<std::uint64_t>(parameters.slam.slamSyncPeriod) == 0;
            bool failed = false;
            const util::ScopedCpuTiming timing(util::GlobalTiming::VIO_FUNCTIONS, "SLAM responses");
            const bool applied = backEnd_->fetchResponses(*map, blocking, failed);
            if (failed) return false;
            if (applied) culling_->updateFejMap(*map);
        } else {
            applyAbsolutePoses(input);
        }
        {
            const util::ScopedCpuTiming timing(util::GlobalTiming::VIO_FUNCTIONS, "window culling");
            if (!culling_->cull(*map)) return false;
        }
        bool optimized = false;
        const int period = parameters.odometry.vioOptimizationPeriod;
        if (period == 0 || (frameCount_ - 1) % static_cast<std::uint64_t>(period) == 0) {
            fixedKeyFrames_.clear();
            if (backEnd_) {
                for (const slam::VariableId& v : backEnd_->fixedKeyFrames()) {
                    if (map->findKeyFrame(v.id, false)) fixedKeyFrames_.push_back(v.id);
                }
            }
            slam::BundleAdjuster::MapOptimizationArgs args;
            args.kind = slam::BundleAdjuster::VIO;
            args.fixedKeyFrames = &fixedKeyFrames_;
            const util::ScopedCpuTiming timing(util::GlobalTiming::VIO_FUNCTIONS, "window BA");
            const slam::BundleAdjuster::Status status = optimizeMap(args);
            if (status == slam::BundleAdjuster::FAILED) return false;
            optimized = status == slam::BundleAdjuster::OPTIMIZED;
            if (optimized) newestImuResidual_ = aft::newestImuResidual(*map);
        }
        // The window's own first optimisation starts its tracking, with the
        // SLAM behind it too: its first exchanges are skipped
        // (initialExchangeSkip) and change nothing in the window's estimate.
        if (!initialized_) initialized_ = optimized;
        if (!backEnd_) return true;
        attachAbsolutePoseSample(*map, input, pendingAbsolutePoses_, parameters);
        if (blocking) {
            const util::ScopedCpuTiming timing(util::GlobalTiming::VIO_FUNCTIONS, "SLAM updates");
            backEnd_->sendUpdates(*map, input.tracks.frameSet, pendingAbsolutePoses_);
        }
        return true;
    }

    void publishDebug(const slam::KeyFrame& newest, const FrameInput& input) {
        if (!debugPublisher) return;
        slam::DebugMapSources sources;
        sources.debugObservations = &debugObservations;
        sources.bundleAdjuster = bundleAdjuster.get();
        sources.sharedVariables = backEnd_ ? &backEnd_->sharedVariables() : nullptr;
        sources.frameSet = input.tracks.frameSet.get();
        slam::publishDebugMap(*debugPublisher, *map, newest, slamParameters, sources);
    }

    // Attaches the frame's sample, turns the pending samples of key frames
    // still in the window into constraints, and aligns the window once.
    void applyAbsolutePoses(const FrameInput& input) {
        attachAbsolutePoseSample(*map, input, pendingAbsolutePoses_, parameters);
        for (const auto& entry : pendingAbsolutePoses_) {
            if (!map->findKeyFrame(entry.first, false)) continue;
            map->addConstraint(entry.first) = slam::KeyFrameConstraint::makeAbsolutePose(entry.second);
        }
        pendingAbsolutePoses_.clear();
        if (aligner && aligner->update(*map) == AbsolutePoseAligner::ALIGNED) {
            slam::transformMap(*map, aligner->transform());
            // The prior stays in the frame it was formed in and holds that
            // frame's position and heading: dropped, so that the absolute
            // poses take the gauge over.
            if (map->hasMarginalizationPrior()) map->clearPriorVariables();
            map->setAligned(true);
            aligner.reset();
        }
    }

    const Shutdown shutdown_;
    std::uint64_t frameCount_ = 0;
    bool initialized_ = false;
    bool frameAvailable_ = false;
    double newestImuResidual_ = -1;  // of the last processed frame
    Sample sample_;
    // With useSlam; destroyed after the culling that reads its set.
    std::unique_ptr<SlamBackEnd> ownedBackEnd_;
    SlamBackEnd* backEnd_;  // ownedBackEnd_ or the caller's
    std::unique_ptr<VioMapCulling> culling_;
    std::unique_ptr<OutputConverter> converter_;
    const Eigen::Vector3f gyroscopeOffset_;
    const Eigen::Vector3f accelerometerOffset_;
    std::vector<int> fixedKeyFrames_;
    PendingAbsolutePoses pendingAbsolutePoses_;
};

}  // namespace
}  // namespace aft

namespace slam {

std::unique_ptr<SlamAft> SlamAft::build(const odometry::Parameters& parameters, DebugPublisher* debugPublisher) {
    return build(parameters, DebugPublishers{debugPublisher, nullptr}, {});
}

std::unique_ptr<SlamAft> SlamAft::build(
    const odometry::Parameters& parameters, const DebugPublishers& debugPublishers, const SlamFactory& slamFactory) {
    return std::make_unique<aft::SyncVioImpl>(
        parameters, debugPublishers, slamFactory, nullptr, Ids(), aft::Shutdown::FINISH);
}

std::unique_ptr<SlamAft> SlamAft::build(const odometry::Parameters& parameters, const DebugPublishers& debugPublishers,
    aft::SlamBackEnd* slamLink, const Ids& first) {
    return std::make_unique<aft::SyncVioImpl>(
        parameters, debugPublishers, SlamFactory(), slamLink, first, aft::Shutdown::FINISH);
}

void SlamAft::check(const odometry::Parameters& parameters) {
    aft::SyncVioImpl(parameters, DebugPublishers{}, SlamFactory(), nullptr, Ids(), aft::Shutdown::DISCARD);
}

}  // namespace slam
