// The OAK-D plug-in's configuration record and the engine configuration text
// generated from it.
//
// The record states everything a live session can choose: the camera
// arrangement and on-device nodes of the device graph (plugin.hpp), how the
// session reads the device and records, and how the engine is tuned. The
// engine receives its settings only as the YAML text of configurationToYaml.
#ifndef QUORVANE_WRAPPERS_OAK_SRC_PLUGIN_CONFIGURATION_HPP
#define QUORVANE_WRAPPERS_OAK_SRC_PLUGIN_CONFIGURATION_HPP

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <quorvane/types.hpp>

namespace quorvane {
namespace daiPlugin {

struct Configuration {
    // Camera arrangement and device nodes.
    bool useStereo = true;  // false: monocular, one camera
    bool useSlam = true;
    bool useFeatureTracker = true;  // features tracked on the device
    bool fastVio = false;
    bool lowLatency = false;  // a pose for every IMU sample
    bool forceRectified = false;
    bool forceUnrectified = false;
    bool useColor = false;               // the colour camera feeds tracking
    bool useColorStereoCameras = false;  // the stereo pair are colour sensors
    bool useEncodedVideo = false;        // H.264 stereo video; recording only
    bool useGrayDepth = false;           // one gray image plus depth
    std::string mapSavePath;
    std::string mapLoadPath;
    bool useVioAutoExposure = false;
    std::string aprilTagPath;
    bool meshRectification = false;     // deprecated, unread
    bool depthScaleCorrection = false;  // deprecated, unread
    bool extendedDisparity = false;
    bool fastImu = false;              // no IMU batching
    bool useReaderThread = true;       // deprecated, unread
    std::uint32_t imuFrequencyHz = 0;  // deprecated: a non-zero value only draws a warning
    std::uint32_t accFrequencyHz = 500;
    std::uint32_t gyroFrequencyHz = 400;
    bool ensureSufficientUsbSpeed = true;
    bool silenceUsbWarnings = false;
    std::uint32_t monoQueueSize = 8;
    std::uint32_t depthQueueSize = 20;
    std::uint32_t imuQueueSize = 50;
    std::int32_t keyframeCandidateEveryNthFrame = 6;
    std::string inputResolution = "400p";
    std::string recordingFolder;
    bool recordingOnly = false;
    bool disableCameras = false;  // IMU only, no VIO: for recording
    // IMU to GNSS antenna translation; empty when no GNSS is used. Copies of
    // the record share the vector.
    std::shared_ptr<Vector3d> imuToGnss;
    std::vector<std::string> parameterSets = {"wrapper-base", "oak-d", "live"};
    // Written into the engine configuration verbatim: not safe for
    // unsanitized input.
    std::map<std::string, std::string> internalParameters;

    // internalParameters holds the key with the value "true" or "True".
    bool isRae() const;
    bool useRaeBackCameras() const;
};

// Whether the device delivers rectified images: (stereo or forced) and not
// forced off, and not encoded video.
bool isRectified(const Configuration& configuration);
// Whether the graph computes depth on the device.
bool usesDepth(const Configuration& configuration);

// The engine's YAML configuration, one "key: value" line each, the
// parameter sets last. The map, map-save and marker paths are written as
// double-quoted YAML scalars (escaped), so that any path reads back as it
// is. Fails (in the form of util/tool_error.hpp, std::invalid_argument as
// every refused configuration) for SLAM with keyframeCandidateEveryNthFrame
// below 1 and for one of those paths holding a line break.
std::string configurationToYaml(const Configuration& configuration);

}  // namespace daiPlugin
}  // namespace quorvane

#endif
