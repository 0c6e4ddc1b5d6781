// The outputs of a calibration run: the calibration.json object the engine
// reads as its camera and IMU calibration, and the report with per-frame
// corner data, reprojection errors and fields of view. Objects keep their
// keys in ascending byte order.
#ifndef QUORVANE_CALIBTOOL_OUTPUT_CALIBRATION_OUTPUT_HPP
#define QUORVANE_CALIBTOOL_OUTPUT_CALIBRATION_OUTPUT_HPP

#include <cstdint>
#include <unordered_map>
#include <vector>

#include <Eigen/Core>
#include <nlohmann/json.hpp>

#include "calibcore/records/calibration_records.hpp"
#include "calibcore/records/vio_dataset.hpp"
#include "calibtool/util/args.hpp"
#include "util/rigid_transform.hpp"

namespace quorvane {
namespace calibration {

// What the report keeps of one frame and camera.
struct ReportCorners {
    std::vector<std::int32_t> corner_ids;              // detection order
    std::vector<double> corner_radii;                  // one per corner
    std::vector<Eigen::Vector2d> corner_positions;     // detected, pixels
    std::vector<Eigen::Vector2d> reprojected_cam;      // camera phase, by corner id
    std::vector<Eigen::Vector2d> reprojected_cam_imu;  // camera-IMU phase, by corner id; empty when visual-only
};

using ReportCornerMap = std::unordered_map<calibcore::FrameCameraKey, ReportCorners, calibcore::FrameCameraKeyHash>;

// The calibration object: "cameras" (intrinsics by model, image size,
// "imuToCameraShiftSeconds" when `time_shift_s` is not 0, "imuToCamera"),
// and, when `imu_calib` (the camera-IMU phase's record) is given,
// "gyroscope" and "accelerometer" with their "additiveBias". With `kept`,
// imuToCamera of camera i is inverse(kept T_i_c[i])·kept T_i_c[0]·
// inverse(calib T_i_c[0]). A model without a file form ("eucm", "ucm")
// prints "Camera model conversion not supported: <name>" to standard error
// and is written without "model" and "distortionCoefficients".
nlohmann::json calibrationToJson(const calibcore::Calibration<double>& calib,
    const calibcore::Calibration<double>* kept, const calibcore::Calibration<double>* imu_calib, double time_shift_s);

// Builds the object with the time shift -(cam_time_offset_ns·1e-9 +
// shift_frame_timestamps_seconds) and writes it, indented by 4, to `output`,
// else to <cache_path>/output/calibration.json, else to standard output
// after "\nCalibration result:\n". A file that cannot be written is the
// tool's error "Could not write <path>".
nlohmann::json writeCalibrationJson(const Args& args, const calibcore::Calibration<double>& calib,
    const calibcore::Calibration<double>* kept, const calibcore::Calibration<double>* imu_calib);

// The report object, written indented by 4 to `report_path` when that is set
// (a failed write is the tool's error "Could not write <path>").
nlohmann::json writeReport(const Args& args, const calibcore::VioDataset& dataset,
    const calibcore::Calibration<double>& calib, const ReportCornerMap& corners);

// "hfov_degrees", "vfov_degrees", "dfov_degrees" of camera `cam` between the
// outer pixel edges; an angle whose pixel cannot be unprojected is 0. An
// index beyond the cameras is std::out_of_range.
nlohmann::json fieldOfViewDegrees(const calibcore::Calibration<double>& calib, std::size_t cam);

// 4 rows of 4 numbers, last row 0, 0, 0, 1.
nlohmann::json poseToMatrixJson(const util::SE3& pose);

}  // namespace calibration
}  // namespace quorvane

#endif
