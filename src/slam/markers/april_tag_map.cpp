#include "slam/markers/april_tag_map.hpp"

#include <cmath>
#include <fstream>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "util/error.hpp"
#include "util/json_matrix.hpp"

namespace slam {
namespace {

constexpr double kRigidTolerance = 0.001;

// Rotation block orthonormal with determinant one, last row exactly 0 0 0 1.
// NaN fails every comparison below, so a non-finite matrix is refused too.
bool isRigidTransform(const Eigen::Matrix4d& m) {
    if (!m.allFinite()) return false;
    const Eigen::Matrix3d R = m.topLeftCorner<3, 3>();
    if (!(std::abs(1.0 - R.determinant()) <= kRigidTolerance)) return false;
    if (!((R * R.transpose() - Eigen::Matrix3d::Identity()).norm() <= kRigidTolerance)) return false;
    return m(3, 0) == 0.0 && m(3, 1) == 0.0 && m(3, 2) == 0.0 && m(3, 3) == 1.0;
}

nlohmann::json parseFile(const std::string& path) {
    std::ifstream file(path);
    if (!file.is_open()) util::throwError("Cannot open file: %s", path.c_str());
    std::stringstream text;
    text << file.rdbuf();
    nlohmann::json json = nlohmann::json::parse(text.str(), nullptr, false);
    if (json.is_discarded()) util::throwError("Could not parse json file: %s", path.c_str());
    return json;
}

}  // namespace

Eigen::Matrix4d readJsonMatrix4(const nlohmann::json& value, const std::string& key) {
    return util::matrix4FromJson(value, key);
}

std::vector<AprilTag::TagDefinition> readAprilTagMap(const std::string& path) {
    const nlohmann::json json = parseFile(path);
    std::vector<AprilTag::TagDefinition> definitions;
    std::set<int> ids;
    for (const nlohmann::json& element : json.get_ref<const nlohmann::json::array_t&>()) {
        for (const char* key : {"id", "tagToWorld", "size", "family"}) {
            if (!element.is_object() || !element.contains(key)) {
                util::throwError("An AprilTag in %s is missing field '%s'", path.c_str(), key);
            }
        }
        AprilTag::TagDefinition definition;
        definition.id = element.at("id").get<int>();
        const Eigen::Matrix4d tagToWorld = readJsonMatrix4(element, "tagToWorld");
        if (!ids.insert(definition.id).second) {
            util::throwError("AprilTag with id=%d is defined multiple times in %s", definition.id, path.c_str());
        }
        if (!isRigidTransform(tagToWorld)) {
            util::throwError(
                "AprilTag with id=%d has invalid invalid tagToWorld transformation matrix!", definition.id);
        }
        definition.size = element.at("size").get<float>();
        definition.family = element.at("family").get<std::string>();
        definition.tagToWorld = util::SE3::fromMatrix(tagToWorld);
        definitions.push_back(definition);
    }
    return definitions;
}

}  // namespace slam
