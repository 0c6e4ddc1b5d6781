// Robust losses of the reprojection residuals and the correction that turns a
// loss into a scaled residual and scaled Jacobians (the form the solver's
// normal equations take in place of the plain squared norm).
//
// A loss ρ(s) acts on the squared norm s of a residual r. The solver then sees
// the residual √ρ'·r/(1 − α) and Jacobians √ρ'·(I − (α/s)·r·rᵀ)·J, with
// α = 1 − √(1 + 2s·ρ''/ρ') when ρ'' > 0 and α = 0 otherwise: the Gauss-Newton
// model of ρ(|r|²) to second order. The Huber and trivial losses have ρ'' ≤ 0,
// so for them the residual and the Jacobians are multiplied by √ρ'.
#ifndef QUORVANE_SLAM_OPTIMIZATION_RESIDUALS_LOSS_FUNCTIONS_HPP
#define QUORVANE_SLAM_OPTIMIZATION_RESIDUALS_LOSS_FUNCTIONS_HPP

#include <cmath>

namespace aft {

template <typename T>
struct LossResult {
    T cost = T(0);                  // ½·ρ(s)
    T residualScaling = T(1);       // factor on the residual handed to the solver
    T sqrtRho1 = T(1);              // √ρ'(s)
    T alphaOverSquaredNorm = T(0);  // α/s, 0 when the second-order term is off
};

// Fills every field but `cost`, which the caller has set, from s, ρ' and ρ''.
template <typename T>
void applyLossCorrection(LossResult<T>& result, T cost, T s, T rho1, T rho2) {
    result.cost = cost;
    result.sqrtRho1 = std::sqrt(rho1);
    if (s != T(0) && rho2 > T(0)) {
        const T D = T(1) + T(2) * s * rho2 / rho1;
        const T alpha = T(1) - std::sqrt(D);
        result.residualScaling = result.sqrtRho1 / (T(1) - alpha);
        result.alphaOverSquaredNorm = alpha / s;
    } else {
        result.residualScaling = result.sqrtRho1;
        result.alphaOverSquaredNorm = T(0);
    }
}

// Huber loss of threshold c on the squared norm s:
//   s < c²: ρ = s,            ρ' = 1,    ρ'' = 0;
//   else:   ρ = 2c·√s − c²,   ρ' = c/√s, ρ'' = −c/(2·√s·s).
// The branches meet at s = c², which takes the outer one. Only `cost` is
// defined when no Jacobians are wanted.
template <typename T>
void huberLoss(LossResult<T>& result, T s, bool wantJacobians, T c) {
    T rho, rho1, rho2;
    if (s < c * c) {
        rho = s;
        rho1 = T(1);
        rho2 = T(0);
    } else {
        const T e = std::sqrt(s);
        rho = T(2) * c * e - c * c;
        rho1 = c / e;
        rho2 = -c / (T(2) * e * s);
    }
    result.cost = T(0.5) * rho;
    if (wantJacobians) applyLossCorrection(result, result.cost, s, rho1, rho2);
}

// No robustness: ρ = s.
template <typename T>
void trivialLoss(LossResult<T>& result, T s, bool wantJacobians) {
    result.cost = T(0.5) * s;
    if (wantJacobians) applyLossCorrection(result, result.cost, s, T(1), T(0));
}

}  // namespace aft

#endif
