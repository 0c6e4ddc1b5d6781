/*
 * Builds the shared driver base: the constructor creates the key-frame creator and optional
 * aligner, rejects options the window drivers do not support, and moves SLAM map-point ids to
 * their own range. The calibration helpers share one gate, validatesCalibration.
 */
#include "slam/window/key_frames/window_driver_base.hpp"

#include "util/error.hpp"

namespace aft {
namespace {

const char* driverName(const odometry::Parameters& parameters, bool vio) {
    if (parameters.verbosity < 2) return nullptr;
    return vio ? "VIO" : "SLAM";
}

}  // namespace

SyncSlamBase::SyncSlamBase(const odometry::Parameters& parameters, bool vio, slam::DebugPublisher* debugPublisher)
    : slam::SyncSlamBase(driverName(parameters, vio), parameters, debugPublisher) {
    // Passes this->parameters, the base's own copy, because the creator keeps a reference and the
    // constructor's argument may not outlive this object.
    keyFrameCreator = KeyFrameCreator::build(nextMapPointId, this->parameters, vio, debugPublisher);
    if (this->parameters.slam.useAbsolutePosePrior) aligner = AbsolutePoseAligner::build(this->parameters);
    if (slamParameters.useLandmarks) util::throwCheckFailure(83);
    if (!slamParameters.mapLoadPath.empty()) util::throwCheckFailure(84);
    if (slamParameters.icpEnabled) util::throwCheckFailure(85);
    // Set after the creator is built; the creator holds a reference to the counter, so its
    // map-point ids still start at 1000000000.
    if (!vio) nextMapPointId = 1000000000;
}

SyncSlamBase::~SyncSlamBase() = default;

bool SyncSlamBase::validatesCalibration() const {
    return calibrationValidator && !slamParameters.calibrationResultPath.empty() &&
        !parameters.calibrationJson.empty() &&
        (slamParameters.optimizeCameraPositions || slamParameters.optimizeCameraOrientations);
}

void SyncSlamBase::warnIfCalibrationIsNotValidated() const {
    // Warns only when a path is set and validation is off.
    if (slamParameters.calibrationResultPath.empty() || validatesCalibration()) return;
    util::warn(
        "calibrationResultPath is set but no calibration will be written there: it needs "
        "optimizeCameraPositions or optimizeCameraOrientations on and the engine's calibration");
}

void SyncSlamBase::validateCalibration() {
    if (validatesCalibration()) calibrationValidator->validateAndSave();
}

}  // namespace aft
