#include <cmath>
#include <utility>

#include <Eigen/Geometry>

#include "odometry/session/session_implementation.hpp"
#include "util/error.hpp"
#include "util/rotation.hpp"
#include "util/timing_stats.hpp"

namespace odometry {

namespace {

constexpr double kAccGyroTimeWarningSeconds = 0.025;
constexpr double kReferencePoseMaxDifferenceSeconds = 1.0;

std::unique_ptr<util::FpsEstimator> frameRateEstimator(const Parameters& parameters) {
    const double nominal = parameters.tracker.targetFps;
    return util::FpsEstimator::build(nominal > 0 ? nominal : 30.0, 10);
}

// Quaternion (w, x, y, z) of a rotation matrix, normalised.
Eigen::Vector4d unitQuaternion(const Eigen::Matrix3d& R) { return util::quaternionFromRotationMatrix(R).normalized(); }

}  // namespace

const char* toString(SessionImplementation::InitializationStep step) {
    switch (step) {
        case SessionImplementation::NO_INITIALIZATION_OUTPUT: return "NO_INITIALIZATION_OUTPUT";
        case SessionImplementation::INITIALIZATION_OUTPUT: return "INITIALIZATION_OUTPUT";
        case SessionImplementation::INITIALIZED: return "INITIALIZED";
    }
    return "?";
}

SessionImplementation::SessionImplementation(
    std::unique_ptr<SessionContext> sessionContext, BarometerCalibration* barometer, const FilterFactory& buildFilter)
    : parameters(*sessionContext->parameters),
      context(std::move(sessionContext)),
      barometer(barometer),
      poseTrailPool("backend pose trail") {
    const ParametersOdometry& p = parameters.odometry;
    ekf = buildFilter(parameters);
    trackStore = TrackStore::build(parameters);  // one entry: frame id 0 at time 0
    trail = std::make_unique<TrailKeeper>(*ekf, *trackStore);

    frameRate = frameRateEstimator(parameters);
    imuRate = util::FpsEstimator::build(100.0, 100);
    visualUpdate = VisualUpdate::build(parameters);
    if (p.useHeading) headingState = HeadingState::build(parameters);
    trackerControl = TrackerControl::build(parameters);
    vioAdapter = EKFVioAdapter::build(*ekf, *trackStore);
    if (parameters.tracker.duplicateFrameCheck) duplicateFrameCheck = DuplicateFrameCheck::build(parameters);
    forgetCamera = [this](int camera) {
        trackStore->removeCameraObservations(camera);
        trackerControl->clearCache();
    };
    if (p.imuStationarityDetection) stationarity = std::make_unique<AccelerometerStationarity>(parameters);
    if (parameters.slam.useSlam) transformer = std::make_unique<CoordinateTransformer>(parameters);
    pointCloudHandler = PointCloudHandler::build(parameters);
    if (parameters.slam.useSlam) {
        slamHandler = SlamHandler::build(parameters, context->outputProcessor, *transformer, *pointCloudHandler);
    }
    altitudeNoise = EkfUpdateUncertainty::build(1.0, 0.1 * p.altitudeSampleStd * p.altitudeSampleStd);
    speedNoise = EkfUpdateUncertainty::build(1.0, p.speedNoiseStd * p.speedNoiseStd);
    velocityNoise = EkfUpdateUncertainty::build(1.0, double(p.velocityNoiseStd) * double(p.velocityNoiseStd));
    magnetometerNoise = EkfUpdateUncertainty::build(1.0, p.magnetometerUpdateVariance);

    if (p.useStereoInitializer && parameters.tracker.useStereo) ekfInit = EkfInit::build(parameters);
    if (p.useVelocityFromPoses && !p.ignoreGlobalPoseAltitude) {
        if (!context->velocityGenerator) context->velocityGenerator = VelocityGenerator::build(parameters);
        context->velocityGenerator->setEnabled(true);
    }
    if (!context->trackingQuality) context->trackingQuality = TrackingQualityEstimator::build(parameters);
    if (DebugPublisher* publisher = context->debugPublisher()) handDebugPublisher(publisher);
    if (!context->vioInit) {
        context->vioInit = VioInit::build(parameters, std::nullopt, std::nullopt, true, false);
        context->vioInit->setVisualizer(context->debugPublisher());
    }
}

SessionImplementation::~SessionImplementation() = default;

std::unique_ptr<Session> Session::build(
    const Parameters& parameters, api::OutputProcessor* outputProcessor, BarometerCalibration* barometer) {
    return std::make_unique<SessionImplementation>(
        std::make_unique<SessionContext>(parameters, outputProcessor), barometer);
}

std::unique_ptr<Session> Session::rebuild(
    std::unique_ptr<Session> oldSession, BarometerCalibration* barometer, bool keepPose) {
    auto& old = dynamic_cast<SessionImplementation&>(*oldSession);
    const Eigen::Vector3d position = old.lastTrackedPosition_;
    const Eigen::Vector4d orientation = old.ekf->orientation();
    const bool wasInitialized = old.initialized;
    auto session = std::make_unique<SessionImplementation>(std::move(old.context), barometer);
    oldSession.reset();

    SessionContext& context = *session->context;
    // A session that ended because its filter stopped being numbers leaves
    // no pose to keep.
    const bool usablePose = position.allFinite() && orientation.allFinite() && orientation.norm() > 0;
    if (keepPose && usablePose) {
        context.vioInit = VioInit::build(session->parameters, position, orientation, false, wasInitialized);
        context.vioInit->setVisualizer(context.debugPublisher());
        session->lastTrackedPosition_ = position;
        session->initialized = wasInitialized;
    } else {
        context.vioInit->reset();
    }
    if (context.externalPoseState) context.externalPoseState->reset();
    if (context.trackingQuality) context.trackingQuality->reset();
    return session;
}

BackEnd::ProcessResult SessionImplementation::process(
    const SyncedSample& input, const PoseList& poses, const Optional<util::GnssConverter>& gnss, Output& out) {
    out.externalPose = 0;
    beginSample(input, poses);

    const InitializationStep init = initializationStep(poses, gnss, out);
    if (init == NO_INITIALIZATION_OUTPUT) return NO_OUTPUT;
    if (init == INITIALIZATION_OUTPUT) return OUTPUT;

    applyExternalPoses(poses, out);
    {
        const util::ScopedCpuTiming timing(util::GlobalTiming::VIO_FUNCTIONS, "propagation");
        predict();
        orientationUpdates();
        motionUpdates();
        if (parameters.odometry.useBarometer) {
            barometerReference(gnss);
            if (sample.calibratedAltitude) altitudeUpdate(*sample.calibratedAltitude, gnss);
        }
        conditionOnOldestPose();
    }

    pointList.clear();
    if (sample.frameSet && parameters.odometry.useFrames) return processFrame(gnss, out);
    return NO_OUTPUT;
}

void SessionImplementation::beginSample(const SyncedSample& input, const PoseList& poses) {
    sample = input;
    const double t = sample.imu.time;
    imuRate->addTimestamp(t);
    context->trackingQuality->updateTime(imuRate->getFps(), sample.imu);
    if (sample.frameSet) frameRate->addTimestamp(sample.frameSet->receivedTime);
    if (context->velocityGenerator) {
        for (const slam::PoseSample& pose : poses) context->velocityGenerator->addPose(pose);
        context->velocityGenerator->generate(t, sample.velocity);
    }
}

void SessionImplementation::predict() {
    const double accGyroDifference = std::abs(sample.imu.time - sample.imu.accelerometerTime);
    if (accGyroDifference > kAccGyroTimeWarningSeconds) {
        util::warnf("Large acc-gyro timestamp difference: %.3f", accGyroDifference);
    }
    ekf->predict(sample.imu.time, sample.imu.gyroscope, sample.imu.accelerometer);
    ekf->normalizeOrientation(true);
}

void SessionImplementation::orientationUpdates() {
    if (sample.calibratedMagnetometer && initialized) {
        const CalibratedMagnetometerSample& m = *sample.calibratedMagnetometer;
        const auto pose = vioAdapter->nearestTrailPose(m.time, -1);
        if (pose.first) {
            ekf->magnetometerUpdate(
                m.magneticField, m.declinationDegrees, magnetometerNoise->uncertainty(m.time), pose.second);
        }
    }
    if (!headingState || !sample.heading) return;
    const auto pose = vioAdapter->nearestTrailPose(sample.heading->time, -1);
    if (!pose.first) return;
    const int i = pose.second;
    const Optional<HeadingState::Result> heading = headingState->process(*sample.heading, ekf->trailOrientation(i));
    if (!heading) return;
    if (heading->resetOrientation) {
        ekf->transformToPose(ekf->trailPosition(i), heading->orientation, i);
        context->trackingQuality->clearPoseTrail();
    } else {
        ekf->headingUpdateAtPose(heading->heading, heading->variance, i);
    }
}

void SessionImplementation::motionUpdates() {
    const ParametersOdometry& p = parameters.odometry;
    const TrackingQualityEstimator& quality = *context->trackingQuality;
    if (sample.velocity && initialized &&
        (!p.velocityUpdatesOnlyWhenNotTracking || quality.status() != STATUS_TRACKING)) {
        const VelocitySample& v = *sample.velocity;
        ekf->velocityUpdate(v.velocity, v.velocityCovariance * velocityNoise->uncertainty(v.time));
        startupZeroVelocity = false;
    }
    if (sample.speed && p.useSpeed) {
        double variance = speedNoise->uncertainty(sample.speed->time);
        if (sample.speed->speedStd > 0) variance *= sample.speed->speedStd;
        ekf->speedUpdate(sample.speed->speed, variance);
    }
    if (stationarity) {
        stationarity->add(sample.imu.accelerometer);
        ekf->setStationary(stationarity->isStationary());
    }
    if (p.startupZeroVelocityUpdate && startupZeroVelocity) ekf->startupZeroVelocityUpdate();
    if (p.limitHorizontalSpeed && ekf->horizontalSpeed() > p.horizontalSpeedLimit) {
        ekf->horizontalSpeedUpdate(p.horizontalSpeedLimitTarget, p.horizontalSpeedLimitVariance);
    }
}

void SessionImplementation::conditionOnOldestPose() {
    const double interval = parameters.odometry.conditionOnLastPoseInterval;
    if (!(interval > 0)) return;
    double now = 0;
    if (!ekf->currentTime(now)) util::throwCheckFailure(263);
    if (lastConditionTime == 0 || now - lastConditionTime >= interval) {
        trail->conditionOnOldestPose();
        lastConditionTime = now;
    }
}

SessionImplementation::InitializationStep SessionImplementation::initializationStep(
    const PoseList& poses, const Optional<util::GnssConverter>& gnss, Output& out) {
    VioInit& vioInit = *context->vioInit;
    if (vioInit.isInitialized()) return INITIALIZED;
    for (const slam::PoseSample& pose : poses) vioInit.addPoseSample(pose);
    if (sample.calibratedMagnetometer) vioInit.addMagnetometer(*sample.calibratedMagnetometer);
    if (sample.heading) vioInit.addHeading(*sample.heading);

    VioInit::Result result;
    const VioInitStep step = vioInit.process(sample, result);
    if (result.valid) {
        initializeFilter(result);
        if (result.initialPoseGiven) {
            if (barometer) {
                barometer->reset();
                if (gnss) {
                    barometer->addReferenceAltitude(gnss->enuToWgs(result.position).altitude, sample.imu.time, -1, 0);
                }
            }
            context->trackingQuality->applyStartupPenalty();
        }
    }
    if (step != VIO_INIT_WAITING) {
        if (step == VIO_INIT_COMPLETE || step == VIO_INIT_WITH_VELOCITY) {
            initialized = true;
            out.initializationCompleted = true;
            if (context->externalPoseState) context->externalPoseState->enable();
        }
        if (step == VIO_INIT_WITH_VELOCITY) startupZeroVelocity = false;
        if (context->velocityGenerator && parameters.odometry.velocityFromPosesBeforeTrackingOnly) {
            context->velocityGenerator->setEnabled(false);
        }
        return INITIALIZED;
    }

    Eigen::Vector3d position;
    Eigen::Vector4d orientation;
    Eigen::Matrix3d covariance;
    if (!parameters.odometry.outputDuringInitialization || !sample.frameSet ||
        !vioInit.initializingPose(position, orientation, covariance)) {
        return NO_INITIALIZATION_OUTPUT;
    }
    TrackingQualityEstimator& quality = *context->trackingQuality;
    quality.updateStatus(trackerOutput.stationary, sample.imu.time);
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
    out.globalOutputReady = static_cast<bool>(gnss);
    return INITIALIZATION_OUTPUT;
}

void SessionImplementation::initializeFilter(const VioInit::Result& result) {
    // The filter's initialize takes a velocity deviation, not a position
    // deviation: the velocity keeps the filter's initial covariance and a
    // given position deviation replaces the position block.
    if (result.hasVelocity) {
        ekf->initialize(result.position, result.orientation, result.velocity, result.yawKnown, -1.0);
    } else {
        ekf->initializePose(result.position, result.orientation, result.yawKnown);
    }
    if (result.positionStd > 0) {
        const double scale = parameters.odometry.noiseScale * parameters.odometry.noiseScale;
        Eigen::MatrixXd covariance = ekf->covarianceCopy();
        const int position = ekf->stateIndex().index(POS);
        covariance.block<3, 3>(position, position) =
            Eigen::Matrix3d::Identity() * (result.positionStd * result.positionStd * scale);
        ekf->setCovariance(covariance);
    }
}

void SessionImplementation::applyExternalPoses(const PoseList& poses, Output& out) {
    const ParametersOdometry& p = parameters.odometry;
    if (!poses.empty() && !context->externalPoseState && (p.useExternalPoses || p.fuseExternalPoses)) {
        context->externalPoseState = ExternalPoseState::build(parameters, initialized);
    }
    ExternalPoseState* state = context->externalPoseState.get();
    if (!state) return;
    for (const slam::PoseSample& pose : poses) {
        const ExternalPoseState::Result result =
            pose.hasOrientation() ? state->addPose(pose, *vioAdapter) : state->addPosition(pose, *vioAdapter);
        applyExternalPoseResult(result);
        if (p.globalPositionCheckDistance > 0) {
            context->trackingQuality->checkGlobalPosition(pose.position, pose.positionCovariance, ekf->position());
        }
    }
    if (state->isActive()) initialized = true;
    if (state->isRecent(sample.imu.time)) out.externalPose = 1;
}

void SessionImplementation::applyExternalPoseResult(const ExternalPoseState::Result& result) {
    // A time the trail does not cover is applied at the current pose: trail
    // slot 0 may not hold a pose yet.
    const auto nearest = vioAdapter->nearestTrailPose(result.time, -1);
    const int i = nearest.first ? nearest.second : -1;
    bool jumped = false;
    if (result.resetPosition) {
        ekf->transformToPose(*result.resetPosition, ekf->trailOrientation(i), i);
        jumped = true;
    }
    if (result.resetHorizontalPosition) {
        Eigen::Vector3d position = ekf->trailPosition(i);
        position.head<2>() = *result.resetHorizontalPosition;
        ekf->transformToPose(position, ekf->trailOrientation(i), i);
        jumped = true;
    }
    if (result.yawCorrection) {
        // imu_R_world · Rz(angle): the world turned by the angle about the vertical.
        const Eigen::Matrix3d M = util::rotationMatrix(ekf->trailOrientation(i));
        const Eigen::Matrix3d Rz =
            Eigen::AngleAxisd(*result.yawCorrection, Eigen::Vector3d::UnitZ()).toRotationMatrix();
        ekf->transformToPose(ekf->trailPosition(i), unitQuaternion(M * Rz), i);
        jumped = true;
    }
    if (result.resetOrientation) {
        ekf->transformToPose(ekf->trailPosition(i), *result.resetOrientation, i);
        jumped = true;
    }
    if (result.positionMeasurement) {
        const ExternalPoseState::PositionMeasurement& m = *result.positionMeasurement;
        if (m.horizontalOnly && parameters.odometry.ignoreGlobalPoseAltitude) {
            ekf->horizontalPositionUpdate(m.position.head<2>(), m.covariance.topLeftCorner<2, 2>(), i);
        } else {
            ekf->positionUpdate(m.position, m.covariance, i);
        }
    }
    if (result.altitudeMeasurement) {
        ekf->altitudeUpdate(
            static_cast<float>(result.altitudeMeasurement->altitude), result.altitudeMeasurement->std, i);
    }
    if (result.orientationMeasurement) {
        ekf->orientationUpdate(result.orientationMeasurement->orientation, result.orientationMeasurement->variance, i);
    }
    if (jumped) {
        context->trackingQuality->clearPoseTrail();
        hasMinAltitude = false;
    }
}

void SessionImplementation::barometerReference(const Optional<util::GnssConverter>& gnss) {
    if (!barometer) return;
    const ParametersOdometry& p = parameters.odometry;
    if (p.globalPoseAltitudeAfterReference && !barometer->hasReference()) {
        // Wait until the device has risen off its lowest point.
        const double z = ekf->position().z();
        if (!hasMinAltitude || z < minAltitude) {
            hasMinAltitude = true;
            minAltitude = z;
        }
        if (!(z >= minAltitude + p.barometerReferenceRise)) return;
    }
    if (!(sample.barometer || sample.altitude) || barometer->hasReference()) return;
    if (!p.globalPoseAltitudeAfterReference && !p.barometerReferenceFromOdometry) return;
    if (!context->trackingQuality->isTrackingOrDegraded()) return;
    const auto pose = vioAdapter->nearestTrailPose(sample.imu.time, kReferencePoseMaxDifferenceSeconds);
    if (!pose.first) return;
    const Eigen::Vector3d position = ekf->trailPosition(pose.second);
    const double altitude = gnss ? gnss->enuToWgs(position).altitude : position.z();
    barometer->addReferenceAltitude(altitude, sample.imu.time, -1, 0);
}

void SessionImplementation::altitudeUpdate(const AltitudeSample& altitude, const Optional<util::GnssConverter>& gnss) {
    const ParametersOdometry& p = parameters.odometry;
    if (!p.altitudeUpdates) return;
    const auto pose = vioAdapter->nearestTrailPose(altitude.time, kReferencePoseMaxDifferenceSeconds);
    if (!pose.first) return;
    const int i = pose.second;
    double a = altitude.altitude;
    if (p.wgsAltitudeUpdates && gnss) {
        if (!initialized && !p.relocalizationStatus) return;
        // The sample is a WGS-84 height: its local z lies where the trail pose
        // is, at that height.
        quorvane::WgsCoordinates wgs = gnss->enuToWgs(ekf->trailPosition(i));
        wgs.altitude = a;
        a = gnss->wgsToEnu(wgs).z();
    }
    ekf->altitudeUpdate(static_cast<float>(a), std::sqrt(altitudeNoise->uncertainty(altitude.time)), i);
}

}  // namespace odometry
