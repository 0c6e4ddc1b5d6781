// Checked reading of the JSON values of a data.jsonl line. Every reader
// throws MalformedLine naming the field when the value is missing, has the
// wrong type, or is a number that is not finite (or does not fit the target
// type), so one bad value skips its line instead of reaching the engine.
// Included by the replay's .cpp files only (nlohmann json is private).
#ifndef QUORVANE_REPLAY_JSON_FIELDS_HPP
#define QUORVANE_REPLAY_JSON_FIELDS_HPP

#include <exception>
#include <string>

#include <nlohmann/json.hpp>
#include <quorvane/types.hpp>

#include "replay/input_sample.hpp"

namespace odometry {
namespace json_fields {

using Json = nlohmann::json;

// A line that lacks what its kind needs; not a std::runtime_error, so that
// it is told apart from the errors that refuse a recording.
class MalformedLine : public std::exception {
public:
    explicit MalformedLine(std::string message) : message_(std::move(message)) {}
    const char* what() const noexcept override { return message_.c_str(); }

private:
    std::string message_;
};

// True when `object` is an object holding `key`.
bool has(const Json& object, const char* key);
// True when `object` holds `key` with a value other than null.
bool hasValue(const Json& object, const char* key);

// object[key]; MalformedLine when `object` is no object or lacks the key.
const Json& field(const Json& object, const char* key);
// array[index]; MalformedLine when `array` is no array or too short.
const Json& element(const Json& array, std::size_t index, const char* name);
const Json& objectValue(const Json& value, const char* name);
const Json& arrayValue(const Json& value, const char* name);

double number(const Json& value, const char* name);
float floatNumber(const Json& value, const char* name);
// An integer (also a float with an integral value) within int range.
int integer(const Json& value, const char* name);
bool boolean(const Json& value, const char* name);
std::string text(const Json& value, const char* name);

// field(object, key) read as one of the above.
double number(const Json& object, const char* key, const char* name);
float floatNumber(const Json& object, const char* key, const char* name);
int integer(const Json& object, const char* key, const char* name);

// [x, y, z] (at least three numbers; more are ignored).
quorvane::Vector3d vectorArray(const Json& value, const char* name);
// {"x", "y", "z"}.
quorvane::Vector3d vectorObject(const Json& value, const char* name);
// {"x", "y", "z", "w"}.
quorvane::Quaternion quaternionObject(const Json& value, const char* name);
// Three rows of three numbers.
Matrix3d matrix3(const Json& value, const char* name);

}  // namespace json_fields
}  // namespace odometry

#endif
