// Camera sensor resolutions of the OAK-D device and the image sizes the
// engine receives: shared by the device graph and the device calibration.
#ifndef QUORVANE_WRAPPERS_OAK_SRC_SENSOR_RESOLUTION_HPP
#define QUORVANE_WRAPPERS_OAK_SRC_SENSOR_RESOLUTION_HPP

#include <string>

#include "plugin_configuration.hpp"

namespace quorvane {
namespace daiPlugin {

struct ImageSize {
    int width;
    int height;
};

struct SensorResolution {
    ImageSize size;
    // The depthai enumeration value, as a dotted path from the module.
    const char* enumeration;
};

// By name, compared exactly: "400p", "800p", "1200p"; anything else fails
// (std::invalid_argument in the form of util/tool_error.hpp, as every
// refusal of these sizes) with "invalid or unsupported mono input resolution
// NAME".
SensorResolution monoSensorResolution(const std::string& name);
// "4K", "1080p", "1200p", "720p", "800p"; anything else fails with
// "invalid or unsupported color input resolution NAME".
SensorResolution colorSensorResolution(const std::string& name);

// Size of the stereo or mono camera images the engine tracks on: the mono
// table's size, or with colour stereo cameras the colour table's, cut to
// 1280 x 800 when taller than 800 rows and rectified or used for depth.
ImageSize trackingImageSize(const Configuration& configuration);

struct ColorImageSize {
    SensorResolution sensor;  // the colour table's entry for the name
    ImageSize preview;        // the colour images delivered
};

// The colour camera (CAM_A) at the given resolution name, its preview sized
// for the tracking image height (400, 800 or 1200 rows); any other height
// warns "unsuitable mono height N" and fails "cannot find suitable color
// resolution".
ColorImageSize colorImageSize(const std::string& name, int trackingHeight);

}  // namespace daiPlugin
}  // namespace quorvane

#endif
