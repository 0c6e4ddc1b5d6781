// The camera phase's normal equations and error over all corner
// observations.
//
// State vector, with P frame poses, K cameras and N_c parameters of camera
// c's model:
//   frame poses   6 each, in the iteration order of the frame-pose map
//                 (pose_offsets by frame time)
//   extrinsics    6 per camera, camera 0 included (extrinsic_offsets[c])
//   intrinsics    N_c per camera (intrinsic_offsets[c])
// A 6-value block is (translation, rotation) and moves its transform on the
// right: T ← T·(Exp(δ_rotation), δ_translation), for frame poses T_w_i and
// extrinsics T_i_c alike. Camera 0's extrinsic block never receives an entry
// (it fixes the gauge), nor do the parameters a model keeps fixed
// (CameraModelVariant::active_parameter_count), so their increments are 0.
#ifndef QUORVANE_CALIBCORE_OPTIMIZATION_POSE_CORNER_LINEARIZER_HPP
#define QUORVANE_CALIBCORE_OPTIMIZATION_POSE_CORNER_LINEARIZER_HPP

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include <Eigen/Core>

#include "calibcore/optimization/linearize.hpp"
#include "calibcore/optimization/sparse_hash_accumulator.hpp"
#include "util/rigid_transform.hpp"

namespace calibcore {

// Frame time (ns) to the frame's body pose in the world (target) frame, T_w_i.
using FramePoses = std::unordered_map<std::int64_t, util::SE3>;

// The corners one camera detected in one frame; position i has id i.
struct CornerObservation {
    std::int64_t timestamp_ns = 0;
    std::int32_t cam_index = 0;
    std::vector<Eigen::Vector2d> corner_positions;  // pixels
    std::vector<std::int32_t> corner_ids;           // indices into the target's corner list
};

// Builds the normal equations of one Levenberg-Marquardt iteration. Reads
// the calibration, the frame poses and the offsets through its copy of the
// context; they must not change while it is in use. Missing frame poses or
// offsets, and camera indices outside the calibration, throw
// std::out_of_range.
class PoseCornerLinearizer : public LinearizeBase<double> {
public:
    // `accum` is reset to opt_size, the sums to 0.
    PoseCornerLinearizer(std::size_t opt_size, const FramePoses& frame_poses, const CalibCommonData& common_data);

    // Linearises every observation in list order.
    void accumulate_all(const std::vector<CornerObservation>& observations);

    SparseHashAccumulator<double> accum;
    double error = 0;
    double reprojection_error = 0;
    int num_points = 0;
    std::size_t opt_size;
    const FramePoses& frame_poses;

private:
    template <typename Camera>
    void linearize_observation(const CornerObservation& observation, const Camera& camera);
};

// The three sums at the current state, without Jacobians: the judge of a
// tentative increment.
class PoseCornerErrorSum : public LinearizeBase<double> {
public:
    PoseCornerErrorSum(std::size_t opt_size, const FramePoses& frame_poses, const CalibCommonData& common_data);

    void add_observation(const CornerObservation& observation);

    CornerErrorSums sums() const { return {error, num_points, reprojection_error}; }

    double error = 0;
    double reprojection_error = 0;
    int num_points = 0;
    std::size_t opt_size;
    const FramePoses& frame_poses;
};

}  // namespace calibcore

#endif
