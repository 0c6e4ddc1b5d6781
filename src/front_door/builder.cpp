/*
 * Builder setters write into a BuilderData record reached through record(), and each returns the
 * builder by value. build() hands that record to buildEngine. buildEngine takes the frontend out
 * of the record, loads the configuration and calibration texts into CommandLineParameters, and
 * works out per-camera image scales. It then copies the input texts into the recording folder and
 * constructs InternalAPIImplementation. Setters may be called in any order, because only build()
 * reads the record.
 */
#include <sstream>
#include <stdexcept>

#include "front_door/builder_data.hpp"
#include "front_door/internal_api_implementation.hpp"
#include "parameters/calibration_json.hpp"
#include "parameters/engine_configuration.hpp"
#include "recorder/recorder.hpp"
#include "util/error.hpp"

namespace api {

// Example: scaledWidth 960 with a first imageWidth of 1920 gives ratio 0.5. A camera calibrated at
// 640 whose replay width is 1280 gets 2.0. A camera whose replay width equals its calibrated width
// keeps 1.0 and never falls through to the replay scale or the ratio.
std::vector<double> cameraImageScales(const BuilderData& data, const std::vector<CameraCalibration>& cameras) {
    // -1 marks "no scaled width"; the ratio is only applied when it is >= 0.
    double ratio = -1;
    if (data.scaledWidth >= 1) {
        const int width = cameras.at(0).imageWidth;
        // Only the first camera's width is checked, because the ratio is computed against it
        // alone.
        if (width < 1) {
            util::throwError(
                "setCalibrationJSONScaled() requires image dimensions to be specified in the calibration JSON.\n"
                "  In all camera objects, use syntax like: \"imageHeight\": 1080, \"imageWidth\": 1920");
        }
        ratio = static_cast<double>(data.scaledWidth) / static_cast<double>(width);
    }
    std::vector<double> scales(cameras.size(), 1.0);
    for (std::size_t i = 0; i < cameras.size(); ++i) {
        const int width = cameras[i].imageWidth;
        // The replay may list fewer widths than there are cameras; a missing width counts as
        // unknown (-1).
        const int actual = i < data.cameraWidths.size() ? data.cameraWidths[i] : -1;
        if (width >= 1 && actual >= 1) {
            if (width != actual) scales[i] = static_cast<double>(actual) / static_cast<double>(width);
        } else if (i < data.cameraScales.size() && data.cameraScales[i] >= 0) {
            scales[i] = data.cameraScales[i];
        } else if (ratio >= 0) {
            scales[i] = ratio;
        }
    }
    return scales;
}

void applyMapperCallbackSettings(odometry::Parameters& parameters) {
    parameters.slam.useSlam = true;
    parameters.slam.slamColorFrames = true;
}

std::unique_ptr<quorvane::Vio> buildEngine(BuilderData& data) {
    // Without a folder, recording-only mode would neither record nor process
    // any input: every input would be silently lost.
    if (data.recordingOnly && data.recordingFolder.empty()) {
        throw std::invalid_argument(
            "recordingOnly = true, needs a recording folder (setRecordingFolder): without one every input is lost");
    }
    // Moved out before anything can throw, so a second build() on the same record gets no
    // frontend.
    std::unique_ptr<quorvane::Frontend> frontend = std::move(data.frontend);
    const std::string yaml = data.configurationYaml;
    const std::string json = data.configurationJson;

    // A preset from the replay skips the configuration texts. Otherwise a fresh set is loaded from
    // both texts, even when a frontend also receives the YAML.
    std::shared_ptr<CommandLineParameters> commandLine = data.presetParameters;
    if (!commandLine) {
        commandLine = std::make_shared<CommandLineParameters>(0, nullptr, true);
        odometry::loadConfigurationTexts(commandLine->parameters, yaml, json);
    }
    if (frontend) {
        if (!yaml.empty()) {
            frontend->configure(yaml);
        } else if (!json.empty()) {
            throw std::invalid_argument("Quorvane error: must use YAML config with frontend");
        }
    }
    const std::string calibration = data.calibrationJson;
    // An empty calibration is refused before any parsing.
    if (calibration.empty()) util::throwError(odometry::kNoCalibrationText);
    {
        std::istringstream stream(calibration);
        odometry::loadCalibrationJson(*commandLine, stream);
    }
    // The raw text is kept only after it has loaded without error.
    commandLine->parameters.calibrationJson = calibration;

    InternalAPI::DebugParameters debugParameters;
    debugParameters.parameters = commandLine->parameters;
    // Checked before cameraImageScales, which reads the first camera with at(0).
    if (commandLine->cameras.empty()) util::throwError("No cameras defined in calibration file.");
    debugParameters.imageScales = cameraImageScales(data, commandLine->cameras);
    debugParameters.recordingOnly = data.recordingOnly;
    debugParameters.recordingFolder = data.recordingFolder;
    // Only non-empty texts are copied. The recorder object is destroyed at the end of this block.
    if (!data.recordingFolder.empty()) {
        // The configuration copies; the engine opens its own recorder on the folder.
        std::unique_ptr<recorder::Recorder> copies =
            recorder::Recorder::build(data.recordingFolder, commandLine->parameters, "data.jsonl");
        copies->recordCalibration(calibration);
        if (!yaml.empty()) copies->recordVioConfig(yaml);
        if (!json.empty()) copies->recordConfiguration(json);
    }
    debugParameters.mapperCallback = data.mapperCallback;
    // The change is made to the copy in debugParameters, after the recorder above got the
    // unchanged parameters.
    if (debugParameters.mapperCallback) applyMapperCallbackSettings(debugParameters.parameters);
    debugParameters.autoExposureCallback = data.autoExposureCallback;
    return std::make_unique<InternalAPIImplementation>(debugParameters, std::move(frontend), commandLine->cameras);
}

}  // namespace api

namespace quorvane {
namespace {

constexpr const char* kNoBuilderRecord =
    "this Vio::Builder holds no settings (it was not made by quorvane::Vio::builder()): start from "
    "quorvane::Vio::builder()";

api::BuilderData& record(const Vio::Builder& builder) {
    // A null data pointer also yields null here, so it gets the same error.
    auto* data = dynamic_cast<api::BuilderData*>(builder.data().get());
    if (data == nullptr) util::throwError(kNoBuilderRecord);
    return *data;
}

}  // namespace

Vio::Builder::Data::~Data() = default;

Vio::Builder Vio::builder() { return Builder(std::make_shared<api::BuilderData>()); }

Vio::Builder Vio::Builder::setConfigurationYAML(const std::string& yaml) {
    record(*this).configurationYaml = yaml;
    return *this;
}

Vio::Builder Vio::Builder::setConfigurationJSON(const std::string& json) {
    record(*this).configurationJson = json;
    return *this;
}

Vio::Builder Vio::Builder::setCalibrationJSON(const std::string& json) {
    record(*this).calibrationJson = json;
    return *this;
}

// The height is ignored: the scale is derived from the width alone.
Vio::Builder Vio::Builder::setCalibrationJSONScaled(const std::string& json, int width, int) {
    api::BuilderData& data = record(*this);
    data.calibrationJson = json;
    data.scaledWidth = width;
    return *this;
}

Vio::Builder Vio::Builder::setRecordingFolder(const std::string& folder) {
    record(*this).recordingFolder = folder;
    return *this;
}

Vio::Builder Vio::Builder::setRecordingOnly(bool recordingOnly) {
    record(*this).recordingOnly = recordingOnly;
    return *this;
}

Vio::Builder Vio::Builder::setFrontend(std::unique_ptr<Frontend> frontend) {
    record(*this).frontend = std::move(frontend);
    return *this;
}

Vio::Builder Vio::Builder::setMapperCallback(const MapperCallback& callback) {
    record(*this).mapperCallback = callback;
    return *this;
}

Vio::Builder Vio::Builder::setAutoExposureCallback(const AutoExposureCallback& callback) {
    record(*this).autoExposureCallback = callback;
    return *this;
}

std::unique_ptr<Vio> Vio::Builder::build() {
    // A refused value reads as every engine error does, whichever component
    // refused it.
    try {
        return api::buildEngine(record(*this));
    } catch (const std::invalid_argument& e) {
        // Only invalid_argument gets the prefix; every other exception passes through unchanged.
        throw std::invalid_argument(util::withErrorPrefix(e.what()));
    }
}

}  // namespace quorvane
