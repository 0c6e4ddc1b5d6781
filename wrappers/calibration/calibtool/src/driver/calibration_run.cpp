#include "calibtool/driver/calibration_run.hpp"

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>

#include <nlohmann/json.hpp>

#include "calibcore/calibration/cam_imu_calib_state.hpp"
#include "calibtool/dataset/load_dataset.hpp"
#include "calibtool/output/calibration_output.hpp"
#include "calibtool/targets/calibration_targets.hpp"
#include "calibtool/util/util.hpp"
#include "util/tool_error.hpp"

namespace quorvane {
namespace calibration {

namespace {

namespace fs = std::filesystem;

// A positive decimal integer without sign or other characters.
bool isPositiveInteger(const std::string& word) {
    if (word.empty() || word.size() > 9) return false;
    for (char c : word) {
        if (c < '0' || c > '9') return false;
    }
    return std::stoi(word) > 0;
}

calibcore::LoadDatasetArgs loadArgs(const Args& args) {
    calibcore::LoadDatasetArgs load;
    load.dataset_path = args.dataset_path;
    load.preload_images = args.preload_images;
    load.shift_frame_timestamps_seconds = args.shift_frame_timestamps_seconds;
    load.duplicate_frame_threshold = args.duplicate_frame_threshold;
    load.base_calibration_path = args.base_calibration_path;
    load.pose_name = args.pose_name;
    load.video_filter = args.video_filter;
    return load;
}

// The same map with its entries inserted in key order: the detection workers
// insert in the order they finish, and the phases' sums follow the map's
// iteration order, so this keeps a run reproducible.
void insertInKeyOrder(calibcore::DetectedCornersMap& map) {
    std::map<calibcore::FrameCameraKey, calibcore::DetectedCorners> ordered(map.begin(), map.end());
    map.clear();
    for (auto& entry : ordered) map.emplace(entry.first, std::move(entry.second));
}

void runCameraPhase(const Args& args, calibcore::CamCalibState& state) {
    state.init_cam_intrinsics();
    state.load_or_compute_initial_poses(*state.pose_opt->calib);
    state.estimate_initial_extrinsics();
    state.set_up_pose_optimization();
    calibcore::CalibOptimizeOptions options;
    options.opt_intrinsics = true;
    options.opt_poses = true;
    options.huber_threshold = args.huber_thresh;
    options.stop_threshold = args.stop_thresh;
    for (std::size_t i = 1; i <= args.cam_iterations; ++i) {
        const std::string label = format("Iteration %zu/%zu. ", i, static_cast<std::size_t>(args.cam_iterations));
        if (state.run_optimization_step(options, args.verbose, label)) break;
    }
    std::printf("\n");
    std::fflush(stdout);
}

void runCamImuPhase(const Args& args, calibcore::CamImuCalibState& state) {
    std::printf("\n--- IMU-camera extrinsics calibration phase\n");
    if (args.shift_frame_timestamps_seconds == 0.0 && !args.opt_cam_time_offset) {
        std::printf(
            "No --shift_frame_timestamps_seconds or --opt_cam_time_offset. Assuming the camera and IMU sensors are "
            "time-synchronized.\n");
    }
    std::fflush(stdout);
    // A copy: the phase releases the camera-phase problem that holds it.
    const calibcore::Calibration<double> camera_phase = *state.pose_opt->calib;
    state.begin_cam_imu_phase(camera_phase);
    state.load_or_compute_initial_poses(*state.calib_opt->calib);
    state.init_imu_to_camera_extrinsics(false);
    state.set_up_spline_optimization();
    if (args.opt_mocap) state.init_mocap_alignment();
    calibcore::CalibOptimizeOptions options;
    options.opt_corners = true;
    options.opt_cam_time_offset = args.opt_cam_time_offset;
    options.opt_imu_scale = args.opt_imu_scale;
    options.opt_mocap = args.opt_mocap;
    options.huber_threshold = args.huber_thresh;
    options.stop_threshold = args.stop_thresh;
    for (std::size_t i = 1; i <= args.cam_imu_iterations; ++i) {
        const std::string label = format("Iteration %zu/%zu. ", i, static_cast<std::size_t>(args.cam_imu_iterations));
        if (state.run_spline_optimization_step(options, args.verbose, label)) break;
    }
    std::printf("\n");
    std::fflush(stdout);
}

// Detected corners with the camera phase's reprojections; keys without
// reprojections (no usable pose, or no step ran) are left out.
ReportCornerMap reportCorners(const calibcore::CamCalibState& state) {
    ReportCornerMap corners;
    for (const auto& [key, detected] : state.detected_corners) {
        ReportCorners entry;
        entry.corner_ids = detected.corner_ids;
        entry.corner_radii = detected.radii;
        entry.corner_positions = detected.corner_positions;
        const auto it = state.reprojected_corners.find(key);
        if (it != state.reprojected_corners.end()) entry.reprojected_cam = it->second.points;
        corners.emplace(key, std::move(entry));
    }
    return corners;
}

// The camera-IMU phase's reprojections of the entries that have them.
void addCamImuReprojections(const calibcore::CamCalibState& state, ReportCornerMap& corners) {
    for (auto& [key, entry] : corners) {
        const auto it = state.reprojected_corners.find(key);
        if (it != state.reprojected_corners.end()) entry.reprojected_cam_imu = it->second.points;
    }
}

}  // namespace

std::string patternJsonFromType(const std::string& type, float tag_size) {
    const std::size_t dash = type.find('-');
    if (dash == std::string::npos || dash == 0) return "";
    const std::string kind = type.substr(0, dash);
    std::istringstream rest(type.substr(dash + 1));
    std::string size_part;
    if (!(rest >> size_part)) return "";
    for (char& c : size_part) {
        if (c == 'x') c = ' ';
    }
    std::istringstream words(size_part);
    std::string n, m;
    if (!(words >> n >> m) || !isPositiveInteger(n) || !isPositiveInteger(m)) return "";
    std::ostringstream size;
    size << tag_size;
    const auto object = [](std::initializer_list<std::pair<const char*, std::string>> members) {
        std::string text = "{\n";
        std::size_t i = 0;
        for (const auto& [key, value] : members) {
            text += std::string("  \"") + key + "\": " + value + (++i < members.size() ? ",\n" : "\n");
        }
        return text + "}";
    };
    if (kind == "aprilgrid") {
        return object({{"kind", "\"aprilgrid\""}, {"tagCols", n}, {"tagRows", m}, {"tagSize", size.str()},
            {"tagSpacing", "0.3"}});
    }
    if (kind == "circlegrid") {
        return object({{"kind", "\"circlegrid\""}, {"cols", n}, {"rows", m}, {"pointDistanceMeters", size.str()}});
    }
    if (kind == "checkerboard") {
        return object({{"kind", "\"checkerboard\""}, {"targetCols", n}, {"targetRows", m},
            {"rowSpacingMeters", size.str()}, {"colSpacingMeters", size.str()}});
    }
    return "";
}

void checkPattern(Args& args, bool single_camera, bool imu_capable) {
    const bool default_size_allowed = single_camera && (!imu_capable || args.visual_only);
    if (args.tag_size > 0 && !args.calib_pattern_path.empty()) {
        util::throwToolError("Both --tag_size and --calib_pattern_path provided. Please provide only one.");
    }
    if (!(args.tag_size > 0) && args.calib_pattern_path.empty()) {
        if (!default_size_allowed) util::throwToolError("No calibration pattern provided. Please provide --tag_size.");
        args.tag_size = 0.05f;
        args.visual_only = true;
    }
    if (args.visual_only) {
        std::printf("Enabling visual-only calibration mode.\n");
        std::fflush(stdout);
    }
    if (args.calib_pattern_path.empty()) {
        args.calib_pattern_json = patternJsonFromType(args.pattern_type, args.tag_size);
        if (args.calib_pattern_json.empty()) {
            util::throwToolError(
                "Invalid pattern definition: %s, %f", args.pattern_type.c_str(), static_cast<double>(args.tag_size));
        }
    } else if (!readTextFile(args.calib_pattern_path, args.calib_pattern_json)) {
        util::throwToolError("Could not read calibration pattern file: %s", args.calib_pattern_path.c_str());
    }
}

bool checkDatasetFolder(Args& args) {
    if (!fs::exists(args.dataset_path)) {
        std::cerr << "No such folder: " << args.dataset_path << std::endl;
        return false;
    }
    const bool video = isVideoFile(args.dataset_path);
    if (args.use_base_calibration && args.base_calibration_path.empty()) {
        if (video) util::throwToolError("--use_base_calibration is not supported for video file input.");
        args.base_calibration_path = joinPath(args.dataset_path, "calibration.json");
    }
    if (video) args.visual_only = true;
    if (!args.cache_path.empty()) {
        if (args.cache_path.back() != '/') args.cache_path += "/";
        if (!fs::exists(args.cache_path)) fs::create_directory(args.cache_path);
    }
    return true;
}

std::string run(Args& args) {
    if (!checkDatasetFolder(args)) return "";
    if (!args.cache_path.empty() && !fs::exists(args.cache_path)) fs::create_directory(args.cache_path);
    const std::shared_ptr<calibcore::VioDataset> dataset = calibcore::loadDataset(loadArgs(args));
    checkPattern(args, dataset->camera_count() == 1, dataset->imu_capable());
    calibcore::CamImuCalibState state(args.verbose, args.min_pose_inliers, 9, args.cache_path,
        makeCalibrationPattern(args.calib_pattern_json), args.cam_model, args.cam_imu_min_corners,
        {args.accel_noise_std, args.gyro_noise_std, args.accel_bias_std, args.gyro_bias_std},
        args.keep_camera_extrinsics);
    state.attach_dataset(dataset);

    std::printf("\n--- Camera calibration phase\n");
    std::fflush(stdout);
    if (state.load_or_detect_corners() == 0) {
        std::printf("Aborting.\n");
        std::fflush(stdout);
        return "";
    }
    insertInKeyOrder(state.detected_corners);
    insertInKeyOrder(state.rejected_corners);
    runCameraPhase(args, state);
    ReportCornerMap corners = reportCorners(state);

    nlohmann::json result;
    if (args.visual_only) {
        std::printf("Skipping IMU-camera extrinsics calibration.\n");
        std::fflush(stdout);
        const calibcore::Calibration<double>& calib = *state.pose_opt->calib;
        result["calibration"] = writeCalibrationJson(args, calib, &calib, nullptr);
        result["report"] = writeReport(args, *dataset, calib, corners);
    } else {
        runCamImuPhase(args, state);
        addCamImuReprojections(state, corners);
        const calibcore::Calibration<double>& calib = *state.calib_opt->calib;
        const calibcore::Calibration<double>* kept =
            args.keep_camera_extrinsics ? state.camera_phase_calib.get() : nullptr;
        result["calibration"] = writeCalibrationJson(args, calib, kept, &calib);
        result["report"] = writeReport(args, *dataset, calib, corners);
    }
    return result.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
}

}  // namespace calibration
}  // namespace quorvane
