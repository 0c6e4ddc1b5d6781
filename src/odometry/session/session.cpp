/*
 * Builds, rebuilds and drives one EKF session. The constructor wires the filter, track store,
 * trail, adapters, updates, frame processor and output assembler around a SessionContext. It
 * creates the SLAM transformer and handler only when the context lacks them, so a rebuilt session
 * reuses them. For each synced sample, process first records rates and generated velocity, then
 * feeds VioInit until it stops waiting. After that it applies external poses, propagates the
 * filter, and produces output only from frames. The `initialized` flag becomes true when
 * initialisation completes, when an external pose is applied, or when a SLAM result feeds the
 * odometry. Every output reports that flag.
 */
#include <utility>

#include "odometry/session/session_impl.hpp"
#include "util/timing_stats.hpp"

namespace odometry {

namespace {

std::unique_ptr<util::FpsEstimator> frameRateEstimator(const Parameters& parameters) {
    const double nominal = parameters.tracker.targetFps;
    // A non-positive target frame rate falls back to 30 frames per second.
    return util::FpsEstimator::build(nominal > 0 ? nominal : 30.0, 10);
}

}  // namespace

// Values outside the enum fall through the switch and give "?".
const char* toString(SessionImpl::InitializationStep step) {
    switch (step) {
        case SessionImpl::NO_INITIALIZATION_OUTPUT: return "NO_INITIALIZATION_OUTPUT";
        case SessionImpl::INITIALIZATION_OUTPUT: return "INITIALIZATION_OUTPUT";
        case SessionImpl::INITIALIZED: return "INITIALIZED";
    }
    return "?";
}

SessionImpl::SessionImpl(
    std::unique_ptr<SessionContext> sessionContext, BarometerCalibration* barometer, const FilterFactory& buildFilter)
    : parameters(*sessionContext->parameters), context(std::move(sessionContext)), barometer(barometer) {
    const ParametersOdometry& p = parameters.odometry;
    ekf = buildFilter(parameters);
    trackStore = TrackStore::build(parameters);  // one entry: frame id 0 at time 0
    trail = std::make_unique<TrailKeeper>(*ekf, *trackStore);
    frameRate = frameRateEstimator(parameters);
    imuRate = util::FpsEstimator::build(100.0, 100);
    vioAdapter = EKFVioAdapter::build(*ekf, *trackStore);
    // A rebuilt session finds the handler already in its context and keeps it, together with its
    // map.
    if (parameters.slam.useSlam && !context->slamHandler) {
        context->transformer = std::make_unique<CoordinateTransformer>(parameters);
        context->slamHandler = SlamHandler::build(parameters, context->outputProcessor, *context->transformer);
    }
    // Both pointers are null without SLAM. Later members receive them as they are.
    transformer = context->transformer.get();
    slamHandler = context->slamHandler.get();
    pointCloudHandler = PointCloudHandler::build(parameters);
    // These members take references to objects built above, so this construction order must be
    // kept.
    filterUpdates = std::make_unique<FilterUpdates>(parameters, *context, *ekf, *trail, *vioAdapter, barometer);
    frameProcessor = std::make_unique<FrameProcessor>(parameters, *context, *ekf, *trackStore, *trail, *vioAdapter,
        *frameRate, *pointCloudHandler, transformer, slamHandler);
    outputAssembler =
        std::make_unique<OutputAssembler>(parameters, *context, *ekf, *trackStore, transformer, slamHandler);

    // An existing generator carried over in the context is re-enabled by each new session.
    if (p.useVelocityFromPoses && !p.ignoreGlobalPoseAltitude) {
        if (!context->velocityGenerator) context->velocityGenerator = VelocityGenerator::build(parameters);
        context->velocityGenerator->setEnabled(true);
    }
    // The estimator must exist before handDebugPublisher, which hands it the publisher.
    if (!context->trackingQuality) context->trackingQuality = TrackingQualityEstimator::build(parameters);
    if (DebugPublisher* publisher = context->debugPublisher()) handDebugPublisher(publisher);
    if (slamHandler && context->debugApi) slamHandler->connectDebugAPI(*context->debugApi);
    // The initialiser is built only when absent. rebuild then either replaces it or resets it.
    if (!context->vioInit) {
        context->vioInit = VioInit::build(parameters, std::nullopt, std::nullopt, true, false);
        context->vioInit->setVisualizer(context->debugPublisher());
    }
}

SessionImpl::~SessionImpl() = default;

SessionContext::~SessionContext() = default;

std::unique_ptr<Session> Session::build(
    const Parameters& parameters, api::OutputProcessor* outputProcessor, BarometerCalibration* barometer) {
    return std::make_unique<SessionImpl>(std::make_unique<SessionContext>(parameters, outputProcessor), barometer);
}

std::unique_ptr<Session> Session::rebuild(
    std::unique_ptr<Session> oldSession, BarometerCalibration* barometer, bool keepPose) {
    // The reference cast throws std::bad_cast if the session is of another type.
    auto& old = dynamic_cast<SessionImpl&>(*oldSession);
    // These values are read before the context is moved out and the old session is destroyed.
    const Eigen::Vector3d position = old.lastTrackedPosition_;
    const Eigen::Vector4d orientation = old.ekf->orientation();
    const bool wasInitialized = old.initialized;
    auto session = std::make_unique<SessionImpl>(std::move(old.context), barometer);
    oldSession.reset();

    SessionContext& context = *session->context;
    // A session that ended because its filter stopped being numbers leaves
    // no pose to keep.
    const bool usablePose = position.allFinite() && orientation.allFinite() && orientation.norm() > 0;
    // A kept pose restarts initialisation from that position and orientation, and carries over the
    // old initialisation flag.
    if (keepPose && usablePose) {
        context.vioInit = VioInit::build(session->parameters, position, orientation, false, wasInitialized);
        context.vioInit->setVisualizer(context.debugPublisher());
        session->lastTrackedPosition_ = position;
        session->initialized = wasInitialized;
    } else {
        // The context always holds an initialiser here, because the constructor builds one if it
        // is missing.
        context.vioInit->reset();
    }
    if (context.externalPoseState) context.externalPoseState->reset();
    if (context.trackingQuality) context.trackingQuality->reset();
    if (context.slamHandler) context.slamHandler->odometryRestarted();
    return session;
}

BackEnd::ProcessResult SessionImpl::process(
    const SyncedSample& input, const PoseList& poses, const Optional<util::GnssConverter>& gnss, Output& out) {
    // The external-pose marker is cleared on every sample before anything can set it.
    out.externalPose = 0;
    beginSample(input, poses);

    const InitializationStep init = initializationStep(poses, gnss, out);
    if (init == NO_INITIALIZATION_OUTPUT) return NO_OUTPUT;
    if (init == INITIALIZATION_OUTPUT) return OUTPUT;

    // Applying an external pose also makes the session initialised.
    if (filterUpdates->applyExternalPoses(sample, poses, initialized, out)) initialized = true;
    filterUpdates->propagate(sample, gnss, initialized);
    // IMU-only samples, and frames when useFrames is off, update the filter but produce no output.
    if (sample.frameSet && parameters.odometry.useFrames) return processFrame(gnss, out);
    return NO_OUTPUT;
}

void SessionImpl::beginSample(const SyncedSample& input, const PoseList& poses) {
    // The sample is kept as a member that every later step reads.
    sample = input;
    const double t = sample.imu.time;
    imuRate->addTimestamp(t);
    context->trackingQuality->updateTime(imuRate->getFps(), sample.imu);
    if (sample.frameSet) frameRate->addTimestamp(sample.frameSet->receivedTime);
    if (context->velocityGenerator) {
        for (const slam::PoseSample& pose : poses) context->velocityGenerator->addPose(pose);
        // Poses are added before generation, so the generated velocity includes this sample's
        // poses.
        context->velocityGenerator->generate(t, sample.velocity);
    }
}

SessionImpl::InitializationStep SessionImpl::initializationStep(
    const PoseList& poses, const Optional<util::GnssConverter>& gnss, Output& out) {
    VioInit& vioInit = *context->vioInit;
    // Once the initialiser is done, every sample goes straight to normal processing.
    if (vioInit.isInitialized()) return INITIALIZED;
    for (const slam::PoseSample& pose : poses) vioInit.addPoseSample(pose);
    if (sample.calibratedMagnetometer) vioInit.addMagnetometer(*sample.calibratedMagnetometer);
    if (sample.heading) vioInit.addHeading(*sample.heading);

    VioInit::Result result;
    const VioInitStep step = vioInit.process(sample, result);
    // A valid result initialises the filter even on a step that is still waiting.
    if (result.valid) applyInitializationResult(result, gnss);
    // Any non-waiting step leaves initialisation. Only COMPLETE and WITH_VELOCITY mark the session
    // as globally initialised.
    if (step != VIO_INIT_WAITING) {
        if (step == VIO_INIT_COMPLETE || step == VIO_INIT_WITH_VELOCITY) {
            initialized = true;
            out.initializationCompleted = true;
            if (context->externalPoseState) context->externalPoseState->enable();
        }
        if (step == VIO_INIT_WITH_VELOCITY) filterUpdates->endStartupZeroVelocity();
        if (context->velocityGenerator && parameters.odometry.velocityFromPosesBeforeTrackingOnly) {
            context->velocityGenerator->setEnabled(false);
        }
        return INITIALIZED;
    }
    return initializationOutput(gnss, out);
}

void SessionImpl::applyInitializationResult(const VioInit::Result& result, const Optional<util::GnssConverter>& gnss) {
    initializeFilter(result);
    // Barometer and startup-penalty handling apply only when an initial pose was given.
    if (!result.initialPoseGiven) return;
    if (barometer) {
        barometer->reset();
        // The reference altitude comes from the initial ENU position, and only when a GNSS
        // converter is present.
        if (gnss) barometer->addReferenceAltitude(gnss->enuToWgs(result.position).altitude, sample.imu.time, -1, 0);
    }
    context->trackingQuality->applyStartupPenalty();
}

SessionImpl::InitializationStep SessionImpl::initializationOutput(
    const Optional<util::GnssConverter>& gnss, Output& out) {
    Eigen::Vector3d position;
    Eigen::Vector4d orientation;
    Eigen::Matrix3d covariance;
    // Output during initialisation needs the parameter, a frame and a pose from the initialiser.
    // Otherwise the sample produces nothing.
    if (!parameters.odometry.outputDuringInitialization || !sample.frameSet ||
        !context->vioInit->initializingPose(position, orientation, covariance)) {
        return NO_INITIALIZATION_OUTPUT;
    }
    TrackingQualityEstimator& quality = *context->trackingQuality;
    // The estimator is still advanced here, even though its status is overwritten below.
    quality.updateStatus(frameProcessor->visualStationary(), sample.imu.time);
    out.status = quality.status();
    out.trackingQuality = quality.quality();
    out.tag = sample.frameSet->tag;
    if (gnss) out.gnssConverter = gnss;
    out.setPosition(position);
    out.setOrientation(orientation);
    out.setPositionCovariance(covariance);
    out.setVelocityCovariance(Eigen::Matrix3d::Identity() * 0.01);
    // An initialisation output is reported as tracking whatever the estimator says.
    out.status = STATUS_TRACKING;
    out.trackingQuality = 1.0f;
    // The global output is ready exactly when a GNSS converter is available.
    out.globalOutputReady = static_cast<bool>(gnss);
    return INITIALIZATION_OUTPUT;
}

void SessionImpl::initializeFilter(const VioInit::Result& result) {
    // The filter's initialize takes a velocity deviation, not a position
    // deviation: the velocity keeps the filter's initial covariance and a
    // given position deviation replaces the position block.
    if (result.hasVelocity) {
        ekf->initialize(result.position, result.orientation, result.velocity, result.yawKnown, -1.0);
    } else {
        ekf->initializePose(result.position, result.orientation, result.yawKnown);
    }
    if (result.positionStd > 0) {
        // The variance is std² × noiseScale². For example, std 0.5 with noiseScale 2 gives 0.25 ×
        // 4 = 1.
        const double scale = parameters.odometry.noiseScale * parameters.odometry.noiseScale;
        Eigen::MatrixXd covariance = ekf->covarianceCopy();
        const int position = ekf->stateIndex().index(POS);
        covariance.block<3, 3>(position, position) =
            Eigen::Matrix3d::Identity() * (result.positionStd * result.positionStd * scale);
        ekf->setCovariance(covariance);
    }
}

BackEnd::ProcessResult SessionImpl::processFrame(const Optional<util::GnssConverter>& gnss, Output& out) {
    const ProcessResult result = frameProcessor->process(sample);
    // A frame without output skips the output and the timing below.
    if (result == NO_OUTPUT) return NO_OUTPUT;
    // A SLAM result that feeds the odometry initialises the session: its
    // outputs are in the SLAM's frame from then on.
    if (result == OUTPUT_WITH_SLAM_RESULT && slamHandler->isActive() && slamHandler->feedsOdometry()) {
        initialized = true;
    }
    // The timing covers only the output assembly.
    const util::ScopedCpuTiming timing(util::GlobalTiming::VIO_FUNCTIONS, "output");
    frameOutput(gnss, out);
    return result;
}

void SessionImpl::frameOutput(const Optional<util::GnssConverter>& gnss, Output& out) {
    const tracker::FrameSet& frameSet = *sample.frameSet;
    TrackingQualityEstimator& quality = *context->trackingQuality;
    out.tag = frameSet.tag;
    // A filter that is no longer a set of numbers ends the session: the
    // status goes LOST (Control starts a new session) and its position never
    // becomes the last tracked one.
    if (!filterIsFinite()) quality.setLost(sample.imu.time);
    // A frame output is taken at the filter's own time, so it is never interpolated.
    outputAssembler->outputAtTime(sample.imu.time, out, false, initialized);
    out.focalLength = frameProcessor->focalLength();
    if (gnss) out.gnssConverter = gnss;
    // Tracking quality is judged from the trail just written into `out`.
    if (out.poseTrailData()) {
        quality.updatePoseTrail(*out.poseTrailData(), trackStore->trackedTimeSpan(), frameRate->getFps(), &frameSet);
    }
    out.stationaryVisual = frameProcessor->visualStationary();
    out.stationaryImu = ekf->isStationary();
    // The position is recorded in the filter's odometry coordinates and only while tracking.
    if (quality.isTracking()) lastTrackedPosition_ = ekf->position();
    out.pointCloud = outputAssembler->pointCloud(
        frameProcessor->pointList(), frameProcessor->mapPoints(), frameProcessor->trackToMapPoint());
    // The SLAM point cloud is added only when a SLAM handler exists.
    if (slamHandler) out.slamPointCloud = slamHandler->outputPointCloud();
}

}  // namespace odometry
