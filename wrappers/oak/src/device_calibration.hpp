// The OAK-D device's own calibration as the engine's calibration.json text,
// with the colour camera data a session needs for its pose.
//
// The device is read through Python calls by attribute name (its
// `readCalibration()` handler and `getConnectedCameras()`); everything here
// needs the interpreter lock, and a Python error of a device call leaves as
// that error.
#ifndef QUORVANE_WRAPPERS_OAK_SRC_DEVICE_CALIBRATION_HPP
#define QUORVANE_WRAPPERS_OAK_SRC_DEVICE_CALIBRATION_HPP

#include <array>
#include <string>
#include <vector>

#include <pybind11/pybind11.h>

#include "plugin_configuration.hpp"
#include "sensor_resolution.hpp"

namespace quorvane {
namespace daiPlugin {

using Matrix3 = std::array<std::array<double, 3>, 3>;
using Matrix4 = std::array<std::array<double, 4>, 4>;

struct DeviceCalibration {
    std::string calibrationJson;
    // Colour camera to primary camera (metres); identity when the colour
    // camera is camera 0 of the calibration.
    Matrix4 rgbToPrimary{};
    // For rgbImageSize; identity without a colour camera.
    Matrix3 rgbIntrinsics{};
    std::vector<float> rgbDistortion;  // as stored on the device
    ImageSize imageSize{0, 0};         // primary and secondary images
    ImageSize rgbImageSize{0, 0};      // colour images as fed and posed
    double depthScale = 0.001;         // depth images are in millimetres
};

// A device matrix (rows of numbers) in a 4x4: the n x n block (n = 3 or 4)
// read as 32-bit floats, the last column of rows 0 .. n-2 times `scale`,
// the rest from the identity.
Matrix4 toMatrix4(const pybind11::handle& rows, float scale, int n);

// The IMU to left camera transform of the board family named by the
// device's EEPROM; for an unknown name a warning and the "BW" board's.
Matrix4 imuToCameraLeftForBoard(const std::string& boardName);

// Reads the calibration of `device` for the session's configuration.
// `imuToCameraLeft` overrides the board table when its element [3][3] is
// not 0. Fails (util/tool_error.hpp) when the image sizes have no colour
// preview ("cannot find suitable color resolution").
DeviceCalibration readDeviceCalibration(
    const Configuration& configuration, const Matrix4& imuToCameraLeft, const pybind11::object& device);

}  // namespace daiPlugin
}  // namespace quorvane

#endif
