/*
 * Turns parameter values into the text the table's valueText shows. Booleans become true or false
 * and integers plain decimal. Floats and doubles get 9 and 17 significant digits so the text reads
 * back to the same value. Strings go in double quotes, and vectors become {a, b} of their element
 * texts.
 */
#include "parameters/parameter_table.hpp"

#include "util/error.hpp"

namespace odometry {
namespace {

// Each element goes through the matching scalar overload, so {1, 2} gives "{1, 2}" and a string
// list gives {"a", "b"}; an empty vector gives "{}".
template <typename T>
std::string listText(const std::vector<T>& values) {
    std::string text = "{";
    for (size_t i = 0; i < values.size(); ++i) {
        if (i > 0) text += ", ";
        text += parameterValueText(values[i]);
    }
    return text + "}";
}

}  // namespace

std::string parameterValueText(bool value) { return value ? "true" : "false"; }
std::string parameterValueText(int value) { return std::to_string(value); }
std::string parameterValueText(unsigned int value) { return std::to_string(value); }
// Enough digits to read back the same float or double.
std::string parameterValueText(float value) { return util::format("%.9g", static_cast<double>(value)); }
// Example: 0.1 gives "0.10000000000000001", and 0.1f through the float overload gives
// "0.100000001".
std::string parameterValueText(double value) { return util::format("%.17g", value); }
// The text is placed between the quotes exactly as it stands.
std::string parameterValueText(const std::string& value) { return "\"" + value + "\""; }
std::string parameterValueText(const std::vector<int>& value) { return listText(value); }
std::string parameterValueText(const std::vector<double>& value) { return listText(value); }
std::string parameterValueText(const std::vector<std::string>& value) { return listText(value); }

}  // namespace odometry
