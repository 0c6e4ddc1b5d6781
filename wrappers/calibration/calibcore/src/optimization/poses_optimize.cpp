/*
 * Runs one Levenberg-Marquardt step of the camera phase, which refines frame poses, extrinsics and
 * intrinsics against corner observations. reset_calib builds a fresh calibration of default
 * cameras. compute_state_layout gives each frame pose, extrinsic and intrinsic block its offset in
 * the state vector. levenberg_marquardt_step checks that layout, linearizes every observation into
 * a sparse accumulator and hands it to run_damped_attempts. CameraPhaseAttempts lets those
 * attempts back up, increment, re-evaluate and restore the shared PosesOptimization state.
 * compute_state_layout must run again after poses or cameras change and before the next step.
 */
#include "calibcore/optimization/poses_optimize.hpp"

#include <iostream>

#include "util/lie_group.hpp"
#include "util/tool_error.hpp"

namespace calibcore {
namespace {

// The camera-phase state as the damped attempts see it: frame poses,
// extrinsics and intrinsics, backed up whole before every attempt.
class CameraPhaseAttempts final : public LevenbergMarquardtProblem {
public:
    explicit CameraPhaseAttempts(PosesOptimization& problem) : problem_(problem) {}

    // Copies the whole pose map and calibration, so restore returns exactly to the linearization
    // point whatever an attempt changed.
    void back_up() override {
        frame_poses_backup_ = problem_.frame_poses;
        calib_backup_ = *problem_.calib;
    }

    // Frame poses and extrinsics move on the right, T ← T·(Exp(δ_rotation),
    // δ_translation) (camera 0's increment is 0); intrinsics through their
    // model's apply_increment, which keeps them in their domain.
    void apply_increment(const Eigen::VectorXd& increment) override {
        // Each pose and extrinsic reads the six-slot segment at its offset, so the increment must
        // follow the layout compute_state_layout built.
        for (auto& [timestamp_ns, T_w_i] : problem_.frame_poses) {
            const std::uint64_t offset = problem_.pose_offsets.at(timestamp_ns);
            T_w_i = util::plusRightDecoupledSE3<double>(T_w_i, increment.segment<6>(Eigen::Index(offset)));
        }
        Calibration<double>& calib = *problem_.calib;
        for (std::size_t c = 0; c < calib.T_i_c.size(); ++c) {
            const auto offset = Eigen::Index(problem_.extrinsic_offsets.at(c));
            calib.T_i_c[c] = util::plusRightDecoupledSE3<double>(calib.T_i_c[c], increment.segment<6>(offset));
        }
        for (std::size_t c = 0; c < calib.intrinsics.size(); ++c) {
            CameraModelVariant& camera = calib.intrinsics[c];
            const auto offset = Eigen::Index(problem_.intrinsic_offsets.at(c));
            // Each camera takes parameter_count() entries from its offset, the same sizes
            // compute_state_layout added up.
            camera.apply_increment(increment.segment(offset, camera.parameter_count()));
        }
    }

    CornerErrorSums evaluate() const override {
        // Evaluates the state as incremented. common_data.calib still points at *problem_.calib,
        // because restore and apply_increment change that object in place.
        PoseCornerErrorSum error_sum(problem_.opt_size, problem_.frame_poses, problem_.common_data);
        for (const CornerObservation& observation : problem_.observations) error_sum.add_observation(observation);
        return error_sum.sums();
    }

    void restore() override {
        // Assigns into the existing calibration object instead of swapping the pointer, so
        // pointers bound in common_data stay valid.
        problem_.frame_poses = frame_poses_backup_;
        *problem_.calib = calib_backup_;
    }

private:
    PosesOptimization& problem_;
    FramePoses frame_poses_backup_;
    Calibration<double> calib_backup_;
};

}  // namespace

// Replaces any earlier calibration: each camera starts from camera_model_from_name's model and a
// default-constructed T_i_c, so the layout has to be recomputed afterwards.
void PosesOptimization::reset_calib(std::size_t num_cams, const std::vector<std::string>& cam_types) {
    QUORVANE_TOOL_CHECK(cam_types.size() == num_cams);
    auto fresh = std::make_shared<Calibration<double>>();
    for (const std::string& name : cam_types) {
        fresh->intrinsics.push_back(camera_model_from_name(name));
        fresh->T_i_c.emplace_back();
    }
    calib = std::move(fresh);
}

void PosesOptimization::compute_state_layout() {
    QUORVANE_TOOL_CHECK(calib != nullptr);
    QUORVANE_TOOL_CHECK(calib->T_i_c.size() == calib->intrinsics.size());
    pose_offsets.clear();
    extrinsic_offsets.clear();
    intrinsic_offsets.clear();

    // Example: 3 frames and 2 cameras of 8 and 6 parameters give pose offsets 0, 6, 12, extrinsic
    // offsets 18, 24, 30, intrinsic offsets 30, 38, 44, and opt_size 44.
    std::uint64_t offset = 0;
    for (const auto& entry : frame_poses) {
        pose_offsets[entry.first] = offset;
        offset += 6;
    }
    // extrinsic_offsets gets num_cams + 1 entries, and the last one is where intrinsics begin.
    // Camera 0 reserves six slots even though the linearizer never fills them.
    extrinsic_offsets.push_back(offset);
    for (std::size_t c = 0; c < calib->T_i_c.size(); ++c) extrinsic_offsets.push_back(extrinsic_offsets.back() + 6);
    intrinsic_offsets.push_back(extrinsic_offsets.back());
    for (const CameraModelVariant& camera : calib->intrinsics) {
        intrinsic_offsets.push_back(intrinsic_offsets.back() + std::uint64_t(camera.parameter_count()));
    }
    opt_size = intrinsic_offsets.back();
    // Points common_data at the tables just rebuilt.
    bind_common_data();
}

void PosesOptimization::bind_common_data() {
    common_data.calib = calib.get();
    common_data.calib_corner_pos_3d = &calib_corner_pos_3d;
    common_data.extrinsic_offsets = &extrinsic_offsets;
    common_data.intrinsic_offsets = &intrinsic_offsets;
    common_data.pose_offsets = &pose_offsets;
}

bool PosesOptimization::levenberg_marquardt_step(bool opt_intrinsics, bool opt_poses, double huber_threshold,
    double stop_threshold, double& error, int& num_points, double& reprojection_error, bool print) {
    check_thresholds(huber_threshold, stop_threshold);
    // The layout must describe the current poses and cameras.
    QUORVANE_TOOL_CHECK(calib != nullptr);
    // These size checks catch poses or cameras added or removed since compute_state_layout last
    // ran.
    QUORVANE_TOOL_CHECK(pose_offsets.size() == frame_poses.size() &&
        extrinsic_offsets.size() == calib->T_i_c.size() + 1 &&
        intrinsic_offsets.size() == calib->intrinsics.size() + 1 && opt_size == intrinsic_offsets.back());
    common_data.opt_intrinsics = opt_intrinsics;
    // The opt_poses flag decides whether extrinsic translations move; extrinsic rotations are
    // optimized either way.
    common_data.opt_extrinsic_translation = opt_poses;
    common_data.huber_threshold = huber_threshold;
    // Re-binds because reset_calib may have replaced calib since the layout was built.
    bind_common_data();

    PoseCornerLinearizer linearizer(opt_size, frame_poses, common_data);
    linearizer.accumulate_all(observations);
    error = linearizer.error;
    num_points = linearizer.num_points;
    reprojection_error = linearizer.reprojection_error;
    if (print) std::cout << "[LINEARIZE] Error: " << error << " num points " << num_points << "\n";
    // With no corner linearized, the normal equations carry no information, so the step goes to
    // fail_no_projected_corners.
    if (num_points == 0) {
        fail_no_projected_corners(observations.size());
    }
    // The solve reads only the assembled sparse matrix, so this must come before any damped
    // attempt.
    linearizer.accum.assemble_hessian();

    CameraPhaseAttempts attempts(*this);
    // sums enters holding the linearization error and comes back with what run_damped_attempts
    // leaves as current.
    CornerErrorSums sums{error, num_points, reprojection_error};
    const bool converged = run_damped_attempts(lm, linearizer.accum, attempts, stop_threshold, print, sums);
    error = sums.error;
    num_points = sums.num_points;
    reprojection_error = sums.reprojection_error;
    if (print && converged) std::cout << "[CONVERGED]\n";
    return converged;
}

}  // namespace calibcore
