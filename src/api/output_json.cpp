/*
 * Converts the public records to the JSON shapes the output writer uses. Vectors, quaternions, 3x3
 * matrices and poses become objects or nested arrays, and the tracking and GNSS status enums
 * become their names.
 */
#include "api/output_json.hpp"

#include <nlohmann/json.hpp>

#include "util/error.hpp"

namespace api {

using nlohmann::json;

json vectorJson(const quorvane::Vector3d& v) { return json{{"x", v.x}, {"y", v.y}, {"z", v.z}}; }

json vectorJson(const Eigen::Vector3d& v) { return json{{"x", v.x()}, {"y", v.y()}, {"z", v.z()}}; }

json quaternionJson(const quorvane::Quaternion& q) { return json{{"w", q.w}, {"x", q.x}, {"y", q.y}, {"z", q.z}}; }

// A matrix whose first row is 1 0 0 becomes [[1,0,0],…], one inner array per row in order.
json matrixJson(const std::array<std::array<double, 3>, 3>& m) {
    json rows = json::array();
    for (const auto& row : m) rows.push_back(json::array({row[0], row[1], row[2]}));
    return rows;
}

json poseJson(const quorvane::Pose& pose) {
    return json{{"time", pose.time}, {"position", vectorJson(pose.position)},
        {"orientation", quaternionJson(pose.orientation)}};
}

std::string trackingStatusName(quorvane::TrackingStatus status) {
    switch (status) {
        case quorvane::TrackingStatus::INIT: return "INIT";
        case quorvane::TrackingStatus::TRACKING: return "TRACKING";
        case quorvane::TrackingStatus::LOST_TRACKING: return "LOST_TRACKING";
    }
    // This is reached only when the value matches none of the three cases, for example an integer
    // cast into the enum.
    util::throwError("invalid tracking status");
}

std::string gnssStatusName(quorvane::GnssVioOutputStatus status) {
    switch (status) {
        case quorvane::GnssVioOutputStatus::VIO: return "VIO";
        case quorvane::GnssVioOutputStatus::GNSS: return "GNSS";
        case quorvane::GnssVioOutputStatus::VPS: return "VPS";
    }
    // As above, only a value outside VIO, GNSS and VPS gets here.
    util::throwError("invalid GnssVioOutputStatus status");
}

}  // namespace api
