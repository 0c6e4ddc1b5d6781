// JSON values of the public records as the output JSON writes them: vectors
// as objects with "x", "y", "z", quaternions with "w", "x", "y", "z", 3x3
// matrices as three arrays of three numbers, row by row.
#ifndef QUORVANE_API_OUTPUT_JSON_HPP
#define QUORVANE_API_OUTPUT_JSON_HPP

#include <array>
#include <string>

#include <Eigen/Core>
#include <nlohmann/json_fwd.hpp>
#include <quorvane/types.hpp>

namespace api {

nlohmann::json vectorJson(const quorvane::Vector3d& v);
nlohmann::json vectorJson(const Eigen::Vector3d& v);
nlohmann::json quaternionJson(const quorvane::Quaternion& q);
nlohmann::json matrixJson(const std::array<std::array<double, 3>, 3>& m);
nlohmann::json poseJson(const quorvane::Pose& pose);  // "time", "position", "orientation"

// "INIT", "TRACKING", "LOST_TRACKING"; other values throw "Quorvane error:
// invalid tracking status".
std::string trackingStatusName(quorvane::TrackingStatus status);
// "VIO", "GNSS", "VPS"; other values throw "Quorvane error: invalid
// GnssVioOutputStatus status".
std::string gnssStatusName(quorvane::GnssVioOutputStatus status);

}  // namespace api

#endif
