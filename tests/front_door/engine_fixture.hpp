// Engines for the front-door tests: calibrations of pinhole cameras and
// engines built through the public builder, seen through their internal
// interface.
#ifndef QUORVANE_TESTS_FRONT_DOOR_ENGINE_FIXTURE_HPP
#define QUORVANE_TESTS_FRONT_DOOR_ENGINE_FIXTURE_HPP

#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <Eigen/Core>
#include <quorvane/vio.hpp>

#include "common/temp_folder.hpp"
#include "front_door/internal_api.hpp"
#include "parameters/camera_calibration.hpp"
#include "simulation/camera_rig.hpp"

namespace test {

// A distortion-free camera looking along the IMU's x axis.
inline api::CameraCalibration pinholeCamera(int width = 640, int height = 480, double focalLength = 500,
    double principalPointX = 320, double principalPointY = 240) {
    api::CameraCalibration c;
    c.focalLengthX = focalLength;
    c.focalLengthY = focalLength;
    c.principalPointX = principalPointX;
    c.principalPointY = principalPointY;
    c.imageWidth = width;
    c.imageHeight = height;
    // The rotation sends the IMU x axis to the camera's z (optical) axis, IMU −y to camera x and
    // IMU −z to camera y; the last column is a zero translation, so the camera sits at the IMU.
    c.imuToCamera << 0, -1, 0, 0,  //
        0, 0, -1, 0,               //
        1, 0, 0, 0,                //
        0, 0, 0, 1;
    return c;
}

// Two cameras 10 cm apart.
inline std::vector<api::CameraCalibration> pinholeStereo(int width = 640, int height = 480) {
    std::vector<api::CameraCalibration> cameras = {pinholeCamera(width, height), pinholeCamera(width, height)};
    // Only the second camera gets a translation: its x translation becomes −0.1, which puts the
    // two cameras 10 cm apart along camera x and leaves their rotations the same.
    cameras[1].imuToCamera(0, 3) = -0.1;
    return cameras;
}

// Delegates to the simulation's serializer; buildEngine's default calibration of one pinhole
// camera is built through it.
inline std::string calibrationJson(const std::vector<api::CameraCalibration>& cameras) {
    return simulation::calibrationJson(cameras);
}

// The lines of a recording's data.jsonl after its header line.
inline std::vector<std::string> recordedLines(const TempFolder& folder) {
    std::ifstream file(folder / "data.jsonl");
    std::vector<std::string> lines;
    std::string line;
    // The first read drops the header line. If data.jsonl is missing, both reads fail and the
    // result is empty, so a missing recording counts as zero lines.
    std::getline(file, line);
    while (std::getline(file, line)) lines.push_back(line);
    return lines;
}

// Ownership moves only after the cast succeeds: if it fails, vio still owns the object and deletes
// it while the exception unwinds. The pointer is released before it is rewrapped so that two
// owners never hold the object.
inline std::unique_ptr<api::InternalAPI> internal(std::unique_ptr<quorvane::Vio> vio) {
    auto* engine = dynamic_cast<api::InternalAPI*>(vio.get());
    if (!engine) throw std::logic_error("not the engine's implementation");
    vio.release();
    return std::unique_ptr<api::InternalAPI>(engine);
}

// With no arguments the engine gets one default pinhole camera and an empty recording folder,
// which is passed to the builder unchanged.
inline std::unique_ptr<api::InternalAPI> buildEngine(const std::string& yaml,
    const std::string& calibration = calibrationJson({pinholeCamera()}), const std::string& recordingFolder = "") {
    return internal(quorvane::Vio::builder()
                        .setConfigurationYAML(yaml)
                        .setCalibrationJSON(calibration)
                        .setRecordingFolder(recordingFolder)
                        .build());
}

}  // namespace test

#endif
