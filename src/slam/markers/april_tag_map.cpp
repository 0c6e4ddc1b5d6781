/*
 * Reads the marker map file into tag definitions. parseFile loads the whole file, parses it and
 * insists on a top-level array. readAprilTagMap then walks the elements in file order: it checks
 * that each is an object with all four fields, and converts id, matrix, size and family with
 * readers that throw naming the file and the marker. Duplicate ids are caught through the set of
 * ids seen so far, and a matrix becomes an SE3 only after isRigidTransform accepts it. The first
 * bad element stops the read, so no partial list is ever returned.
 */
#include "slam/markers/april_tag_map.hpp"

#include <cmath>
#include <fstream>
#include <limits>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "util/error.hpp"
#include "util/json_matrix.hpp"
#include "util/json_text.hpp"
#include "util/strings.hpp"

namespace slam {
namespace {

// Used both for the determinant and for the Frobenius orthonormality test. A rotation scaled by
// 1.001 has determinant 1.001^3 ≈ 1.003, so |1 − det| ≈ 0.003 and it is refused.
constexpr double kRigidTolerance = 0.001;
// Largest marker edge (metres).
constexpr double kMaxTagSize = 100;

// Rotation block orthonormal with determinant one, last row exactly 0 0 0 1.
// NaN fails every comparison below, so a non-finite matrix is refused too.
bool isRigidTransform(const Eigen::Matrix4d& m) {
    // The rotation tests below never look at the translation column, so this check is the only one
    // that refuses a NaN or infinite translation.
    if (!m.allFinite()) return false;
    const Eigen::Matrix3d R = m.topLeftCorner<3, 3>();
    if (!(std::abs(1.0 - R.determinant()) <= kRigidTolerance)) return false;
    if (!((R * R.transpose() - Eigen::Matrix3d::Identity()).norm() <= kRigidTolerance)) return false;
    // Compared exactly, with no tolerance: a last row of 0 0 0 0.9999 is refused.
    return m(3, 0) == 0.0 && m(3, 1) == 0.0 && m(3, 2) == 0.0 && m(3, 3) == 1.0;
}

nlohmann::json parseFile(const std::string& path) {
    std::ifstream file(path);
    if (!file.is_open()) util::throwError("Cannot open file: %s", path.c_str());
    std::stringstream text;
    // The whole file is read into memory before parsing.
    text << file.rdbuf();
    nlohmann::json json;
    const std::string error = util::jsonTextError(text.str(), json);
    // jsonTextError leaves the error string empty on success.
    if (!error.empty()) util::throwError("Could not parse json file: %s: %s", path.c_str(), error.c_str());
    // A single marker object at the top level is refused too; type_name names what was found
    // instead.
    if (!json.is_array()) {
        util::throwError("The AprilTag map %s (aprilTagPath) must be a JSON array of markers, not %s", path.c_str(),
            json.type_name());
    }
    return json;
}

// A marker field of the wrong type, naming the file, the marker and the key.
[[noreturn]] void throwWrongType(
    const std::string& path, std::size_t index, const char* key, const char* expected, const nlohmann::json& value) {
    // index + 1 numbers the markers from 1 in the message, so element 0 is reported as "AprilTag
    // number 1".
    util::throwError("AprilTag number %zu in %s: field '%s' must be %s, not %s", index + 1, path.c_str(), key, expected,
        value.type_name());
}

int readId(const std::string& path, std::size_t index, const nlohmann::json& value) {
    // Non-numbers become −1 and fail the same test. Reading as double lets 3.0 pass as id 3, while
    // 3.5, negatives, NaN and values above INT_MAX are refused.
    const double id = value.is_number() ? value.get<double>() : -1;
    if (!(id >= 0 && id <= std::numeric_limits<int>::max() && id == std::floor(id))) {
        throwWrongType(path, index, "id", "a marker id (an integer from 0)", value);
    }
    return static_cast<int>(id);
}

// The edge length in metres: positive, finite and at most kMaxTagSize.
float readSize(const std::string& path, int id, std::size_t index, const nlohmann::json& value) {
    if (!value.is_number()) throwWrongType(path, index, "size", "a number (the edge length in metres)", value);
    const double size = value.get<double>();
    // NaN fails both comparisons, and infinity fails the upper bound.
    if (!(size > 0 && size <= kMaxTagSize)) {
        util::throwError(
            "AprilTag with id=%d in %s: field 'size' is %g; it must be the marker's edge length in "
            "metres, above 0 and at most %g",
            id, path.c_str(), size, kMaxTagSize);
    }
    // Narrowed to float only after the range check.
    return static_cast<float>(size);
}

}  // namespace

// A thin wrapper: errors from util::matrix4FromJson pass through unchanged.
Eigen::Matrix4d readJsonMatrix4(const nlohmann::json& value, const std::string& key) {
    return util::matrix4FromJson(value, key);
}

std::vector<AprilTag::TagDefinition> readAprilTagMap(const std::string& path) {
    const nlohmann::json json = parseFile(path);
    std::vector<AprilTag::TagDefinition> definitions;
    std::set<int> ids;
    // An empty array yields an empty vector here, without error.
    for (std::size_t index = 0; index < json.size(); ++index) {
        const nlohmann::json& element = json[index];
        // The keys are checked in this order, so the first missing one is named. An element that
        // is not an object fails at "id".
        for (const char* key : {"id", "tagToWorld", "size", "family"}) {
            if (!element.is_object() || !element.contains(key)) {
                util::throwError("An AprilTag in %s is missing field '%s'", path.c_str(), key);
            }
        }
        AprilTag::TagDefinition definition;
        definition.id = readId(path, index, element.at("id"));
        Eigen::Matrix4d tagToWorld;
        try {
            tagToWorld = readJsonMatrix4(element, "tagToWorld");
        } catch (const std::runtime_error& e) {
            // The engine prefix is stripped from the inner message so the rethrown message does
            // not carry it twice.
            util::throwError("AprilTag with id=%d in %s: %s", definition.id, path.c_str(),
                util::withoutPrefix(e.what(), "Quorvane error: ").c_str());
        }
        // Checked after the matrix is read, so a duplicate id with a malformed matrix reports the
        // matrix error first.
        if (!ids.insert(definition.id).second) {
            util::throwError("AprilTag with id=%d is defined multiple times in %s", definition.id, path.c_str());
        }
        if (!isRigidTransform(tagToWorld)) {
            util::throwError(
                "AprilTag with id=%d has invalid invalid tagToWorld transformation matrix!", definition.id);
        }
        definition.size = readSize(path, definition.id, index, element.at("size"));
        if (!element.at("family").is_string()) {
            throwWrongType(path, index, "family", "a tag family name such as \"tag36h11\"", element.at("family"));
        }
        definition.family = element.at("family").get<std::string>();
        // Converted only after the rigidity check has passed.
        definition.tagToWorld = util::SE3::fromMatrix(tagToWorld);
        definitions.push_back(definition);
    }
    return definitions;
}

}  // namespace slam
