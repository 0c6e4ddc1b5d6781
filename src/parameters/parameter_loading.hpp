// Applying configuration to a parameter record: the parameter assignment, the
// named parameter sets and the loaders for YAML, JSON and key-value items.
//
// Every load creates one ParameterParser, feeds it its source(s), assigns the
// parameters and ends with the parser's check for keys that nothing read. A
// load overwrites only the fields whose keys it was given, so later loads
// override earlier ones. Every refusal of a loader below (text that is no
// configuration, an unknown key, a value that does not convert or that a
// check refuses) is a std::invalid_argument whose text starts "Quorvane
// error: " and names the key; only HelpRequested is thrown otherwise.
#ifndef QUORVANE_PARAMETERS_PARAMETER_LOADING_HPP
#define QUORVANE_PARAMETERS_PARAMETER_LOADING_HPP

#include <cstddef>
#include <exception>
#include <iosfwd>
#include <string>
#include <utility>
#include <vector>

#include "parameters/parameter_parser.hpp"
#include "parameters/parameters.hpp"

class CommandLineParameters;

namespace odometry {

// What loadParametersFromArguments throws for an item h or help: the help
// text (CommandLineParameters::helpText) as `what()`. A request, not a
// failure: the program prints the text to standard output and ends with
// status 0.
class HelpRequested : public std::exception {
public:
    explicit HelpRequested(std::string text) : text_(std::move(text)) {}
    const char* what() const noexcept override { return text_.c_str(); }

private:
    std::string text_;
};

// The sets under `parameterSets`, then those under `extendParameterSets`,
// then every field whose key was given (an explicit key wins over a set),
// then the deprecated keys, each accepted with one warning. A field's other
// names set it like its own name; two names of one field given with
// different values in one load throw std::invalid_argument naming both. Ends
// with checkParameterValues (parameter_checks.hpp).
void assignParameters(Parameters& parameters, ParameterParser& parser);

// Applies the sets listed under `key` in list order; throws
// std::invalid_argument "Unknown parameter set: NAME" for an unknown name.
void applyParameterSets(Parameters& parameters, ParameterParser& parser, const std::string& key);

// The final check of every loader: a key nothing read throws
// std::runtime_error "Quorvane error: invalid parameter(s): useSlamm (did you
// mean `useSlam`?); no configuration key has this name (...)", each unknown
// key in ascending order, the first kUnknownKeysSuggested of them with the
// nearest known key (parameters, their other names, deprecated keys,
// parameter-set lists and desktop options) when one is close.
constexpr std::size_t kUnknownKeysSuggested = 5;
void checkKeysKnown(const ParameterParser& parser);

void loadParametersFromJson(Parameters& parameters, std::istream& stream);
void loadParametersFromYaml(Parameters& parameters, std::istream& stream);

// Several YAML texts as successive sources of one load, later texts
// overriding earlier ones. Unlike one text joined from them, a text that
// starts with a document marker "---" is not lost as a second document.
void loadParametersFromYamlTexts(Parameters& parameters, const std::vector<std::string>& texts);

// Several YAML configuration texts as one, each key once: a later text's
// value replaces an earlier one, in the place the key first took. For
// programs that layer their settings (a base, the user's lines, switches),
// since one text may not give a key twice.
std::string layeredYaml(const std::vector<std::string>& texts);

// Items as a program receives them (item 0 skipped). With `assign` clear the
// parameters are read into a scratch record, so the items are validated and
// count as read but the record is unchanged. The option values of
// `commandLine` are assigned from the same items. An item h or help then
// throws HelpRequested, before the check for items nothing read.
void loadParametersFromArguments(CommandLineParameters& commandLine, int argc, const char* const* argv, bool assign);

}  // namespace odometry

#endif
