// The base calibration reader: a calibration.json as the engine and the
// calibration tool write it, read into the tool's calibration record as the
// starting point of a run (camera models with all parameters active,
// camera-to-IMU poses, vignette curves, output pose, IMU noise and bias).
#ifndef QUORVANE_CALIBTOOL_READERS_BASE_CALIBRATION_HPP
#define QUORVANE_CALIBTOOL_READERS_BASE_CALIBRATION_HPP

#include <cstddef>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "calibcore/records/calibration_records.hpp"

namespace quorvane {
namespace calibration {

// Reads the file at `path` into `calib`; fields the file does not name keep
// their values. Camera models: "doublesphere" (focal lengths, principal
// point, "xi", "alpha"; the calibration tool's own form, with xi and alpha
// as the two "distortionCoefficients", is read too), "kannala-brandt4" (4
// coefficients), "kannala-brandt18" (18), "pinhole-radtan8" or
// "brown-conrady" (8), "pinhole". "cameras" must list at least one camera
// ("Calibration is missing field `cameras`", "Calibration field `cameras`
// lists no camera."), each with its "imuToCamera" ("Calibration is missing
// field `cameras[<i>].imuToCamera`"), whose upper-left block must be a
// rotation, as that of "imuToOutput" ("Calibration field `<field>` is not a
// rigid transform: ..."; an all-zero matrix is refused). "vignette" must be
// given for every camera or for none ("Calibration has `vignette` for some
// cameras only."). Without "imuToOutput", T_i_o is the first camera's pose.
// Errors are the tool's (also "Could not read base calibration: <path>",
// text that is not JSON or a number beyond double's range as "<path>:
// <reason>" naming the field (parseJson), "Calibration is missing field
// `<key>`", "Array `<key>` length is <n>, expected <m>.", "Unknown camera
// model: <model>") or the JSON library's type errors and those of a missing
// array element; `calib` is then partly written.
void readBaseCalibration(const std::string& path, calibcore::Calibration<double>& calib);

// The camera's `key` must be an array of exactly `expected` numbers.
void requireArrayLength(const nlohmann::json& camera, const std::string& key, std::size_t expected);

// The camera's number `key` (index -1) or element `index` of the array `key`.
double requireNumber(const nlohmann::json& camera, const std::string& key, int index);

}  // namespace calibration
}  // namespace quorvane

#endif
