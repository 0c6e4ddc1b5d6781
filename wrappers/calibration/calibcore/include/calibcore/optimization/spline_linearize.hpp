// The camera-IMU phase's residuals on its pose spline: accelerometer,
// gyroscope, pose and motion-capture samples, linearised into Gauss-Newton
// normal equations (LinearizeSplineOpt) or only summed as a weighted
// squared error (ComputeErrorSplineOpt), for one state of the spline problem
// (state layout in spline_optimization.hpp).
//
// Residuals, each with a diagonal weight W and cost rᵀ·W·r:
//   accelerometer  R(t)ᵀ·(a(t) + g) − accel_bias.calibrate(a_m)     accel_weights
//   gyroscope      ω(t) − gyro_bias.calibrate(ω_m)                  gyro_weights
//   pose           p(t) − p_m and Log(R(t)·R_m⁻¹)                  pose_weight
//   motion capture (p_e, Log(R_e)) of T_e = T_m⁻¹·T_mw·T(t + δt)·T_ib  mocap_weight
//   corner         projected − detected pixel through T_c_w =
//                  (T(t + δt_c)·T_i_c)⁻¹, Huber-weighted (linearize.hpp)
// The lineariser adds, per residual, J_aᵀ·W·J_b to the Hessian block of each
// pair of parameter blocks (a at or after b in the state) and J_aᵀ·W·r to the
// gradient, J the derivative by the state's increments.
//
// Accelerometer and gyroscope samples must lie in the spline's time range
// (both ends included), pose samples must not precede it; otherwise a
// message line goes to standard error and the tool's "assert failed" error
// is thrown. Motion-capture samples and corner observations outside
// [min, max) after their time offset are skipped.
//
// Corner observations: the per-corner sums of LinearizeBase::linearize_point
// refer to a left increment ξ of T_c_w, ξ = (υ, ω). The state enters it by
//   a right increment d of T(t):        ξ = D·d,  D = −Adj(T_i_c⁻¹)
//   a right increment e of T_i_c:       ξ = −e
//   a change δ of the time offset (s):  ξ = D·v·δ, v = the spline's body
//                                        velocities at t
// (T_i_c⁻¹·Exp(−d)·T⁻¹ = Exp(−Adj(T_i_c⁻¹)·d)·T_i_c⁻¹·T⁻¹), so with the
// summed blocks P, y (pose), Q, S, z (intrinsics) a knot k whose pose
// Jacobian is J_k gets J_kᵀ·DᵀPD·J_j, and so on. The T_i_c and knot blocks
// are always added; the intrinsics and time-offset blocks only with
// opt_intrinsics and opt_cam_time_offset.
#ifndef QUORVANE_CALIBCORE_OPTIMIZATION_SPLINE_LINEARIZE_HPP
#define QUORVANE_CALIBCORE_OPTIMIZATION_SPLINE_LINEARIZE_HPP

#include <cstdint>
#include <deque>

#include "calibcore/optimization/linearize.hpp"
#include "calibcore/optimization/sparse_hash_accumulator.hpp"
#include "calibcore/optimization/spline_optimization.hpp"
#include "calibcore/records/calibration_records.hpp"
#include "calibcore/spline/se3_spline.hpp"

namespace calibcore {

template <int N, typename Scalar, typename Accumulator>
class LinearizeSplineOpt : public LinearizeBase<Scalar> {
public:
    using CalibCommonData = typename LinearizeBase<Scalar>::CalibCommonData;

    // Does not take ownership of `spline` (not null, else the tool's
    // "assert failed" error), which must outlive the lineariser; copies
    // common_data. The accumulator starts with opt_size zeros.
    LinearizeSplineOpt(std::uint64_t opt_size, const Se3Spline<N, Scalar>* spline, const CalibCommonData& common_data);

    void accumulate_accel(const std::deque<AccelData>& accel_data);
    void accumulate_gyro(const std::deque<GyroData>& gyro_data);
    void accumulate_poses(const std::deque<PoseData>& pose_data);
    void accumulate_mocap(const std::deque<MocapPoseData>& mocap_data);
    // One frame of one camera; `camera` is the model that camera holds
    // (instantiated for the seven models). The camera index must have
    // extrinsics, offsets and intrinsics (else std::out_of_range).
    template <typename Camera>
    void linearizeCorners(const CornerObservationData& corners, const Camera& camera);

    Accumulator accum;
    Scalar error = 0;
    Scalar reprojection_error = 0;
    int num_points = 0;
    std::uint64_t opt_size;
    const Se3Spline<N, Scalar>* spline;

private:
    // H(row, col) += block after the index checks on both origins.
    template <typename Derived>
    void add_knot_block(std::uint64_t row, std::uint64_t col, const Eigen::MatrixBase<Derived>& block);
};

template <int N, typename Scalar>
class ComputeErrorSplineOpt : public LinearizeBase<Scalar> {
public:
    using CalibCommonData = typename LinearizeBase<Scalar>::CalibCommonData;

    // As the lineariser's, without an accumulator.
    ComputeErrorSplineOpt(
        std::uint64_t opt_size, const Se3Spline<N, Scalar>* spline, const CalibCommonData& common_data);

    void accumulate_accel(const std::deque<AccelData>& accel_data);
    void accumulate_gyro(const std::deque<GyroData>& gyro_data);
    void accumulate_poses(const std::deque<PoseData>& pose_data);
    void accumulate_mocap(const std::deque<MocapPoseData>& mocap_data);
    // As linearizeCorners, sums only.
    template <typename Camera>
    void addCornerError(const CornerObservationData& corners, const Camera& camera);

    Scalar error = 0;
    Scalar reprojection_error = 0;
    int num_points = 0;
    std::uint64_t opt_size;
    const Se3Spline<N, Scalar>* spline;
};

extern template class LinearizeSplineOpt<5, double, SparseHashAccumulator<double>>;
extern template class ComputeErrorSplineOpt<5, double>;

}  // namespace calibcore

#endif
