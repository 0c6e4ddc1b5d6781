#include "plugin_configuration.hpp"

#include <cstdio>
#include <sstream>
#include <string>

#include "util/tool_error.hpp"

namespace quorvane {
namespace daiPlugin {

namespace {

bool internalFlag(const Configuration& configuration, const std::string& key) {
    const auto it = configuration.internalParameters.find(key);
    return it != configuration.internalParameters.end() && (it->second == "true" || it->second == "True");
}

// A double-quoted YAML scalar of the text: a backslash and a quote are
// escaped, as are tabs and other control characters, so that characters
// such as " #", ": " or a leading "&" keep their place in the path. A line
// break is refused: no path holds one, and it would end the entry.
std::string quotedPath(const char* key, const std::string& path) {
    if (path.find_first_of("\r\n") != std::string::npos)
        util::throwToolArgumentError("%s must not contain a line break", key);
    std::string quoted = "\"";
    for (const char c : path) {
        const unsigned char byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            quoted += '\\';
            quoted += c;
        } else if (c == '\t') {
            quoted += "\\t";
        } else if (byte < 0x20 || byte == 0x7f) {
            char escape[5];
            std::snprintf(escape, sizeof(escape), "\\x%02X", byte);
            quoted += escape;
        } else {
            quoted += c;
        }
    }
    return quoted + "\"";
}

// The SLAM keys; appends the set the loaded map or the markers need.
void writeSlam(const Configuration& configuration, std::ostream& yaml, std::vector<std::string>& sets) {
    yaml << "useSlam: True\n";
    if (configuration.keyframeCandidateEveryNthFrame < 1) {
        util::throwToolArgumentError("keyframeCandidateEveryNthFrame must be > 0 when useSlam is true.");
    }
    // With the feature tracker the device's Script nodes pass on only every
    // Nth frame already.
    yaml << "keyframeCandidateInterval: "
         << (configuration.useFeatureTracker ? 0 : configuration.keyframeCandidateEveryNthFrame) << "\n";
    if (!configuration.mapLoadPath.empty()) {
        yaml << "mapLoadPath: " << quotedPath("mapLoadPath", configuration.mapLoadPath) << "\n";
        sets.push_back("relocalization");
    } else if (!configuration.aprilTagPath.empty()) {
        yaml << "aprilTagPath: " << quotedPath("aprilTagPath", configuration.aprilTagPath) << "\n";
        sets.push_back("april-tags");
    }
    if (!configuration.mapSavePath.empty()) {
        yaml << "mapSavePath: " << quotedPath("mapSavePath", configuration.mapSavePath) << "\n";
        yaml << "computeStereoPointCloud: True\n";
        yaml << "stereoPointCloudMaxDepth: 3.0\n";
        if (configuration.inputResolution == "800p") yaml << "stereoPointCloudStride: 10\n";
    }
}

}  // namespace

bool Configuration::isRae() const { return internalFlag(*this, "isRae"); }

bool Configuration::useRaeBackCameras() const { return internalFlag(*this, "useRaeBackCameras"); }

bool isRectified(const Configuration& c) {
    return (c.useStereo || c.forceRectified) && !c.forceUnrectified && !c.useEncodedVideo;
}

bool usesDepth(const Configuration& c) {
    return c.useStereo && (c.useFeatureTracker || c.useColor || c.useGrayDepth) && !c.useEncodedVideo;
}

std::string configurationToYaml(const Configuration& configuration) {
    std::vector<std::string> sets = configuration.parameterSets;
    if (configuration.fastVio) sets.push_back("fast-vio");
    std::ostringstream yaml;
    if (!configuration.useStereo) yaml << "useStereo: False\n";
    if (configuration.useFeatureTracker) yaml << "depthErrorScale: 0.1\n";
    if (configuration.useSlam) writeSlam(configuration, yaml, sets);
    if (configuration.lowLatency) sets.push_back("low-latency");
    if (isRectified(configuration)) yaml << "alreadyRectified: True\n";
    if (configuration.useVioAutoExposure) yaml << "aeEnabled: True\n";
    // One line per key (the engine refuses a key given twice): the user's
    // internal parameters replace the lines derived above, and the sets
    // line below replaces theirs.
    std::istringstream derived(yaml.str());
    yaml.str("");
    for (std::string line; std::getline(derived, line);) {
        if (!configuration.internalParameters.count(line.substr(0, line.find(':')))) yaml << line << "\n";
    }
    for (const auto& entry : configuration.internalParameters) {
        if (entry.first == "isRae" || entry.first == "useRaeBackCameras" || entry.first == "parameterSets") continue;
        yaml << entry.first << ": " << entry.second << "\n";
    }
    yaml << "parameterSets: [";
    for (size_t i = 0; i < sets.size(); ++i) yaml << (i > 0 ? "," : "") << sets[i];
    yaml << "]\n";
    return yaml.str();
}

}  // namespace daiPlugin
}  // namespace quorvane
