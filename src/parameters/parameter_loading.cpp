#include "parameters/parameter_loading.hpp"

#include <sstream>
#include <stdexcept>

#include "parameters/command_line_parameters.hpp"
#include "parameters/parameter_checks.hpp"
#include "parameters/parameter_table.hpp"

namespace odometry {
namespace {

// Reads every given name of the field; the names must agree on the value.
void assignUnderAnyName(const ParameterField& field, Parameters& parameters, ParameterParser& parser) {
    const ParameterParser::Digest* first = nullptr;
    std::string firstValue;
    auto take = [&](const ParameterParser::Digest& digest) {
        if (!parser.hasDigest(digest)) return;
        field.assign(parameters, parser, digest);
        const std::string value = field.valueText(parameters);
        if (first == nullptr) {
            first = &digest;
            firstValue = value;
        } else if (value != firstValue) {
            throw std::invalid_argument("Got parameters `-" + *parser.findKeyByDigest(*first) + "` and `-" +
                *parser.findKeyByDigest(digest) + "`, which name one parameter, with different values.");
        }
    };
    take(field.digest);
    for (const ParameterParser::Digest& digest : field.alternativeDigests) take(digest);
}

}  // namespace

void applyParameterSets(Parameters& parameters, ParameterParser& parser, const std::string& key) {
    if (!parser.has(key)) return;
    for (const std::string& name : parser.get<std::vector<std::string>>(key)) {
        if (!applyNamedParameterSet(parameters, name)) {
            throw std::invalid_argument("Unknown parameter set: " + name);
        }
    }
}

void assignParameters(Parameters& parameters, ParameterParser& parser) {
    applyParameterSets(parameters, parser, "parameterSets");
    applyParameterSets(parameters, parser, "extendParameterSets");
    for (const ParameterField& field : parameterFields()) {
        if (field.alternativeDigests.empty()) {
            if (parser.hasDigest(field.digest)) field.assign(parameters, parser, field.digest);
            continue;
        }
        assignUnderAnyName(field, parameters, parser);
    }
    for (const std::string& name : deprecatedParameterNames()) parser.deprecated(name, "");
    checkParameterValues(parameters);
}

void loadParametersFromJson(Parameters& parameters, std::istream& stream) {
    ParameterParser parser;
    parser.parseJson(stream);
    assignParameters(parameters, parser);
    parser.checkAllUsed();
}

void loadParametersFromYaml(Parameters& parameters, std::istream& stream) {
    ParameterParser parser;
    parser.parseYaml(stream);
    assignParameters(parameters, parser);
    parser.checkAllUsed();
}

void loadParametersFromYamlTexts(Parameters& parameters, const std::vector<std::string>& texts) {
    ParameterParser parser;
    for (const std::string& text : texts) {
        std::istringstream stream(text);
        parser.parseYaml(stream);
    }
    assignParameters(parameters, parser);
    parser.checkAllUsed();
}

void loadParametersFromArguments(CommandLineParameters& commandLine, int argc, const char* const* argv, bool assign) {
    ParameterParser parser;
    parser.parseArguments(argc, argv);
    if (assign) {
        assignParameters(commandLine.parameters, parser);
    } else {
        Parameters scratch;
        assignParameters(scratch, parser);
    }
    commandLine.assignOptions(parser);
    if (parser.has("h") || parser.has("help")) throw HelpRequested(CommandLineParameters::helpText());
    parser.checkAllUsed();
}

}  // namespace odometry
