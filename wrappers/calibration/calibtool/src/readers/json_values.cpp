/*
 * Turns JSON text into a document and JSON values into checked numbers. parseJson reports a syntax
 * error as a tool error prefixed with the source name. jsonNumber and jsonInteger raise the
 * library's own type_error (id 302), so callers can catch them together with the library's other
 * exceptions.
 */
#include "calibtool/readers/json_values.hpp"

#include <cmath>

#include "util/json_text.hpp"
#include "util/tool_error.hpp"

namespace quorvane {
namespace calibration {

nlohmann::json parseJson(const std::string& text, const std::string& source) {
    nlohmann::json out;
    const std::string error = util::jsonTextError(text, out);
    if (!error.empty()) util::throwToolError("%s: %s", source.c_str(), error.c_str());
    return out;
}

void throwJsonTypeError(const nlohmann::json& value, const std::string& what) {
    throw nlohmann::json::type_error::create(302, what + ", but is " + value.type_name(), &value);
}

double jsonNumber(const nlohmann::json& value) {
    if (!value.is_number()) throwJsonTypeError(value, "type must be number");
    return value.get<double>();
}

std::int32_t jsonInteger(const nlohmann::json& value) {
    // A boolean reads as 1 or 0 rather than being refused.
    if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
    if (value.is_number_float()) {
        const double d = value.get<double>();
        // Truncation toward zero must land in the int32 range.
        if (!(d > -2147483649.0 && d < 2147483648.0)) throwJsonTypeError(value, "number out of the int32 range");
        return static_cast<std::int32_t>(d);
    }
    if (!value.is_number()) throwJsonTypeError(value, "type must be number");
    // The library would wrap a larger integer into the range.
    const bool fits = value.is_number_unsigned()
        ? value.get<std::uint64_t>() <= 2147483647u
        : value.get<std::int64_t>() >= -2147483648LL && value.get<std::int64_t>() <= 2147483647LL;
    if (!fits) throwJsonTypeError(value, "number out of the int32 range");
    return value.get<std::int32_t>();
}

}  // namespace calibration
}  // namespace quorvane
