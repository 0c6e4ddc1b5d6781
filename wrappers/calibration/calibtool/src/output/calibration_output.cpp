/*
 * Turns an optimised calibration and the per-frame corners into the tool's JSON output.
 * writeCalibrationJson converts each camera model to its file name and parameter list, writes
 * IMU-to-camera matrices and optional IMU biases and time shift, then writes the text to --output,
 * to the cache folder, or to stdout. writeReport builds a per-frame list of detected and
 * reprojected corners with pixel errors, plus each camera's field of view, and writes it when
 * --report_path is given. Both return the JSON they built, so run can return them even when
 * nothing was written to a file.
 */
#include "calibtool/output/calibration_output.hpp"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <string>

#include "calibcore/camera/camera_model_variant.hpp"
#include "util/tool_error.hpp"

namespace quorvane {
namespace calibration {

namespace {

using Json = nlohmann::json;

// The file form of a model: its "model" name and the parameter range of its
// "distortionCoefficients" (count 0: none written). False: no file form.
bool fileModel(const std::string& name, std::string& model, int& count) {
    // Each model maps to one file name. For example, "pinhole-radtan8" is written as
    // "brown-conrady" with 8 coefficients.
    if (name == "kb4")
        model = "kannala-brandt4", count = 4;
    else if (name == "kb18")
        model = "kannala-brandt18", count = 18;
    else if (name == "ds")
        model = "doublesphere", count = 2;
    else if (name == "pinhole")
        model = "pinhole", count = 0;
    else if (name == "pinhole-radtan8")
        model = "brown-conrady", count = 8;
    else
        return false;
    return true;
}

Json cameraJson(const calibcore::CameraModelVariant& camera, const Eigen::Vector2i& resolution) {
    const Eigen::VectorXd p = camera.parameter_vector();
    Json out;
    // The first four parameters are read as focal lengths and principal point for every model. The
    // coefficients follow from index 4, so for "kb4" they are p[4] to p[7].
    out["focalLengthX"] = p[0];
    out["focalLengthY"] = p[1];
    out["principalPointX"] = p[2];
    out["principalPointY"] = p[3];
    const std::string name = camera.model_name();
    std::string model;
    int count = 0;
    if (fileModel(name, model, count)) {
        out["model"] = model;
        if (count > 0) {
            Json coefficients = Json::array();
            for (int k = 0; k < count; ++k) coefficients.push_back(p[4 + k]);
            out["distortionCoefficients"] = coefficients;
        }
    } else {
        // A model with no file form still gets focal lengths, principal point and size written,
        // but no "model" field.
        std::cerr << "Camera model conversion not supported: " << name << std::endl;
    }
    out["imageWidth"] = resolution.x();
    out["imageHeight"] = resolution.y();
    return out;
}

Json firstThree(const Eigen::VectorXd& values) { return Json::array({values[0], values[1], values[2]}); }

// Writes `text` to `path` (replacing it); the tool's error when that fails.
void writeFile(const std::string& path, const std::string& text) {
    std::ofstream file(path, std::ios::trunc);
    file << text;
    // The stream is closed before the check, so a failure while flushing the buffered text is also
    // caught.
    file.close();
    if (!file) util::throwToolError("Could not write %s", path.c_str());
}

double rayAngleDegrees(
    const calibcore::CameraModelVariant& camera, const Eigen::Vector2d& a, const Eigen::Vector2d& b) {
    const auto ra = calibcore::unproject_any_camera(camera, a);
    const auto rb = calibcore::unproject_any_camera(camera, b);
    // A pixel that cannot be unprojected gives 0 degrees and not an error.
    if (!ra.first || !rb.first) return 0.0;
    const double dot = ra.second.head<3>().dot(rb.second.head<3>());
    // The dot product is clamped to [-1, 1] so that rounding cannot push acos out of its domain
    // into NaN. The constant converts radians to degrees.
    return std::acos(std::max(-1.0, std::min(1.0, dot))) * 57.29577951308232;
}

std::string localTimeText() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    // localtime_r fills the caller's struct, so the call does not share the static buffer that
    // localtime uses.
    localtime_r(&now, &local);
    char text[64] = {0};
    std::strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S", &local);
    return text;
}

void addReprojections(Json& entry, const ReportCorners& corners, const std::vector<Eigen::Vector2d>& reprojected,
    const char* px, const char* py, const char* error) {
    Json xs = Json::array(), ys = Json::array(), errors = Json::array();
    for (std::size_t i = 0; i < corners.corner_ids.size(); ++i) {
        // The reprojections are indexed by corner id, not by the position in the detection list.
        // An id past their end makes at() throw.
        const Eigen::Vector2d& r = reprojected.at(static_cast<std::size_t>(corners.corner_ids[i]));
        xs.push_back(r.x());
        ys.push_back(r.y());
        // Each error is the pixel distance between detected corner i and its reprojection.
        errors.push_back((r - corners.corner_positions.at(i)).norm());
    }
    entry[px] = xs;
    entry[py] = ys;
    entry[error] = errors;
}

Json reportEntry(std::int64_t timestamp_ns, std::size_t frame, std::size_t cam, const ReportCorners& corners) {
    Json entry;
    // Nanoseconds to seconds, so 1500000000 becomes 1.5.
    entry["time"] = static_cast<double>(timestamp_ns) * 1e-9;
    entry["frame_ind"] = frame;
    entry["camera_ind"] = cam;
    entry["corner_ids"] = corners.corner_ids;
    Json xs = Json::array(), ys = Json::array();
    for (const Eigen::Vector2d& p : corners.corner_positions) {
        xs.push_back(p.x());
        ys.push_back(p.y());
    }
    entry["detected_px"] = xs;
    entry["detected_py"] = ys;
    addReprojections(entry, corners, corners.reprojected_cam, "reprojected_cam_px", "reprojected_cam_py", "error_cam");
    // The camera-IMU columns appear only for entries that got reprojections in that phase.
    if (!corners.reprojected_cam_imu.empty()) {
        addReprojections(entry, corners, corners.reprojected_cam_imu, "reprojected_cam_imu_px",
            "reprojected_cam_imu_py", "error_cam_imu");
    }
    return entry;
}

}  // namespace

// A row-major 4x4 list, with the rotation in the top left, the translation in the last column and
// 0 0 0 1 as the bottom row.
Json poseToMatrixJson(const util::SE3& pose) {
    const Eigen::Matrix4d m = [&] {
        Eigen::Matrix4d out = Eigen::Matrix4d::Identity();
        out.topLeftCorner<3, 3>() = pose.rotationMatrix();
        out.topRightCorner<3, 1>() = pose.translation;
        return out;
    }();
    Json rows = Json::array();
    for (int r = 0; r < 4; ++r) rows.push_back(Json::array({m(r, 0), m(r, 1), m(r, 2), m(r, 3)}));
    return rows;
}

Json calibrationToJson(const calibcore::Calibration<double>& calib, const calibcore::Calibration<double>* kept,
    const calibcore::Calibration<double>* imu_calib, double time_shift_s) {
    Json out = Json::object();
    // Biases are written only when an IMU calibration is given, which is never the case in a
    // visual-only run.
    if (imu_calib) {
        out["gyroscope"] = {{"additiveBias", firstThree(imu_calib->gyro_bias.values)}};
        out["accelerometer"] = {{"additiveBias", firstThree(imu_calib->accel_bias.values)}};
    }
    for (std::size_t i = 0; i < calib.resolution.size(); ++i) {
        Json camera = cameraJson(calib.intrinsics.at(i), calib.resolution[i]);
        if (time_shift_s != 0.0) camera["imuToCameraShiftSeconds"] = time_shift_s;
        // With kept, camera i's pose relative to camera 0 comes from kept, and camera 0's IMU pose
        // comes from calib. For i = 0 both branches give the inverse of calib's camera-0 pose.
        const util::SE3 c_T_i = kept ? kept->T_i_c.at(i).inverse() * kept->T_i_c.at(0) * calib.T_i_c.at(0).inverse()
                                     : calib.T_i_c.at(i).inverse();
        camera["imuToCamera"] = poseToMatrixJson(c_T_i);
        out["cameras"].push_back(camera);
    }
    return out;
}

Json writeCalibrationJson(const Args& args, const calibcore::Calibration<double>& calib,
    const calibcore::Calibration<double>* kept, const calibcore::Calibration<double>* imu_calib) {
    // The sign is negated relative to the sum of the optimised offset and the given shift. An
    // offset of 2,000,000 ns with a 0.01 s shift writes -0.012.
    const double shift = -(static_cast<double>(calib.cam_time_offset_ns) * 1e-9 + args.shift_frame_timestamps_seconds);
    const Json object = calibrationToJson(calib, kept, imu_calib, shift);
    const std::string text = object.dump(4) + "\n";
    std::string path = args.output;
    // Path order: --output, then the output folder in the cache, then printing to stdout only.
    if (path.empty() && !args.cache_path.empty()) {
        const std::string folder = args.cache_path + "/output";
        std::filesystem::create_directory(folder);
        path = folder + "/calibration.json";
    }
    if (path.empty()) {
        std::printf("\nCalibration result:\n%s\n", object.dump(4).c_str());
        std::fflush(stdout);
        return object;
    }
    writeFile(path, text);
    std::printf("\nCalibration written to: %s\n", path.c_str());
    std::fflush(stdout);
    return object;
}

Json fieldOfViewDegrees(const calibcore::Calibration<double>& calib, std::size_t cam) {
    const Eigen::Vector2i& size = calib.resolution.at(cam);
    const calibcore::CameraModelVariant& camera = calib.intrinsics.at(cam);
    const double w = size.x(), h = size.y();
    Json out;
    out["hfov_degrees"] = rayAngleDegrees(camera, {0, h / 2}, {w, h / 2});
    out["vfov_degrees"] = rayAngleDegrees(camera, {w / 2, 0}, {w / 2, h});
    out["dfov_degrees"] = rayAngleDegrees(camera, {0, 0}, {w, h});
    return out;
}

Json writeReport(const Args& args, const calibcore::VioDataset& dataset, const calibcore::Calibration<double>& calib,
    const ReportCornerMap& corners) {
    const std::size_t n = dataset.camera_count();
    Json report = {{"data", Json::array()}, {"dataset_path", args.dataset_path}, {"cam_model", args.cam_model},
        {"cameras", Json::array()}};
    for (std::size_t c = 0; c < n; ++c) report["cameras"].push_back(fieldOfViewDegrees(calib, c));
    // The base calibration file is parsed again and copied whole into the report. Text that cannot
    // be parsed makes Json::parse throw.
    if (!args.base_calibration_path.empty()) {
        std::ifstream file(args.base_calibration_path);
        report["base_calibration"] = Json::parse(file);
    }
    report["date"] = localTimeText();
    const std::vector<std::int64_t>& times = dataset.image_timestamps();
    for (std::size_t f = 0; f < times.size(); ++f) {
        for (std::size_t c = 0; c < n; ++c) {
            // Corners are keyed by image timestamp and camera index, and the frames follow the
            // dataset's timestamp order.
            const auto it = corners.find({times[f], static_cast<std::int64_t>(c)});
            // Frames without corners or without camera-phase reprojections are left out of "data".
            if (it == corners.end() || it->second.corner_ids.empty() || it->second.reprojected_cam.empty()) continue;
            report["data"].push_back(reportEntry(times[f], f, c, it->second));
        }
    }
    if (!args.report_path.empty()) writeFile(args.report_path, report.dump(4) + "\n");
    return report;
}

}  // namespace calibration
}  // namespace quorvane
