/*
 * Builds the simulated camera rig and writes it as calibration.json text. camera() assembles each
 * calibration from intrinsics, a small tilt of a forward-looking mount and the camera's position
 * in IMU coordinates, storing the inverse of that pose as imuToCamera. calibrationJson serialises
 * any list of calibrations, naming each model through modelName. defaultStereoRig gives two nearly
 * mirrored cameras 0.11 m apart along IMU y.
 */
#include "simulation/camera_rig.hpp"

#include <Eigen/Dense>
#include <nlohmann/json.hpp>

#include "util/error.hpp"
#include "util/json_matrix.hpp"

namespace simulation {
namespace {

// imu_R_camera of a forward-looking camera: camera x = IMU -y, camera y =
// IMU -z, camera z = IMU x (the columns), then turned by the rotation vector
// `tilt` given in camera coordinates.
Eigen::Matrix3d forwardCamera(const Eigen::Vector3d& tilt) {
    Eigen::Matrix3d imu_R_camera;
    imu_R_camera.col(0) = -Eigen::Vector3d::UnitY();
    imu_R_camera.col(1) = -Eigen::Vector3d::UnitZ();
    imu_R_camera.col(2) = Eigen::Vector3d::UnitX();
    // The tilt multiplies on the right, so it turns about camera axes; e.g. tilt (0.004, -0.006,
    // 0.003) is a turn of about 0.0078 rad.
    return imu_R_camera * Eigen::AngleAxisd(tilt.norm(), tilt.normalized()).toRotationMatrix();
}

api::CameraCalibration camera(double fx, double fy, double cx, double cy, const std::vector<double>& coefficients,
    const Eigen::Vector3d& tilt, const Eigen::Vector3d& imu_p_camera) {
    api::CameraCalibration c;
    c.focalLengthX = fx;
    c.focalLengthY = fy;
    c.principalPointX = cx;
    c.principalPointY = cy;
    c.model = 2;  // Brown-Conrady
    c.distortionCoefficients = coefficients;
    c.imageWidth = 752;
    c.imageHeight = 480;
    Eigen::Matrix4d imu_T_camera = Eigen::Matrix4d::Identity();
    imu_T_camera.topLeftCorner<3, 3>() = forwardCamera(tilt);
    imu_T_camera.topRightCorner<3, 1>() = imu_p_camera;
    // The matrix built is the camera's pose in IMU coordinates; the calibration keeps its inverse,
    // which maps IMU coordinates into camera coordinates.
    c.imuToCamera = imu_T_camera.inverse();
    return c;
}

std::string modelName(const api::CameraCalibration& camera) {
    switch (camera.model) {
        case 0: return "pinhole";
        // Model 1 is named by coefficient count: 18 gives the 18-coefficient name, and any other
        // count gives the 4-coefficient one.
        case 1: return camera.distortionCoefficients.size() == 18 ? "kannala-brandt18" : "kannala-brandt4";
        case 2: return "brown-conrady";
        case 4: return "omnidir";
        // Model 3 and any other unlisted value throw, so only these four models can be written.
        default: util::throwError("calibration.json cannot express camera model %d", camera.model);
    }
}

}  // namespace

std::vector<api::CameraCalibration> defaultStereoRig() {
    // Coefficients k1 k2 p1 p2 k3 k4 k5 k6.
    return {
        camera(458.0, 457.0, 370.0, 246.0, {-0.28, 0.074, 2e-4, -1e-4, 0, 0, 0, 0},
            Eigen::Vector3d(0.004, -0.006, 0.003), Eigen::Vector3d(0.03, 0.055, 0.01)),
        camera(457.5, 456.5, 378.0, 242.0, {-0.275, 0.072, -1.5e-4, 1e-4, 0, 0, 0, 0},
            Eigen::Vector3d(-0.003, 0.005, -0.002), Eigen::Vector3d(0.03, -0.055, 0.01)),
    };
}

util::SE3 imuToCameraPose(const api::CameraCalibration& camera) {
    // Inverting recovers the camera pose in IMU coordinates, as built in camera().
    return util::SE3::fromMatrix(camera.imuToCamera).inverse();
}

std::string calibrationJson(const std::vector<api::CameraCalibration>& cameras) {
    nlohmann::json root;
    // Created up front so that an empty list still writes an empty cameras array.
    root["cameras"] = nlohmann::json::array();
    for (const api::CameraCalibration& c : cameras) {
        nlohmann::json j;
        j["model"] = modelName(c);
        j["focalLengthX"] = c.focalLengthX;
        j["focalLengthY"] = c.focalLengthY;
        j["principalPointX"] = c.principalPointX;
        j["principalPointY"] = c.principalPointY;
        j["distortionCoefficients"] = c.distortionCoefficients;
        j["imageWidth"] = c.imageWidth;
        j["imageHeight"] = c.imageHeight;
        j["imuToCamera"] = util::matrix4ToJson(c.imuToCamera);
        // The rolling shutter only where there is one, as the reader's defaults
        // give a global shutter.
        if (c.shutterRollTimeSeconds != 0) j["shutterRollTimeSeconds"] = c.shutterRollTimeSeconds;
        if (c.rollingShutterLeftToRight) j["rollingShutterLeftToRight"] = true;
        if (c.imuToCameraShiftSeconds != 0) j["imuToCameraShiftSeconds"] = c.imuToCameraShiftSeconds;
        root["cameras"].push_back(j);
    }
    return root.dump(2) + "\n";
}

}  // namespace simulation
