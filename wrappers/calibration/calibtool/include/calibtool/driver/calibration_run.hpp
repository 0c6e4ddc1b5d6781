// The calibration tool's entry point: argument and target checks, the
// dataset, the camera phase (intrinsics and camera-to-camera extrinsics),
// the camera-IMU phase and the outputs (calibration.json and the report).
//
// Errors follow the tool's convention: "Quorvane ERROR: <message>" on
// standard error, then std::runtime_error "Quorvane <message>".
#ifndef QUORVANE_CALIBTOOL_DRIVER_CALIBRATION_RUN_HPP
#define QUORVANE_CALIBTOOL_DRIVER_CALIBRATION_RUN_HPP

#include <string>

#include "calibtool/util/args.hpp"

namespace quorvane {
namespace calibration {

// Runs one calibration and returns the compact JSON text {"calibration": ...,
// "report": ...}; empty when the dataset path does not exist or no corner
// was found. Changes visual_only, tag_size, cache_path,
// base_calibration_path and calib_pattern_json of `args` in place.
// Unless visual-only, the camera-IMU phase follows (IMU-to-camera
// transforms, IMU biases, optionally the time offset).
//
// Everything that can be checked is checked before the corner detection:
// the thresholds, the output paths (their folders must exist and be
// writable), the target (size, shorthand or file, and its description), the
// camera model names and their count against the dataset's cameras. A phase
// that ends with a mean reprojection error beyond
// max_mean_reprojection_error fails the run with the tool's error after
// writing the report (when asked for) but not the calibration.
std::string run(Args& args);

// The folder checks: false after "No such folder: <path>" on standard error
// when `dataset_path` does not exist. Sets base_calibration_path from
// use_base_calibration (refused for a video file), visual_only for a video
// file, and ends cache_path with '/', creating that folder.
bool checkDatasetFolder(Args& args);

// The target checks: fills calib_pattern_json from calib_pattern_path or
// from pattern_type and tag_size; a single-camera dataset without IMU (or a
// visual-only run) gets the default size 0.05 when none is given.
void checkPattern(Args& args, bool single_camera, bool imu_capable);

// The target description of a shorthand "<kind>-<N>x<M>" (kinds aprilgrid,
// circlegrid, checkerboard; N and M positive integers); empty when it cannot
// be read.
std::string patternJsonFromType(const std::string& type, float tag_size);

}  // namespace calibration
}  // namespace quorvane

#endif
