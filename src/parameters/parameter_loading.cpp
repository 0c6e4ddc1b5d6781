/*
 * Applies configuration texts and command-line items to a parameter record. Each loader runs
 * inside loadAsConfiguration, which turns every refusal into std::invalid_argument. Within it, the
 * loader builds one ParameterParser, feeds it its sources, then calls assignParameters and
 * checkKeysKnown in that order. Keys count as read only once a parameter set, field or deprecation
 * reads them, so the key check must come last. layeredYaml merges several YAML texts into one text
 * without loading anything.
 */
#include "parameters/parameter_loading.hpp"

#include <yaml-cpp/yaml.h>

#include <set>
#include <sstream>
#include <stdexcept>

#include "parameters/command_line_parameters.hpp"
#include "parameters/parameter_checks.hpp"
#include "parameters/parameter_table.hpp"
#include "util/error.hpp"
#include "util/strings.hpp"

namespace odometry {
namespace {

// Reads every given name of the field; the names must agree on the value.
void assignUnderAnyName(const ParameterField& field, Parameters& parameters, ParameterParser& parser) {
    // first points at the first given name's digest, and firstValue is the field's printed value
    // after assigning from that name.
    const ParameterParser::Digest* first = nullptr;
    std::string firstValue;
    auto take = [&](const ParameterParser::Digest& digest) {
        // Names absent from the source are skipped, so a field given under one name just assigns
        // from it.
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

// Every name a configuration key may have.
std::vector<std::string> knownKeyNames() {
    // These keys are read by applyParameterSets, not by any field.
    std::vector<std::string> names = {"parameterSets", "extendParameterSets"};
    for (const ParameterField& field : parameterFields()) {
        names.emplace_back(field.name);
        for (const char* other : field.alternativeNames) names.emplace_back(other);
    }
    for (const std::string& name : deprecatedParameterNames()) names.push_back(name);
    for (const CommandLineParameters::OptionRow& row : CommandLineParameters::optionTable()) {
        // row[0] is the option's name.
        names.push_back(row[0]);
    }
    return names;
}

// Runs one load. Every refusal of it leaves as std::invalid_argument
// "Quorvane error: ...": the parser's texts and the loaders' own gain the
// prefix, the value checks keep theirs.
template <typename Load>
void loadAsConfiguration(Load&& load) {
    // Exceptions outside these two families pass through unchanged.
    try {
        load();
    } catch (const std::runtime_error& e) {
        throw std::invalid_argument(util::withErrorPrefix(e.what()));
    } catch (const std::logic_error& e) {
        throw std::invalid_argument(util::withErrorPrefix(e.what()));
    }
}

}  // namespace

void checkKeysKnown(const ParameterParser& parser) {
    const std::set<std::string> unknown = parser.unconsumedKeys();
    if (unknown.empty()) return;
    const std::vector<std::string> names = knownKeyNames();
    std::string message = "Quorvane error: invalid parameter(s):";
    // Each suggestion compares the key with every known name: a text of
    // many unknown keys gets suggestions for its first few only.
    std::size_t suggested = 0;
    for (const std::string& key : unknown) {
        message += " " + key;
        // The counter advances for every unknown key, so with 7 unknown keys the 6th and 7th are
        // listed without a suggestion.
        if (suggested++ >= kUnknownKeysSuggested) continue;
        const std::string nearest = util::nearestName(key, names);
        // An empty result means no known name was close enough.
        if (!nearest.empty()) message += " (did you mean `" + nearest + "`?)";
    }
    throw std::runtime_error(message +
        (unknown.size() == 1 ? "; no configuration key has this name" : "; no configuration key has these names") +
        " (docs/configuration.md lists them)");
}

void applyParameterSets(Parameters& parameters, ParameterParser& parser, const std::string& key) {
    // A missing list key changes nothing; get marks the key as read.
    if (!parser.has(key)) return;
    for (const std::string& name : parser.get<std::vector<std::string>>(key)) {
        if (!applyNamedParameterSet(parameters, name)) {
            throw std::invalid_argument("Unknown parameter set: " + name);
        }
    }
}

void assignParameters(Parameters& parameters, ParameterParser& parser) {
    // Sets come before fields so that an explicit key overrides a set's value.
    applyParameterSets(parameters, parser, "parameterSets");
    applyParameterSets(parameters, parser, "extendParameterSets");
    for (const ParameterField& field : parameterFields()) {
        if (field.alternativeDigests.empty()) {
            // Fields with a single name skip the agreement check.
            if (parser.hasDigest(field.digest)) field.assign(parameters, parser, field.digest);
            continue;
        }
        assignUnderAnyName(field, parameters, parser);
    }
    // A deprecated key is marked read, with a warning, so checkKeysKnown does not refuse it.
    for (const std::string& name : deprecatedParameterNames()) parser.deprecated(name, "");
    // The checks see the whole record, including values left by earlier loads.
    checkParameterValues(parameters);
}

void loadParametersFromJson(Parameters& parameters, std::istream& stream) {
    loadAsConfiguration([&] {
        ParameterParser parser;
        parser.parseJson(stream);
        assignParameters(parameters, parser);
        checkKeysKnown(parser);
    });
}

void loadParametersFromYaml(Parameters& parameters, std::istream& stream) {
    loadAsConfiguration([&] {
        ParameterParser parser;
        parser.parseYaml(stream);
        assignParameters(parameters, parser);
        checkKeysKnown(parser);
    });
}

void loadParametersFromYamlTexts(Parameters& parameters, const std::vector<std::string>& texts) {
    loadAsConfiguration([&] {
        ParameterParser parser;
        // All texts go into one parser: a key repeated within one text is refused, but a later
        // text's key replaces an earlier one's.
        for (const std::string& text : texts) {
            std::istringstream stream(text);
            parser.parseYaml(stream);
        }
        assignParameters(parameters, parser);
        checkKeysKnown(parser);
    });
}

std::string layeredYaml(const std::vector<std::string>& texts) {
    YAML::Node layered(YAML::NodeType::Map);
    for (const std::string& text : texts) {
        // This parse only validates; the text is loaded again below for merging.
        ParameterParser check;  // refuses a text that is no map or repeats a key
        std::istringstream stream(text);
        check.parseYaml(stream);
        const YAML::Node document = YAML::Load(text);
        if (!document.IsMap()) continue;
        // Assigning to a key already present keeps its first position.
        for (auto it = document.begin(); it != document.end(); ++it) layered[it->first.as<std::string>()] = it->second;
    }
    // When no text holds a key (for example, all texts are empty), the result is an empty string.
    if (layered.size() == 0) return "";
    YAML::Emitter out;
    out << layered;
    return std::string(out.c_str()) + "\n";
}

void loadParametersFromArguments(CommandLineParameters& commandLine, int argc, const char* const* argv, bool assign) {
    // The parser lives outside the lambda so the help test and the key check below can still read
    // it.
    ParameterParser parser;
    loadAsConfiguration([&] {
        parser.parseArguments(argc, argv);
        if (assign) {
            assignParameters(commandLine.parameters, parser);
        } else {
            // The scratch record lets the items be converted and checked, and marked read, without
            // changing commandLine.parameters.
            Parameters scratch;
            assignParameters(scratch, parser);
        }
        commandLine.assignOptions(parser);
    });
    // Help comes before the key check, so "-help -foo" prints help instead of refusing foo.
    if (parser.has("h") || parser.has("help")) throw HelpRequested(CommandLineParameters::helpText());
    loadAsConfiguration([&] { checkKeysKnown(parser); });
}

}  // namespace odometry
