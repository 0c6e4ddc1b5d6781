/*
 * Resets, tests and time-shifts replay samples. hasContent checks the members that clear resets,
 * except time, vpsCameraIndex and shouldSkip.
 */
#include "replay/input_sample.hpp"

namespace odometry {

// The row-major identity, used as the default covariance in the sample's pose and velocity types.
Matrix3d identityMatrix3() { return {{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}}; }

void InputSample::clear() {
    time = 0;
    frameNumber = -1;
    vpsCameraIndex = -1;
    triggerTag = -1;
    shouldSkip = false;
    accelerometer.reset();
    gyroscope.reset();
    barometer.reset();
    magnetometer.reset();
    worldMagneticField.reset();
    altitude.reset();
    heading.reset();
    speed.reset();
    vpsPoints.reset();
    vpsWgsPoints.reset();
    frames.reset();
    images.reset();
    globalPose.reset();
    lidar.reset();
    velocity.reset();
    pose.reset();
    jsonLine.reset();
    recordedGlobalPose.reset();
}

// frameNumber counts from 0 up. A sample that only has time, vpsCameraIndex or shouldSkip set
// counts as empty.
bool hasContent(const InputSample& s) {
    return s.frameNumber >= 0 || s.triggerTag != -1 || s.accelerometer || s.gyroscope || s.barometer ||
        s.magnetometer || s.worldMagneticField || s.altitude || s.heading || s.speed || s.vpsPoints || s.vpsWgsPoints ||
        s.frames || s.images || s.globalPose || s.lidar || s.velocity || s.pose || s.jsonLine || s.recordedGlobalPose;
}

void shiftLidarTimes(util::LidarSample& lidar, double shift) {
    lidar.time += shift;
    lidar.endTime += shift;
    // Point times move with the sweep so they stay between its start and end times.
    for (util::LidarSample::Point& point : lidar.points) point.time += shift;
}

void shiftRecordTimes(InputSample& s, double shift) {
    if (s.globalPose) s.globalPose->time += shift;
    if (s.recordedGlobalPose) s.recordedGlobalPose->time += shift;
    if (s.pose) s.pose->pose.time += shift;
    if (s.lidar) shiftLidarTimes(*s.lidar, shift);
}

}  // namespace odometry
