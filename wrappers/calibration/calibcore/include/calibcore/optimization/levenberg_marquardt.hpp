// The Levenberg-Marquardt rule both calibration phases share: the options of
// one step, the damping state carried from step to step, and the damped
// attempts of one step.
//
// One step linearises the problem into an accumulator, then tries at most
// ten damped solves. Attempt with damping d_i = max(λ_min, λ·H_ii) (H_ii the
// assembled diagonal): increment δ = −x, x solving (H + diag(d))·x = g;
// model gain G = ½·Σ δ_i·(λ·δ_i − g_i) (the scalar λ, not d; 0 for an empty
// state); step quality q = (cost before − cost after)/G.
//  - Rejected when q < 0, and also when δ or the new cost is not finite or
//    the new state counts fewer corners than the linearisation did (a cost
//    summed over fewer corners is no measure of progress; where the set of
//    corners may change by design, as when a time offset moves frames out
//    of a trajectory's range, only a state that counts none at all after a
//    linearisation that counted some is rejected): the state is
//    restored, λ = min(growth·λ, λ_max), growth doubles; ten rejections in a
//    row, counted across steps, end the optimisation (converged).
//  - Accepted otherwise, also when q is not a number (a zero increment that
//    left the cost unchanged): λ = max(λ_min, λ·max(1/3, 1 − (2q − 1)³))
//    (factor 1/3 for a q that is not a number), growth = 2; converged when
//    the mean reprojection error moved by strictly less than the stop
//    threshold since the last accepted step (0 before the first).
// The cost is Σ w·e²·(2 − w) while the normal equations are those of half of
// it, so a perfectly quadratic step has q ≈ 2.
#ifndef QUORVANE_CALIBCORE_OPTIMIZATION_LEVENBERG_MARQUARDT_HPP
#define QUORVANE_CALIBCORE_OPTIMIZATION_LEVENBERG_MARQUARDT_HPP

#include <cstdint>

#include <Eigen/Core>

#include "calibcore/optimization/linearize.hpp"
#include "calibcore/optimization/sparse_hash_accumulator.hpp"

namespace calibcore {

// The options of one optimisation step of either phase.
struct CalibOptimizeOptions {
    // Camera phase: linearise the intrinsics (both phases).
    bool opt_intrinsics = false;
    // Camera phase: whole extrinsic blocks (else their rotations only);
    // camera-IMU phase: linearise the pose samples.
    bool opt_poses = false;
    // Camera-IMU phase only: linearise the corners, optimise the camera time
    // offset and the IMU scale, linearise the motion-capture samples.
    bool opt_corners = false;
    bool opt_cam_time_offset = false;
    bool opt_imu_scale = false;
    bool opt_mocap = false;
    // Huber threshold of the corner residuals, pixels (positive).
    double huber_threshold = 4.0;
    // Convergence threshold on the change of the mean reprojection error,
    // pixels.
    double stop_threshold = 1e-8;
};

// Throws std::invalid_argument naming the value, after the tool's
// "Quorvane ERROR: <message>" line, unless the Huber threshold is positive
// and finite and the stop threshold is not negative or NaN.
void check_thresholds(double huber_threshold, double stop_threshold);

// The tool's error for a step in which none of the corners of
// `observations` images can be projected, with its likely cause.
[[noreturn]] void fail_no_projected_corners(std::size_t observations);

// What carries over from one step to the next.
struct LevenbergMarquardtState {
    double lambda = 1e-6;
    double lambda_min = 1e-12;
    double lambda_max = 100;
    double lambda_growth = 2;
    double last_mean_reprojection_error = 0;
    std::uint64_t consecutive_rejections = 0;
};

// The problem side of the attempts: backs up, moves and evaluates its state.
class LevenbergMarquardtProblem {
public:
    virtual ~LevenbergMarquardtProblem() = default;
    virtual void back_up() = 0;
    // Moves the state by the increment δ (state-vector layout).
    virtual void apply_increment(const Eigen::VectorXd& increment) = 0;
    // The sums of the changed state.
    virtual CornerErrorSums evaluate() const = 0;
    // Puts back the state of the last back_up(), bit for bit.
    virtual void restore() = 0;
};

// d_i = λ_min if λ_min > λ·diag_i, else λ·diag_i.
Eigen::VectorXd damping_vector(const Eigen::VectorXd& diagonal, double lambda, double lambda_min);

// ½·Σ δ_i·(λ·δ_i − g_i); 0 for an empty state.
double model_gain(const Eigen::VectorXd& increment, double lambda, const Eigen::VectorXd& gradient);

// max(1/3, 1 − (2q − 1)³); 1/3 when q is not a number.
double lambda_factor_after_acceptance(double step_quality);

// The damped attempts of one step on an assembled accumulator. `sums` holds
// the linearisation's sums on entry and those of the accepted state on exit
// (unchanged when every attempt is rejected). With `print` each attempt
// writes one line to standard output:
//   "\t[REJECTED] lambda:<λ> step_quality: <q> max_inc: <max |δ_i|> Error: <cost> num points <n>"
// ("[ACCEPTED]" alike), λ before its update, numbers in the stream's default
// format. Returns whether the optimisation has converged.
// `corner_set_fixed`: whether an attempt that counts fewer corners is
// rejected (else only one that counts none).
bool run_damped_attempts(LevenbergMarquardtState& state, const SparseHashAccumulator<double>& accum,
    LevenbergMarquardtProblem& problem, double stop_threshold, bool print, CornerErrorSums& sums,
    bool corner_set_fixed = true);

}  // namespace calibcore

#endif
