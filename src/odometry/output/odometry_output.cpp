/*
 * Implements the non-inline members of Output: a reset of the estimate, bounds-checked reads of
 * the shared pose trail, paired mean and variance setters, two writers of trail entries, a fill
 * from the EKF and track store, and the mapping of internal status codes to the public enums.
 * Trail reads throw on a bad index, while both writers return quietly when there is no trail.
 */
#include "odometry/output/odometry_output.hpp"

#include <stdexcept>
#include <string>

#include "odometry/filter/ekf.hpp"
#include "odometry/tracks/track_store.hpp"
#include "util/error.hpp"
#include "util/rotation.hpp"

namespace odometry {

void Output::clear() {
    time = 0.0;
    focalLength = -1.0f;
    stationaryVisual = false;
    stationaryImu = false;
    status = STATUS_NONE;
    relocalizing = false;
    worldIndex = 0;
    globalStatus = 0;
    trackingQuality = 0.0f;
    externalPose = 0;
    aboveGroundLevelMeters.reset();
    angularVelocity.setZero();
    acceleration.setZero();
    initializationCompleted = false;
    // Replaced by a default entry, so its time and frame number return to the type's defaults
    // along with position and orientation.
    pose = PoseTrailPose();
    velocity_.setZero();
    positionCovariance_.setZero();
    velocityCovariance_.setZero();
    gyroBias_.setZero();
    accBias_.setZero();
    magnetometerBias_.setZero();
    accTransform_.setZero();
    gyroBiasVariance_.setZero();
    accBiasVariance_.setZero();
    magnetometerBiasVariance_.setZero();
    accTransformVariance_.setZero();
}

const Output::PoseTrailPose& Output::trailEntry(int i) const {
    // The null check comes first, and the message reads the size through poseTrailSize(), which
    // gives 0 without a trail; index 3 on a 2-entry trail reports "index 3 outside the trail of 2
    // entries".
    if (!poseTrail_ || i < 0 || i >= static_cast<int>(poseTrail_->size())) {
        throw std::out_of_range("Output: pose-trail index " + std::to_string(i) + " outside the trail of " +
            std::to_string(poseTrailSize()) + " entries");
    }
    return (*poseTrail_)[static_cast<std::size_t>(i)];
}

void Output::setGyroBias(const Eigen::Vector3d& mean, const Eigen::Vector3d& variance) {
    gyroBias_ = mean;
    gyroBiasVariance_ = variance;
}

void Output::setAccBias(const Eigen::Vector3d& mean, const Eigen::Vector3d& variance) {
    accBias_ = mean;
    accBiasVariance_ = variance;
}

void Output::setAccTransform(const Eigen::Vector3d& mean, const Eigen::Vector3d& variance) {
    accTransform_ = mean;
    accTransformVariance_ = variance;
}

void Output::setPoseTrailPose(int i, double time, const Eigen::Vector3d& position, const Eigen::Vector4d& orientation) {
    if (i < 0) throw std::out_of_range("Output::setPoseTrailPose: negative index " + std::to_string(i));
    // Never grows the trail, unlike addPoseTrailPose.
    if (!poseTrail_ || i >= static_cast<int>(poseTrail_->size())) return;
    PoseTrailPose& entry = (*poseTrail_)[static_cast<std::size_t>(i)];
    entry.time = time;
    // −1 marks an entry that did not come from a frame, such as the front end's propagated pose.
    entry.frameNumber = -1;
    entry.position = position;
    entry.orientation = orientation;
}

void Output::addPoseTrailPose(
    int i, double time, std::int64_t frameNumber, const Eigen::Vector3d& position, const Eigen::Vector4d& orientation) {
    if (!poseTrail_ || i < 0) return;
    // Example: an emptied trail with i = 0 grows to one entry, then i = 1 to two, each time
    // writing the new last entry; the zero entries only fill skipped indices.
    if (poseTrail_->size() < static_cast<std::size_t>(i) + 1) {
        PoseTrailPose zero;
        zero.time = 0.0;
        zero.frameNumber = 0;
        poseTrail_->resize(static_cast<std::size_t>(i) + 1, zero);
    }
    // back() rather than entry i: on a trail already longer than i + 1 the last entry is written.
    PoseTrailPose& entry = poseTrail_->back();
    entry.time = time;
    entry.frameNumber = frameNumber;
    entry.position = position;
    entry.orientation = orientation;
}

void Output::setFromEkf(const EKF& ekf, const TrackStore& trackStore, std::shared_ptr<PoseTrail> trail) {
    velocity_ = ekf.velocity();
    positionCovariance_ = ekf.positionCovariance();
    velocityCovariance_ = ekf.velocityCovariance();
    gyroBias_ = ekf.gyroBias();
    accBias_ = ekf.accBias();
    magnetometerBias_ = ekf.magnetometerBias();
    accTransform_ = ekf.accTransform();
    gyroBiasVariance_ = ekf.gyroBiasVariance();
    accBiasVariance_ = ekf.accBiasVariance();
    magnetometerBiasVariance_ = ekf.magnetometerBiasVariance();
    accTransformVariance_ = ekf.accTransformVariance();
    pose.position = ekf.position();
    pose.orientation = ekf.orientation();

    // Emptied in place, so the list must not be one already held by an output handed out.
    if (trail) trail->clear();
    setPoseTrail(std::move(trail));

    if (trackStore.frameCount() >= 2) {
        // Example: frames at 1.00 and 0.97 give dt = 0.03, the time over which the rotation from
        // trail orientation 0 to the current one is taken.
        const double dt = trackStore.frameTimeAt(0) - trackStore.frameTimeAt(1);
        angularVelocity = util::angularVelocity(ekf.trailOrientation(0), ekf.orientation(), dt).cast<float>();
    } else {
        angularVelocity.setZero();
    }
}

quorvane::TrackingStatus publicTrackingStatus(std::int32_t status) {
    switch (status) {
        // NONE and INIT both report INIT, so an output whose status was never set reads as
        // initialising.
        case STATUS_NONE:
        case STATUS_INIT: return quorvane::TrackingStatus::INIT;
        case STATUS_TRACKING: return quorvane::TrackingStatus::TRACKING;
        case STATUS_LOST: return quorvane::TrackingStatus::LOST_TRACKING;
        default: util::throwError("invalid label");
    }
}

quorvane::GnssVioOutputStatus publicGnssVioOutputStatus(std::int32_t globalStatus) {
    switch (globalStatus) {
        // 3 shares the VIO value with 0.
        case 0:
        case 3: return quorvane::GnssVioOutputStatus::VIO;
        case 1: return quorvane::GnssVioOutputStatus::GNSS;
        case 2: return quorvane::GnssVioOutputStatus::VPS;
        default: util::throwError("invalid label");
    }
}

}  // namespace odometry
