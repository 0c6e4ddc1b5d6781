// The residual evaluators' view of parameter blocks: blocks hold doubles,
// an evaluator computes in its scalar T (float or double).
#ifndef QUORVANE_SLAM_OPTIMIZATION_RESIDUALS_BLOCK_VALUES_HPP
#define QUORVANE_SLAM_OPTIMIZATION_RESIDUALS_BLOCK_VALUES_HPP

#include <Eigen/Core>

#include "slam/optimization/residuals/quaternion_routines.hpp"
#include "util/lie_group.hpp"

namespace slam {

using util::Matrix3;
using util::Vector3;
template <typename T>
using Quaternion = aft::QuaternionCoefficients<T>;

// The 4-value quaternion block q (x, y, z, w) in T.
template <typename T>
Quaternion<T> readQuaternion(const double* q) {
    return Eigen::Map<const Eigen::Vector4d>(q).cast<T>();
}

// a − b of two 3-value blocks, in double, then in T.
template <typename T>
Vector3<T> blockDifference(const double* a, const double* b) {
    return (Eigen::Map<const Eigen::Vector3d>(a) - Eigen::Map<const Eigen::Vector3d>(b)).cast<T>();
}

}  // namespace slam

#endif
