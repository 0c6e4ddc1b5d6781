// The evaluators' view of one Jacobian output: a row-major R x C buffer of T,
// as the evaluator contract (residual_kinds.hpp) and Ceres lay them out.
#ifndef QUORVANE_SLAM_OPTIMIZATION_RESIDUALS_JACOBIAN_OUTPUT_HPP
#define QUORVANE_SLAM_OPTIMIZATION_RESIDUALS_JACOBIAN_OUTPUT_HPP

#include <Eigen/Core>

namespace aft {

template <int R, int C, typename T>
Eigen::Map<Eigen::Matrix<T, R, C, Eigen::RowMajor>> rowMajor(T* values) {
    return Eigen::Map<Eigen::Matrix<T, R, C, Eigen::RowMajor>>(values);
}

}  // namespace aft

#endif
