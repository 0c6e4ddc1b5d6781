// The generated table of configurable fields of odometry::Parameters, with
// the key digests the assignment matches configuration keys by, and the
// named parameter sets. Generated from codegen/parameter_definitions.
#ifndef QUORVANE_PARAMETERS_PARAMETER_TABLE_HPP
#define QUORVANE_PARAMETERS_PARAMETER_TABLE_HPP

#include <string>
#include <vector>

#include "parameters/parameter_parser.hpp"
#include "parameters/parameters.hpp"

namespace odometry {

struct ParameterField {
    const char* group;        // "odometry" (main group), "tracker" or "slam"
    const char* name;         // the configuration key
    const char* type;         // as written in the definitions, e.g. "vector<double>"
    const char* defaultText;  // the default as written in the definitions
    const char* help;
    ParameterParser::Digest digest;  // digest of the name
    // Other keys that set this field, with their digests in the same order.
    std::vector<const char*> alternativeNames;
    std::vector<ParameterParser::Digest> alternativeDigests;
    // The field's current value as text: numbers in full precision, vectors
    // as {a, b}, strings quoted.
    std::string (*valueText)(const Parameters&);
    // Reads the field through the parser, which must know the digest.
    void (*assign)(Parameters&, ParameterParser&, const ParameterParser::Digest&);
};

// Every configurable field, groups in record order, fields in declaration order.
const std::vector<ParameterField>& parameterFields();

// Keys that are accepted with a deprecation warning and set nothing.
const std::vector<std::string>& deprecatedParameterNames();

std::vector<std::string> parameterSetNames();

// Applies the named set; false when no set has that name.
bool applyNamedParameterSet(Parameters& parameters, const std::string& name);

std::string parameterValueText(bool value);
std::string parameterValueText(int value);
std::string parameterValueText(unsigned int value);
std::string parameterValueText(float value);
std::string parameterValueText(double value);
std::string parameterValueText(const std::string& value);
std::string parameterValueText(const std::vector<int>& value);
std::string parameterValueText(const std::vector<double>& value);
std::string parameterValueText(const std::vector<std::string>& value);

}  // namespace odometry

#endif
