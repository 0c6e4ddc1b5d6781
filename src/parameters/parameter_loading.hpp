// Applying configuration to a parameter record: the parameter assignment, the
// named parameter sets and the loaders for YAML, JSON and key-value items.
//
// Every load creates one ParameterParser, feeds it its source(s), assigns the
// parameters and ends with the parser's check for keys that nothing read. A
// load overwrites only the fields whose keys it was given, so later loads
// override earlier ones.
#ifndef QUORVANE_PARAMETERS_PARAMETER_LOADING_HPP
#define QUORVANE_PARAMETERS_PARAMETER_LOADING_HPP

#include <iosfwd>
#include <string>
#include <vector>

#include "parameters/parameter_parser.hpp"
#include "parameters/parameters.hpp"

class CommandLineParameters;

namespace odometry {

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

void loadParametersFromJson(Parameters& parameters, std::istream& stream);
void loadParametersFromYaml(Parameters& parameters, std::istream& stream);

// Several YAML texts as successive sources of one load, later texts
// overriding earlier ones. Unlike one text joined from them, a text that
// starts with a document marker "---" is not lost as a second document.
void loadParametersFromYamlTexts(Parameters& parameters, const std::vector<std::string>& texts);

// Items as a program receives them (item 0 skipped). With `assign` clear the
// parameters are read into a scratch record, so the items are validated and
// count as read but the record is unchanged. The option values of
// `commandLine` are assigned from the same items. An item h or help prints
// the help and ends the process with status 0.
void loadParametersFromArguments(CommandLineParameters& commandLine, int argc, const char* const* argv, bool assign);

}  // namespace odometry

#endif
