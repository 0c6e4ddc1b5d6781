// One calibration run in its camera-IMU phase: after the camera phase it
// sets up the spline problem from the camera-phase calibration, initialises
// every camera's rotation to the IMU from camera angular velocities against
// gyroscope readings (optionally a motion-capture system's alignment the
// same way), fills the problem with corner, pose, IMU and motion-capture
// samples, estimates gravity and the IMU rate, fits the initial spline and
// runs one Levenberg-Marquardt step per call.
//
// The driver calls, after the camera phase: begin_cam_imu_phase (with the
// camera-phase calibration), load_or_compute_initial_poses (with
// calib_opt's calibration), init_imu_to_camera_extrinsics,
// set_up_spline_optimization, init_mocap_alignment (motion capture only),
// then run_spline_optimization_step until it reports convergence or the
// step limit (50) is reached. The camera phase's step and reprojections
// keep their names; the camera-IMU phase's have their own, so that a call
// meant for one phase never reaches the other's. Single-threaded.
//
// Only initial poses with at least min_inliers RANSAC inliers take part (as
// in the camera phase). Failures that end the run print "Quorvane ERROR:
// <message>" on standard error and throw std::runtime_error
// "Quorvane <message>" (util/tool_error.hpp).
#ifndef QUORVANE_CALIBCORE_CALIBRATION_CAM_IMU_CALIB_STATE_HPP
#define QUORVANE_CALIBCORE_CALIBRATION_CAM_IMU_CALIB_STATE_HPP

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "calibcore/calibration/cam_calib_state.hpp"
#include "calibcore/optimization/levenberg_marquardt.hpp"
#include "calibcore/optimization/spline_optimization.hpp"
#include "calibcore/records/calibration_records.hpp"
#include "util/rigid_transform.hpp"

namespace calibcore {

class CamImuCalibState : public CamCalibState {
public:
    // Accelerometer noise density, gyroscope noise density, accelerometer
    // bias random walk, gyroscope bias random walk.
    using ImuNoise = std::array<double, 4>;
    static constexpr ImuNoise kDefaultImuNoise = {0.016, 0.000282, 0.001, 0.0001};

    // As the camera state's; spline_min_corners: the corner ids an image
    // needs to feed the spline problem (driver: 4). Throws
    // std::invalid_argument naming "imu_noise[k]" for a noise value that is
    // not positive and finite (it becomes a residual weight 1/σ²).
    CamImuCalibState(bool verbose, std::int32_t min_inliers, std::size_t min_corners, std::string cache_dir,
        std::shared_ptr<CalibrationPattern> pattern, std::string cam_model_list, std::int32_t spline_min_corners = 4,
        const ImuNoise& imu_noise = kDefaultImuNoise, bool shared_correction = false);

    // Creates calib_opt from a copy of `camera_phase` (kept in
    // camera_phase_calib too with shared_correction), releases the
    // camera-phase problem and clears the reprojections.
    void begin_cam_imu_phase(const Calibration<double>& camera_phase);

    // T_i_c of every camera: the base calibration's when the dataset has
    // one, else corrected by compute_cam_imu_correction (camera 0's
    // correction for all with shared_correction). With `print` reports the
    // result. Needs calib_opt.
    void init_imu_to_camera_extrinsics(bool print);

    // The rotation R (translation 0) that best carries camera b's angular
    // velocities (from consecutive initial poses, in the IMU frame of the
    // current T_i_c) onto the gyroscope readings nearest in time. Fails with
    // "No IMU data found. Use `--visual_only`." when there are velocities but
    // fewer than 2 gyroscope samples, and "Failed to compute cam-IMU
    // correction." when the velocities do not span three directions (the
    // least-squares system is singular or nearly so) or R is not finite.
    util::SE3 compute_cam_imu_correction(std::size_t camera);

    // Fills the problem from the frames with corners and fits the initial
    // spline; prints "No corners found, cannot initialize." and leaves the
    // problem empty when no frame has corners.
    void set_up_spline_optimization();

    // The same over the frames in [start_ns, end_ns]. Fails when no image in
    // the range has spline_min_corners corner ids, when no frame there has a
    // usable initial pose, when no accelerometer interval brackets a frame
    // with a pose (no gravity estimate) and when there are fewer than 2
    // gyroscope samples (no IMU rate; the rate is taken over the first
    // min(100, N − 1) intervals).
    void set_up_spline_optimization_range(std::int64_t start_ns, std::int64_t end_ns);

    // Aligns the motion-capture system with the fitted trajectory: body
    // rotation from body angular velocities against the gyroscope, then the
    // motion-capture frame from the first ground-truth pose in the second
    // half of the recording that lies in the problem's time range. Prints
    // and returns without a problem or with fewer than 2 ground-truth poses;
    // fails with "Failed to initialize mocap." when no such pose exists or
    // the rotation is not finite.
    void init_mocap_alignment();

    // One Levenberg-Marquardt step of the spline problem with the options'
    // six switches and thresholds. With `print` the result block (camera
    // parameters, extrinsics, offsets, biases, gravity, errors) goes to
    // standard output, else one overwriting line
    // "\r<label>Mean reprojection error: %.8f" (the mean kept in
    // mean_reprojection_error). Then rebuilds the reprojections. Returns whether the optimisation has converged (true at
    // once without a problem).
    bool run_spline_optimization_step(const CalibOptimizeOptions& options, bool print, const std::string& label);

    // Projects the target's corners for every frame and camera through the
    // spline pose at the frame's IMU time, keyed by the frame time; a frame
    // whose IMU time lies outside the problem's range gets an empty record.
    void update_cam_imu_reprojections();

    std::int32_t spline_min_corners = 4;
    ImuNoise imu_noise = kDefaultImuNoise;
    std::shared_ptr<SplineOptimization<5, double>> calib_opt;
    // The camera-phase calibration, kept with shared_correction.
    std::shared_ptr<Calibration<double>> camera_phase_calib;
    bool shared_correction = false;

private:
    void create_spline_optimization(const Calibration<double>& camera_phase);
    // The initial pose of (t, camera) when it has enough inliers, or null.
    const InitialCameraPose* usable_pose(std::int64_t t, std::size_t camera) const;
    void print_step_report(const CalibOptimizeOptions& options, bool converged, double error, int num_points,
        double reprojection_error, long long milliseconds) const;
};

}  // namespace calibcore

#endif
