/*
 * Reads an existing calibration file into a Calibration. readBaseCalibration parses the whole file
 * and requires a non-empty "cameras" array. For each camera it inverts "imuToCamera" into T_i_c,
 * builds the camera model from "model" and its parameters, and appends a vignette curve when one
 * is present. The output pose comes from "imuToOutput" when it is present, and otherwise is camera
 * 0's pose. The optional IMU rates, biases and noise levels are read last. Every refused field
 * throws the tool's error, naming the field.
 */
#include "calibtool/readers/base_calibration.hpp"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <Eigen/Core>
#include <nlohmann/json.hpp>

#include "calibcore/camera/camera_model_variant.hpp"
#include "calibtool/readers/json_values.hpp"
#include "util/rigid_transform.hpp"
#include "util/tool_error.hpp"

namespace quorvane {
namespace calibration {
namespace {

using Json = nlohmann::json;

// How far RᵀR may be from the identity (largest element) for R to count as
// a rotation: a block scaled by 1.01 passes and is re-orthonormalised, an
// all-zero block or one of another transform does not.
constexpr double kRotationTolerance = 0.1;

// The inverse of the 4x4 rigid transform `rows` of the field `name` (bottom
// row not read), its rotation re-orthonormalised through the normalised
// quaternion of Rᵀ; the translation stays -Rᵀt of the rotation as read.
// Refuses a block that is not near a rotation, naming the field.
util::SE3 invertedTransform(const Json& rows, const std::string& name) {
    // Only the top three rows are read, and at() throws on rows or columns that are missing.
    Eigen::Matrix3d R;
    Eigen::Vector3d t;
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) R(r, c) = jsonNumber(rows.at(r).at(c));
        t(r) = jsonNumber(rows.at(r).at(3));
    }
    const double offOrthonormal = (R.transpose() * R - Eigen::Matrix3d::Identity()).cwiseAbs().maxCoeff();
    // The negated comparisons make any NaN in R fail the test. A determinant check refuses
    // reflections, whose RᵀR is also the identity.
    if (!(offOrthonormal < kRotationTolerance) || !(R.determinant() > 0) || !t.allFinite()) {
        util::throwToolError(
            "Calibration field `%s` is not a rigid transform: its upper-left 3x3 block is not a rotation.",
            name.c_str());
    }
    const Eigen::Matrix3d Rt = R.transpose();
    Eigen::Quaterniond q = util::quaternionFromMatrix(Rt);
    // The norm is tested before dividing, so a zero quaternion is not divided by zero.
    if (q.norm() != 0) q.coeffs() /= q.norm();
    return util::SE3(-Rt * t, q);
}

void warn(const char* text) {
    std::fprintf(stderr, "Quorvane WARN: %s\n", text);
    std::fflush(stderr);
}

// focalLengthX, focalLengthY, principalPointX, principalPointY.
std::vector<double> pinholeParameters(const Json& camera) {
    std::vector<double> values;
    for (const char* key : {"focalLengthX", "focalLengthY", "principalPointX", "principalPointY"}) {
        // An index of -1 reads each key as a single number, not as an array element.
        values.push_back(requireNumber(camera, key, -1));
    }
    return values;
}

void appendCoefficients(const Json& camera, std::size_t count, std::vector<double>& values) {
    requireArrayLength(camera, "distortionCoefficients", count);
    for (std::size_t i = 0; i < count; ++i) values.push_back(requireNumber(camera, "distortionCoefficients", int(i)));
}

// The double-sphere parameters: "xi" and "alpha", or the tool's written
// form, two "distortionCoefficients" without those keys.
std::vector<double> doubleSphereParameters(const Json& camera) {
    // The tool's own output writes the two double-sphere parameters as coefficients. They are
    // taken as xi and alpha only when neither named key is present and the array has exactly two
    // elements.
    const bool written = !camera.contains("xi") && !camera.contains("alpha") &&
        camera.contains("distortionCoefficients") && camera["distortionCoefficients"].is_array() &&
        camera["distortionCoefficients"].size() == 2;
    // Coefficients present alongside xi or alpha, or not of length two, only draw a warning; xi
    // and alpha are then required.
    if (!written && camera.contains("distortionCoefficients")) {
        warn("Doublesphere model distortion coefficients will be ignored.");
    }
    std::vector<double> values = pinholeParameters(camera);
    if (written) {
        appendCoefficients(camera, 2, values);
        return values;
    }
    values.push_back(requireNumber(camera, "xi", -1));
    values.push_back(requireNumber(camera, "alpha", -1));
    return values;
}

calibcore::CameraModelVariant cameraModel(const Json& camera) {
    // at() throws when "model" is missing, and get throws when it is not a string.
    const std::string model = camera.at("model").get<std::string>();
    std::vector<double> values;
    std::string name;
    if (model == "doublesphere") {
        values = doubleSphereParameters(camera);
        name = "ds";
    } else if (model == "kannala-brandt4" || model == "kannala-brandt18") {
        const std::size_t count = model == "kannala-brandt4" ? 4 : 18;
        requireArrayLength(camera, "distortionCoefficients", count);
        values = pinholeParameters(camera);
        appendCoefficients(camera, count, values);
        name = count == 4 ? "kb4" : "kb18";
    } else if (model == "pinhole-radtan8" || model == "brown-conrady") {
        requireArrayLength(camera, "distortionCoefficients", 8);
        values = pinholeParameters(camera);
        appendCoefficients(camera, 8, values);
        name = "pinhole-radtan8";
    } else if (model == "pinhole") {
        // A pinhole camera keeps only its four pinhole values, even when coefficients are given.
        if (camera.contains("distortionCoefficients")) warn("Pinhole model distortion coefficients will be ignored.");
        values = pinholeParameters(camera);
        name = "pinhole";
    } else {
        util::throwToolError("Unknown camera model: %s", model.c_str());
    }
    // The variant of the canonical name with all parameters active; the
    // radial-tangential model derives its valid radius from them.
    calibcore::CameraModelVariant variant = calibcore::camera_model_from_name(name);
    variant.set_parameter_vector(Eigen::Map<const Eigen::VectorXd>(values.data(), Eigen::Index(values.size())));
    return variant;
}

calibcore::VignetteCurve vignetteCurve(const Json& knots) {
    calibcore::VignetteCurve curve(50000000000, 0);
    // Knots are appended in file order, and each must be a number.
    for (const Json& knot : knots) curve.knots.push_back(jsonNumber(knot));
    return curve;
}

// Keys whose per-camera entries must stay aligned with the camera index.
void requireAllOrNone(const Json& cameras, const char* key) {
    std::size_t with = 0;
    // With three cameras and two of them having a vignette, the call throws. Vignettes are
    // appended only for the cameras that have one, so a partial set would shift them to the wrong
    // camera.
    for (const Json& camera : cameras) with += camera.contains(key) ? 1 : 0;
    if (with != 0 && with != cameras.size()) util::throwToolError("Calibration has `%s` for some cameras only.", key);
}

// Elements 0 to n - 1 of `array` (more are ignored).
template <typename Vector>
void readElements(const Json& array, Vector& out) {
    if (!array.is_array()) throwJsonTypeError(array, "type must be array");
    // Extra elements are allowed and ignored, but too few is an error.
    if (array.size() < std::size_t(out.size())) throwJsonTypeError(array, "array too short");
    for (Eigen::Index i = 0; i < out.size(); ++i) out(i) = jsonNumber(array[std::size_t(i)]);
}

template <typename Vector>
void readOptional(const Json& block, const char* key, Vector& out) {
    // A missing key leaves the target values exactly as they were before the call.
    if (block.contains(key)) readElements(block[key], out);
}

void readImu(const Json& root, calibcore::Calibration<double>& calib) {
    if (root.contains("gyroscope")) {
        const Json& g = root["gyroscope"];
        // The update rate is read only from the gyroscope block.
        if (g.contains("updateRate")) calib.imu_update_rate = jsonNumber(g["updateRate"]);
        readOptional(g, "calibrationBias", calib.gyro_bias.values);
        readOptional(g, "biasStd", calib.gyro_bias_std);
        readOptional(g, "noiseStd", calib.gyro_noise_std);
    }
    if (root.contains("accelerometer")) {
        const Json& a = root["accelerometer"];
        readOptional(a, "calibrationBias", calib.accel_bias.values);
        readOptional(a, "biasStd", calib.accel_bias_std);
        readOptional(a, "noiseStd", calib.accel_noise_std);
    }
}

}  // namespace

void requireArrayLength(const Json& camera, const std::string& key, std::size_t expected) {
    if (!camera.contains(key)) util::throwToolError("Calibration is missing field `%s`", key.c_str());
    const Json& value = camera[key];
    if (!value.is_array()) throwJsonTypeError(value, "type must be array");
    // Every element is checked as a number before the length. A wrong element type is therefore
    // reported even when the length is also wrong.
    for (const Json& element : value) jsonNumber(element);
    if (value.size() != expected) {
        util::throwToolError("Array `%s` length is %zu, expected %zu.", key.c_str(), value.size(), expected);
    }
}

double requireNumber(const Json& camera, const std::string& key, int index) {
    if (!camera.contains(key)) util::throwToolError("Calibration is missing field `%s`", key.c_str());
    const Json& value = camera[key];
    if (index < 0) return jsonNumber(value);
    if (!value.is_array()) throwJsonTypeError(value, "type must be array");
    // at() throws for an index past the array's end.
    return jsonNumber(value.at(std::size_t(index)));
}

void readBaseCalibration(const std::string& path, calibcore::Calibration<double>& calib) {
    // The whole file is read into one string, so parse errors can name the path.
    std::ifstream file(path, std::ios::binary);
    if (!file) util::throwToolError("Could not read base calibration: %s", path.c_str());
    const Json root =
        parseJson(std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()), path);
    if (!root.contains("cameras")) util::throwToolError("Calibration is missing field `cameras`");
    const Json& cameras = root["cameras"];
    // A cameras field that is not an array, or that is empty, is refused the same way.
    if (!cameras.is_array() || cameras.empty()) util::throwToolError("Calibration field `cameras` lists no camera.");
    requireAllOrNone(cameras, "vignette");
    for (std::size_t i = 0; i < cameras.size(); ++i) {
        const Json& camera = cameras[i];
        // Every camera's pose: the extrinsics start from them.
        const std::string field = util::format("cameras[%zu].imuToCamera", i);
        if (!camera.contains("imuToCamera")) util::throwToolError("Calibration is missing field `%s`", field.c_str());
        calib.T_i_c.push_back(invertedTransform(camera["imuToCamera"], field));
        calib.intrinsics.push_back(cameraModel(camera));
        if (camera.contains("vignette")) calib.vignette.push_back(vignetteCurve(camera["vignette"]));
    }
    // Without "imuToOutput", the output frame is camera 0's frame.
    calib.T_i_o = root.contains("imuToOutput") ? invertedTransform(root["imuToOutput"], "imuToOutput") : calib.T_i_c[0];
    // The IMU fields are read after the cameras, so a camera error stops the read before any IMU
    // values are set.
    readImu(root, calib);
}

}  // namespace calibration
}  // namespace quorvane
