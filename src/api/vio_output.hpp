// The engine's VIO output: the public fields, the cameras and their poses in
// the output frame, and the JSON text of the output.
//
// The front door's InternalAPI names this InternalAPI::Output. Outputs are
// pooled: output delivery clears and refills every field before an output
// leaves the engine, and nothing changes it afterwards, so every const
// operation may run on any thread.
#ifndef QUORVANE_API_VIO_OUTPUT_HPP
#define QUORVANE_API_VIO_OUTPUT_HPP

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <Eigen/Core>
#include <quorvane/output.hpp>

#include "util/point_cloud.hpp"

namespace api {

using Matrix4Array = std::array<std::array<double, 4>, 4>;
using CameraList = std::vector<std::shared_ptr<const quorvane::Camera>>;

// Copies of the odometry output kept for the output JSON extras and the debug
// interface.
struct OutputDiagnostics {
    float focalLength = -1.0f;  // pixels; −1 when not available
    // Distance travelled before this output, metres: in 3-D and in the
    // horizontal (x-y) plane.
    double travelledDistance = 0;
    double travelledDistanceXY = 0;
    // Bias means and the diagonals of their covariances.
    Eigen::Vector3d gyroscopeBias = Eigen::Vector3d::Zero();
    Eigen::Vector3d accelerometerBias = Eigen::Vector3d::Zero();
    Eigen::Vector3d magnetometerBias = Eigen::Vector3d::Zero();
    Eigen::Vector3d accelerometerTransform = Eigen::Vector3d::Zero();
    Eigen::Vector3d gyroscopeBiasVariance = Eigen::Vector3d::Zero();
    Eigen::Vector3d accelerometerBiasVariance = Eigen::Vector3d::Zero();
    Eigen::Vector3d magnetometerBiasVariance = Eigen::Vector3d::Zero();
    Eigen::Vector3d accelerometerTransformVariance = Eigen::Vector3d::Zero();
    bool stationaryVisual = false;
    bool stationaryImu = false;
    float trackingQuality = 0.0f;
    bool hasAboveGroundLevel = false;
    double aboveGroundLevelMeters = 0;
    std::int32_t globalStatus = 0;  // the odometry's raw global status
};

class Output : public quorvane::VioOutput {
public:
    OutputDiagnostics diagnostics;
    // Serialised output JSON extras of this output; empty when they are off.
    std::string extraJson;
    // Per camera index: output_T_camera (pose of the camera in the output
    // frame), outer index the row.
    std::vector<Matrix4Array> cameraToOutput;
    // Per camera index: the public camera, shared with the engine.
    CameraList cameras;
    // The odometry output's SLAM point cloud, for a connected debug host;
    // null when it has none.
    std::shared_ptr<const util::PointCloud> pointCloud;

    // world_T_camera = pose.asMatrix() · cameraToOutput[i]; the camera's
    // velocity v + ω × (camera position − output position); cameras[i].
    // std::out_of_range "invalid vector subscript" for an index outside
    // either list.
    quorvane::CameraPose getCameraPose(int cameraIndex) const override;

    // The compact JSON object: the extras (when any) with the output's own
    // keys set over them, keys in byte order, doubles in their shortest exact
    // form, non-finite numbers as null. Throws "Quorvane error: invalid
    // tracking status" and "Quorvane error: invalid GnssVioOutputStatus status"
    // for a status outside 0 to 2.
    std::string asJson() const override;
};

// A copy of an engine output that holds nothing of the engine's pools, for
// callers that keep outputs: its GNSS output is copied too and its SLAM point
// cloud (read only by a debug host) left out. Any other VioOutput is shared
// as it is.
std::shared_ptr<const quorvane::VioOutput> unpooledCopy(const std::shared_ptr<const quorvane::VioOutput>& output);

// The camera pose of getCameraPose for an output frame at `outputPose`
// moving with `velocity` and `angularVelocity` (world coordinates).
quorvane::CameraPose cameraPoseInWorld(const quorvane::Pose& outputPose, const quorvane::Vector3d& velocity,
    const quorvane::Vector3d& angularVelocity, const std::vector<Matrix4Array>& cameraToOutput,
    const CameraList& cameras, int cameraIndex);

}  // namespace api

#endif
