/*
 * Helpers for a Levenberg–Marquardt loop over calibration. run_damped_attempts solves the damped
 * normal equations held by an accumulator, applies each finite increment to the problem and keeps
 * it only when the error falls and no corners are lost; otherwise it restores the backup and
 * raises lambda. The state carries lambda, its growth factor, the rejection count and the last
 * mean reprojection error from one call to the next. The other functions check thresholds, report
 * a fit with no projectable corner, and compute the damping, the predicted gain and the lambda
 * shrink factor.
 */
#include "calibcore/optimization/levenberg_marquardt.hpp"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <limits>

#include "util/tool_error.hpp"

namespace calibcore {
namespace {

constexpr int kMaxAttempts = 10;
constexpr std::uint64_t kMaxConsecutiveRejections = 10;

void print_attempt(const char* verdict, double lambda, double quality, double max_inc, const CornerErrorSums& sums) {
    std::cout << "\t[" << verdict << "] lambda:" << lambda << " step_quality: " << quality << " max_inc: " << max_inc
              << " Error: " << sums.error << " num points " << sums.num_points << "\n";
}

}  // namespace

void check_thresholds(double huber_threshold, double stop_threshold) {
    // The negated test also catches NaN.
    if (!(huber_threshold > 0) || !std::isfinite(huber_threshold)) {
        util::throwToolArgumentError("huber_threshold = %g: must be positive and finite", huber_threshold);
    }
    if (!(stop_threshold >= 0)) {
        util::throwToolArgumentError("stop_threshold = %g: must not be negative or NaN", stop_threshold);
    }
}

void fail_no_projected_corners(std::size_t observations) {
    util::throwToolError(
        "Optimization failed: no corner of the %zu observations can be projected: the camera model does not fit "
        "where the corners were seen. Check --cam_model (kb4 or ds for a wide-angle or fisheye lens) and the target.",
        observations);
}

// Per-parameter damping max(lambda·diag, lambda_min): with lambda = 1e-3 and a zero diagonal entry
// the damping is still lambda_min.
Eigen::VectorXd damping_vector(const Eigen::VectorXd& diagonal, double lambda, double lambda_min) {
    Eigen::VectorXd damping(diagonal.size());
    for (Eigen::Index i = 0; i < diagonal.size(); ++i) {
        const double scaled = lambda * diagonal[i];
        damping[i] = lambda_min > scaled ? lambda_min : scaled;
    }
    return damping;
}

// Predicted error decrease ½·δᵀ(λδ − g) of the damped model; 0 for an empty increment.
double model_gain(const Eigen::VectorXd& increment, double lambda, const Eigen::VectorXd& gradient) {
    if (increment.size() == 0) return 0;
    return 0.5 * increment.dot(lambda * increment - gradient);
}

// Shrink factor max(1/3, 1 − (2ρ − 1)³): ρ = 1 gives 1/3, ρ = 0.5 gives 1, ρ = 0 gives 2.
double lambda_factor_after_acceptance(double step_quality) {
    if (std::isnan(step_quality)) return 1.0 / 3.0;
    const double s = 2 * step_quality - 1;
    return std::max(1.0 / 3.0, 1 - s * s * s);
}

bool run_damped_attempts(LevenbergMarquardtState& state, const SparseHashAccumulator<double>& accum,
    LevenbergMarquardtProblem& problem, double stop_threshold, bool print, CornerErrorSums& sums,
    bool corner_set_fixed) {
    // The error at linearisation stays the reference for every attempt, even after rejected
    // trials.
    const CornerErrorSums linearised = sums;
    const Eigen::VectorXd diagonal = accum.hessian_diagonal();
    bool converged = false;
    for (int attempt = 0; attempt < kMaxAttempts && !converged; ++attempt) {
        const Eigen::VectorXd increment =
            -accum.solve_normal_equations(damping_vector(diagonal, state.lambda, state.lambda_min));
        const double max_inc = increment.size() > 0 ? increment.cwiseAbs().maxCoeff() : 0.0;

        // A non-finite increment (a failed factorisation among others) is
        // never applied.
        const double nan = std::numeric_limits<double>::quiet_NaN();
        CornerErrorSums trial{nan, 0, nan};
        double quality = nan;
        bool rejected = true;
        const bool applied = increment.allFinite();
        if (applied) {
            problem.back_up();
            problem.apply_increment(increment);
            trial = problem.evaluate();
            quality = (linearised.error - trial.error) / model_gain(increment, state.lambda, accum.gradient());
            // With a fixed corner set, losing any point rejects; otherwise only losing every point
            // does.
            const bool corners_lost = corner_set_fixed ? trial.num_points < linearised.num_points
                                                       : trial.num_points == 0 && linearised.num_points > 0;
            rejected = quality < 0 || !std::isfinite(trial.error) || corners_lost;
        }

        if (rejected) {
            if (print) print_attempt("REJECTED", state.lambda, quality, max_inc, trial);
            // Growth doubles on each rejection, so lambda is multiplied by 2, 4, 8, ..., capped at
            // lambda_max.
            state.lambda = std::min(state.lambda_growth * state.lambda, state.lambda_max);
            state.lambda_growth *= 2;
            if (applied) problem.restore();
            state.consecutive_rejections += 1;
            // Ten rejections in a row, counted across calls through state, end with true.
            if (state.consecutive_rejections >= kMaxConsecutiveRejections) converged = true;
            continue;
        }

        if (print) print_attempt("ACCEPTED", state.lambda, quality, max_inc, trial);
        state.lambda = std::max(state.lambda_min, state.lambda * lambda_factor_after_acceptance(quality));
        state.lambda_growth = 2;
        sums = trial;
        const double mean = trial.reprojection_error / trial.num_points;
        // Converged when the mean reprojection error moved less than stop_threshold since the last
        // accepted step; the break allows at most one accepted step per call.
        converged = stop_threshold > std::abs(mean - state.last_mean_reprojection_error);
        state.last_mean_reprojection_error = mean;
        state.consecutive_rejections = 0;
        break;
    }
    return converged;
}

}  // namespace calibcore
