/*
 * Derives camera poses from an engine output, writes the output as JSON text, and makes copies of
 * outputs that share nothing with the engine's pools. A camera pose composes the output pose with
 * that camera's output_T_camera and adds the rotational part of the velocity. asJson starts from
 * the stored extras text and sets the output's own keys over it. unpooledCopy copies the engine
 * output and its GNSS output and drops the SLAM point cloud; any other output stays shared.
 */
#include "api/vio_output.hpp"

#include <stdexcept>

#include <Eigen/Geometry>
#include <nlohmann/json.hpp>

#include "api/gnss_vio_output.hpp"
#include "api/output_json.hpp"
#include "util/error.hpp"
#include "util/type_conversions.hpp"

namespace api {

namespace {

// The sign test comes before the cast to size_t, so a negative index is rejected instead of
// wrapping to a huge value.
template <typename List>
bool validIndex(const List& list, int index) {
    return index >= 0 && static_cast<std::size_t>(index) < list.size();
}

// Nested object for the GNSS-fused global pose: geodetic coordinates, orientation, velocity, the
// two covariances and the status by name.
nlohmann::json globalPoseJson(const quorvane::GnssVioOutput& g) {
    return nlohmann::json{
        {"coordinates",
            {{"latitude", g.coordinates.latitude}, {"longitude", g.coordinates.longitude},
                {"altitude", g.coordinates.altitude}}},
        {"orientation", quaternionJson(g.orientation)},
        {"velocity", vectorJson(g.velocity)},
        {"enuPositionCovariance", matrixJson(g.enuPositionCovariance)},
        {"velocityCovariance", matrixJson(g.velocityCovariance)},
        {"status", gnssStatusName(g.status)},
    };
}

}  // namespace

quorvane::CameraPose cameraPoseInWorld(const quorvane::Pose& outputPose, const quorvane::Vector3d& velocity,
    const quorvane::Vector3d& angularVelocity, const std::vector<Matrix4Array>& cameraToOutput,
    const CameraList& cameras, int cameraIndex) {
    // Both lists are indexed by camera index and must each cover it; a short list of either kind
    // throws the same out_of_range.
    if (!validIndex(cameraToOutput, cameraIndex) || !validIndex(cameras, cameraIndex)) {
        throw std::out_of_range("invalid vector subscript");
    }
    const std::size_t i = static_cast<std::size_t>(cameraIndex);
    const Eigen::Matrix4d world_T_output = util::arrayToMatrix4(outputPose.asMatrix());
    // Composing world_T_output with output_T_camera places the camera in world coordinates. With
    // identity rotation, output at x = 1 and a camera offset of 0.1 along x, the camera lands at x
    // = 1.1.
    const Eigen::Matrix4d world_T_camera = world_T_output * util::arrayToMatrix4(cameraToOutput[i]);

    quorvane::CameraPose result;
    // The camera pose keeps the output's timestamp.
    result.pose = quorvane::Pose::fromMatrix(outputPose.time, util::matrix4ToArray(world_T_camera));
    // Velocity of a point rigidly attached to the output frame: v + ω × r.
    const Eigen::Vector3d r = util::toVector3d(result.pose.position) - util::toVector3d(outputPose.position);
    // With ω = (0,0,1) rad/s, r = (0.1,0,0) m and v = 0, the camera moves at (0,0.1,0) m/s.
    result.velocity =
        util::toVector3d(Eigen::Vector3d(util::toVector3d(velocity) + util::toVector3d(angularVelocity).cross(r)));
    // Copies the shared pointer, so the camera object stays shared with the output.
    result.camera = cameras[i];
    return result;
}

quorvane::CameraPose Output::getCameraPose(int cameraIndex) const {
    return cameraPoseInWorld(pose, velocity, angularVelocity, cameraToOutput, cameras, cameraIndex);
}

std::string Output::asJson() const {
    // An empty extras string means the extras are off, so the object starts empty. Otherwise the
    // parsed keys are kept unless a key below overwrites them. Malformed text makes parse throw.
    nlohmann::json j = extraJson.empty() ? nlohmann::json::object() : nlohmann::json::parse(extraJson);
    // An array or number would parse without error but cannot take keys.
    if (!j.is_object()) util::throwError("output JSON extras are not a JSON object");
    j["time"] = pose.time;
    j["position"] = vectorJson(pose.position);
    j["orientation"] = quaternionJson(pose.orientation);
    j["velocity"] = vectorJson(velocity);
    j["angularVelocity"] = vectorJson(angularVelocity);
    j["acceleration"] = vectorJson(acceleration);
    j["status"] = trackingStatusName(status);
    // relocalizing and worldIndex are written only when they differ from their defaults.
    if (relocalizing) j["relocalizing"] = true;
    if (worldIndex != 0) j["worldIndex"] = worldIndex;
    j["positionCovariance"] = matrixJson(positionCovariance);
    j["velocityCovariance"] = matrixJson(velocityCovariance);
    if (globalPose) j["globalPose"] = globalPoseJson(*globalPose);
    return j.dump();
}

std::shared_ptr<const quorvane::VioOutput> unpooledCopy(const std::shared_ptr<const quorvane::VioOutput>& output) {
    const auto* engineOutput = dynamic_cast<const Output*>(output.get());
    if (!engineOutput) return output;
    // The copy shares the point cloud, the cameras and the GNSS output through their shared
    // pointers until the lines below replace the first and last.
    auto copy = std::make_shared<Output>(*engineOutput);
    copy->pointCloud = nullptr;
    // Only the engine's own GNSS output type is deep-copied. Any other globalPose stays shared.
    if (const auto* gnss = dynamic_cast<const GnssVioOutputImpl*>(copy->globalPose.get())) {
        copy->globalPose = std::make_shared<GnssVioOutputImpl>(*gnss);
    }
    return copy;
}

}  // namespace api

namespace quorvane {

std::string VioOutput::asJson() const { return ""; }

VioOutput::~VioOutput() = default;

}  // namespace quorvane
