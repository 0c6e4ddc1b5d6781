// The camera phase's least-squares problem: one pose per frame, the
// camera-to-IMU extrinsics and every camera's intrinsics, refined by
// Levenberg-Marquardt over all corner observations (state layout in
// pose_corner_linearizer.hpp, the step's rule in levenberg_marquardt.hpp).
//
// Use: construct; reset_calib() or give it a calibration; fill frame_poses,
// observations and calib_corner_pos_3d; compute_state_layout(); then
// levenberg_marquardt_step() until it reports convergence or the caller's
// step limit is reached. Single-threaded.
#ifndef QUORVANE_CALIBCORE_OPTIMIZATION_POSES_OPTIMIZE_HPP
#define QUORVANE_CALIBCORE_OPTIMIZATION_POSES_OPTIMIZE_HPP

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <Eigen/Core>

#include "calibcore/optimization/levenberg_marquardt.hpp"
#include "calibcore/optimization/linearize.hpp"
#include "calibcore/optimization/pose_corner_linearizer.hpp"
#include "calibcore/records/calibration_records.hpp"

namespace calibcore {

class PosesOptimization {
public:
    PosesOptimization() = default;
    // The context points into this object's own fields.
    PosesOptimization(const PosesOptimization&) = delete;
    PosesOptimization& operator=(const PosesOptimization&) = delete;

    // Replaces `calib` with a default record holding, per camera, the model
    // camera_model_from_name makes of cam_types[c] (which throws for a name
    // it does not know) and an identity T_i_c. cam_types must have num_cams
    // names (else the tool's "assert failed" error).
    void reset_calib(std::size_t num_cams, const std::vector<std::string>& cam_types);

    // Rebuilds pose_offsets, extrinsic_offsets, intrinsic_offsets (camera
    // count + 1 entries each, the last one the end of its region) and
    // opt_size from frame_poses and calib, and points the context at them.
    void compute_state_layout();

    // One Levenberg-Marquardt iteration over all observations with the
    // given options (opt_poses: whole extrinsic blocks, else their rotations
    // only). error, num_points and reprojection_error: the sums of the
    // accepted state, or of the linearisation when every attempt was
    // rejected. Returns whether the optimisation has converged. With `print`,
    // "[LINEARIZE] Error: <cost> num points <n>", one line per attempt and
    // "[CONVERGED]" go to standard output. Throws the tool's error when no
    // corner of any observation can be projected (an empty observation list
    // among others): there is nothing to optimise.
    bool levenberg_marquardt_step(bool opt_intrinsics, bool opt_poses, double huber_threshold, double stop_threshold,
        double& error, int& num_points, double& reprojection_error, bool print);

    std::shared_ptr<Calibration<double>> calib;
    LinearizeBase<double>::CalibCommonData common_data;
    // lambda 1e-6, lambda_min 1e-12, lambda_max 100, growth 2; the caller of
    // compute_state_layout resets last_mean_reprojection_error and
    // consecutive_rejections to 0.
    LevenbergMarquardtState lm;
    std::size_t opt_size = 0;
    std::unordered_map<std::int64_t, std::uint64_t> pose_offsets;
    std::vector<std::uint64_t> intrinsic_offsets;
    std::vector<std::uint64_t> extrinsic_offsets;
    FramePoses frame_poses;
    std::vector<CornerObservation> observations;
    // The target's corners, homogeneous (x, y, z, 1), metres, by corner id.
    std::vector<Eigen::Vector4d> calib_corner_pos_3d;

private:
    // Points the context at this object's calibration, corners and offsets.
    void bind_common_data();
};

}  // namespace calibcore

#endif
