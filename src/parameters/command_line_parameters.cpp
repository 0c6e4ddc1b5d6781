/*
 * Turns the desktop option table into code. Each expansion of QUORVANE_DESKTOP_OPTIONS walks the
 * rows in the same order, so the printed table, the cached name digests and the member assignments
 * line up by row index. Construction reads the option file through a ParameterParser when the file
 * opens, then hands the arguments to loadParametersFromArguments. helpText prints the table,
 * followed by the parameter fields that also load under other names.
 */
#include "parameters/command_line_parameters.hpp"

#include <fstream>
#include <stdexcept>

#include "parameters/parameter_loading.hpp"
#include "parameters/parameter_table.hpp"
#include "util/error.hpp"

namespace {

// Option file read by every CommandLineParameters, relative to the working directory.
constexpr char kOptionFile[] = "../data/cmd.json";

// Maps an enumerated option type to its words in enumerator order. readEnum turns the position of
// the matching word into the enumerator, so each list must follow its enum's declaration order.
template <typename E>
struct EnumWords;

template <>
struct EnumWords<DisplayOpticalFlow> {
    static constexpr const char* kWords[] = {"NONE", "COMPARISON", "FAILURES"};
};
template <>
struct EnumWords<DisplayStereoEpipolarCurves> {
    static constexpr const char* kWords[] = {"NONE", "TRACKED", "FAILED"};
};
template <>
struct EnumWords<PostProcessingMode> {
    static constexpr const char* kWords[] = {"BUNDLE_ADJUSTMENT", "POSE_GRAPH"};
};

template <typename E>
E readEnum(ParameterParser& parser, const std::string& key) {
    const std::string value = parser.get<std::string>(key);
    int index = 0;
    for (const char* word : EnumWords<E>::kWords) {
        // Compares the digest of each word with the given text, and the first match decides: for
        // PostProcessingMode, POSE_GRAPH at position 1 yields PostProcessingMode::POSE_GRAPH. When
        // no word matches, the error shows the key and the text as given.
        if (ParameterParser::digestEquals(ParameterParser::digest(word), value)) return static_cast<E>(index);
        ++index;
    }
    throw std::invalid_argument("Unknown parameter for " + key + ": " + value);
}

template <typename T>
T readOption(ParameterParser& parser, const std::string& key) {
    return parser.get<T>(key);
}
// Only the three enumerated types are read as words through readEnum; every other type goes
// through parser.get<T>.
template <>
DisplayOpticalFlow readOption<DisplayOpticalFlow>(ParameterParser& parser, const std::string& key) {
    return readEnum<DisplayOpticalFlow>(parser, key);
}
template <>
DisplayStereoEpipolarCurves readOption<DisplayStereoEpipolarCurves>(ParameterParser& parser, const std::string& key) {
    return readEnum<DisplayStereoEpipolarCurves>(parser, key);
}
template <>
PostProcessingMode readOption<PostProcessingMode>(ParameterParser& parser, const std::string& key) {
    return readEnum<PostProcessingMode>(parser, key);
}

// Digests of the option names in table order, computed once.
const std::vector<ParameterParser::Digest>& optionDigests() {
    // Built on first use. Entry k is the digest of row k's option name, and that index is the one
    // assignOptions counts with.
    static const std::vector<ParameterParser::Digest> kDigests = [] {
        std::vector<ParameterParser::Digest> out;
        for (const CommandLineParameters::OptionRow& row : CommandLineParameters::optionTable()) {
            out.push_back(ParameterParser::digest(row[0]));
        }
        return out;
    }();
    return kDigests;
}

// The parameters that also load under other names, one line each.
std::string alternativeNamesText() {
    std::string text;
    for (const odometry::ParameterField& field : odometry::parameterFields()) {
        if (field.alternativeNames.empty()) continue;
        // The heading is added only before the first field that has other names, so the text stays
        // empty when no field has any.
        if (text.empty()) text = "\n Parameters that also load under other names:\n";
        text += util::format("%25s   also", ("-" + std::string(field.name)).c_str());
        for (const char* name : field.alternativeNames) text += std::string(" -") + name;
        text += "\n";
    }
    return text;
}

}  // namespace

CommandLineParameters::CommandLineParameters(int argc, const char* const* argv, bool assign) {
    std::ifstream optionFile(kOptionFile);
    if (optionFile.is_open()) {
        ParameterParser parser;
        parser.parseJson(optionFile);
        assignOptions(parser);
        // Runs after assignOptions, so any key of the file that no option consumed is still unused
        // here.
        parser.checkAllUsed();
    }
    // The arguments are handled after the file, whether or not the file opened.
    odometry::loadParametersFromArguments(*this, argc, argv, assign);
}

const std::vector<CommandLineParameters::OptionRow>& CommandLineParameters::optionTable() {
#define QUORVANE_OPTION_ROW(type, name, shortName, defaultText, help, defaultValue) \
    OptionRow{#name, shortName, defaultText, help},
    static const std::vector<OptionRow> table{QUORVANE_DESKTOP_OPTIONS(QUORVANE_OPTION_ROW)};
#undef QUORVANE_OPTION_ROW
    return table;
}

std::string CommandLineParameters::helpText() {
    std::string text = "Supported arguments\n";
    for (const OptionRow& row : optionTable()) {
        const std::string shown = "-" + (row[1].empty() ? row[0] : row[1]);
        // Example: row inputPath with short name i prints "-i" right-aligned in 25 columns, then
        // "input video path []". outputType has no short name, so it prints "-outputType".
        text += util::format("%25s   %s [%s]\n", shown.c_str(), row[3].c_str(), row[2].c_str());
    }
    text += "\n ... or any of the values in codegen/parameter_definitions\n";
    text += " without the leading namespace, e.g., -maxSuccessfulVisualUpdates=10\n";
    text += alternativeNamesText();
    text += "\n";
    return text;
}

void CommandLineParameters::assignOptions(ParameterParser& parser) {
    const std::vector<ParameterParser::Digest>& digests = optionDigests();
    size_t row = 0;
#define QUORVANE_ASSIGN_OPTION(type, name, shortName, defaultText, help, defaultValue) \
    if (parser.hasDigest(digests[row])) name = readOption<type>(parser, *parser.findKeyByDigest(digests[row])); \
    ++row;
    QUORVANE_DESKTOP_OPTIONS(QUORVANE_ASSIGN_OPTION)
#undef QUORVANE_ASSIGN_OPTION
}
