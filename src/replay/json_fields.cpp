/*
 * Checked accessors over nlohmann json values. Each one reads a value or field and throws
 * MalformedLine with the backticked name and the problem, for example "`time` is not a number".
 * The vector, quaternion and matrix readers are built on the scalar ones, so they fail on their
 * first bad element and report it under the whole value's name.
 */
#include "replay/json_fields.hpp"

#include <cfloat>
#include <cmath>
#include <limits>

namespace odometry {
namespace json_fields {

namespace {

[[noreturn]] void malformed(const char* name, const char* problem) {
    throw MalformedLine(std::string("`") + name + "` " + problem);
}

}  // namespace

// For a value that is not an object this returns false rather than throwing, so callers can probe
// any value.
bool has(const Json& object, const char* key) { return object.is_object() && object.contains(key); }

bool hasValue(const Json& object, const char* key) { return has(object, key) && !object.at(key).is_null(); }

const Json& field(const Json& object, const char* key) {
    if (!object.is_object()) malformed(key, "is in a value that is not an object");
    const auto found = object.find(key);
    if (found == object.end()) malformed(key, "is missing");
    return *found;
}

const Json& element(const Json& array, std::size_t index, const char* name) {
    if (!array.is_array()) malformed(name, "is not an array");
    if (index >= array.size()) malformed(name, "is too short");
    // The index was checked above, so operator[] on the const array stays in range.
    return array[index];
}

const Json& objectValue(const Json& value, const char* name) {
    if (!value.is_object()) malformed(name, "is not an object");
    return value;
}

const Json& arrayValue(const Json& value, const char* name) {
    if (!value.is_array()) malformed(name, "is not an array");
    return value;
}

double number(const Json& value, const char* name) {
    if (!value.is_number()) malformed(name, "is not a number");
    // Unsigned, signed and floating JSON numbers all pass is_number and are converted to double
    // here.
    const double result = value.get<double>();
    if (!std::isfinite(result)) malformed(name, "is not finite");
    return result;
}

float floatNumber(const Json& value, const char* name) {
    const double result = number(value, name);
    // Example: 1e39 passes number() but exceeds FLT_MAX (about 3.4e38), so it is refused instead
    // of becoming infinity.
    if (std::fabs(result) > FLT_MAX) malformed(name, "is beyond the range of a float");
    return static_cast<float>(result);
}

int integer(const Json& value, const char* name) {
    // The int bounds are exact as doubles, so comparisons against them do not round.
    constexpr double kLowest = std::numeric_limits<int>::lowest();
    constexpr double kHighest = std::numeric_limits<int>::max();
    // Unsigned values are handled first, because is_number_integer is also true for them and
    // get<int64_t> would wrap values above INT64_MAX.
    if (value.is_number_unsigned()) {
        if (value.get<std::uint64_t>() > static_cast<std::uint64_t>(kHighest)) malformed(name, "is out of range");
        return static_cast<int>(value.get<std::uint64_t>());
    }
    if (value.is_number_integer()) {
        const std::int64_t result = value.get<std::int64_t>();
        if (result < kLowest || result > kHighest) malformed(name, "is out of range");
        return static_cast<int>(result);
    }
    const double result = number(value, name);
    // Example: 3.0 is accepted as 3 and 3.5 is refused. The range check follows because floor
    // leaves very large values integral.
    if (result != std::floor(result)) malformed(name, "is not an integer");
    if (result < kLowest || result > kHighest) malformed(name, "is out of range");
    return static_cast<int>(result);
}

bool boolean(const Json& value, const char* name) {
    if (!value.is_boolean()) malformed(name, "is not a boolean");
    return value.get<bool>();
}

std::string text(const Json& value, const char* name) {
    if (!value.is_string()) malformed(name, "is not a string");
    return value.get<std::string>();
}

double number(const Json& object, const char* key, const char* name) { return number(field(object, key), name); }

float floatNumber(const Json& object, const char* key, const char* name) {
    return floatNumber(field(object, key), name);
}

int integer(const Json& object, const char* key, const char* name) { return integer(field(object, key), name); }

quorvane::Vector3d vectorArray(const Json& value, const char* name) {
    // Every element is reported under the array's name, not under its index.
    return {number(element(value, 0, name), name), number(element(value, 1, name), name),
        number(element(value, 2, name), name)};
}

quorvane::Vector3d vectorObject(const Json& value, const char* name) {
    objectValue(value, name);
    // A missing component is reported under its key ("`x` is missing"), while a component that is
    // not a number is reported under `name`.
    return {number(value, "x", name), number(value, "y", name), number(value, "z", name)};
}

quorvane::Quaternion quaternionObject(const Json& value, const char* name) {
    objectValue(value, name);
    return {number(value, "x", name), number(value, "y", name), number(value, "z", name), number(value, "w", name)};
}

Matrix3d matrix3(const Json& value, const char* name) {
    Matrix3d matrix{};
    for (std::size_t r = 0; r < 3; ++r) {
        const Json& row = element(value, r, name);
        // A short row and a short outer array both report "`name` is too short".
        for (std::size_t c = 0; c < 3; ++c) matrix[r][c] = number(element(row, c, name), name);
    }
    return matrix;
}

}  // namespace json_fields
}  // namespace odometry
