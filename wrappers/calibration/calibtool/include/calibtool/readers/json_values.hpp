// The tool's JSON inputs parsed, and numbers read from them with the JSON
// library's own type errors: unlike the library's conversions, a boolean is
// no number here.
#ifndef QUORVANE_CALIBTOOL_READERS_JSON_VALUES_HPP
#define QUORVANE_CALIBTOOL_READERS_JSON_VALUES_HPP

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace quorvane {
namespace calibration {

// The one JSON value of `text`. Text that is not JSON and a number beyond
// double's range are the tool's error "<source>: <reason>" naming the field,
// e.g. "calibration.json: field `cameras[0].focalLengthX`: number overflow
// parsing '1e400' (beyond the range of a double)".
nlohmann::json parseJson(const std::string& text, const std::string& source);

// Throws nlohmann::json::type_error (302) "<what>, but is <type>" about `value`.
[[noreturn]] void throwJsonTypeError(const nlohmann::json& value, const std::string& what);

// The number `value` holds (integer, unsigned or floating point) as a double.
double jsonNumber(const nlohmann::json& value);

// The integer `value` holds: a number (floating point truncated toward zero)
// or a boolean. A value outside the int32 range, or NaN, is a type error.
std::int32_t jsonInteger(const nlohmann::json& value);

}  // namespace calibration
}  // namespace quorvane

#endif
