/*
 * Builds the engine's calibration.json text from a device's stored calibration, read through
 * Python calls, together with the colour camera's pose, intrinsics and distortion that a session
 * keeps. readDeviceCalibration makes one CalibrationReader. Its read() takes the left-to-right
 * extrinsics and the IMU-to-left transform, which comes from the caller's matrix or from the board
 * table keyed by the EEPROM board name. It optionally applies the stereo rectification rotations,
 * then fills the colour pose, the image sizes and the colour intrinsics into result_ before the
 * JSON is assembled. The stages must run in that order, because later ones read the members that
 * earlier ones set. Every floating-point number written goes through number(), which refuses any
 * value that is not finite.
 */
#include "device_calibration.hpp"

#include <cmath>
#include <sstream>

#include "depthai_module.hpp"
#include "util/error.hpp"
#include "util/tool_error.hpp"

namespace quorvane {
namespace daiPlugin {

namespace {

namespace py = pybind11;

// IMU to left camera of the board families, rows 1 to 3 (row 4 is 0 0 0 1).
using BoardRows = std::array<std::array<double, 4>, 3>;
constexpr BoardRows BOARD_BW = {{{0, -1, 0, 0.052}, {1, 0, 0, 0.013662}, {0, 0, 1, 0.0025}}};
constexpr BoardRows BOARD_SR = {{{-1, 0, 0, 0}, {0, -1, 0, 0}, {0, 0, 1, 0}}};
constexpr BoardRows BOARD_DM9095 = {{{1, 0, 0, 0}, {0, -1, 0, 0}, {0, 0, -1, 0}}};
constexpr BoardRows BOARD_DM = {{{0, 1, 0, 0.052}, {1, 0, 0, 0.013662}, {0, 0, -1, 0.0025}}};
constexpr BoardRows BOARD_BC = {{{0.9999125272304522, 0.010438409104181293, -0.008122653691001415, 0.11777870333665189},
    {-0.010417878562420177, 0.999942440616761, 0.002565786361769694, 0.014407768632791938},
    {0.008148968883782777, -0.0024809411055731153, 0.999963718960524, -0.021965572651229604}}};
constexpr BoardRows BOARD_RAE = {
    {{-0.026782301252137763, 0.9996169846558838, -0.006970819687709129, 0.021948639715667087},
        {0.49301449762079336, 0.01927471696901628, 0.8698075594184504, -0.024889825829214833},
        {0.8696087703532873, 0.019858732921390454, -0.4933418867797468, -0.049834371192552886}}};

// Length of every distortionCoefficients array written, whatever count the device holds.
constexpr std::size_t EXPECTED_COEFFICIENTS = 14;

Matrix4 identity4() {
    Matrix4 m{};
    for (int i = 0; i < 4; ++i) m[i][i] = 1;
    return m;
}

Matrix4 fromRows(const BoardRows& rows) {
    Matrix4 m = identity4();
    for (int i = 0; i < 3; ++i) m[i] = rows[i];
    return m;
}

// Plain row-by-column product a·b, so multiply(leftToRight, imuToLeft) maps a point first by
// imuToLeft and then by leftToRight.
Matrix4 multiply(const Matrix4& a, const Matrix4& b) {
    Matrix4 product{};
    for (int i = 0; i < 4; ++i) {
        for (int j = 0; j < 4; ++j) {
            for (int k = 0; k < 4; ++k) product[i][j] += a[i][k] * b[k][j];
        }
    }
    return product;
}

// [R t; 0 1]^-1 = [R^T -R^T t; 0 1].
Matrix4 rigidInverse(const Matrix4& m) {
    Matrix4 inverse = identity4();
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) inverse[i][j] = m[j][i];
        inverse[i][3] = 0;
        // Example: with R the identity and t = (1, 2, 3), the inverse translation is (-1, -2, -3).
        // The result is an inverse only when the 3x3 block is a rotation.
        for (int k = 0; k < 3; ++k) inverse[i][3] -= m[k][i] * m[k][3];
    }
    return inverse;
}

// rfind from position 0 only tests for a match at the start, so startsWith("BW1098", "BW") is true
// and startsWith("XBW", "BW") is false.
bool startsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }
bool contains(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

// The int overload writes image sizes and has no finiteness check.
std::string number(int value) { return std::to_string(value); }

// A calibration value as JSON; one that is not finite (a damaged device
// calibration) would make a text no reader takes ("nan"), so it is refused
// here, naming the field.
std::string number(double value, const std::string& field) {
    if (!std::isfinite(value)) {
        util::throwToolError(
            "the device calibration's %s is %g, not a number a calibration can hold: the device's stored "
            "calibration is damaged; calibrate the device again or give a calibration.json of your own",
            field.c_str(), value);
    }
    // Default stream formatting keeps six significant digits, so 0.9999125272304522 is written as
    // 0.999913.
    std::ostringstream out;
    out << value;
    return out.str();
}

// Written as row-major nested arrays; the identity gives
// [[1,0,0,0],[0,1,0,0],[0,0,1,0],[0,0,0,1]]. Every element carries the same field name into a
// refusal.
std::string matrixJson(const Matrix4& m, const std::string& field) {
    std::string text = "[";
    for (int i = 0; i < 4; ++i) {
        text += i == 0 ? "[" : ",[";
        for (int j = 0; j < 4; ++j) text += (j == 0 ? "" : ",") + number(m[i][j], field);
        text += "]";
    }
    return text + "]";
}

// Exactly the expected count: missing ones as 0, extra ones dropped.
std::string writeDistortion(const std::vector<float>& coefficients, const std::string& field) {
    // The counts are cast to long to match the %ld formats of the warnings.
    const long expected = static_cast<long>(EXPECTED_COEFFICIENTS);
    const long count = static_cast<long>(coefficients.size());
    if (count < expected) {
        util::warnf("Expected %ld distortion coefficients, but got %ld. Appending 0s...", expected, count);
    } else if (count > expected) {
        util::warnf(
            "Expected %ld distortion coefficients, but got %ld. Tracking quality is impaired!", expected, count);
    }
    std::string text = "[";
    // Example: 8 coefficients give those 8 values and then six 0s, while 16 give only the first
    // 14. Each float is widened to double and checked by number().
    for (std::size_t i = 0; i < EXPECTED_COEFFICIENTS; ++i) {
        text += (i == 0 ? "" : ",") + number(i < coefficients.size() ? coefficients[i] : 0.0f, field);
    }
    return text + "]";
}

// `camera` names the camera in a refusal ("camera CAM_B").
std::string intrinsicsJson(const Matrix4& k, ImageSize size, const std::string& camera) {
    // fx and fy come from the diagonal, and cx and cy from column 2, of the intrinsic matrix that
    // toMatrix4 placed in the upper-left 3x3 block.
    return "\"focalLengthX\":" + number(k[0][0], camera + " focalLengthX") +
        ",\"focalLengthY\":" + number(k[1][1], camera + " focalLengthY") +
        ",\"principalPointX\":" + number(k[0][2], camera + " principalPointX") +
        ",\"principalPointY\":" + number(k[1][2], camera + " principalPointY") +
        ",\"imageWidth\":" + number(size.width) + ",\"imageHeight\":" + number(size.height);
}

// Each element must cast to float; a failed cast raises pybind11's cast error.
std::vector<float> floats(const py::handle& sequence) {
    std::vector<float> values;
    for (const py::handle item : sequence) values.push_back(item.cast<float>());
    return values;
}

// Looks up the socket enumeration by name through depthaiValue, so "CAM_B" becomes
// CameraBoardSocket.CAM_B.
py::object socket(const char* name) { return depthaiValue(std::string("CameraBoardSocket.") + name); }

// Which device camera plays which role, by the configuration.
struct Roles {
    const char* left;
    const char* right;
    bool primaryIsLeft;
    const char* colorResolution;
};

// When isRae() holds, the pair is CAM_D/CAM_E with useRaeBackCameras() and CAM_B/CAM_C without it;
// the left camera is always primary and the colour resolution is "720p". Any other board uses
// CAM_B/CAM_C with "1080p", and the left camera is primary only with useStereo.
Roles chooseRoles(const Configuration& c) {
    if (c.isRae())
        return {c.useRaeBackCameras() ? "CAM_D" : "CAM_B", c.useRaeBackCameras() ? "CAM_E" : "CAM_C", true, "720p"};
    return {"CAM_B", "CAM_C", c.useStereo, "1080p"};
}

// The camera step: one object per calibration, one function per stage.
class CalibrationReader {
public:
    // c_, device_ and userImuToCameraLeft_ are references, so the reader must not outlive its
    // arguments; readDeviceCalibration uses it only as a temporary. Rectification is on with
    // useStereo or forceRectified unless forceUnrectified is set. readCalibration() is called
    // once, here.
    CalibrationReader(const Configuration& configuration, const Matrix4& imuToCameraLeft, const py::object& device)
        : c_(configuration),
          roles_(chooseRoles(configuration)),
          rectified_((configuration.useStereo || configuration.forceRectified) && !configuration.forceUnrectified),
          device_(device),
          calib_(device.attr("readCalibration")()),
          userImuToCameraLeft_(imuToCameraLeft) {}

    DeviceCalibration read() {
        // The extrinsics come back as a 4x4 with the translation column scaled by 0.01. imuToRight
        // applies them after imuToLeft.
        const Matrix4 leftToRight = extrinsics(roles_.left, roles_.right);
        const Matrix4 imuToLeft = imuToCameraLeft();
        const Matrix4 imuToRight = multiply(leftToRight, imuToLeft);
        Matrix4 a = imuToLeft;
        Matrix4 b = imuToRight;
        // The rectification rotations are kept in members because readColorPose later applies the
        // primary camera's rotation to rgbToPrimary.
        if (rectified_) {
            leftRectification_ = toMatrix4(calib_.attr("getStereoLeftRectificationRotation")(), 1.0f, 3);
            rightRectification_ = toMatrix4(calib_.attr("getStereoRightRectificationRotation")(), 1.0f, 3);
            a = multiply(leftRectification_, imuToLeft);
            b = multiply(rightRectification_, imuToRight);
        }
        // primary and secondary are references into a or b. A configuration that is neither stereo
        // nor RAE takes the right camera as primary.
        const Matrix4& primary = roles_.primaryIsLeft ? a : b;
        const Matrix4& secondary = roles_.primaryIsLeft ? b : a;
        // The order matters: readColorPose sets colorPresent_ and rgbToPrimary, and readSizes sets
        // the sizes that readColorIntrinsics and cameraEntries use.
        readColorPose();
        readSizes();
        readColorIntrinsics();
        return assemble(cameraEntries(primary, secondary));
    }

private:
    Matrix4 extrinsics(const char* from, const char* to) const {
        return toMatrix4(calib_.attr("getCameraExtrinsics")(socket(from), socket(to)), 0.01f, 4);
    }

    Matrix4 imuToCameraLeft() const {
        // A value-initialised Matrix4{} is all zeros, so its [3][3] is 0 and the board table is
        // used instead.
        if (userImuToCameraLeft_[3][3] != 0) return userImuToCameraLeft_;
        const py::dict eeprom(calib_.attr("eepromToJson")());
        return imuToCameraLeftForBoard(eeprom.attr("get")("boardName", "").cast<std::string>());
    }

    const char* primarySocket() const { return roles_.primaryIsLeft ? roles_.left : roles_.right; }
    const char* secondarySocket() const { return roles_.primaryIsLeft ? roles_.right : roles_.left; }

    // The colour camera is only looked for off RAE boards, and sockets are compared by their
    // integer values. Without a colour camera the pose becomes the identity, with a warning.
    void readColorPose() {
        colorPresent_ = false;
        if (!c_.isRae()) {
            const long colorSocket = py::int_(socket("CAM_A")).cast<long>();
            for (const py::handle camera : device_.attr("getConnectedCameras")()) {
                if (py::int_(py::reinterpret_borrow<py::object>(camera)).cast<long>() == colorSocket) {
                    colorPresent_ = true;
                }
            }
        }
        if (colorPresent_) {
            result_.rgbToPrimary = extrinsics("CAM_A", primarySocket());
        } else {
            util::warn("Setting color->primary calibration to identity matrix!");
            result_.rgbToPrimary = identity4();
        }
        // In rectified mode the primary camera's rectification rotation is applied on the left, so
        // rgbToPrimary ends up in the rectified primary frame that the camera entries use.
        if (rectified_) {
            result_.rgbToPrimary =
                multiply(roles_.primaryIsLeft ? leftRectification_ : rightRectification_, result_.rgbToPrimary);
        }
    }

    void readSizes() {
        // With useColor the colour size is the preview size, otherwise the sensor size for the
        // resolution chosen in roles_.
        result_.imageSize = trackingImageSize(c_);
        const ColorImageSize color = colorImageSize(roles_.colorResolution, result_.imageSize.height);
        result_.rgbImageSize = c_.useColor ? color.preview : color.sensor.size;
        result_.depthScale = 0.001;
    }

    // Only the 3x3 block of the intrinsics is kept. Without a colour camera it is the identity and
    // the distortion is empty, which writeDistortion later pads to 14 zeros in the auxiliary
    // entry.
    void readColorIntrinsics() {
        const Matrix4 k = colorPresent_ ? intrinsics("CAM_A", result_.rgbImageSize) : identity4();
        for (int i = 0; i < 3; ++i) {
            for (int j = 0; j < 3; ++j) result_.rgbIntrinsics[i][j] = k[i][j];
        }
        result_.rgbDistortion = colorPresent_ ? distortion("CAM_A") : std::vector<float>();
    }

    // The intrinsics are requested for the given image size, so they match the resolution the
    // engine receives.
    Matrix4 intrinsics(const char* name, ImageSize size) const {
        return toMatrix4(calib_.attr("getCameraIntrinsics")(socket(name), size.width, size.height), 1.0f, 3);
    }

    std::vector<float> distortion(const char* name) const {
        return floats(calib_.attr("getDistortionCoefficients")(socket(name)));
    }

    // Pinhole entries, used for rectified images, carry no distortion; brown-conrady entries
    // always carry exactly 14 coefficients.
    std::string cameraJson(const Matrix4& imuToCamera, const char* name, ImageSize size, bool pinhole) const {
        const std::string camera = std::string("camera ") + name;
        std::string text = "{" + intrinsicsJson(intrinsics(name, size), size, camera) +
            ",\"imuToCamera\":" + matrixJson(imuToCamera, camera + " imuToCamera") + ",\"model\":";
        if (pinhole) return text + "\"pinhole\"}";
        return text + "\"brown-conrady\",\"distortionCoefficients\":" +
            writeDistortion(distortion(name), camera + " distortionCoefficients") + "}";
    }

    // Without colour, the entries are the primary and then the secondary. With colour, the colour
    // camera becomes camera 0 with imuToColor = inverse(rgbToPrimary)·imuToPrimary, followed by
    // the primary. rgbToPrimary is then reset to the identity, because colour poses are camera 0's
    // own; getRgbCameraPose in the session relies on this.
    std::string cameraEntries(const Matrix4& primary, const Matrix4& secondary) {
        const char* primaryName = rectified_ ? roles_.right : primarySocket();
        const char* secondaryName = rectified_ ? roles_.right : secondarySocket();
        const std::string primaryEntry = cameraJson(primary, primaryName, result_.imageSize, rectified_);
        if (!c_.useColor) {
            return primaryEntry + "," + cameraJson(secondary, secondaryName, result_.imageSize, rectified_);
        }
        const Matrix4 imuToColor = multiply(rigidInverse(result_.rgbToPrimary), primary);
        result_.rgbToPrimary = identity4();
        return cameraJson(imuToColor, "CAM_A", result_.rgbImageSize, false) + "," + primaryEntry;
    }

    // Rebuilds a 4x4 from the stored 3x3 colour intrinsics only so that intrinsicsJson can be
    // reused.
    std::string auxiliaryJson() const {
        Matrix4 k = identity4();
        for (int i = 0; i < 3; ++i) {
            for (int j = 0; j < 3; ++j) k[i][j] = result_.rgbIntrinsics[i][j];
        }
        return "{" + intrinsicsJson(k, result_.rgbImageSize, "colour camera") +
            ",\"rgbToPrimary\":" + matrixJson(result_.rgbToPrimary, "colour camera rgbToPrimary") +
            ",\"model\":\"brown-conrady\",\"distortionCoefficients\":" +
            writeDistortion(result_.rgbDistortion, "colour camera distortionCoefficients") + "}";
    }

    // auxiliary is written only without useColor, when the colour camera is not among the cameras;
    // imuToGnss is written only when the configuration holds one. result_ is returned by value.
    DeviceCalibration assemble(const std::string& cameras) {
        std::string json = "{\"cameras\":[" + cameras + "]";
        if (!c_.useColor) json += ",\"auxiliary\":[" + auxiliaryJson() + "]";
        if (c_.imuToGnss) {
            const Vector3d& g = *c_.imuToGnss;
            json += ",\"imuToGnss\":[" + number(g.x, "imuToGnss") + "," + number(g.y, "imuToGnss") + "," +
                number(g.z, "imuToGnss") + "]";
        }
        result_.calibrationJson = json + "}";
        return result_;
    }

    const Configuration& c_;
    const Roles roles_;
    const bool rectified_;
    const py::object& device_;
    const py::object calib_;
    const Matrix4& userImuToCameraLeft_;
    Matrix4 leftRectification_ = identity4();
    Matrix4 rightRectification_ = identity4();
    bool colorPresent_ = false;
    DeviceCalibration result_;
};

}  // namespace

// Example with n = 4 and scale 0.01: a translation entry of 7.5 becomes 0.075, while the rotation
// entries are copied unscaled and row 3 stays 0 0 0 1. With n = 3 and scale 1, the 3x3 fills the
// upper-left block and row and column 3 stay as in the identity.
Matrix4 toMatrix4(const pybind11::handle& rows, float scale, int n) {
    Matrix4 m = identity4();
    for (int i = 0; i < n; ++i) {
        const py::object row = rows[py::int_(i)];
        for (int j = 0; j < n; ++j) {
            // Each value is cast to float before being widened, so it keeps only 32-bit precision.
            m[i][j] = static_cast<double>(row[py::int_(j)].cast<float>());
            if (j == n - 1 && i < n - 1) m[i][j] *= static_cast<double>(scale);
        }
    }
    return m;
}

// The tests run in order and the first match wins. DM9095 is tested before the DM prefix, so such
// names get their own table.
Matrix4 imuToCameraLeftForBoard(const std::string& name) {
    if (startsWith(name, "BW")) return fromRows(BOARD_BW);
    if (contains(name, "OAK_D_SR") || contains(name, "OAK-D-SR")) return fromRows(BOARD_SR);
    if (contains(name, "DM9095")) return fromRows(BOARD_DM9095);
    if (startsWith(name, "DM") || startsWith(name, "OAK-D-S2")) return fromRows(BOARD_DM);
    if (startsWith(name, "BC")) return fromRows(BOARD_BC);
    if (startsWith(name, "RAE")) return fromRows(BOARD_RAE);
    util::warn("unrecoginzed OAK board name '" + name +
        "'\nyou may need to manually set IMU-to-camera extrinsics (configuration.imuToCameraLeft)");
    return fromRows(BOARD_BW);
}

// A fresh reader is made for each call, so no state carries over between calibrations.
DeviceCalibration readDeviceCalibration(
    const Configuration& configuration, const Matrix4& imuToCameraLeft, const pybind11::object& device) {
    return CalibrationReader(configuration, imuToCameraLeft, device).read();
}

}  // namespace daiPlugin
}  // namespace quorvane
