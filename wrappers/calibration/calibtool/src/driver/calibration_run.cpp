/*
 * Drives one calibration run from parsed arguments to a JSON result. run first checks the dataset
 * path and the arguments that need no data, then loads the dataset and settles the target, which
 * needs the camera count and IMU support. After that it builds the calibration state. Corners are
 * detected and put in key order, and the camera phase optimises intrinsics and poses. Unless the
 * run is visual-only, the camera-IMU phase continues on the same state. The mean reprojection
 * error is checked after each phase whose steps ran, and the calibration and report are written
 * last and returned together as compact JSON text.
 */
#include "calibtool/driver/calibration_run.hpp"

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>

#include <nlohmann/json.hpp>

#include "calibcore/calibration/cam_imu_calib_state.hpp"
#include "calibcore/optimization/levenberg_marquardt.hpp"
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
    // At most nine digits, so std::stoi cannot overflow an int: "999999999" still fits. An empty
    // word is refused before the loop.
    if (word.empty() || word.size() > 9) return false;
    for (char c : word) {
        if (c < '0' || c > '9') return false;
    }
    // Only digits reach this line, so the test is just for zero: "0" and "000" are refused.
    return std::stoi(word) > 0;
}

// Refuses an output file whose folder does not exist or cannot be written
// (checked before the run: the write comes only at its end).
void checkOutputPath(const std::string& path, const char* option) {
    if (path.empty()) return;
    std::error_code error;
    // The error code form of is_directory does not throw when the path cannot be read; it just
    // answers false.
    if (fs::is_directory(path, error)) {
        util::throwToolError("%s %s is a folder: give the path of the file to write.", option, path.c_str());
    }
    const fs::path parent = fs::path(path).parent_path();
    // A bare file name such as "calib.json" has an empty parent, so its folder is the working
    // directory.
    const std::string folder = parent.empty() ? "." : parent.string();
    if (!fs::is_directory(folder, error)) {
        util::throwToolError(
            "%s %s: the folder %s does not exist. Create it first.", option, path.c_str(), folder.c_str());
    }
    // An existing file must be writable itself, and the folder must be writable in every case.
    if (access(folder.c_str(), W_OK) != 0 || (fs::exists(path, error) && access(path.c_str(), W_OK) != 0)) {
        util::throwToolError("%s %s cannot be written (no permission).", option, path.c_str());
    }
}

[[noreturn]] void refusePatternType(const Args& args) {
    util::throwToolError(
        "Invalid pattern definition: %s, %f. The forms are aprilgrid-NxM (N x M tags), checkerboard-NxM (N x M inner "
        "corners) and circlegrid-NxM, with N and M positive integers.",
        args.pattern_type.c_str(), static_cast<double>(args.tag_size));
}

// 0 or less counts as not given; inf or NaN would reach the target text.
void checkTagSize(const Args& args) {
    if (!std::isfinite(args.tag_size)) {
        util::throwToolError("--tag_size %g: must be a finite size in metres.", static_cast<double>(args.tag_size));
    }
}

// The checks that need no dataset: thresholds, outputs, the target size and
// shorthand. A target file is read by checkPattern.
void checkArguments(const Args& args) {
    // The checks run in this order, so the first bad option is the one reported.
    calibcore::check_thresholds(args.huber_thresh, args.stop_thresh);
    if (!(args.max_mean_reprojection_error > 0)) {
        util::throwToolArgumentError(
            "max_mean_reprojection_error = %g: must be positive", args.max_mean_reprojection_error);
    }
    checkOutputPath(args.output, "--output");
    checkOutputPath(args.report_path, "--report_path");
    checkTagSize(args);
    // The size 1.0 is used only to test the shape of --pattern_type; the real size is applied in
    // checkPattern once the dataset is known.
    if (args.calib_pattern_path.empty() && patternJsonFromType(args.pattern_type, 1.0f).empty()) {
        refusePatternType(args);
    }
}

// Copies only the fields the dataset readers use; a change to LoadDatasetArgs needs a matching
// line here.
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
    // The order matters: intrinsics first, then poses computed with them, then extrinsics from
    // those poses, and the optimisation is set up last.
    state.init_cam_intrinsics();
    state.load_or_compute_initial_poses(*state.pose_opt->calib);
    state.estimate_initial_extrinsics();
    state.set_up_pose_optimization();
    calibcore::CalibOptimizeOptions options;
    options.opt_intrinsics = true;
    options.opt_poses = true;
    options.huber_threshold = args.huber_thresh;
    options.stop_threshold = args.stop_thresh;
    // Iterations count from 1 for the progress label. With 0 iterations no step runs, and
    // checkFinalError then skips its test. A step that returns true ends the loop early.
    for (std::size_t i = 1; i <= args.cam_iterations; ++i) {
        const std::string label = format("Iteration %zu/%zu. ", i, static_cast<std::size_t>(args.cam_iterations));
        if (state.run_optimization_step(options, args.verbose, label)) break;
    }
    std::printf("\n");
    std::fflush(stdout);
}

void runCamImuPhase(const Args& args, calibcore::CamImuCalibState& state) {
    std::printf("\n--- IMU-camera extrinsics calibration phase\n");
    // Only a note: the run goes on the same way whether or not a time shift was given.
    if (args.shift_frame_timestamps_seconds == 0.0 && !args.opt_cam_time_offset) {
        std::printf(
            "No --shift_frame_timestamps_seconds or --opt_cam_time_offset. Assuming the camera and IMU sensors are "
            "time-synchronized.\n");
    }
    std::fflush(stdout);
    // A copy: the phase releases the camera-phase problem that holds it.
    const calibcore::Calibration<double> camera_phase = *state.pose_opt->calib;
    // The second phase starts from the camera-phase result, and the poses are then recomputed
    // against calib_opt's calibration, not pose_opt's.
    state.begin_cam_imu_phase(camera_phase);
    state.load_or_compute_initial_poses(*state.calib_opt->calib);
    // Mocap alignment is set up only after the spline optimisation exists, and only when it is
    // asked for.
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
        // Every detected key gets an entry, but entries without a reprojection keep
        // reprojected_cam empty, and writeReport later skips those.
        corners.emplace(key, std::move(entry));
    }
    return corners;
}

// Fails the run when a phase whose steps ran ends with its mean reprojection
// error beyond args.max_mean_reprojection_error (NaN included). The default
// 4 px is the Huber threshold, past which the optimisation counts a corner
// as an outlier: the calibration then does not explain its views. Good runs
// end below 0.5 px; a target other than the recorded one gives tens to
// hundreds of pixels, a pinhole model of a strongly distorted lens 5 px.
// The report is written (it shows where the corners went), the calibration
// is not.
void checkFinalError(const Args& args, const char* phase, std::uint64_t steps, double mean,
    const calibcore::VioDataset& dataset, const calibcore::Calibration<double>& calib, const ReportCornerMap& corners) {
    // NaN fails the <= comparison, so it falls through to the error; a phase with zero steps
    // always passes.
    if (steps == 0 || mean <= args.max_mean_reprojection_error) return;
    // The report is written before the throw, so a failed run still leaves its report at
    // --report_path.
    writeReport(args, dataset, calib, corners);
    util::throwToolError(
        "Mean reprojection error %.2f px after the %s phase, beyond %g px (where a corner counts as an outlier): "
        "calibration not written. Check --pattern_type and --tag_size (or the target file) against the recorded "
        "target, and --cam_model.",
        mean, phase, args.max_mean_reprojection_error);
}

// The camera-IMU phase's reprojections of the entries that have them.
void addCamImuReprojections(const calibcore::CamCalibState& state, ReportCornerMap& corners) {
    // Only entries already made from the camera phase are updated; a key that has reprojections
    // only in this phase gets no entry.
    for (auto& [key, entry] : corners) {
        const auto it = state.reprojected_corners.find(key);
        if (it != state.reprojected_corners.end()) entry.reprojected_cam_imu = it->second.points;
    }
}

}  // namespace

// Builds the target JSON for a shorthand such as "aprilgrid-6x6". The kind is "aprilgrid", the
// size word "6x6" becomes "6 6", and n = m = 6. Any form the parser refuses gives an empty string.
std::string patternJsonFromType(const std::string& type, float tag_size) {
    const std::size_t dash = type.find('-');
    // A leading dash, as in "-6x6", leaves no kind, so it is refused.
    if (dash == std::string::npos || dash == 0) return "";
    const std::string kind = type.substr(0, dash);
    std::istringstream rest(type.substr(dash + 1));
    std::string size_part;
    // Only the first whitespace-separated word after the dash is read; any trailing text is
    // ignored.
    if (!(rest >> size_part)) return "";
    for (char& c : size_part) {
        if (c == 'x') c = ' ';
    }
    std::istringstream words(size_part);
    std::string n, m;
    // Only the first two numbers are read, so "6x6x2" gives 6 and 6. Each must be a positive
    // integer of at most nine digits.
    if (!(words >> n >> m) || !isPositiveInteger(n) || !isPositiveInteger(m)) return "";
    std::ostringstream size;
    // The size is written at the stream's default precision of six significant digits, for example
    // 0.05f as "0.05".
    size << tag_size;
    const auto object = [](std::initializer_list<std::pair<const char*, std::string>> members) {
        std::string text = "{\n";
        std::size_t i = 0;
        for (const auto& [key, value] : members) {
            // The pre-increment puts a comma after every member except the last.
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
    checkTagSize(args);
    // The built-in default size is used only for one camera, and only when the dataset cannot give
    // IMU data or the run is already visual-only.
    const bool default_size_allowed = single_camera && (!imu_capable || args.visual_only);
    if (args.tag_size > 0 && !args.calib_pattern_path.empty()) {
        util::throwToolError("Both --tag_size and --calib_pattern_path provided. Please provide only one.");
    }
    if (!(args.tag_size > 0) && args.calib_pattern_path.empty()) {
        if (!default_size_allowed) util::throwToolError("No calibration pattern provided. Please provide --tag_size.");
        // An unknown target size means the metric scale is not known, so the run falls back to
        // 0.05 and is forced to visual-only.
        args.tag_size = 0.05f;
        args.visual_only = true;
    }
    if (args.visual_only) {
        std::printf("Enabling visual-only calibration mode.\n");
        std::fflush(stdout);
    }
    // The target comes from exactly one source: the shorthand scaled by the now-known tag size, or
    // the file's text as read.
    if (args.calib_pattern_path.empty()) {
        args.calib_pattern_json = patternJsonFromType(args.pattern_type, args.tag_size);
        if (args.calib_pattern_json.empty()) refusePatternType(args);
    } else if (!readTextFile(args.calib_pattern_path, args.calib_pattern_json)) {
        util::throwToolError("Could not read calibration pattern file: %s", args.calib_pattern_path.c_str());
    }
}

// False only when the path is missing, and the caller then ends the run with an empty result.
// Other problems throw.
bool checkDatasetFolder(Args& args) {
    if (!fs::exists(args.dataset_path)) {
        std::cerr << "No such folder: " << args.dataset_path << std::endl;
        return false;
    }
    const bool video = isVideoFile(args.dataset_path);
    if (args.use_base_calibration && args.base_calibration_path.empty()) {
        if (video) util::throwToolError("--use_base_calibration is not supported for video file input.");
        // The base calibration defaults to calibration.json inside the dataset folder.
        args.base_calibration_path = joinPath(args.dataset_path, "calibration.json");
    }
    // A video input has no IMU data to use, so it is always visual-only.
    if (video) args.visual_only = true;
    if (!args.cache_path.empty()) {
        // The trailing slash lets later code append file names directly.
        if (args.cache_path.back() != '/') args.cache_path += "/";
        if (!fs::exists(args.cache_path)) fs::create_directory(args.cache_path);
    }
    return true;
}

std::string run(Args& args) {
    // The empty string is the run's "nothing produced" result, also returned when no corners are
    // found.
    if (!checkDatasetFolder(args)) return "";
    checkArguments(args);
    if (!args.cache_path.empty() && !fs::exists(args.cache_path)) fs::create_directory(args.cache_path);
    const std::shared_ptr<calibcore::VioDataset> dataset = calibcore::loadDataset(loadArgs(args));
    // checkPattern needs the dataset, so it comes after loading. It may change tag_size and
    // visual_only, which the steps below read.
    checkPattern(args, dataset->camera_count() == 1, dataset->imu_capable());
    // Checked here, not only when the models are made after the detection.
    calibcore::CamCalibState::parse_camera_model_list(args.cam_model, dataset->camera_count());
    const std::string patternSource = args.calib_pattern_path.empty() ? "--pattern_type" : args.calib_pattern_path;
    calibcore::CamImuCalibState state(args.verbose, args.min_pose_inliers, 9, args.cache_path,
        makeCalibrationPattern(args.calib_pattern_json, patternSource), args.cam_model, args.cam_imu_min_corners,
        {args.accel_noise_std, args.gyro_noise_std, args.accel_bias_std, args.gyro_bias_std},
        args.keep_camera_extrinsics);
    state.attach_dataset(dataset);

    std::printf("\n--- Camera calibration phase\n");
    std::fflush(stdout);
    // A count of 0 means no frame gave usable corners, so neither phase can run.
    if (state.load_or_detect_corners() == 0) {
        std::printf("Aborting.\n");
        std::fflush(stdout);
        return "";
    }
    // Both maps are reordered before any optimisation sums over them.
    insertInKeyOrder(state.detected_corners);
    insertInKeyOrder(state.rejected_corners);
    runCameraPhase(args, state);
    ReportCornerMap corners = reportCorners(state);
    checkFinalError(
        args, "camera", args.cam_iterations, state.mean_reprojection_error, *dataset, *state.pose_opt->calib, corners);

    nlohmann::json result;
    if (args.visual_only) {
        std::printf("Skipping IMU-camera extrinsics calibration.\n");
        std::fflush(stdout);
        const calibcore::Calibration<double>& calib = *state.pose_opt->calib;
        // With no IMU phase, the camera-phase calibration fills both roles. The null IMU
        // calibration leaves the bias fields out of the file.
        result["calibration"] = writeCalibrationJson(args, calib, &calib, nullptr);
        result["report"] = writeReport(args, *dataset, calib, corners);
    } else {
        runCamImuPhase(args, state);
        addCamImuReprojections(state, corners);
        const calibcore::Calibration<double>& calib = *state.calib_opt->calib;
        checkFinalError(
            args, "IMU-camera", args.cam_imu_iterations, state.mean_reprojection_error, *dataset, calib, corners);
        // With keep_camera_extrinsics, the camera-to-camera poses from the camera phase are kept
        // and only camera 0's IMU pose comes from this phase.
        const calibcore::Calibration<double>* kept =
            args.keep_camera_extrinsics ? state.camera_phase_calib.get() : nullptr;
        result["calibration"] = writeCalibrationJson(args, calib, kept, &calib);
        result["report"] = writeReport(args, *dataset, calib, corners);
    }
    // A compact dump. The strict handler makes nlohmann throw on text that is not valid UTF-8
    // instead of replacing it.
    return result.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
}

}  // namespace calibration
}  // namespace quorvane
