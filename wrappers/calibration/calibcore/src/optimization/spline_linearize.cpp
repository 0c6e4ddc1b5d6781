/*
 * Linearizes and evaluates spline-based calibration residuals (accelerometer, gyroscope, pose,
 * motion-capture and corner reprojection) against an SE3 spline. LinearizeSplineOpt adds each
 * weighted squared residual to error. It also adds Jacobian products to the accumulator, at knot
 * offsets 6·(start index + k) with translation in the first three slots and rotation in the last
 * three, and at calibration offsets read from common_data. ComputeErrorSplineOpt repeats the same
 * residuals for the error alone. Accelerometer and gyroscope samples outside the spline's range
 * fail a check, and pose samples fail only when too early. Motion-capture and corner samples
 * outside [min, max) are skipped.
 */
#include "calibcore/optimization/spline_linearize.hpp"

#include <iostream>

#include "calibcore/camera/double_sphere_camera.hpp"
#include "calibcore/camera/extended_unified_camera.hpp"
#include "calibcore/camera/kannala_brandt_camera18.hpp"
#include "calibcore/camera/kannala_brandt_camera4.hpp"
#include "calibcore/camera/pinhole_camera.hpp"
#include "calibcore/camera/pinhole_radtan8_camera.hpp"
#include "calibcore/camera/unified_camera.hpp"
#include "util/lie_group.hpp"
#include "util/tool_error.hpp"

namespace calibcore {
namespace {

using Vec3 = Eigen::Vector3d;
using Vec6 = Eigen::Matrix<double, 6, 1>;
using Mat3 = Eigen::Matrix3d;
using Mat6 = Eigen::Matrix<double, 6, 6>;
using Spline = Se3Spline<5, double>;

// Prints the offending time and bound before the check fails; both ends of the range are
// inclusive.
void checkAccelTime(const Spline& spline, std::int64_t t) {
    if (t < spline.minTimeNs()) {
        std::cerr << "t " << t << " spline.minTime() " << spline.minTimeNs() << std::endl;
        QUORVANE_TOOL_CHECK(t >= spline.minTimeNs());
    }
    if (t > spline.maxTimeNs()) {
        std::cerr << "t " << t << " spline.maxTime() " << spline.maxTimeNs() << std::endl;
        QUORVANE_TOOL_CHECK(t <= spline.maxTimeNs());
    }
}

void checkGyroTime(const Spline& spline, std::int64_t t_ns) {
    QUORVANE_TOOL_CHECK(t_ns >= spline.minTimeNs());
    QUORVANE_TOOL_CHECK(t_ns <= spline.maxTimeNs());
}

// Only the lower bound is checked for pose samples.
void checkPoseTime(const Spline& spline, std::int64_t time_ns) {
    if (time_ns < spline.minTimeNs()) {
        std::cerr << "time " << time_ns << " spline.minTimeNs() " << spline.minTimeNs() << std::endl;
        QUORVANE_TOOL_CHECK(time_ns >= spline.minTimeNs());
    }
}

// The trajectory time of a motion-capture sample, or false when it lies
// outside [min, max) of the spline.
bool mocapTime(
    const Spline& spline, const MocapCalibration<double>& mocap, const MocapPoseData& sample, std::int64_t& t) {
    // The upper bound is exclusive here, unlike the inclusive accelerometer and gyroscope checks.
    t = sample.time_ns + mocap.time_offset_ns;
    return t >= spline.minTimeNs() && t < spline.maxTimeNs();
}

// T_e = T_m⁻¹·T_mw·T_w_i·T_ib.
util::SE3 mocapError(const MocapCalibration<double>& mocap, const MocapPoseData& sample, const util::SE3& T_w_i) {
    return (sample.pose.inverse() * mocap.T_mocap_world * T_w_i * mocap.T_imu_body).normalized();
}

// The decoupled coordinates (p_e, Log(R_e)).
Vec6 decoupledLog(const util::SE3& T) {
    Vec6 r;
    r << T.translation, util::logSO3<double>(T.rotation);
    return r;
}

// R(t)ᵀ·(a(t) + g) − c_a(a_m), as the error evaluator computes it.
Vec3 accelResidualValue(
    const Spline& spline, const AccelData& sample, const Calibration<double>& calib, const Vec3& gravity) {
    const Mat3 RT = spline.rotation_spline().evaluate(sample.time_ns).toRotationMatrix().transpose();
    const Vec3 acceleration = spline.position_spline().evaluate<2>(sample.time_ns);
    return RT * (acceleration + gravity) - calib.accel_bias.calibrate(sample.value);
}

// The IMU time of a corner observation, or false when it lies outside
// [min, max) of the spline.
bool cornerTime(
    const Spline& spline, const Calibration<double>& calib, const CornerObservationData& corners, std::int64_t& t) {
    // cam_time_offset_ns moves the camera timestamp onto the IMU clock before the range test.
    t = corners.time_ns + calib.cam_time_offset_ns;
    return t >= spline.minTimeNs() && t < spline.maxTimeNs();
}

// The sums of one observation's corners seen through T_c_w, with their
// blocks when `blocks` is set.
template <typename Camera>
CornerErrorSums sumCorners(const LinearizeBase<double>& base, const CornerObservationData& corners,
    const Eigen::Matrix4d& T_c_w, const Camera& camera,
    typename LinearizeBase<double>::template PoseCalibH<Camera::N>* blocks) {
    CornerErrorSums sums;
    // Loops over positions; corner_ids.at fails when an id is missing, while surplus ids are
    // ignored.
    for (std::size_t i = 0; i < corners.points.size(); ++i) {
        base.linearize_point(corners.points[i], corners.corner_ids.at(i), T_c_w, camera, blocks, sums.error,
            sums.num_points, sums.reprojection_error);
    }
    return sums;
}

}  // namespace

template <int N, typename Scalar, typename Accumulator>
LinearizeSplineOpt<N, Scalar, Accumulator>::LinearizeSplineOpt(
    std::uint64_t opt_size_, const Se3Spline<N, Scalar>* spline_, const CalibCommonData& common_data_)
    : opt_size(opt_size_), spline(spline_) {
    QUORVANE_TOOL_CHECK(spline);
    this->common_data = common_data_;
    // Each linearizer starts from an empty accumulator of opt_size rows.
    accum.reset(int(opt_size));
}

template <int N, typename Scalar, typename Accumulator>
template <typename Derived>
void LinearizeSplineOpt<N, Scalar, Accumulator>::add_knot_block(
    std::uint64_t start_i, std::uint64_t start_j, const Eigen::MatrixBase<Derived>& block) {
    // Only the start of a block is checked against opt_size, not its far edge.
    QUORVANE_TOOL_CHECK(start_i < opt_size);
    QUORVANE_TOOL_CHECK(start_j < opt_size);
    accum.add_hessian_block(int(start_i), int(start_j), block);
}

template <int N, typename Scalar, typename Accumulator>
void LinearizeSplineOpt<N, Scalar, Accumulator>::accumulate_accel(const std::deque<AccelData>& accel_data) {
    const CalibCommonData& cd = this->common_data;
    const auto W = cd.accel_weights.asDiagonal();
    const std::uint64_t o_b = cd.imu_offset;
    // The IMU block holds the 9 accelerometer-bias parameters at imu_offset, 12 gyro-bias
    // parameters from +9, and gravity from 9 + 12 = 21.
    const std::uint64_t o_g = cd.imu_offset + 21;
    for (const AccelData& sample : accel_data) {
        checkAccelTime(*spline, sample.time_ns);
        typename Se3Spline<N, Scalar>::AccelPosSO3JacobianStruct J;
        Eigen::Matrix<Scalar, 3, 9> J_bias;
        Mat3 J_g;
        const Vec3 r =
            spline->accelResidual(sample.time_ns, sample.value, cd.calib->accel_bias, *cd.gravity, J, &J_bias, &J_g);
        // With opt_imu_scale off, only the first three of the nine bias columns keep derivatives.
        // The other six get no gradient or coupling.
        if (!cd.opt_imu_scale) J_bias.template rightCols<6>().setZero();
        error += r.transpose() * W * r;

        // Knot pairs are added only for j ≤ k, so each block's row offset is at least its column
        // offset, in the lower triangle the LDLT reads.
        for (int k = 0; k < N; ++k) {
            const std::uint64_t o_k = 6 * (J.start_idx + std::size_t(k));
            const Eigen::Matrix<Scalar, 3, 6>& J_k = J.knot_jacobians[std::size_t(k)];
            const Eigen::Matrix<Scalar, 6, 3> JkT_W = J_k.transpose() * W;
            for (int j = 0; j <= k; ++j)
                add_knot_block(o_k, 6 * (J.start_idx + std::size_t(j)), JkT_W * J.knot_jacobians[std::size_t(j)]);
            accum.add_hessian_block(int(o_b), int(o_k), J_bias.transpose() * W * J_k);
            // Gravity rows appear only when gravity is optimized, and otherwise they stay empty.
            if (cd.opt_gravity) accum.add_hessian_block(int(o_g), int(o_k), J_g.transpose() * W * J_k);
            accum.add_gradient_segment(int(o_k), JkT_W * r);
        }
        const Eigen::Matrix<Scalar, 9, 3> JbT_W = J_bias.transpose() * W;
        accum.add_hessian_block(int(o_b), int(o_b), JbT_W * J_bias);
        if (cd.opt_gravity) {
            const Mat3 JgT_W = J_g.transpose() * W;
            accum.add_hessian_block(int(o_g), int(o_b), JgT_W * J_bias);
            accum.add_hessian_block(int(o_g), int(o_g), JgT_W * J_g);
        }
        accum.add_gradient_segment(int(o_b), JbT_W * r);
        if (cd.opt_gravity) accum.add_gradient_segment(int(o_g), J_g.transpose() * W * r);
    }
}

template <int N, typename Scalar, typename Accumulator>
void LinearizeSplineOpt<N, Scalar, Accumulator>::accumulate_gyro(const std::deque<GyroData>& gyro_data) {
    const CalibCommonData& cd = this->common_data;
    const auto W = cd.gyro_weights.asDiagonal();
    // Gyro bias starts nine slots after imu_offset, past the accelerometer bias.
    const std::uint64_t o_gb = cd.imu_offset + 9;
    for (const GyroData& sample : gyro_data) {
        checkGyroTime(*spline, sample.time_ns);
        typename So3Spline<N, Scalar>::JacobianStruct J;
        Eigen::Matrix<Scalar, 3, 12> J_bias;
        const Vec3 r = spline->gyroscopeResidual(sample.time_ns, sample.value, cd.calib->gyro_bias, &J, &J_bias);
        // With opt_imu_scale off, only the first three of twelve gyro-bias columns stay.
        if (!cd.opt_imu_scale) J_bias.template rightCols<9>().setZero();
        error += r.transpose() * W * r;

        for (int k = 0; k < N; ++k) {
            // +3 selects the rotation half of each knot, since the gyroscope residual depends on
            // rotation only.
            const std::uint64_t q_k = 6 * (J.start_idx + std::size_t(k)) + 3;
            const Mat3 JkT_W = J.knot_jacobians[std::size_t(k)].transpose() * W;
            for (int j = 0; j <= k; ++j)
                add_knot_block(q_k, 6 * (J.start_idx + std::size_t(j)) + 3, JkT_W * J.knot_jacobians[std::size_t(j)]);
            accum.add_hessian_block(int(o_gb), int(q_k), J_bias.transpose() * W * J.knot_jacobians[std::size_t(k)]);
            accum.add_gradient_segment(int(q_k), JkT_W * r);
        }
        const Eigen::Matrix<Scalar, 12, 3> JbT_W = J_bias.transpose() * W;
        accum.add_hessian_block(int(o_gb), int(o_gb), JbT_W * J_bias);
        accum.add_gradient_segment(int(o_gb), JbT_W * r);
    }
}

template <int N, typename Scalar, typename Accumulator>
void LinearizeSplineOpt<N, Scalar, Accumulator>::accumulate_poses(const std::deque<PoseData>& pose_data) {
    const Scalar w = this->common_data.pose_weight;
    for (const PoseData& sample : pose_data) {
        checkPoseTime(*spline, sample.time_ns);
        typename RdSpline<3, N, Scalar>::JacobianStruct J_pos;
        typename So3Spline<N, Scalar>::JacobianStruct J_rot;
        const Vec3 r_p =
            spline->position_spline().template evaluate<0>(sample.time_ns, &J_pos) - sample.pose.translation;
        const Vec3 r_R = spline->rotationResidual(sample.time_ns, sample.pose.rotation, &J_rot);
        // Both halves use the same knot offsets, so the position and rotation splines must report
        // the same first knot.
        QUORVANE_TOOL_CHECK(J_pos.start_idx == J_rot.start_idx);
        error += w * (r_p.squaredNorm() + r_R.squaredNorm());

        for (int k = 0; k < N; ++k) {
            const std::size_t kk = std::size_t(k);
            const std::uint64_t o_k = 6 * (J_pos.start_idx + kk);
            for (int j = 0; j <= k; ++j) {
                const std::size_t jj = std::size_t(j);
                const std::uint64_t o_j = 6 * (J_pos.start_idx + jj);
                // The position Jacobian for knot k is knot_weights[k]·I. Example: weights 0.5 and
                // 0.25 with w = 2 give a block of 0.25·I.
                add_knot_block(o_k, o_j, (w * J_pos.knot_weights[kk] * J_pos.knot_weights[jj]) * Mat3::Identity());
                add_knot_block(o_k + 3, o_j + 3, w * J_rot.knot_jacobians[kk].transpose() * J_rot.knot_jacobians[jj]);
            }
            accum.add_gradient_segment(int(o_k), w * J_pos.knot_weights[kk] * r_p);
            accum.add_gradient_segment(int(o_k + 3), w * J_rot.knot_jacobians[kk].transpose() * r_R);
        }
    }
}

// With D = ∂r/∂(right increment of T_e) = diag(R_e, Jr⁻¹(Log R_e)), and
// T_e·Exp(Adj(B⁻¹)·ξ) = T_e·B⁻¹·Exp(ξ)·B for a right increment ξ inserted
// before the factors B:
//   T_w_i: M1 = D·Adj(T_ib⁻¹); T_mw: M2 = D·Adj((T_w_i·T_ib)⁻¹); T_ib: M3 = D;
//   time offset: M1·(body velocities of the spline at t).
template <int N, typename Scalar, typename Accumulator>
void LinearizeSplineOpt<N, Scalar, Accumulator>::accumulate_mocap(const std::deque<MocapPoseData>& mocap_data) {
    const CalibCommonData& cd = this->common_data;
    const MocapCalibration<Scalar>& mocap = *cd.mocap_calib;
    const Scalar w = cd.mocap_weight;
    // Motion-capture calibration fills slots from m: T_mocap_world at m..m+5, T_imu_body at
    // m+6..m+11 and the time offset at m+12. The corner code puts the camera time offset next, at
    // m+13.
    const int m = int(cd.mocap_offset);
    for (const MocapPoseData& sample : mocap_data) {
        std::int64_t t = 0;
        // Skipped samples add neither error nor blocks.
        if (!mocapTime(*spline, mocap, sample, t)) continue;
        typename Se3Spline<N, Scalar>::PoseKnotJacobianStruct J;
        const util::SE3 T_w_i = spline->poseAtWithJacobians(t, &J);
        const Vec6 r = decoupledLog(mocapError(mocap, sample, T_w_i));
        error += w * r.squaredNorm();

        // D is evaluated at the residual itself, so it matches the linearization point.
        const Mat6 D = util::rightJacobianInverseDecoupledSE3<Scalar>(r);
        const Mat6 M1 = D * util::adjointSE3<Scalar>(mocap.T_imu_body.inverse());
        const Mat6 M2 = D * util::adjointSE3<Scalar>((T_w_i * mocap.T_imu_body).inverse());
        const Mat6& M3 = D;
        // Sliding the sample time moves the spline pose by its body velocities, mapped through M1
        // like a pose increment.
        const Vec6 d_t = M1 * spline->bodyVelocitiesAt(t);

        for (int k = 0; k < N; ++k) {
            const std::size_t kk = std::size_t(k);
            const std::uint64_t o_k = 6 * (J.start_idx + kk);
            const Mat6 A_k = M1 * J.knot_jacobians[kk];  // ∂r/∂(knot s+k)
            // The knot pair block is w·A_kᵀ·A_j with A_j = M1·J_j.
            for (int j = 0; j <= k; ++j)
                add_knot_block(o_k, 6 * (J.start_idx + std::size_t(j)),
                    w * A_k.transpose() * M1 * J.knot_jacobians[std::size_t(j)]);
            accum.add_gradient_segment(int(o_k), w * A_k.transpose() * r);
            // The time-offset row is 1×6 because d_t is a single column.
            accum.add_hessian_block(m, int(o_k), w * M2.transpose() * A_k);
            accum.add_hessian_block(m + 6, int(o_k), w * M3.transpose() * A_k);
            accum.add_hessian_block(m + 12, int(o_k), w * d_t.transpose() * A_k);
        }
        // Among the calibration blocks only one of each symmetric pair is added, for example (m+6,
        // m) but not (m, m+6).
        accum.add_hessian_block(m, m, w * M2.transpose() * M2);
        accum.add_hessian_block(m + 6, m, w * M3.transpose() * M2);
        accum.add_hessian_block(m + 6, m + 6, w * M3.transpose() * M3);
        accum.add_hessian_block(m + 12, m, w * d_t.transpose() * M2);
        accum.add_hessian_block(m + 12, m + 6, w * d_t.transpose() * M3);
        accum.add_hessian_block(m + 12, m + 12, w * d_t.transpose() * d_t);
        accum.add_gradient_segment(m, w * M2.transpose() * r);
        accum.add_gradient_segment(m + 6, w * M3.transpose() * r);
        accum.add_gradient_segment(m + 12, w * d_t.transpose() * r);
    }
}

// Blocks by the chain rule of the header: ξ = D·d for the pose's right
// increment d, ξ = −e for T_i_c's, ξ = D·v·δ for the time offset's.
template <int N, typename Scalar, typename Accumulator>
template <typename Camera>
void LinearizeSplineOpt<N, Scalar, Accumulator>::linearizeCorners(
    const CornerObservationData& corners, const Camera& camera) {
    const CalibCommonData& cd = this->common_data;
    const std::size_t c = std::size_t(corners.camera);
    const util::SE3& T_i_c = cd.calib->T_i_c.at(c);
    const int x = int(cd.extrinsic_offsets->at(c));
    const int n = int(cd.intrinsic_offsets->at(c));
    // Slot of the camera time offset, placed after the 13 motion-capture slots.
    const int u = int(cd.mocap_offset + 13);
    std::int64_t t = 0;
    // Corners outside the spline are skipped and don't count toward num_points.
    if (!cornerTime(*spline, *cd.calib, corners, t)) return;

    typename Se3Spline<N, Scalar>::PoseKnotJacobianStruct J;
    const util::SE3 T_w_i = spline->poseAtWithJacobians(t, &J);
    const Eigen::Matrix4d T_c_w = (T_w_i * T_i_c).inverse().matrix();
    typename LinearizeBase<Scalar>::template PoseCalibH<Camera::N> blocks;
    const CornerErrorSums sums = sumCorners(*this, corners, T_c_w, camera, &blocks);
    error += sums.error;
    reprojection_error += sums.reprojection_error;
    num_points += sums.num_points;

    const Mat6& P = blocks.pose_hessian;
    const Vec6& y = blocks.pose_gradient;
    const auto& Q = blocks.intrinsics_pose_hessian;
    // D maps the IMU pose's right increment to the left increment of T_c_w: the −Adj(T_i_c⁻¹) the
    // pose-corner linearizer calls A.
    const Mat6 D = -util::adjointSE3<Scalar>(T_i_c.inverse());
    const Mat6 H_T = D.transpose() * P * D;
    // dξ/dδ of the time offset, D·v.
    const Vec6 Dv = cd.opt_cam_time_offset ? Vec6(D * spline->bodyVelocitiesAt(t)) : Vec6::Zero();

    for (int k = 0; k < N; ++k) {
        const std::size_t kk = std::size_t(k);
        const int o_k = int(6 * (J.start_idx + kk));
        const Mat6& J_k = J.knot_jacobians[kk];
        const Mat6 DJ_k = D * J_k;
        const Mat6 JkT_HT = J_k.transpose() * H_T;
        for (int j = 0; j <= k; ++j) {
            const int o_j = int(6 * (J.start_idx + std::size_t(j)));
            accum.add_hessian_block(o_k, o_j, JkT_HT * J.knot_jacobians[std::size_t(j)]);
        }
        // Every camera's extrinsic, camera 0 included, is coupled here with all six slots; the
        // sign comes from ξ = −e.
        accum.add_hessian_block(x, o_k, -P * DJ_k);
        // Intrinsic couplings are added only when intrinsics are optimized, leaving their rows
        // empty otherwise.
        if (cd.opt_intrinsics) accum.add_hessian_block(n, o_k, Q * DJ_k);
        if (cd.opt_cam_time_offset) accum.add_hessian_block(u, o_k, Dv.transpose() * P * DJ_k);
        accum.add_gradient_segment(o_k, DJ_k.transpose() * y);
    }
    // The extrinsic diagonal is the plain corner block because ξ = −e and (−1)·P·(−1) = P.
    accum.add_hessian_block(x, x, P);
    accum.add_gradient_segment(x, -y);
    if (cd.opt_intrinsics) {
        accum.add_hessian_block(n, x, -Q);
        accum.add_hessian_block(n, n, blocks.intrinsics_hessian);
        accum.add_gradient_segment(n, blocks.intrinsics_gradient);
    }
    if (cd.opt_cam_time_offset) {
        accum.add_hessian_block(u, x, -Dv.transpose() * P);
        if (cd.opt_intrinsics) accum.add_hessian_block(u, n, (Q * Dv).transpose());
        accum.add_hessian_block(u, u, Dv.transpose() * P * Dv);
        accum.add_gradient_segment(u, Dv.transpose() * y);
    }
}

template <int N, typename Scalar>
ComputeErrorSplineOpt<N, Scalar>::ComputeErrorSplineOpt(
    std::uint64_t opt_size_, const Se3Spline<N, Scalar>* spline_, const CalibCommonData& common_data_)
    : opt_size(opt_size_), spline(spline_) {
    // The error variant keeps no accumulator and only needs a spline.
    QUORVANE_TOOL_CHECK(spline);
    this->common_data = common_data_;
}

template <int N, typename Scalar>
void ComputeErrorSplineOpt<N, Scalar>::accumulate_accel(const std::deque<AccelData>& accel_data) {
    const CalibCommonData& cd = this->common_data;
    for (const AccelData& sample : accel_data) {
        checkAccelTime(*spline, sample.time_ns);
        const Vec3 r = accelResidualValue(*spline, sample, *cd.calib, *cd.gravity);
        error += r.transpose() * cd.accel_weights.asDiagonal() * r;
    }
}

template <int N, typename Scalar>
void ComputeErrorSplineOpt<N, Scalar>::accumulate_gyro(const std::deque<GyroData>& gyro_data) {
    const CalibCommonData& cd = this->common_data;
    for (const GyroData& sample : gyro_data) {
        checkGyroTime(*spline, sample.time_ns);
        const Vec3 r = spline->gyroscopeResidual(sample.time_ns, sample.value, cd.calib->gyro_bias);
        error += r.transpose() * cd.gyro_weights.asDiagonal() * r;
    }
}

template <int N, typename Scalar>
void ComputeErrorSplineOpt<N, Scalar>::accumulate_poses(const std::deque<PoseData>& pose_data) {
    const Scalar w = this->common_data.pose_weight;
    for (const PoseData& sample : pose_data) {
        checkPoseTime(*spline, sample.time_ns);
        const Vec3 r_p = spline->position_spline().template evaluate<0>(sample.time_ns) - sample.pose.translation;
        const Vec3 r_R = spline->rotationResidual(sample.time_ns, sample.pose.rotation);
        error += w * (r_p.squaredNorm() + r_R.squaredNorm());
    }
}

template <int N, typename Scalar>
void ComputeErrorSplineOpt<N, Scalar>::accumulate_mocap(const std::deque<MocapPoseData>& mocap_data) {
    const CalibCommonData& cd = this->common_data;
    for (const MocapPoseData& sample : mocap_data) {
        std::int64_t t = 0;
        // Uses the same skip rule as the linearizer, so both report errors over the same samples.
        if (!mocapTime(*spline, *cd.mocap_calib, sample, t)) continue;
        const Vec6 r = decoupledLog(mocapError(*cd.mocap_calib, sample, spline->poseAt(t)));
        error += cd.mocap_weight * r.squaredNorm();
    }
}

template <int N, typename Scalar>
template <typename Camera>
void ComputeErrorSplineOpt<N, Scalar>::addCornerError(const CornerObservationData& corners, const Camera& camera) {
    const CalibCommonData& cd = this->common_data;
    const util::SE3& T_i_c = cd.calib->T_i_c.at(std::size_t(corners.camera));
    std::int64_t t = 0;
    // The same range rule as linearizeCorners, so both count the same corners.
    if (!cornerTime(*spline, *cd.calib, corners, t)) return;
    const Eigen::Matrix4d T_c_w = (spline->poseAt(t) * T_i_c).inverse().matrix();
    const CornerErrorSums sums = sumCorners<Camera>(*this, corners, T_c_w, camera, nullptr);
    error += sums.error;
    reprojection_error += sums.reprojection_error;
    num_points += sums.num_points;
}

// Only order 5 with double and the sparse hash accumulator is compiled.
template class LinearizeSplineOpt<5, double, SparseHashAccumulator<double>>;
template class ComputeErrorSplineOpt<5, double>;

// The templated corner methods are defined in this file, so each camera model needs an
// instantiation from this macro to link.
#define CALIBCORE_SPLINE_CORNERS(Camera) \
    template void LinearizeSplineOpt<5, double, SparseHashAccumulator<double>>::linearizeCorners<Camera>( \
        const CornerObservationData&, const Camera&); \
    template void ComputeErrorSplineOpt<5, double>::addCornerError<Camera>(const CornerObservationData&, const Camera&);
CALIBCORE_SPLINE_CORNERS(ExtendedUnifiedCamera<double>)
CALIBCORE_SPLINE_CORNERS(DoubleSphereCamera<double>)
CALIBCORE_SPLINE_CORNERS(KannalaBrandtCamera4<double>)
CALIBCORE_SPLINE_CORNERS(KannalaBrandtCamera18<double>)
CALIBCORE_SPLINE_CORNERS(UnifiedCamera<double>)
CALIBCORE_SPLINE_CORNERS(PinholeCamera<double>)
CALIBCORE_SPLINE_CORNERS(PinholeRadtan8Camera<double>)
#undef CALIBCORE_SPLINE_CORNERS

}  // namespace calibcore
