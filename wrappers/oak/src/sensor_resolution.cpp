/*
 * Maps resolution names to pixel sizes and depthai enumeration paths through two fixed tables,
 * searched by lookUp. trackingImageSize picks the mono or colour table entry and caps tall colour
 * images at 1280 x 800. colorImageSize pairs the colour sensor entry with a preview size chosen by
 * the tracking height.
 */
#include "sensor_resolution.hpp"

#include "util/error.hpp"
#include "util/tool_error.hpp"

namespace quorvane {
namespace daiPlugin {

namespace {

struct NamedResolution {
    const char* name;
    SensorResolution resolution;
};

const NamedResolution kMonoResolutions[] = {
    {"400p", {{640, 400}, "MonoCameraProperties.SensorResolution.THE_400_P"}},
    {"800p", {{1280, 800}, "MonoCameraProperties.SensorResolution.THE_800_P"}},
    {"1200p", {{1920, 1200}, "MonoCameraProperties.SensorResolution.THE_1200_P"}},
};

const NamedResolution kColorResolutions[] = {
    {"4K", {{3840, 2160}, "ColorCameraProperties.SensorResolution.THE_4_K"}},
    {"1080p", {{1920, 1080}, "ColorCameraProperties.SensorResolution.THE_1080_P"}},
    {"1200p", {{1920, 1200}, "ColorCameraProperties.SensorResolution.THE_1200_P"}},
    {"720p", {{1280, 720}, "ColorCameraProperties.SensorResolution.THE_720_P"}},
    {"800p", {{1280, 800}, "ColorCameraProperties.SensorResolution.THE_800_P"}},
};

// N is deduced from the array, so a table can gain rows without changing the search. The search is
// a linear scan with an exact match.
template <size_t N>
SensorResolution lookUp(const NamedResolution (&table)[N], const std::string& name, const char* kind) {
    for (const NamedResolution& entry : table) {
        if (name == entry.name) return entry.resolution;
    }
    util::throwToolArgumentError("invalid or unsupported %s input resolution %s", kind, name.c_str());
}

}  // namespace

SensorResolution monoSensorResolution(const std::string& name) { return lookUp(kMonoResolutions, name, "mono"); }

SensorResolution colorSensorResolution(const std::string& name) { return lookUp(kColorResolutions, name, "color"); }

ImageSize trackingImageSize(const Configuration& c) {
    if (!c.useColorStereoCameras) return monoSensorResolution(c.inputResolution).size;
    const ImageSize size = colorSensorResolution(c.inputResolution).size;
    // Unlike isRectified and usesDepth, these tests leave encoded video aside.
    const bool rectifies = (c.useStereo || c.forceRectified) && !c.forceUnrectified;
    const bool depth = c.useStereo && (c.useFeatureTracker || c.useColor || c.useGrayDepth);
    // Example: colour stereo cameras at "1080p" with useStereo give 1920 x 1080, which is taller
    // than 800, so the result is 1280 x 800. "720p" stays 1280 x 720.
    if ((rectifies || depth) && size.height > 800) return {1280, 800};
    return size;
}

ColorImageSize colorImageSize(const std::string& name, int trackingHeight) {
    const SensorResolution sensor = colorSensorResolution(name);
    // Example: "4K" with tracking height 800 gives sensor 3840 x 2160 and a 1280 x 720 preview.
    switch (trackingHeight) {
        case 400: return {sensor, {640, 360}};
        case 800: return {sensor, {1280, 720}};
        case 1200: return {sensor, {1920, 1200}};
        default: break;
    }
    util::warnf("unsuitable mono height %d", trackingHeight);
    util::throwToolArgumentError("cannot find suitable color resolution");
}

}  // namespace daiPlugin
}  // namespace quorvane
