/*
 * Reads the first element of a calibration's "auxiliary" list into a transform to the primary
 * camera and a camera model. Each key is fetched through helpers that check its presence and JSON
 * type. They throw with the key prefixed by "auxiliary[0].", so messages point to the field.
 * readCalibrationCameras seeds the transform with identity before readTransform writes over it.
 * readIntrinsics then validates the intrinsics with the shared camera check and turns them into
 * engine parameters.
 */
#include "replay_driver/auxiliary_camera.hpp"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/camera_impl.hpp"
#include "parameters/calibration_json.hpp"
#include "parameters/camera_calibration.hpp"
#include "tracker/cameras/camera.hpp"
#include "util/error.hpp"
#include "util/json_text.hpp"

namespace api {
namespace {

using Json = nlohmann::json;

// The entry's place in the file, before each of its keys.
const char* const kEntry = "auxiliary[0].";

// Marked noreturn so callers can refuse a field and carry on without an else branch.
[[noreturn]] void refuseField(const std::string& key, const char* expected) {
    util::throwError("calibration.json: field `%s%s` must be %s.", kEntry, key.c_str(), expected);
}

// contains is checked first because the const operator[] of nlohmann::json requires the key to
// exist.
const Json& field(const Json& entry, const char* key, const char* expected) {
    if (!entry.contains(key)) {
        util::throwError("calibration.json: field `%s%s` is missing (%s).", kEntry, key, expected);
    }
    return entry[key];
}

double readNumber(const Json& entry, const char* key) {
    const Json& value = field(entry, key, "a number");
    if (!value.is_number()) refuseField(key, "a number");
    return value.get<double>();
}

// A whole number in the int range (6.0 included); the size check follows.
int readInt(const Json& entry, const char* key) {
    const Json& value = field(entry, key, "an integer");
    // A non-number becomes NaN, which fails the equality with its floor and is refused. 6.0
    // passes, while 6.5 and 3e9 are refused, so the cast below stays in range.
    const double v = value.is_number() ? value.get<double>() : std::nan("");
    if (!(v == std::floor(v) && v >= std::numeric_limits<int>::min() && v <= std::numeric_limits<int>::max())) {
        refuseField(key, "an integer");
    }
    return static_cast<int>(v);
}

void readTransform(const Json& entry, std::array<std::array<double, 4>, 4>& out) {
    const char* const expected = "a 3 x 3 or 4 x 4 matrix of numbers (a list of rows)";
    const Json& rows = field(entry, "rgbToPrimary", expected);
    // The row count n sets the expected size: every row needs exactly n numbers, so 3 rows of 4
    // are refused.
    if (!rows.is_array() || (rows.size() != 3 && rows.size() != 4)) refuseField("rgbToPrimary", expected);
    const std::size_t n = rows.size();
    for (std::size_t r = 0; r < n; ++r) {
        const Json& row = rows[r];
        if (!row.is_array() || row.size() != n) refuseField("rgbToPrimary", expected);
        for (std::size_t c = 0; c < n; ++c) {
            if (!row[c].is_number()) refuseField("rgbToPrimary", expected);
            // Only the top-left n x n block is written, so a 3 x 3 matrix keeps the identity's
            // fourth row and column preset by the caller.
            out[r][c] = row[c].get<double>();
        }
    }
}

// The camera's values, refused as the cameras' own are (naming the key)
// when no frame could be used with them.
tracker::Camera::Parameters readIntrinsics(const Json& entry, int& width, int& height) {
    CameraCalibration camera;
    camera.imageWidth = readInt(entry, "imageWidth");
    camera.imageHeight = readInt(entry, "imageHeight");
    camera.focalLengthX = readNumber(entry, "focalLengthX");
    camera.focalLengthY = readNumber(entry, "focalLengthY");
    camera.principalPointX = readNumber(entry, "principalPointX");
    camera.principalPointY = readNumber(entry, "principalPointY");
    if (entry.contains("distortionCoefficients")) {
        const Json& coefficients = entry["distortionCoefficients"];
        if (!coefficients.is_array()) refuseField("distortionCoefficients", "a list of numbers");
        for (const Json& k : coefficients) {
            if (!k.is_number()) refuseField("distortionCoefficients", "a list of numbers");
            camera.distortionCoefficients.push_back(k.get<double>());
        }
    }
    try {
        // The check's invalid_argument is rethrown with "calibration.json: " after the error
        // prefix, so the message names the file; other exception types pass unchanged.
        odometry::checkCameraValues(camera, kEntry, false);
    } catch (const std::invalid_argument& e) {
        throw std::invalid_argument("Quorvane error: calibration.json: " + util::withoutErrorPrefix(e.what()));
    }
    width = camera.imageWidth;
    height = camera.imageHeight;
    tracker::Camera::Parameters parameters;
    parameters.focalLengthX = camera.focalLengthX;
    parameters.focalLengthY = camera.focalLengthY;
    parameters.principalPointX = camera.principalPointX;
    parameters.principalPointY = camera.principalPointY;
    // The model code 2 is set whenever the key exists, even for an empty list; without the key the
    // parameters keep their default model.
    if (entry.contains("distortionCoefficients")) {
        parameters.model = 2;
        parameters.distortionCoefficients = camera.distortionCoefficients;
    }
    return parameters;
}

}  // namespace

AuxiliaryCamera readCalibrationCameras(const std::string& calibrationJson) {
    AuxiliaryCamera out;
    // rgbToPrimary starts as all zeros, so the diagonal is set here; readTransform relies on this
    // for 3 x 3 input.
    for (int i = 0; i < 4; ++i) out.rgbToPrimary[static_cast<std::size_t>(i)][static_cast<std::size_t>(i)] = 1.0;
    const Json calibration = util::parseJsonText(calibrationJson, "calibration.json");
    // A document that is not an object, or has no "auxiliary" key, gives the identity transform
    // and a null camera.
    if (!calibration.is_object() || !calibration.contains("auxiliary")) return out;
    const Json& entries = calibration["auxiliary"];
    if (!entries.is_array() || entries.empty() || !entries[0].is_object()) {
        util::throwError(
            "calibration.json: field `auxiliary` must be a list whose first element is an object, the calibration "
            "of the colour camera of rgb_video.mp4.");
    }
    const Json& auxiliary = entries[0];
    readTransform(auxiliary, out.rgbToPrimary);
    int width = 0, height = 0;
    const tracker::Camera::Parameters parameters = readIntrinsics(auxiliary, width, height);
    out.camera = std::make_shared<CameraImpl>(tracker::Camera::build(parameters, width, height));
    return out;
}

}  // namespace api
