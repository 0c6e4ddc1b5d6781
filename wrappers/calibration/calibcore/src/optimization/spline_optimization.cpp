/*
 * Fits a time-parametrised SE3 spline, together with IMU biases, gravity, camera extrinsics and
 * intrinsics, and motion-capture alignment and time offsets, to pose, corner, motion-capture,
 * accelerometer and gyroscope samples. The add*Sample methods collect samples, and all except
 * motion capture widen the time range. fitInitialSpline seeds the knots, lays out the state
 * vector, trims motion-capture samples and binds the shared residual context; it must run before
 * levenbergMarquardtStep, which checks for it. Each step linearises the selected residuals into a
 * sparse Hessian and hands it to the damped-attempt loop, whose SplineAttempts backs up,
 * increments, evaluates and restores this object's state, while damping state persists in members
 * between steps.
 */
#include "calibcore/optimization/spline_optimization.hpp"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <limits>
#include <type_traits>
#include <utility>

#include "calibcore/optimization/levenberg_marquardt.hpp"
#include "calibcore/optimization/spline_linearize.hpp"
#include "util/lie_group.hpp"
#include "util/tool_error.hpp"

namespace calibcore {
namespace {

// Which residuals a step linearises and evaluates.
struct SplineResidualSwitches {
    bool poses = false;
    bool corners = false;
    bool mocap = false;
};

// Every residual of the problem the switches select, in one order for the
// lineariser and the error evaluator: poses, corners (each by the model its
// camera holds), motion capture, accelerometer, gyroscope.
template <typename Evaluator, typename Problem>
void accumulateResiduals(Evaluator& evaluator, const Problem& problem, const SplineResidualSwitches& switches) {
    // True for every evaluator except the error-only ComputeErrorSplineOpt, which gets
    // addCornerError instead of linearizeCorners; the branch is resolved at compile time, so each
    // evaluator only needs the corner method it actually calls.
    constexpr bool linearize = !std::is_same<Evaluator, ComputeErrorSplineOpt<5, double>>::value;
    if (switches.poses) evaluator.accumulate_poses(problem.pose_samples);
    if (switches.corners) {
        for (const CornerObservationData& corners : problem.corner_samples) {
            // visit hands the lambda the camera's concrete model type; at() throws
            // std::out_of_range for a camera index with no intrinsics, and a negative index wraps
            // to a huge size_t and throws too.
            problem.calib->intrinsics.at(std::size_t(corners.camera)).visit([&](const auto& camera) {
                if constexpr (linearize)
                    evaluator.linearizeCorners(corners, camera);
                else
                    evaluator.addCornerError(corners, camera);
            });
        }
    }
    if (switches.mocap) evaluator.accumulate_mocap(problem.mocap_samples);
    // Accelerometer and gyroscope residuals have no switch and are summed on every call.
    evaluator.accumulate_accel(problem.accel_samples);
    evaluator.accumulate_gyro(problem.gyro_samples);
}

// The spline problem's state as the damped attempts see it: the spline,
// the calibration record, the motion-capture record and gravity, backed up
// whole before every attempt.
class SplineAttempts final : public LevenbergMarquardtProblem {
public:
    // Only the spline is copied here; the calibration, motion-capture and gravity backups hold
    // meaningful values only once back_up has run.
    SplineAttempts(SplineOptimization<5, double>& problem, const SplineResidualSwitches& switches)
        : problem_(problem), switches_(switches), spline_backup_(problem.spline) {}

    void back_up() override {
        spline_backup_ = problem_.spline;
        calib_backup_ = *problem_.calib;
        mocap_backup_ = *problem_.mocap_calib;
        gravity_backup_ = problem_.gravity;
    }

    // An increment that would carry a time offset out of the 64-bit
    // nanosecond range is not applied; its attempt evaluates to no number
    // and is rejected.
    void apply_increment(const Eigen::VectorXd& increment) override {
        // m is the start of the 14 motion-capture entries; entries m + 12 and m + 13 are the
        // motion-capture and camera time offsets in seconds, in the same places applyIncrement
        // reads them.
        const Eigen::Index m = Eigen::Index(problem_.mocap_offset);
        refused_ = !time_increment_fits(problem_.mocap_calib->time_offset_ns, increment[m + 12]) ||
            !time_increment_fits(problem_.calib->cam_time_offset_ns, increment[m + 13]);
        // When refused, no part of the state changes, so a following restore still returns exactly
        // to the backup.
        if (!refused_) problem_.applyIncrement(increment, problem_.intrinsic_offsets);
    }

    CornerErrorSums evaluate() const override {
        const double nan = std::numeric_limits<double>::quiet_NaN();
        // Residuals are not evaluated here, since the increment was never applied; only the NaN
        // sums report the attempt.
        if (refused_) return CornerErrorSums{nan, 0, nan};
        // Evaluates the same residual set with the same switches as the linearisation, so the
        // errors before and after an attempt compare like for like.
        ComputeErrorSplineOpt<5, double> sum(problem_.state_size, &problem_.spline, problem_.common_data);
        accumulateResiduals(sum, problem_, switches_);
        return CornerErrorSums{sum.error, sum.num_points, sum.reprojection_error};
    }

    // Puts back exactly the four parts back_up copied; everything applyIncrement changes lies in
    // one of them.
    void restore() override {
        problem_.spline = spline_backup_;
        *problem_.calib = calib_backup_;
        *problem_.mocap_calib = mocap_backup_;
        problem_.gravity = gravity_backup_;
    }

private:
    SplineOptimization<5, double>& problem_;
    SplineResidualSwitches switches_;
    Se3Spline<5, double> spline_backup_;
    Calibration<double> calib_backup_;
    MocapCalibration<double> mocap_backup_;
    Eigen::Vector3d gravity_backup_ = Eigen::Vector3d::Zero();
    // Set by each apply_increment and read by the evaluate that follows it.
    bool refused_ = false;
};

}  // namespace

// Example: a 10 s span at 0.1 s spacing gives 100 + 6 = 106 knots; a 10.05 s span gives the same
// count, because integer division drops the partial spacing.
std::size_t initial_knot_count(std::int64_t span_ns, std::int64_t spacing_ns) {
    return std::size_t(span_ns / spacing_ns + 6);
}

std::size_t coarse_knot_count(std::int64_t span_ns) {
    // Computed in double and truncated by the cast; a span of 25.5 coarse spacings gives 25.5 + 6
    // = 31.5, so 31 knots.
    return std::size_t(double(span_ns) / double(kCoarseSplineSpacingNs) + 5 + 1);
}

bool time_increment_fits(std::int64_t old_ns, double increment_seconds) {
    // The sum is checked in double before any conversion, since converting a non-finite or
    // out-of-range double to int64_t is undefined behaviour.
    const double sum = double(old_ns) + increment_seconds * 1e9;
    // 2^63 is exactly representable; every finite double in (−2^63 − 1, 2^63)
    // truncates to a representable value.
    constexpr double limit = 9223372036854775808.0;
    return std::isfinite(sum) && sum > -limit - 1 && sum < limit;
}

std::int64_t add_seconds_to_time_ns(std::int64_t old_ns, double increment_seconds) {
    QUORVANE_TOOL_CHECK(time_increment_fits(old_ns, increment_seconds));
    // Example: old_ns 1000 and an increment of 2e-6 s give 1000 + 2000 = 3000 ns; the cast
    // truncates toward zero, so sub-nanosecond parts are dropped.
    return std::int64_t(double(old_ns) + increment_seconds * 1e9);
}

// lambda is the starting damping; the spline starts at time 0, and fit_knots_to_poses later moves
// its start to the earliest sample time.
template <int N, typename Scalar>
SplineOptimization<N, Scalar>::SplineOptimization(std::int64_t spacing_ns, double initial_lambda)
    : lambda(initial_lambda), spline(spacing_ns, 0), spline_spacing_ns(spacing_ns) {}

template <int N, typename Scalar>
void SplineOptimization<N, Scalar>::widen_time_range(std::int64_t time_ns) {
    min_time_ns = std::min(min_time_ns, time_ns);
    max_time_ns = std::max(max_time_ns, time_ns);
}

template <int N, typename Scalar>
void SplineOptimization<N, Scalar>::addAccelSample(std::int64_t time_ns, const Vec3& value) {
    accel_samples.push_back(AccelData{time_ns, value});
    widen_time_range(time_ns);
}

template <int N, typename Scalar>
void SplineOptimization<N, Scalar>::addGyroSample(std::int64_t time_ns, const Vec3& value) {
    gyro_samples.push_back(GyroData{time_ns, value});
    widen_time_range(time_ns);
}

template <int N, typename Scalar>
void SplineOptimization<N, Scalar>::addPoseSample(std::int64_t time_ns, const SE3& pose) {
    pose_samples.push_back(PoseData{time_ns, pose});
    widen_time_range(time_ns);
}

template <int N, typename Scalar>
void SplineOptimization<N, Scalar>::addMocapSample(std::int64_t time_ns, const SE3& pose) {
    // Unlike the other samples, motion-capture times do not widen the spline's range;
    // trim_mocap_samples later drops the ones near or past its ends.
    mocap_samples.push_back(MocapPoseData{time_ns, pose});
}

template <int N, typename Scalar>
void SplineOptimization<N, Scalar>::addCornerObservation(std::int64_t time_ns, std::int32_t camera,
    const std::vector<Eigen::Vector2d>& points, const std::vector<std::int32_t>& corner_ids) {
    corner_samples.push_back(CornerObservationData{time_ns, camera, points, corner_ids});
    widen_time_range(time_ns);
}

template <int N, typename Scalar>
void SplineOptimization<N, Scalar>::fitInitialSpline() {
    // Pose samples seed the knots, and calib and mocap_calib are read by both the layout and the
    // residual context.
    QUORVANE_TOOL_CHECK(!pose_samples.empty() && calib && mocap_calib);
    last_mean_reprojection_error = 0;
    consecutive_rejections = 0;
    // A spline that already has knots is kept as it is, so only a spline with no knots is seeded
    // from poses.
    if (spline.num_knots() == 0) fit_knots_to_poses();
    // The order matters: the layout needs the knot count, trimming needs the spline's time range,
    // and the context needs the layout's offsets.
    computeStateLayout();
    trim_mocap_samples();
    fill_common_data();
}

// The coarse spline's knot k takes the latest pose sample at or before
// start + k·0.2 s − 0.4 s + 2·spacing: a knot of an order-5 spline weighs
// most two spacings after its own time. The fine knots are the coarse
// spline's poses at their own times, which it covers: its range ends at
// least 0.2 s − 1 ns after max_time_ns, the last fine knot time at most
// 5 spacings after it.
template <int N, typename Scalar>
void SplineOptimization<N, Scalar>::fit_knots_to_poses() {
    const std::int64_t span_ns = max_time_ns - min_time_ns;
    spline.set_start_time_ns(min_time_ns);
    const std::size_t n = initial_knot_count(span_ns, spline_spacing_ns);
    const SE3& first_pose = pose_samples.front().pose;
    spline.resetKnots(first_pose, n);

    const std::size_t c = coarse_knot_count(span_ns);
    Se3Spline<N, Scalar> coarse(kCoarseSplineSpacingNs, min_time_ns);
    coarse.resetKnots(first_pose, c);
    std::size_t i = 0;
    for (std::size_t k = 0; k < c; ++k) {
        // Computed in double, so the knot time is rounded to double precision before the shift
        // below.
        std::int64_t target = std::int64_t(double(k) * double(kCoarseSplineSpacingNs) + double(min_time_ns));
        // i only moves forward, so the scan relies on pose_samples being in time order; targets
        // before the second sample take the first pose, and targets past the last sample take the
        // last pose.
        target = std::int64_t(double(target) - 2.0 * double(kCoarseSplineSpacingNs) + 2.0 * double(spline_spacing_ns));
        while (i + 1 < pose_samples.size() && pose_samples[i + 1].time_ns <= target) ++i;
        coarse.reset_knot_at(k, pose_samples[i].pose);
    }
    for (std::size_t j = 0; j < n; ++j) {
        // Fine knot j sits at its own time, start + j·spacing, and copies the coarse spline's pose
        // there.
        const std::int64_t t = std::int64_t(j) * spline_spacing_ns + min_time_ns;
        spline.reset_knot_at(j, coarse.poseAt(t));
    }
}

template <int N, typename Scalar>
void SplineOptimization<N, Scalar>::computeStateLayout() {
    QUORVANE_TOOL_CHECK(calib != nullptr);
    // Layout: 6 entries per knot, then 24 IMU entries (9 accelerometer bias, 12 gyroscope bias, 3
    // gravity, as applyIncrement reads them), 6 extrinsic entries per camera, each camera's
    // intrinsics, and finally 14 motion-capture entries. Example: 100 knots and two cameras with 8
    // parameters each give imu_offset 600, extrinsics at 624 and 630, intrinsics at 636 and 644,
    // mocap_offset 652 and state_size 666.
    const std::uint64_t K = spline.num_knots();
    imu_offset = 6 * K;
    extrinsic_offsets.assign(1, 6 * K + 24);
    for (std::size_t c = 0; c < calib->intrinsics.size(); ++c)
        extrinsic_offsets.push_back(extrinsic_offsets.back() + 6);
    // intrinsic_offsets ends with one entry past the last camera, equal to mocap_offset;
    // applyIncrement takes that last entry as the motion-capture start.
    intrinsic_offsets.assign(1, extrinsic_offsets.back());
    for (const CameraModelVariant& camera : calib->intrinsics)
        intrinsic_offsets.push_back(intrinsic_offsets.back() + std::uint64_t(camera.parameter_count()));
    mocap_offset = intrinsic_offsets.back();
    state_size = mocap_offset + 14;
}

template <int N, typename Scalar>
void SplineOptimization<N, Scalar>::trim_mocap_samples() {
    // Samples at or within one spacing of either end of the spline range, or beyond it, are
    // dropped; the samples in between keep their order.
    const std::int64_t low = spline.minTimeNs() + spline.spacingNs();
    const std::int64_t high = spline.maxTimeNs() - spline.spacingNs();
    while (!mocap_samples.empty() && mocap_samples.front().time_ns <= low) mocap_samples.pop_front();
    while (!mocap_samples.empty() && mocap_samples.back().time_ns >= high) mocap_samples.pop_back();
}

// Per-axis weights 1 / σ² of a sample with the discrete-time noise
// σ = σ_c·√rate of the continuous-time noise density σ_c.
template <int N, typename Scalar>
void SplineOptimization<N, Scalar>::fill_common_data() {
    // The context stores pointers to this object's members, so it stays bound to this object and
    // sees every change applyIncrement makes to them.
    common_data.calib = calib.get();
    common_data.mocap_calib = mocap_calib.get();
    common_data.calib_corner_pos_3d = &calib_corner_pos_3d;
    common_data.gravity = &gravity;
    common_data.intrinsic_offsets = &intrinsic_offsets;
    common_data.extrinsic_offsets = &extrinsic_offsets;
    common_data.mocap_offset = mocap_offset;
    common_data.imu_offset = imu_offset;
    common_data.opt_gravity = true;
    common_data.pose_weight = Scalar(pose_weight);
    // Example: a 200 Hz rate and σ_c = 0.01 give σ ≈ 0.1414 and a weight of 1 / 0.02 = 50.
    const Scalar rate_sqrt = std::sqrt(calib->imu_update_rate);
    for (int a = 0; a < 3; ++a) {
        const Scalar gyro_std = rate_sqrt * calib->gyro_noise_std[a];
        const Scalar accel_std = rate_sqrt * calib->accel_noise_std[a];
        common_data.gyro_weights[a] = Scalar(1) / (gyro_std * gyro_std);
        common_data.accel_weights[a] = Scalar(1) / (accel_std * accel_std);
    }
    // Motion-capture residuals take the same weight as pose residuals.
    common_data.mocap_weight = Scalar(pose_weight);
}

template <int N, typename Scalar>
void SplineOptimization<N, Scalar>::applyIncrement(const VecX& x, const std::vector<std::uint64_t>& offsets) {
    // The increment must have exactly the length computeStateLayout set.
    QUORVANE_TOOL_CHECK(std::uint64_t(x.size()) == state_size && calib && mocap_calib);
    const std::size_t K = spline.num_knots();
    // Each knot takes its own 6-entry block, with the position change in the first three entries
    // and the rotation change in the last three.
    for (std::size_t k = 0; k < K; ++k) spline.applyKnotIncrement(k, x.template segment<6>(Eigen::Index(6 * k)));
    const Eigen::Index o = Eigen::Index(6 * K);
    calib->accel_bias.values += x.template segment<9>(o);
    calib->gyro_bias.values += x.template segment<12>(o + 9);
    gravity += x.template segment<3>(o + 21);
    for (std::size_t c = 0; c < calib->T_i_c.size(); ++c) {
        const Eigen::Index e = o + 24 + Eigen::Index(6 * c);
        calib->T_i_c[c] = util::plusRightDecoupledSE3<Scalar>(calib->T_i_c[c], x.template segment<6>(e));
    }
    for (std::size_t c = 0; c < calib->intrinsics.size(); ++c) {
        CameraModelVariant& camera = calib->intrinsics[c];
        // offsets gives each camera's start; its last entry, one past the last camera, is where
        // the motion-capture block begins.
        camera.apply_increment(x.segment(Eigen::Index(offsets.at(c)), camera.parameter_count()));
    }
    const Eigen::Index m = Eigen::Index(offsets.back());
    MocapCalibration<Scalar>& mocap = *mocap_calib;
    mocap.T_mocap_world = util::plusRightDecoupledSE3<Scalar>(mocap.T_mocap_world, x.template segment<6>(m));
    mocap.T_imu_body = util::plusRightDecoupledSE3<Scalar>(mocap.T_imu_body, x.template segment<6>(m + 6));
    // The time entries are in seconds and become whole nanoseconds; an increment that does not fit
    // fails the check in add_seconds_to_time_ns, which SplineAttempts tests for before calling
    // this.
    mocap.time_offset_ns = add_seconds_to_time_ns(mocap.time_offset_ns, double(x[m + 12]));
    calib->cam_time_offset_ns = add_seconds_to_time_ns(calib->cam_time_offset_ns, double(x[m + 13]));
}

template <int N, typename Scalar>
bool SplineOptimization<N, Scalar>::levenbergMarquardtStep(bool opt_intrinsics, bool opt_poses, bool opt_corners,
    bool opt_cam_time_offset, bool opt_imu_scale, bool opt_mocap, double huber_threshold, double stop_threshold,
    double& error, int& num_points, double& reprojection_error, bool print) {
    check_thresholds(huber_threshold, stop_threshold);
    // fitInitialSpline has laid out the state and bound the context.
    QUORVANE_TOOL_CHECK(state_size > 0 && common_data.calib == calib.get() && calib && mocap_calib);
    // These flags and the Huber threshold are set on every step, so each step can optimise a
    // different subset of the state.
    common_data.opt_intrinsics = opt_intrinsics;
    common_data.opt_cam_time_offset = opt_cam_time_offset;
    common_data.opt_imu_scale = opt_imu_scale;
    common_data.huber_threshold = Scalar(huber_threshold);
    const SplineResidualSwitches switches{opt_poses, opt_corners, opt_mocap};

    // The lineariser sums the selected residuals into a sparse accumulator; its error and counts
    // describe the state before this step.
    LinearizeSplineOpt<N, Scalar, SparseHashAccumulator<Scalar>> lin(state_size, &spline, common_data);
    accumulateResiduals(lin, *this, switches);
    error = lin.error;
    num_points = lin.num_points;
    reprojection_error = lin.reprojection_error;
    if (print) std::cout << "[LINEARIZE] Error: " << error << " num points " << num_points << "\n";
    // With corners switched on but none projected, this is reported through
    // fail_no_projected_corners before the Hessian is assembled.
    if (opt_corners && num_points == 0) {
        fail_no_projected_corners(corner_samples.size());
    }
    lin.accum.assemble_hessian();

    // The damping state is copied in from members and written back after the attempts, so lambda
    // and the rejection count carry over from one step to the next.
    LevenbergMarquardtState lm{
        lambda, lambda_min, lambda_max, lambda_growth, last_mean_reprojection_error, consecutive_rejections};
    SplineAttempts attempts(*this, switches);
    // Starts as the error at the current state; after the attempts it holds the values the outputs
    // are copied from.
    CornerErrorSums sums{error, num_points, reprojection_error};
    const bool converged = run_damped_attempts(lm, lin.accum, attempts, stop_threshold, print, sums, false);
    lambda = lm.lambda;
    lambda_growth = lm.lambda_growth;
    last_mean_reprojection_error = lm.last_mean_reprojection_error;
    consecutive_rejections = lm.consecutive_rejections;
    error = sums.error;
    num_points = sums.num_points;
    reprojection_error = sums.reprojection_error;
    if (print && converged) std::cout << "[CONVERGED]\n";
    return converged;
}

template class SplineOptimization<5, double>;

}  // namespace calibcore
