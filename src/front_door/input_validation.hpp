// The checks of every number that enters the engine through the front door:
// refused are values that are not finite, values of absurd magnitude and
// covariance matrices that are not symmetric positive definite.
//
// Each check returns when the input is acceptable and otherwise throws
// std::runtime_error "Quorvane error: ..." naming the value and `label` (the
// calling operation); the first failing value ends the check. A limit of 0
// or less turns the magnitude test off; the input operations pass
// kInputLimit.
#ifndef QUORVANE_FRONT_DOOR_INPUT_VALIDATION_HPP
#define QUORVANE_FRONT_DOOR_INPUT_VALIDATION_HPP

#include <array>
#include <string>

#include <Eigen/Core>
#include <quorvane/types.hpp>

#include "util/input_values.hpp"

namespace api {

using Matrix3Array = std::array<std::array<double, 3>, 3>;

constexpr double kInputLimit = util::kInputLimit;

// "Got non-finite floating point input `%f` (%s)." or "Got unexpectedly
// large floating point input `%f` (%s)." (|value| > limit).
void checkFiniteInput(const char* label, double value, double limit);
// The same compared in single precision.
void checkFiniteInputFloat(const char* label, float value, float limit);
void checkFiniteVector3(const char* label, double x, double y, double z, double limit);
void checkFiniteVector3(const char* label, const quorvane::Vector3d& v, double limit);
// Components in record order (x, y, z, w).
void checkFiniteQuaternion(const char* label, const quorvane::Quaternion& q, double limit);
// Time, position, orientation in record order.
void checkFinitePose(const char* label, const quorvane::Pose& pose, double limit);
// The nine entries row by row.
void checkFiniteMatrix3(const char* label, const Matrix3Array& m, double limit);

// For a matrix of finite entries (run checkFiniteMatrix3 first), in order:
// "Got invalid covariance matrix %s (zero or negative determinant) (%s).";
// for the pairs (0, 1), (0, 2), (1, 2): "Got invalid covariance matrix %s
// (not symmetric: abs(%f - %f) > %f) (%s)." with the tolerance
// max(larger of the two values, 1) × 1e-6; and, since a positive
// determinant does not make a covariance (diag(−1, −1, 1)), "Got invalid
// covariance matrix %s (not positive definite) (%s)." when its Cholesky
// factorisation fails.
void checkCovariance(const char* label, const Matrix3Array& m);

// Writes the norm; true when it is finite and within 0.001 of 1.
bool isUnitQuaternion(double x, double y, double z, double w, double& norm);

// "[[%.1f, %.1f, %.1f], [%.1f, %.1f, %.1f], [%.1f, %.1f, %.1f]]", row by row.
std::string matrixToString(const Matrix3Array& m);

}  // namespace api

#endif
