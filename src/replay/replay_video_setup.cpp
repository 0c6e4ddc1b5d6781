#include "replay/replay_video_setup.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <set>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "replay/json_fields.hpp"
#include "util/error.hpp"
#include "util/files.hpp"
#include "util/strings.hpp"

namespace odometry {
namespace {

using Json = nlohmann::json;

// Frame subsampling factors derived from frame rates stay below this.
constexpr double kMaxSubsampling = 1e6;

// An image size of the calibration: a value of another type fails with the
// JSON library's type error, a number that is no int with a message.
int sizeValue(const Json& value, const char* key, int index) {
    if (!value.is_number()) return value.get<int>();
    try {
        return json_fields::integer(value, key);
    } catch (const json_fields::MalformedLine&) {
        util::throwError(
            "calibration.json: camera %d has `%s` %s, which is no image size", index, key, value.dump().c_str());
    }
}

// The calibration's "imageWidth" and "imageHeight" of camera `index`, or -1
// and -1 (also without a "cameras" list). A top level that is no object, or
// a "cameras" that is no array while it has more than `index` entries,
// throws the JSON library's type error. (The const operator[] of a missing
// key is undefined behaviour, hence the lookup.)
void calibrationSize(const Json& calibration, int index, int& width, int& height) {
    width = -1;
    height = -1;
    if (!calibration.is_object()) (void)calibration["cameras"];  // the library's type error
    const auto found = calibration.find("cameras");
    if (found == calibration.end()) return;
    const Json& cameras = *found;
    if (cameras.is_null() || static_cast<int>(cameras.size()) <= index) return;
    const Json& camera = cameras[static_cast<std::size_t>(index)];
    if (!camera.is_object() || !camera.contains("imageWidth") || !camera.contains("imageHeight")) return;
    width = sizeValue(camera["imageWidth"], "imageWidth", index);
    height = sizeValue(camera["imageHeight"], "imageHeight", index);
}

// The c-th value of a per-camera list, else its first, else -1.
int perCamera(const std::vector<int>& list, int c) {
    if (static_cast<int>(list.size()) > c) return list[static_cast<std::size_t>(c)];
    return list.empty() ? -1 : list.front();
}

VideoInputConfig baseConfig(bool ffmpeg, const ParametersTracker& tracker) {
    VideoInputConfig config;
    config.ffmpeg = ffmpeg;
    config.rgb = tracker.videoRgb;
    config.readAhead = tracker.videoReadAhead;
    config.ffmpegFilter = tracker.ffmpegFilter;
    config.ffmpegVerbose = tracker.ffmpegVerbose;
    config.preload = tracker.videoPreload;
    return config;
}

void deriveSubsampling(const ParametersTracker& tracker, InputI& input, ReplayVideoSetup& setup) {
    const auto camera0 = setup.videoInputs.find(0);
    if (camera0 == setup.videoInputs.end()) return;
    double fps = 0;
    bool known = input.scanFrameTimes(fps);
    if (!known) known = camera0->second->fps(fps);
    if (tracker.frameSubsampling > 1) {
        setup.frameSubsampling = tracker.frameSubsampling;
    } else if (tracker.targetFps > 0 && known) {
        // A rate that is no number (a probe's 0/0) or beyond any camera is
        // not rounded into an int: no factor is derived from it.
        const double ratio = fps / tracker.targetFps;
        if (!(std::fabs(ratio) < kMaxSubsampling)) return;
        const long factor = std::lround(ratio);
        setup.frameSubsampling = factor <= 0 ? 1 : static_cast<int>(factor);
    }
}

void sizeCamera(const CommandLineParameters& parameters, int c, ReplayVideoSetup& setup) {
    ReplayVideoSetup::CameraSize& size = setup.cameraSizes.at(c);
    VideoInput& video = *setup.videoInputs.at(c);
    video.resolution(size.videoWidth, size.videoHeight);
    size.outputWidth = size.videoWidth;
    size.outputHeight = size.videoHeight;
    const int upsample = perCamera(parameters.targetFrameWidthUpsample, c);
    const int target = perCamera(parameters.parameters.tracker.targetFrameWidth, c);
    double scale = 1.0;
    if (upsample > 0) {
        scale = static_cast<double>(upsample) / size.videoWidth;
        if (scale > 1.0) util::warn("Upsampling algorithm frame input.");
    } else if (target > 0) {
        scale = std::min(1.0, static_cast<double>(target) / size.videoWidth);
    }
    if (scale != 1.0) {
        size.outputWidth = static_cast<int>(std::lround(size.videoWidth * scale));
        size.outputHeight = static_cast<int>(std::lround(size.videoHeight * scale));
        size.scale = scale;
        video.setTargetSize(size.outputWidth, size.outputHeight);
    }
    video.preload();
}

bool plainArgumentCharacter(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || std::string(":=.-+*/_()").find(c) != std::string::npos;
}

}  // namespace

ReplayVideoInputs setupVideoInputs(bool ffmpeg, const CommandLineParameters& parameters, InputI& input,
    const std::string& dataFolder, const std::string& calibrationJson) {
    const ParametersTracker& tracker = parameters.parameters.tracker;
    const Json calibration = Json::parse(calibrationJson, nullptr, true, false);
    ReplayVideoInputs out;
    out.setup = std::make_unique<ReplayVideoSetup>();
    ReplayVideoSetup& setup = *out.setup;

    int maxFrames = parameters.maxFrames;
    if (maxFrames >= 1 && tracker.frameSubsampling >= 1) maxFrames *= tracker.frameSubsampling;

    const int videoCount = input.videoCount();
    if (tracker.useStereo) {
        for (int c = 0; c < videoCount; ++c) out.cameraIndices.push_back(c);
    } else if (videoCount >= 1) {
        out.cameraIndices.push_back(0);
    }

    for (const int c : out.cameraIndices) {
        VideoInputConfig config = baseConfig(ffmpeg, tracker);
        calibrationSize(calibration, c, config.width, config.height);
        config.path = input.videoPath(c, config.imageFolder);
        config.maxFrames = maxFrames;
        setup.videoInputs[c] = VideoInput::build(config);
        setup.cameraSizes[c] = ReplayVideoSetup::CameraSize();
    }
    deriveSubsampling(tracker, input, setup);
    for (const auto& entry : setup.cameraSizes) sizeCamera(parameters, entry.first, setup);

    const std::string rgbPath = util::joinPath(dataFolder, "rgb_video.mp4");
    if (util::fileExists(rgbPath)) {
        VideoInputConfig config = baseConfig(ffmpeg, tracker);
        config.path = rgbPath;
        config.readAhead = false;
        config.ffmpegFilter.clear();
        config.maxFrames = parameters.maxFrames;
        out.rgbVideoInput = VideoInput::build(config);
    }
    return out;
}

void checkRecordingFfmpegFilter(const std::string& filter) {
    // Filters that only transform the pixels of the stream they are given.
    static const std::set<std::string> kPlainFilters = {"scale", "crop", "format", "hflip", "vflip", "transpose",
        "rotate", "pad", "setsar", "setdar", "null", "copy", "eq", "hue", "negate", "unsharp", "boxblur", "gblur",
        "median", "lutyuv", "lutrgb", "lut", "colorchannelmixer", "colorlevels", "yadif", "histeq", "hqdn3d", "nlmeans",
        "smartblur"};
    const std::vector<std::string> filters = util::splitString(filter, ',');
    for (const std::string& one : filters) {
        const std::size_t equals = one.find('=');
        const std::string name = one.substr(0, equals);
        const bool plainArguments = std::all_of(one.begin(), one.end(), plainArgumentCharacter);
        if (kPlainFilters.count(name) == 0 || !plainArguments) {
            throw std::invalid_argument("ffmpegFilter = \"" + filter +
                "\" from the recording's vio_config.yaml: only chains of plain pixel filters are accepted from a "
                "recording (`" +
                one + "` refused); give the filter in the caller's configuration instead");
        }
    }
}

}  // namespace odometry
