// The calibration.json reader: fills the camera list of CommandLineParameters
// and the calibration head of its parameter record (imuToOutput,
// imuToMagnetometer, imuToGnss, imuForward, the additive biases, the lidars)
// and sets the tracker group's fisheye flag for a fisheye camera 0 or 1.
//
// Every error is a std::runtime_error "Quorvane error: MESSAGE" (text that
// is not JSON: "Malformed calibration.json file: " and the reason with the
// field, or the advice to pass the file's text when the text looks like a
// file name), except a value no frame could be used with, refused as
// std::invalid_argument naming its key ("`cameras[0].imageWidth` = 0: ..."):
// an image side outside 1 to 65536 pixels (-1 when not given), an
// imuToCameraShiftSeconds above 0.5 s in size, a focal length not in
// (0, 4e7] pixels, a principal point farther than an image side from the
// image (65536 pixels without an image size), a distortion coefficient above
// 1e6 in size, a shutterRollTimeSeconds outside 0 to 1 s, and an imuToCamera,
// imuToLidar or imuToOutput whose rotation block is far from a rotation
// (||R^T R - I|| above 0.1, or a determinant not positive: an all-zero
// matrix, a mirror; validateRotation would make up a rotation from it) or
// that moves more than 1000 m, an imuToMagnetometer far from a rotation. Warnings go to standard error and reading continues. After an
// error the camera list and the head may hold what was read before it.
#ifndef QUORVANE_PARAMETERS_CALIBRATION_JSON_HPP
#define QUORVANE_PARAMETERS_CALIBRATION_JSON_HPP

#include <iosfwd>
#include <string>

#include <Eigen/Core>
#include <nlohmann/json_fwd.hpp>

class CommandLineParameters;

namespace api {
struct CameraCalibration;
}

namespace odometry {

// Reads the whole stream as one JSON document. The camera list is cleared
// first and refilled in file order; the lidar list is replaced; the other
// head fields are overwritten (identity / zero when absent).
void loadCalibrationJson(CommandLineParameters& commandLine, std::istream& stream);

// Refuses a camera's values that no frame could be used with, as
// std::invalid_argument naming `prefix` + the key ("`cameras[0].imageWidth`
// = 0: ..."): the limits above on the image size, the focal lengths, the
// principal point, the distortion coefficients, the time shift and the
// shutter time. With `optional`, -1 (not given) passes for the image size,
// the focal lengths and the principal point.
void checkCameraValues(const api::CameraCalibration& camera, const std::string& prefix, bool optional);

// Reads the optional 3-vector under `key` of `json` into `destination`; an
// absent key leaves it unchanged. Anything but an array of exactly three
// numbers fails with "Failed to parse calibration.json field `KEY`, expected
// vector with 3 values."
void readCalibrationVector3(const nlohmann::json& json, const std::string& key, Eigen::Vector3d& destination);

// Validates the rotation block of a rigid transform (see validateRotation,
// which may replace it) and warns "Calibration: NAME is not valid rigid
// transformation!" when the bottom row is off (0, 0, 0, 1) by more than 0.001
// in any element; the bottom row is left as it is.
void validateRigidTransform(Eigen::Matrix4d& transform, const std::string& name);

// A rotation that fails isValidRotation is replaced by orthonormalizeRotation
// of it with the warning "Calibration: NAME has invalid rotation matrix
// (automatically normalized)", or, when that is no valid rotation either
// (non-finite input), kept with "Calibration: NAME has invalid rotation matrix!".
void validateRotation(Eigen::Matrix3d& rotation, const std::string& name);

// |1 - det R| <= 0.001 and ||R^T R - I||_F <= 0.01.
bool isValidRotation(const Eigen::Matrix3d& rotation);

// The rotation of the normalised trace-method quaternion of R (a quaternion
// of zero norm is left unnormalised).
Eigen::Matrix3d orthonormalizeRotation(const Eigen::Matrix3d& rotation);

}  // namespace odometry

#endif
