/*
 * Reads a calibration JSON text into the command-line parameters: per-camera intrinsics and
 * extrinsics, lidar poses and models, the output and magnetometer frames, the GNSS offset, the
 * forward vector and the sensor biases. Each value is type-checked with an error that names its
 * field. Transforms are first refused when far from rigid (checkRigidTransform) and only then
 * normalised with a warning (validateRigidTransform, validateRotation). The normalising step
 * always produces some rotation, so the refusal must come first. Cameras and lidars are rebuilt on
 * every load; some other fields keep earlier values when absent.
 */
#include "parameters/calibration_json.hpp"

#include <cmath>
#include <cstddef>
#include <istream>
#include <iterator>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <Eigen/LU>
#include <nlohmann/json.hpp>

#include "parameters/command_line_parameters.hpp"
#include "parameters/parameter_checks.hpp"
#include "util/error.hpp"
#include "util/json_matrix.hpp"
#include "util/json_text.hpp"
#include "util/lidar_model.hpp"
#include "util/rigid_transform.hpp"

namespace odometry {

namespace {

using json = nlohmann::json;

// Camera model codes of tracker::Camera::Parameters.
constexpr int kPinhole = 0;
constexpr int kKannalaBrandt = 1;
constexpr int kBrownConrady = 2;
constexpr int kOmnidirectional = 4;

// Where a field sits, for the wrong-type errors: "" for the top level,
// otherwise for example "camera 2".
[[noreturn]] void throwWrongType(const std::string& key, const std::string& owner, const char* expected) {
    // Top-level fields have no owner, so the message leaves out the "of <owner>" part.
    if (owner.empty()) util::throwError("calibration.json: Field `%s` must be %s.", key.c_str(), expected);
    util::throwError("calibration.json: Field `%s` of %s must be %s.", key.c_str(), owner.c_str(), expected);
}

// An absent key leaves `destination` at the value the caller set. A present key of the wrong JSON
// type throws.
void readNumber(const json& object, const char* key, const std::string& owner, double& destination) {
    if (!object.contains(key)) return;
    const json& value = object.at(key);
    if (!value.is_number()) throwWrongType(key, owner, "a number");
    destination = value.get<double>();
}

void readBool(const json& object, const char* key, const std::string& owner, bool& destination) {
    if (!object.contains(key)) return;
    const json& value = object.at(key);
    // JSON 0 and 1 are numbers, not booleans, so they are refused here.
    if (!value.is_boolean()) throwWrongType(key, owner, "true or false");
    destination = value.get<bool>();
}

// An integer; a real is accepted when it holds a whole number.
int readInt(const json& object, const char* key, const std::string& owner) {
    // at() requires the key, so the callers check contains() first.
    const json& value = object.at(key);
    const double v = value.is_number() ? value.get<double>() : std::nan("");
    // A non-number becomes NaN, which fails every comparison and is refused. For example, 640.0
    // gives 640, while 640.5, 3e9 and infinity are refused.
    if (!(v == std::floor(v) && v >= std::numeric_limits<int>::min() && v <= std::numeric_limits<int>::max())) {
        throwWrongType(key, owner, "an integer");
    }
    return static_cast<int>(v);
}

std::string readString(const json& value, const char* key, const std::string& owner) {
    // `key` only names the field in the message; the value has already been looked up by the
    // caller.
    if (!value.is_string()) throwWrongType(key, owner, "a string");
    return value.get<std::string>();
}

const json& readArray(const json& object, const char* key, const std::string& owner) {
    const json& value = object.at(key);
    if (!value.is_array()) throwWrongType(key, owner, "an array");
    return value;
}

std::vector<double> readCoefficients(const json& object, const char* key, const std::string& owner) {
    std::vector<double> coefficients;
    // An empty array gives no coefficients. A single non-number element refuses the whole field.
    for (const json& value : readArray(object, key, owner)) {
        if (!value.is_number()) throwWrongType(key, owner, "an array of numbers");
        coefficients.push_back(value.get<double>());
    }
    return coefficients;
}

// Largest image side a camera may give (pixels).
constexpr int kMaxImageSide = 65536;
// Largest focal length (pixels): a 65536-pixel image seeing 0.1 degree.
constexpr double kMaxFocalLength = 4e7;
// Largest distortion coefficient in size; the models' coefficients are of
// order 1 and below.
constexpr double kMaxDistortionCoefficient = 1e6;
// Largest translation between the rig's sensors (metres).
constexpr double kMaxRigTranslation = 1000;

// Formats nested rows for error messages, for example [[1, 0], [0, 1]].
std::string matrixText(const Eigen::MatrixXd& m) {
    std::string text = "[";
    for (int r = 0; r < m.rows(); ++r) {
        text += r == 0 ? "[" : ", [";
        for (int c = 0; c < m.cols(); ++c) text += (c == 0 ? "" : ", ") + parameterText(m(r, c));
        text += "]";
    }
    return text + "]";
}

// How far from orthonormal (||R^T R - I||, Frobenius) a rotation block may
// be and still be taken for a rotation written with too few digits, which
// validateRotation normalises. Farther off (an all-zero matrix, a mirror, a
// scale) normalising would make up a rotation the file does not hold.
constexpr double kMaxRotationError = 0.1;

bool nearRotation(const Eigen::Matrix3d& rotation) {
    // The positive determinant rules out mirrors, and the finiteness test keeps NaN out of the
    // norm check.
    return rotation.allFinite() && rotation.determinant() > 0 &&
        (rotation.transpose() * rotation - Eigen::Matrix3d::Identity()).norm() <= kMaxRotationError;
}

// A rigid transform no frame could be placed with: not finite, a rotation
// block far from any rotation, or a translation beyond `maxTranslation`
// metres. Run before validateRigidTransform, which would normalise any
// block into some rotation.
void checkRigidTransform(const std::string& key, const Eigen::Matrix4d& transform, double maxTranslation) {
    if (!transform.allFinite()) refuseParameter(key, matrixText(transform), "must hold finite numbers only");
    if (!nearRotation(transform.topLeftCorner<3, 3>())) {
        refuseParameter(key, matrixText(transform),
            "must be a rigid transform: its upper-left 3x3 block must be a rotation (orthonormal, determinant 1)");
    }
    // Written as "not <=" so NaN would also be refused. A translation of (600, 800, 0) is exactly
    // 1000 m and passes; (0, 0, 1000.1) is refused.
    if (!(transform.topRightCorner<3, 1>().norm() <= maxTranslation)) {
        refuseParameter(key, matrixText(transform),
            "its translation (last column) must be at most " + parameterText(maxTranslation) + " m long");
    }
}

// A pixel position or length: -1 when not given (and `optional`), else
// finite within [minimum, maximum].
void checkPixels(const std::string& key, double value, bool optional, double minimum, double maximum,
    const std::string& constraint) {
    // -1 passes only when `optional`. NaN fails both range comparisons and is refused.
    if ((optional && value == -1) || (value >= minimum && value <= maximum)) return;
    refuseParameter(key, parameterText(value), constraint);
}

void checkIntrinsics(const api::CameraCalibration& camera, const std::string& prefix, bool optional) {
    const std::pair<const char*, double> focals[] = {
        {"focalLengthX", camera.focalLengthX}, {"focalLengthY", camera.focalLengthY}};
    for (const auto& focal : focals) {
        checkPixels(prefix + focal.first, focal.second, optional, 1e-3, kMaxFocalLength,
            "must be a positive focal length in pixels, at most " + parameterText(kMaxFocalLength));
    }
    // The principal point lies on the image, give or take an image side.
    const std::pair<const char*, double> centre[] = {
        {"principalPointX", camera.principalPointX}, {"principalPointY", camera.principalPointY}};
    const int sides[] = {camera.imageWidth, camera.imageHeight};
    for (int i = 0; i < 2; ++i) {
        // An unknown or unset side falls back to 65536. With width 640, principalPointX must lie
        // in [-640, 1280].
        const double side = sides[i] >= 1 ? sides[i] : kMaxImageSide;
        checkPixels(prefix + centre[i].first, centre[i].second, optional, -side, 2 * side,
            "must be a pixel position near the image: between " + parameterText(-side) + " and " +
                parameterText(2 * side));
    }
    for (const double k : camera.distortionCoefficients) {
        // The negated comparison also refuses NaN and infinity.
        if (!(std::abs(k) <= kMaxDistortionCoefficient)) {
            refuseParameter(prefix + "distortionCoefficients", parameterText(k),
                "must hold finite numbers of at most " + parameterText(kMaxDistortionCoefficient) + " in size");
        }
    }
}

}  // namespace

void checkCameraValues(const api::CameraCalibration& camera, const std::string& prefix, bool optional) {
    // The checks run in the order fields appear in a message: time shift, image sides, intrinsics,
    // shutter time. The first refusal stops the rest.
    checkCameraTimeShift((prefix + "imuToCameraShiftSeconds").c_str(), camera.imuToCameraShiftSeconds);
    const std::pair<const char*, int> sides[] = {
        {"imageWidth", camera.imageWidth}, {"imageHeight", camera.imageHeight}};
    for (const auto& side : sides) {
        // With `optional`, -1 stands for "not given" and passes. Any other value must lie in [1,
        // 65536].
        if ((optional && side.second == -1) || (side.second >= 1 && side.second <= kMaxImageSide)) continue;
        refuseParameter(prefix + side.first, std::to_string(side.second),
            "must be between 1 and " + std::to_string(kMaxImageSide) + " pixels");
    }
    checkIntrinsics(camera, prefix, optional);
    // The negated form refuses NaN as well as values outside [0, 1].
    if (!(camera.shutterRollTimeSeconds >= 0 && camera.shutterRollTimeSeconds <= 1)) {
        refuseParameter(prefix + "shutterRollTimeSeconds", parameterText(camera.shutterRollTimeSeconds),
            "must be between 0 and 1 s (the readout time of one frame)");
    }
}

namespace {

bool isFisheyeModelName(const std::string& name) {
    return name == "kannala-brandt4" || name == "kannala-brandt18" || name == "omnidir";
}

// Model code of a model name; the pinhole model with eight coefficients is
// the Brown-Conrady one, and the coefficients of an "RS2_" model are dropped.
int modelCode(const std::string& name, std::vector<double>& coefficients) {
    // The pinhole model with 8 coefficients becomes Brown-Conrady. With 4 coefficients it stays
    // pinhole.
    if (name == "pinhole") return coefficients.size() == 8 ? kBrownConrady : kPinhole;
    if (name == "brown-conrady") return kBrownConrady;
    if (name == "kannala-brandt4" || name == "kannala-brandt18") return kKannalaBrandt;
    if (name == "omnidir") return kOmnidirectional;
    // rfind with position 0 is a prefix test. Any "RS2_" model becomes pinhole, and its
    // coefficients are cleared through the reference.
    if (name.rfind("RS2_", 0) == 0) {
        coefficients.clear();
        return kPinhole;
    }
    util::throwError(
        "Unknown camera model `%s` in calibration.json. To disable distortion set the model to \"pinhole\" and "
        "remove \"distortionCoefficients\" field.",
        name.c_str());
}

api::CameraCalibration readCamera(const json& camera, std::size_t index, Parameters& parameters) {
    const std::string owner = "camera " + std::to_string(index);
    if (!camera.is_object()) util::throwError("calibration.json: camera %zu must be a JSON object.", index);
    api::CameraCalibration calibration;
    if (!camera.contains("imuToCamera")) {
        util::throwError("calibration.json: Field `imuToCamera` is missing for camera %zu.", index);
    }
    calibration.imuToCamera = util::matrix4FromJson(camera, "imuToCamera");
    // The raw matrix is checked before it is normalised, so a matrix far from a rotation is
    // refused instead of silently repaired.
    checkRigidTransform(
        "cameras[" + std::to_string(index) + "].imuToCamera", calibration.imuToCamera, kMaxRigTranslation);
    validateRigidTransform(calibration.imuToCamera, "camera" + std::to_string(index) + " imuToCamera");

    if (!camera.contains("model")) {
        util::throwError(
            "calibration.json: Field `model` missing for camera %zu. For no distortion use `pinhole`.", index);
    }
    // Only a warning, because the message allows focal lengths to come per frame instead.
    if (!camera.contains("focalLengthX") || !camera.contains("focalLengthY")) {
        util::warnf(
            "calibration.json: Field `focalLengthX` or `focalLengthY` is missing for camera %zu.\n"
            "  Focal lengths must be provided either in the calibration or per each frame.",
            index);
    }
    readNumber(camera, "focalLengthX", owner, calibration.focalLengthX);
    readNumber(camera, "focalLengthY", owner, calibration.focalLengthY);
    readNumber(camera, "principalPointX", owner, calibration.principalPointX);
    readNumber(camera, "principalPointY", owner, calibration.principalPointY);
    readNumber(camera, "shutterRollTimeSeconds", owner, calibration.shutterRollTimeSeconds);
    readBool(camera, "rollingShutterLeftToRight", owner, calibration.rollingShutterLeftToRight);
    readNumber(camera, "imuToCameraShiftSeconds", owner, calibration.imuToCameraShiftSeconds);

    // The singular key wins when both are given.
    for (const char* key : {"distortionCoefficients", "distortionCoefficient"}) {
        if (camera.contains(key)) calibration.distortionCoefficients = readCoefficients(camera, key, owner);
    }

    // The model is read after the coefficients because modelCode decides pinhole versus
    // Brown-Conrady by their count, and may clear them.
    const std::string model = readString(camera.at("model"), "model", owner);
    calibration.model = modelCode(model, calibration.distortionCoefficients);
    // Only cameras 0 and 1 can turn fisheye on, and nothing here turns it off.
    if (index < 2 && isFisheyeModelName(model)) parameters.tracker.fisheye = true;

    // Both sizes are needed. One given alone is ignored and both keep their defaults, with a
    // warning.
    if (camera.contains("imageWidth") && camera.contains("imageHeight")) {
        calibration.imageWidth = readInt(camera, "imageWidth", owner);
        calibration.imageHeight = readInt(camera, "imageHeight", owner);
    } else {
        util::warnf("Camera #%zu in calibration.json is missing `imageWidth` and `imageHeight` fields.", index);
    }
    // Values no frame could be used with: refused here, naming the key, rather
    // than frame by frame (or by every frame silently dropped, or tracking
    // that never converges).
    checkCameraValues(calibration, "cameras[" + std::to_string(index) + "].", true);
    return calibration;
}

void readLidars(const json& lidars, Parameters& parameters) {
    for (std::size_t i = 0; i < lidars.size(); ++i) {
        const json& lidar = lidars[i];
        const std::string owner = "lidar " + std::to_string(i);
        LidarCalibration calibration;
        calibration.imuToLidar = util::matrix4FromJson(lidar, "imuToLidar");
        checkRigidTransform("lidars[" + std::to_string(i) + "].imuToLidar", calibration.imuToLidar, kMaxRigTranslation);
        validateRigidTransform(calibration.imuToLidar, "lidar" + std::to_string(i) + " imuToLidar");
        if (!lidar.contains("model")) util::throwError("calibration.json: Field `model` is missing for lidar %zu.", i);
        calibration.model = util::lidarModelFromName(readString(lidar.at("model"), "model", owner));
        // The caller clears parameters.lidars first, so this compares only against lidars of the
        // same file. A repeated model refuses the whole file.
        for (const LidarCalibration& earlier : parameters.lidars) {
            if (earlier.model == calibration.model) {
                util::throwError("Multiple lidars with the same model are not supported.");
            }
        }
        parameters.lidars.push_back(calibration);
    }
}

void readBias(const json& root, const char* sensor, Eigen::Vector3d& bias) {
    // A missing sensor object leaves the bias unchanged. A present object without "additiveBias"
    // also leaves it unchanged, since readCalibrationVector3 ignores an absent key.
    if (!root.contains(sensor)) return;
    const json& object = root.at(sensor);
    if (!object.is_object()) throwWrongType(sensor, "", "an object");
    readCalibrationVector3(object, "additiveBias", bias);
}

// Eigen's isApprox: |a - b|^2 <= precision^2 * min(|a|^2, |b|^2).
bool approximatelyEqual(const Eigen::Vector3d& a, const Eigen::Vector3d& b) { return a.isApprox(b, 1e-12); }

// A text that is one line without braces is most likely the file's name
// given where its contents belong.
bool looksLikeFileName(const std::string& text) {
    // For example, "calibration.json" triggers the file-name hint. Any brace, bracket or newline,
    // or 4096 or more characters, falls through to the parser's own error.
    return !text.empty() && text.size() < 4096 && text.find_first_of("{}[]\n") == std::string::npos;
}

json parse(std::istream& stream) {
    // Reads the whole stream as text before parsing.
    const std::string text((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
    json root;
    const std::string error = util::jsonTextError(text, root);
    if (error.empty()) return root;
    if (looksLikeFileName(text)) {
        util::throwError(
            "Malformed calibration.json file: the calibration is read from its JSON text, and `%s` looks like a file "
            "name: read the file and pass its contents (setCalibrationJSON takes the text, not a path)",
            text.c_str());
    }
    util::throwError("Malformed calibration.json file: %s", error.c_str());
}

}  // namespace

// Loads the calibration in a fixed order: cameras, lidars, imuToOutput, magnetometer rotation,
// GNSS offset and forward vector, forward check, then biases. Cameras and lidars are cleared
// first, so a reload replaces them. Absent imuToOutput and imuToMagnetometer reset to identity,
// while absent imuToGnss, imuForward and biases keep earlier values.
void loadCalibrationJson(CommandLineParameters& commandLine, std::istream& stream) {
    const json root = parse(stream);
    if (!root.is_object()) util::throwError("calibration.json: the top level must be a JSON object.");
    Parameters& parameters = commandLine.parameters;

    commandLine.cameras.clear();
    if (root.contains("cameras")) {
        const json& cameras = readArray(root, "cameras", "");
        for (std::size_t i = 0; i < cameras.size(); ++i) {
            // The index lets messages name the camera and limits the fisheye flag to the first two
            // cameras.
            commandLine.cameras.push_back(readCamera(cameras[i], i, parameters));
        }
    }

    parameters.lidars.clear();
    if (root.contains("lidars")) readLidars(readArray(root, "lidars", ""), parameters);

    const bool hasImuToOutput = root.contains("imuToOutput");
    parameters.imuToOutput = hasImuToOutput ? util::matrix4FromJson(root, "imuToOutput") : Eigen::Matrix4d::Identity();
    checkRigidTransform("imuToOutput", parameters.imuToOutput, kMaxRigTranslation);
    validateRigidTransform(parameters.imuToOutput, "imuToOutput");

    parameters.imuToMagnetometer = root.contains("imuToMagnetometer") ? util::matrix3FromJson(root, "imuToMagnetometer")
                                                                      : Eigen::Matrix3d::Identity();
    // Same refuse-then-normalise order as for rigid transforms, applied to a bare 3x3 rotation.
    if (!nearRotation(parameters.imuToMagnetometer)) {
        refuseParameter("imuToMagnetometer", matrixText(parameters.imuToMagnetometer),
            "must be a rotation (orthonormal, determinant 1)");
    }
    validateRotation(parameters.imuToMagnetometer, "imuToMagnetometer");

    readCalibrationVector3(root, "imuToGnss", parameters.imuToGnss);
    readCalibrationVector3(root, "imuForward", parameters.imuForward);

    // Warns only when both values come from the file, not when either is a default. It compares
    // the first row of the rotation block with imuForward.
    if (hasImuToOutput && root.contains("imuForward")) {
        const Eigen::Vector3d firstRow = parameters.imuToOutput.block<1, 3>(0, 0).transpose();
        if (!approximatelyEqual(firstRow, parameters.imuForward)) {
            util::warn(
                "It is recommended to use IMU to FRD (Front-Right-Down) convention for imuToOutput. In such case the "
                "first row of imuToOutput should be equal to imuForward vector.");
        }
    }

    readBias(root, "accelerometer", parameters.accelerometerAdditiveBias);
    readBias(root, "gyroscope", parameters.gyroscopeAdditiveBias);
    readBias(root, "magnetometer", parameters.magnetometerAdditiveBias);
}

void readCalibrationVector3(const json& object, const std::string& key, Eigen::Vector3d& destination) {
    // A non-object or a missing key leaves `destination` unchanged. A present value must be a
    // three-number array: [0, 0, 1] is read, while [0, 0] or ["0", 0, 1] throws.
    if (!object.is_object() || !object.contains(key)) return;
    const json& value = object.at(key);
    bool valid = value.is_array() && value.size() == 3;
    for (std::size_t i = 0; valid && i < 3; ++i) valid = value[i].is_number();
    if (!valid) {
        util::throwError("Failed to parse calibration.json field `%s`, expected vector with 3 values.", key.c_str());
    }
    for (int i = 0; i < 3; ++i) destination(i) = value[static_cast<std::size_t>(i)].get<double>();
}

// Normalises the rotation block in place. The bottom row is only checked, never rewritten: an
// error above 0.001 warns and the row stays as read.
void validateRigidTransform(Eigen::Matrix4d& transform, const std::string& name) {
    Eigen::Matrix3d rotation = transform.topLeftCorner<3, 3>();
    validateRotation(rotation, name);
    transform.topLeftCorner<3, 3>() = rotation;
    const Eigen::RowVector4d bottomError = transform.row(3) - Eigen::RowVector4d(0, 0, 0, 1);
    // Written as "not <=" so that a non-finite row also warns.
    if (!(bottomError.cwiseAbs().maxCoeff() <= 0.001)) {
        util::warnf("Calibration: %s is not valid rigid transformation!", name.c_str());
    }
}

void validateRotation(Eigen::Matrix3d& rotation, const std::string& name) {
    // A rotation that already passes stays as it is, so small rounding is kept.
    if (isValidRotation(rotation)) return;
    const Eigen::Matrix3d orthonormal = orthonormalizeRotation(rotation);
    // The normalised result is checked again. If it still fails, the original matrix is kept and
    // only a warning is printed.
    if (isValidRotation(orthonormal)) {
        rotation = orthonormal;
        util::warnf("Calibration: %s has invalid rotation matrix (automatically normalized)", name.c_str());
    } else {
        util::warnf("Calibration: %s has invalid rotation matrix!", name.c_str());
    }
}

bool isValidRotation(const Eigen::Matrix3d& rotation) {
    // The determinant must be within 0.001 of 1 and ||R^T R - I|| at most 0.01. This is tighter
    // than the 0.1 of nearRotation, so a block between 0.01 and 0.1 passes the refusal check and
    // is normalised here.
    if (!(std::abs(1.0 - rotation.determinant()) <= 0.001)) return false;
    return (rotation.transpose() * rotation - Eigen::Matrix3d::Identity()).norm() <= 0.01;
}

Eigen::Matrix3d orthonormalizeRotation(const Eigen::Matrix3d& rotation) {
    // Goes through a quaternion. Dividing by its norm, when positive, gives a unit quaternion
    // whose matrix is orthonormal.
    Eigen::Quaterniond q = util::quaternionFromMatrix(rotation);
    const double norm = q.norm();
    if (norm > 0) q.coeffs() /= norm;
    return q.toRotationMatrix();
}

}  // namespace odometry
