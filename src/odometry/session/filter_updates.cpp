/*
 * Applies each synced sample's non-visual sensor data to the EKF. applyExternalPoses feeds the
 * released pose inputs into an external-pose state that is made on first use, then carries out the
 * resets and measurements that state returns. propagate predicts with the IMU sample and then runs
 * the magnetometer, heading, velocity, speed, stationarity, barometer-reference and altitude
 * updates before conditioning on the oldest trail pose. Most updates land on the trail pose
 * nearest the measurement's time, found through the VIO adapter, and are skipped when there is
 * none. Pose jumps clear the tracking-quality pose trail and restart the lowest-altitude search
 * that the barometer reference waits on.
 */
#include "odometry/session/filter_updates.hpp"

#include <cmath>

#include <Eigen/Geometry>

#include "util/error.hpp"
#include "util/rotation.hpp"
#include "util/timing_stats.hpp"

namespace odometry {

namespace {

// Gyroscope and accelerometer timestamps further apart than this (s) only raise a warning;
// prediction still uses the gyroscope time.
constexpr double kAccGyroTimeWarningSeconds = 0.025;
// Largest gap (s) allowed between a barometer or altitude sample and the trail pose it is tied to;
// the other nearest-pose lookups pass −1 instead.
constexpr double kReferencePoseMaxDifferenceSeconds = 1.0;

// Quaternion (w, x, y, z) of a rotation matrix, normalised.
Eigen::Vector4d unitQuaternion(const Eigen::Matrix3d& R) { return util::quaternionFromRotationMatrix(R).normalized(); }

}  // namespace

// The heading and stationarity models are built only when their parameters ask for them, so their
// pointers stay null otherwise; the four noise models are always built.
FilterUpdates::FilterUpdates(const Parameters& parameters, SessionContext& context, EKF& ekf, TrailKeeper& trail,
    EKFVioAdapter& vioAdapter, BarometerCalibration* barometer)
    : parameters_(parameters),
      context_(context),
      ekf_(ekf),
      trail_(trail),
      vioAdapter_(vioAdapter),
      barometer_(barometer) {
    const ParametersOdometry& p = parameters.odometry;
    if (p.useHeading) headingState_ = HeadingState::build(parameters);
    if (p.imuStationarityDetection) stationarity_ = std::make_unique<AccelerometerStationarity>(parameters);
    // The altitude noise takes a tenth of the squared sample std: altitudeSampleStd 2 gives 0.4.
    altitudeNoise_ = EkfUpdateUncertainty::build(1.0, 0.1 * p.altitudeSampleStd * p.altitudeSampleStd);
    speedNoise_ = EkfUpdateUncertainty::build(1.0, p.speedNoiseStd * p.speedNoiseStd);
    velocityNoise_ = EkfUpdateUncertainty::build(1.0, double(p.velocityNoiseStd) * double(p.velocityNoiseStd));
    magnetometerNoise_ = EkfUpdateUncertainty::build(1.0, p.magnetometerUpdateVariance);
}

// Prediction comes first and brings the filter to the sample's time, so every later update applies
// to the predicted state. The barometer reference is taken before the same sample's altitude
// update, and conditioning comes last.
void FilterUpdates::propagate(const SyncedSample& sample, const Optional<util::GnssConverter>& gnss, bool initialized) {
    const util::ScopedCpuTiming timing(util::GlobalTiming::VIO_FUNCTIONS, "propagation");
    predict(sample);
    orientationUpdates(sample, initialized);
    motionUpdates(sample, initialized);
    if (parameters_.odometry.useBarometer) {
        barometerReference(sample, gnss);
        if (sample.calibratedAltitude) altitudeUpdate(*sample.calibratedAltitude, gnss, initialized);
    }
    conditionOnOldestPose();
}

void FilterUpdates::predict(const SyncedSample& sample) {
    const double accGyroDifference = std::abs(sample.imu.time - sample.imu.accelerometerTime);
    if (accGyroDifference > kAccGyroTimeWarningSeconds) {
        util::warnf("Large acc-gyro timestamp difference: %.3f", accGyroDifference);
    }
    ekf_.predict(sample.imu.time, sample.imu.gyroscope, sample.imu.accelerometer);
    ekf_.normalizeOrientation(true);
}

void FilterUpdates::orientationUpdates(const SyncedSample& sample, bool initialized) {
    // Magnetometer updates wait for the initialisation and need a trail pose near the sample's
    // time; the pose index tells the filter where to apply the field.
    if (sample.calibratedMagnetometer && initialized) {
        const CalibratedMagnetometerSample& m = *sample.calibratedMagnetometer;
        const auto pose = vioAdapter_.nearestTrailPose(m.time, -1);
        if (pose.first) {
            ekf_.magnetometerUpdate(
                m.magneticField, m.declinationDegrees, magnetometerNoise_->uncertainty(m.time), pose.second);
        }
    }
    if (!headingState_ || !sample.heading) return;
    const auto pose = vioAdapter_.nearestTrailPose(sample.heading->time, -1);
    if (!pose.first) return;
    const int i = pose.second;
    // The heading state sees the trail orientation at the matched pose. It either asks for an
    // orientation reset or returns a heading with its variance.
    const Optional<HeadingState::Result> heading = headingState_->process(*sample.heading, ekf_.trailOrientation(i));
    if (!heading) return;
    // A reset moves the pose, at its unchanged position, to the new orientation, and the tracking
    // quality's pose trail is cleared after the jump.
    if (heading->resetOrientation) {
        ekf_.transformToPose(ekf_.trailPosition(i), heading->orientation, i);
        context_.trackingQuality->clearPoseTrail();
    } else {
        ekf_.headingUpdateAtPose(heading->heading, heading->variance, i);
    }
}

void FilterUpdates::motionUpdates(const SyncedSample& sample, bool initialized) {
    const ParametersOdometry& p = parameters_.odometry;
    const TrackingQualityEstimator& quality = *context_.trackingQuality;
    // Velocity samples count only after initialisation and, with
    // velocityUpdatesOnlyWhenNotTracking, only while the status is not STATUS_TRACKING. The
    // sample's covariance is scaled by the time-dependent noise factor, and any applied velocity
    // update ends the start-up zero-velocity updates.
    if (sample.velocity && initialized &&
        (!p.velocityUpdatesOnlyWhenNotTracking || quality.status() != STATUS_TRACKING)) {
        const VelocitySample& v = *sample.velocity;
        ekf_.velocityUpdate(v.velocity, v.velocityCovariance * velocityNoise_->uncertainty(v.time));
        startupZeroVelocity_ = false;
    }
    if (sample.speed && p.useSpeed) {
        double variance = speedNoise_->uncertainty(sample.speed->time);
        // A positive sample variance multiplies the noise factor; a zero or negative one leaves
        // the factor alone.
        if (sample.speed->speedVariance > 0) variance *= sample.speed->speedVariance;
        ekf_.speedUpdate(sample.speed->speed, variance);
    }
    if (stationarity_) {
        // Each accelerometer reading feeds the detector, and its verdict is set on the filter on
        // every sample, so it can also turn stationarity off.
        stationarity_->add(sample.imu.accelerometer);
        ekf_.setStationary(stationarity_->isStationary());
    }
    // Repeats on every sample until a velocity update or endStartupZeroVelocity clears the flag.
    if (p.startupZeroVelocityUpdate && startupZeroVelocity_) ekf_.startupZeroVelocityUpdate();
    // Only speeds above the limit pull the filter toward horizontalSpeedLimitTarget: with limit
    // 10, a speed of 12 gives an update and a speed of 9 gives none.
    if (p.limitHorizontalSpeed && ekf_.horizontalSpeed() > p.horizontalSpeedLimit) {
        ekf_.horizontalSpeedUpdate(p.horizontalSpeedLimitTarget, p.horizontalSpeedLimitVariance);
    }
}

void FilterUpdates::conditionOnOldestPose() {
    const double interval = parameters_.odometry.conditionOnLastPoseInterval;
    // A zero, negative or NaN interval turns conditioning off.
    if (!(interval > 0)) return;
    double now = 0;
    // The filter must report a current time; when it has none, this throws.
    if (!ekf_.currentTime(now)) util::throwCheckFailure(263);
    // Conditions on the first call and then once the interval has passed: with an interval of 5 s
    // and the last conditioning at 10 s, the next comes at 15 s or later.
    if (lastConditionTime_ == 0 || now - lastConditionTime_ >= interval) {
        trail_.conditionOnOldestPose();
        lastConditionTime_ = now;
    }
}

bool FilterUpdates::applyExternalPoses(
    const SyncedSample& sample, const BackEnd::PoseList& poses, bool initialized, Output& out) {
    const ParametersOdometry& p = parameters_.odometry;
    // The state is made on the first non-empty pose list while either external-pose flag is set;
    // `initialized` is read only at that moment.
    if (!poses.empty() && !context_.externalPoseState && (p.useExternalPoses || p.fuseExternalPoses)) {
        context_.externalPoseState = ExternalPoseState::build(parameters_, initialized);
    }
    ExternalPoseState* state = context_.externalPoseState.get();
    if (!state) return false;
    for (const slam::PoseSample& pose : poses) {
        const ExternalPoseState::Result result =
            pose.hasOrientation() ? state->addPose(pose, vioAdapter_) : state->addPosition(pose, vioAdapter_);
        applyExternalPoseResult(result);
        // With a positive check distance, each pose's position is compared with the filter's
        // current position, not with the trail pose's.
        if (p.globalPositionCheckDistance > 0) {
            context_.trackingQuality->checkGlobalPosition(pose.position, pose.positionCovariance, ekf_.position());
        }
    }
    const bool active = state->isActive();
    // This only sets the flag; nothing here clears it.
    if (state->isRecent(sample.imu.time)) out.externalPose = 1;
    return active;
}

void FilterUpdates::applyExternalPoseResult(const ExternalPoseState::Result& result) {
    // A time the trail does not cover is applied at the current pose: trail
    // slot 0 may not hold a pose yet.
    const auto nearest = vioAdapter_.nearestTrailPose(result.time, -1);
    const int i = nearest.first ? nearest.second : -1;
    // Resets run in the order position, horizontal position, yaw, orientation, and each one reads
    // the trail pose as the previous one left it. Measurements follow on the reset state.
    bool jumped = false;
    if (result.resetPosition) {
        ekf_.transformToPose(*result.resetPosition, ekf_.trailOrientation(i), i);
        jumped = true;
    }
    if (result.resetHorizontalPosition) {
        Eigen::Vector3d position = ekf_.trailPosition(i);
        // Only x and y are replaced: (3, 4, 10) with a reset to (0, 0) becomes (0, 0, 10).
        position.head<2>() = *result.resetHorizontalPosition;
        ekf_.transformToPose(position, ekf_.trailOrientation(i), i);
        jumped = true;
    }
    if (result.yawCorrection) {
        // imu_R_world · Rz(angle): the world turned by the angle about the vertical.
        const Eigen::Matrix3d M = util::rotationMatrix(ekf_.trailOrientation(i));
        const Eigen::Matrix3d Rz =
            Eigen::AngleAxisd(*result.yawCorrection, Eigen::Vector3d::UnitZ()).toRotationMatrix();
        // The turned matrix becomes a normalised quaternion, applied at the unchanged position.
        ekf_.transformToPose(ekf_.trailPosition(i), unitQuaternion(M * Rz), i);
        jumped = true;
    }
    if (result.resetOrientation) {
        ekf_.transformToPose(ekf_.trailPosition(i), *result.resetOrientation, i);
        jumped = true;
    }
    if (result.positionMeasurement) {
        const ExternalPoseState::PositionMeasurement& m = *result.positionMeasurement;
        // The 2-D update needs both the measurement's horizontal flag and
        // ignoreGlobalPoseAltitude; otherwise the full 3-D position and covariance are used.
        if (m.horizontalOnly && parameters_.odometry.ignoreGlobalPoseAltitude) {
            ekf_.horizontalPositionUpdate(m.position.head<2>(), m.covariance.topLeftCorner<2, 2>(), i);
        } else {
            ekf_.positionUpdate(m.position, m.covariance, i);
        }
    }
    if (result.altitudeMeasurement) {
        ekf_.altitudeUpdate(
            static_cast<float>(result.altitudeMeasurement->altitude), result.altitudeMeasurement->std, i);
    }
    if (result.orientationMeasurement) {
        ekf_.orientationUpdate(result.orientationMeasurement->orientation, result.orientationMeasurement->variance, i);
    }
    // After any jump, the quality's pose trail is cleared and the lowest-altitude search restarts.
    // The barometer reference therefore again waits for a rise from the new altitude.
    if (jumped) {
        context_.trackingQuality->clearPoseTrail();
        hasMinAltitude_ = false;
    }
}

void FilterUpdates::barometerReference(const SyncedSample& sample, const Optional<util::GnssConverter>& gnss) {
    if (!barometer_) return;
    const ParametersOdometry& p = parameters_.odometry;
    if (p.globalPoseAltitudeAfterReference && !barometer_->hasReference()) {
        // Wait until the device has risen off its lowest point.
        const double z = ekf_.position().z();
        // With a lowest z of −1 m and barometerReferenceRise of 2 m, the reference waits until z ≥
        // 1 m. A NaN z also keeps it waiting.
        if (!hasMinAltitude_ || z < minAltitude_) {
            hasMinAltitude_ = true;
            minAltitude_ = z;
        }
        if (!(z >= minAltitude_ + p.barometerReferenceRise)) return;
    }
    // A reference is added only while none exists and only from a sample carrying barometer or
    // altitude data. It also needs one of the two reference flags and tracking that is at least
    // degraded.
    if (!(sample.barometer || sample.altitude) || barometer_->hasReference()) return;
    if (!p.globalPoseAltitudeAfterReference && !p.barometerReferenceFromOdometry) return;
    if (!context_.trackingQuality->isTrackingOrDegraded()) return;
    const auto pose = vioAdapter_.nearestTrailPose(sample.imu.time, kReferencePoseMaxDifferenceSeconds);
    if (!pose.first) return;
    const Eigen::Vector3d position = ekf_.trailPosition(pose.second);
    // With a GNSS anchor the reference is the WGS-84 height of the matched trail pose; without one
    // it is the pose's local z.
    const double altitude = gnss ? gnss->enuToWgs(position).altitude : position.z();
    barometer_->addReferenceAltitude(altitude, sample.imu.time, -1, 0);
}

void FilterUpdates::altitudeUpdate(
    const AltitudeSample& altitude, const Optional<util::GnssConverter>& gnss, bool initialized) {
    const ParametersOdometry& p = parameters_.odometry;
    if (!p.altitudeUpdates) return;
    const auto pose = vioAdapter_.nearestTrailPose(altitude.time, kReferencePoseMaxDifferenceSeconds);
    if (!pose.first) return;
    const int i = pose.second;
    double a = altitude.altitude;
    // With wgsAltitudeUpdates and an anchor, the sample is converted from WGS-84. Before
    // initialisation it is dropped unless relocalizationStatus is set.
    if (p.wgsAltitudeUpdates && gnss) {
        if (!initialized && !p.relocalizationStatus) return;
        // The sample is a WGS-84 height: its local z lies where the trail pose
        // is, at that height.
        quorvane::WgsCoordinates wgs = gnss->enuToWgs(ekf_.trailPosition(i));
        wgs.altitude = a;
        a = gnss->wgsToEnu(wgs).z();
    }
    // The noise model gives a variance, so its square root is passed as the standard deviation.
    ekf_.altitudeUpdate(static_cast<float>(a), std::sqrt(altitudeNoise_->uncertainty(altitude.time)), i);
}

}  // namespace odometry
