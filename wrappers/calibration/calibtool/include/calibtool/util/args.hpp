// The arguments of one calibration run, as the driver and the Python module
// fill them.
#ifndef QUORVANE_CALIBTOOL_UTIL_ARGS_HPP
#define QUORVANE_CALIBTOOL_UTIL_ARGS_HPP

#include <cstdint>
#include <string>

namespace quorvane {
namespace calibration {

struct Args {
    // Recording folder (with data.jsonl) or a video file.
    std::string dataset_path;
    // Camera model name, or one per camera separated by commas.
    std::string cam_model = "pinhole-radtan8";
    // "aprilgrid-NxM", "checkerboard-NxM" or "circlegrid-NxM".
    std::string pattern_type = "aprilgrid-6x6";
    // Target size in metres; 0 or less: none given.
    float tag_size = -1.0f;
    bool verbose = false;
    // Folder of the cache files and of the default output; empty: no cache.
    std::string cache_path;
    // calibration.json to write (its folder must exist).
    std::string output;
    std::int32_t min_pose_inliers = 5;
    double huber_thresh = 4.0;  // pixels
    std::int32_t cam_imu_min_corners = 4;
    // The noise block, copied as a whole: accelerometer and gyroscope noise,
    // accelerometer and gyroscope bias standard deviations.
    double accel_noise_std = 0.016;
    double gyro_noise_std = 0.000282;
    double accel_bias_std = 0.001;
    double gyro_bias_std = 0.0001;
    double stop_thresh = 1e-8;
    // A phase ending with a larger mean reprojection error (pixels) fails
    // the run without writing the calibration (4: where the Huber cost
    // counts a corner as an outlier).
    double max_mean_reprojection_error = 4.0;
    bool opt_cam_time_offset = false;
    bool opt_imu_scale = false;
    bool opt_mocap = false;
    std::uint64_t cam_iterations = 70;
    std::uint64_t cam_imu_iterations = 50;
    bool visual_only = false;
    bool keep_camera_extrinsics = false;
    // Target description file; excludes tag_size.
    std::string calib_pattern_path;
    // Start from calibration.json in the dataset folder.
    bool use_base_calibration = false;
    double shift_frame_timestamps_seconds = 0.0;
    // Repeated-image tolerance of the dataset loader; negative: off.
    double duplicate_frame_threshold = -1.0;
    std::string base_calibration_path;
    // ffmpeg filter text for the dataset's video decoders.
    std::string video_filter;
    // Name of the recording's ground-truth poses to use; empty: all.
    std::string pose_name;
    std::string report_path;
    bool preload_images = false;
    // Target description text produced by the pattern check.
    std::string calib_pattern_json;
};

}  // namespace calibration
}  // namespace quorvane

#endif
