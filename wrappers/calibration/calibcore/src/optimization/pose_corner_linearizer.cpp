/*
 * Builds the Gauss-Newton normal equations for frame poses, camera extrinsics and intrinsics from
 * calibration-target corners, and separately sums only their error. For each observation,
 * PoseCornerLinearizer looks up the camera by cam_index and dispatches on its concrete model type.
 * linearize_point then fills per-observation blocks with respect to a left increment of T_c_w and
 * the intrinsics. These blocks are mapped onto the frame pose, extrinsic and intrinsic slots of
 * the accumulator at offsets read through common_data. PoseCornerErrorSum runs the same per-corner
 * pass without collecting blocks. Both need frame_poses and the offset tables in common_data to
 * describe the same state.
 */
#include "calibcore/optimization/pose_corner_linearizer.hpp"

#include "util/lie_group.hpp"
#include "util/tool_error.hpp"

namespace calibcore {
namespace {

using CommonData = LinearizeBase<double>::CalibCommonData;

// cam_index is cast to size_t, so a negative index turns into a huge one, and at() rejects it
// rather than reading past the vector.
const util::SE3& imu_from_camera(const CommonData& common_data, const CornerObservation& observation) {
    return common_data.calib->T_i_c.at(static_cast<std::size_t>(observation.cam_index));
}

const CameraModelVariant& camera_model(const CommonData& common_data, const CornerObservation& observation) {
    return common_data.calib->intrinsics.at(static_cast<std::size_t>(observation.cam_index));
}

// T_c_w = (T_w_i·T_i_c)⁻¹ of the observation's frame and camera.
Eigen::Matrix4d camera_from_world(
    const CommonData& common_data, const FramePoses& frame_poses, const CornerObservation& observation) {
    // Poses are found by the observation's timestamp; a timestamp with no pose entry makes at()
    // fail.
    const util::SE3& T_w_i = frame_poses.at(observation.timestamp_ns);
    return (T_w_i * imu_from_camera(common_data, observation)).inverse().matrix();
}

// Runs linearize_point over the observation's corners in list order,
// adding to `sums` (and to `blocks` when set).
template <typename Camera>
void sum_corners(const LinearizeBase<double>& base, const CornerObservation& observation, const Eigen::Matrix4d& T_c_w,
    const Camera& camera, LinearizeBase<double>::PoseCalibH<Camera::N>* blocks, CornerErrorSums& sums) {
    // Positions and ids are paired by index, so both lists must have the same length.
    QUORVANE_TOOL_CHECK(observation.corner_positions.size() == observation.corner_ids.size());
    for (std::size_t i = 0; i < observation.corner_positions.size(); ++i) {
        base.linearize_point(observation.corner_positions[i], observation.corner_ids[i], T_c_w, camera, blocks,
            sums.error, sums.num_points, sums.reprojection_error);
    }
}

}  // namespace

PoseCornerLinearizer::PoseCornerLinearizer(
    std::size_t opt_size, const FramePoses& frame_poses, const CalibCommonData& common_data)
    : opt_size(opt_size), frame_poses(frame_poses) {
    // Every pointer is checked here because linearize_observation dereferences all four of them.
    QUORVANE_TOOL_CHECK(common_data.calib && common_data.pose_offsets && common_data.extrinsic_offsets &&
        common_data.intrinsic_offsets);
    this->common_data = common_data;
    // reset drops earlier blocks and zeroes an opt_size gradient, so each linearizer starts from
    // empty normal equations.
    accum.reset(static_cast<int>(opt_size));
}

void PoseCornerLinearizer::accumulate_all(const std::vector<CornerObservation>& observations) {
    for (const CornerObservation& observation : observations) {
        // visit passes the concrete camera type, so linearize_observation knows the parameter
        // count N at compile time.
        camera_model(common_data, observation).visit([&](const auto& camera) {
            linearize_observation(observation, camera);
        });
    }
}

template <typename Camera>
void PoseCornerLinearizer::linearize_observation(const CornerObservation& observation, const Camera& camera) {
    constexpr int N = Camera::N;
    PoseCalibH<N> blocks;
    CornerErrorSums sums;
    const Eigen::Matrix4d T_c_w = camera_from_world(common_data, frame_poses, observation);
    sum_corners(*this, observation, T_c_w, camera, &blocks, sums);
    // The totals keep growing across observations, so after accumulate_all they cover the whole
    // list.
    error += sums.error;
    reprojection_error += sums.reprojection_error;
    num_points += sums.num_points;

    // linearize_point differentiates by a left increment ε of T_c_w. A right
    // increment δ of T_w_i gives T_c_w ← T_i_c⁻¹·exp(−δ)·T_i_c·T_c_w, that is
    // ε = A·δ with A = −Adj(T_i_c⁻¹); a right increment γ of T_i_c gives
    // ε = −γ.
    const util::SE3& T_i_c = imu_from_camera(common_data, observation);
    // Every block below is right-multiplied by A (or uses −1 for the extrinsic) to turn
    // derivatives in ε into derivatives in the state increments.
    const Eigen::Matrix<double, 6, 6> A = -util::adjointSE3(T_i_c.inverse());
    const std::size_t c = static_cast<std::size_t>(observation.cam_index);
    // The offsets come from the layout compute_state_layout builds: poses, then extrinsics, then
    // intrinsics. Each off-diagonal block is therefore added with the later slot as its row, in
    // the lower triangle that the LDLT solve reads.
    const int po = static_cast<int>(common_data.pose_offsets->at(observation.timestamp_ns));
    const int co = static_cast<int>(common_data.extrinsic_offsets->at(c));
    const int io = static_cast<int>(common_data.intrinsic_offsets->at(c));

    // Frame pose.
    accum.add_hessian_block(po, po, A.transpose() * blocks.pose_hessian * A);
    accum.add_gradient_segment(po, A.transpose() * blocks.pose_gradient);

    // Extrinsic, never camera 0's. Without translation only the rotation
    // slots (3..5) of the block take part, coupled to all six slots of the
    // frame pose: the normal equations of the reduced state.
    const Eigen::Matrix<double, 6, 6> extrinsic_pose = -blocks.pose_hessian * A;
    // Camera 0 gets no extrinsic blocks, so its six rows only hold the tiny diagonal that
    // assemble_hessian adds.
    if (c > 0) {
        if (common_data.opt_extrinsic_translation) {
            accum.add_hessian_block(co, po, extrinsic_pose);
            accum.add_hessian_block(co, co, blocks.pose_hessian);
            accum.add_gradient_segment(co, -blocks.pose_gradient);
        } else {
            // Example: with co = 12 the rotation rows are 15..17, and slots 12..14 receive
            // nothing.
            accum.add_hessian_block(co + 3, po, extrinsic_pose.template bottomRows<3>());
            accum.add_hessian_block(co + 3, co + 3, blocks.pose_hessian.template bottomRightCorner<3, 3>());
            accum.add_gradient_segment(co + 3, -blocks.pose_gradient.template tail<3>());
        }
    }

    // When intrinsics are not optimized, no intrinsic rows are touched at all.
    if (!common_data.opt_intrinsics) return;
    // Parameters past the model's active count stay fixed: their rows,
    // columns and gradient entries are zero.
    const std::int32_t active = camera_model(common_data, observation).active_parameter_count;
    // Example: N = 8 and active = 5 give fixed = 3, which zeroes the last three rows and columns.
    // Zeroing intrinsics_pose_hessian's rows also removes those parameters' couplings added below.
    // An active count of 0, or N and above, zeroes nothing.
    if (active >= 1 && active <= N - 1) {
        const int fixed = N - active;
        blocks.intrinsics_hessian.bottomRows(fixed).setZero();
        blocks.intrinsics_hessian.rightCols(fixed).setZero();
        blocks.intrinsics_pose_hessian.bottomRows(fixed).setZero();
        blocks.intrinsics_gradient.tail(fixed).setZero();
    }
    // The pose coupling is mapped through A like the pose block. The extrinsic coupling is negated
    // because ε = −γ, and it keeps only the three rotation columns when translation is fixed.
    accum.add_hessian_block(io, po, blocks.intrinsics_pose_hessian * A);
    if (c > 0) {
        if (common_data.opt_extrinsic_translation) {
            accum.add_hessian_block(io, co, -blocks.intrinsics_pose_hessian);
        } else {
            accum.add_hessian_block(io, co + 3, -blocks.intrinsics_pose_hessian.template rightCols<3>());
        }
    }
    accum.add_hessian_block(io, io, blocks.intrinsics_hessian);
    accum.add_gradient_segment(io, blocks.intrinsics_gradient);
}

PoseCornerErrorSum::PoseCornerErrorSum(
    std::size_t opt_size, const FramePoses& frame_poses, const CalibCommonData& common_data)
    : opt_size(opt_size), frame_poses(frame_poses) {
    // Only calib is checked, because summing the error reads no offsets.
    QUORVANE_TOOL_CHECK(common_data.calib);
    this->common_data = common_data;
}

void PoseCornerErrorSum::add_observation(const CornerObservation& observation) {
    CornerErrorSums sums;
    const Eigen::Matrix4d T_c_w = camera_from_world(common_data, frame_poses, observation);
    camera_model(common_data, observation).visit([&](const auto& camera) {
        using Camera = std::decay_t<decltype(camera)>;
        // nullptr for blocks means only the error sums are collected.
        sum_corners<Camera>(*this, observation, T_c_w, camera, nullptr, sums);
    });
    error += sums.error;
    reprojection_error += sums.reprojection_error;
    num_points += sums.num_points;
}

}  // namespace calibcore
