/*
 * Implements the front door's numeric checks. The scalar, vector, quaternion, pose and matrix
 * checks all reduce to checkValue, which leaves the accept decision to util::isUsableInput and
 * only chooses which message to throw. checkCovariance adds determinant, symmetry and Cholesky
 * tests in that order, and matrixToString formats the matrix named in their messages.
 */
#include "front_door/input_validation.hpp"

#include <algorithm>
#include <cmath>

#include <Eigen/Cholesky>

#include "util/error.hpp"
#include "util/input_values.hpp"

namespace api {
namespace {

// The odometry's inputs drop what fails the same test; here it is refused,
// saying which of its two parts failed. (Widening a float to double is
// exact, so the single-precision comparison gives the same answer.)
template <typename Scalar>
void checkValue(const char* label, Scalar value, Scalar limit) {
    if (util::isUsableInput(static_cast<double>(value), static_cast<double>(limit))) return;
    // Non-finite values are tested first, so NaN or infinity gets the non-finite message; anything
    // else refused reaches the large-value message.
    if (!std::isfinite(value)) {
        util::throwError("Got non-finite floating point input `%f` (%s).", static_cast<double>(value), label);
    }
    util::throwError("Got unexpectedly large floating point input `%f` (%s).", static_cast<double>(value), label);
}

Eigen::Matrix3d toMatrix(const Matrix3Array& m) {
    Eigen::Matrix3d out;
    for (int r = 0; r < 3; ++r) {
        // Row r, column c, so the layout matches the array.
        for (int c = 0; c < 3; ++c) out(r, c) = m[r][c];
    }
    return out;
}

}  // namespace

void checkFiniteInput(const char* label, double value, double limit) { checkValue(label, value, limit); }

void checkFiniteInputFloat(const char* label, float value, float limit) { checkValue(label, value, limit); }

void checkFiniteVector3(const char* label, double x, double y, double z, double limit) {
    // The first failing component throws, and the message does not say which component it was.
    for (double value : {x, y, z}) checkValue(label, value, limit);
}

void checkFiniteVector3(const char* label, const quorvane::Vector3d& v, double limit) {
    checkFiniteVector3(label, v.x, v.y, v.z, limit);
}

void checkFiniteQuaternion(const char* label, const quorvane::Quaternion& q, double limit) {
    for (double value : {q.x, q.y, q.z, q.w}) checkValue(label, value, limit);
}

void checkFinitePose(const char* label, const quorvane::Pose& pose, double limit) {
    checkValue(label, pose.time, limit);
    checkFiniteVector3(label, pose.position, limit);
    checkFiniteQuaternion(label, pose.orientation, limit);
}

void checkFiniteMatrix3(const char* label, const Matrix3Array& m, double limit) {
    for (const auto& row : m) {
        for (double value : row) checkValue(label, value, limit);
    }
}

void checkCovariance(const char* label, const Matrix3Array& m) {
    // Cofactor expansion along the first row. Example: diag(2, 3, 4) gives 24 and passes, while
    // diag(1, 1, 0) gives 0 and is refused.
    const double det = m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) -
        m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) + m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
    if (det <= 0) {
        util::throwError(
            "Got invalid covariance matrix %s (zero or negative determinant) (%s).", matrixToString(m).c_str(), label);
    }
    static constexpr int kPairs[3][2] = {{0, 1}, {0, 2}, {1, 2}};
    for (const auto& pair : kPairs) {
        const double a = m[pair[0]][pair[1]];
        const double b = m[pair[1]][pair[0]];
        // The larger value, not the larger magnitude.
        const double tolerance = std::max(std::max(a, b), 1.0) * 1e-6;
        if (std::abs(a - b) > tolerance) {
            util::throwError("Got invalid covariance matrix %s (not symmetric: abs(%f - %f) > %f) (%s).",
                matrixToString(m).c_str(), a, b, tolerance, label);
        }
    }
    // The symmetry test allows a relative difference; the factorisation
    // reads the lower triangle.
    if (Eigen::LLT<Eigen::Matrix3d>(toMatrix(m)).info() != Eigen::Success) {
        util::throwError(
            "Got invalid covariance matrix %s (not positive definite) (%s).", matrixToString(m).c_str(), label);
    }
}

bool isUnitQuaternion(double x, double y, double z, double w, double& norm) {
    norm = std::sqrt(x * x + y * y + z * z + w * w);
    // A NaN norm fails isfinite. Example: a norm of 1.0005 is accepted and 1.002 is refused.
    return std::isfinite(norm) && std::abs(norm - 1) < 0.001;
}

std::string matrixToString(const Matrix3Array& m) {
    // With one decimal, small entries print as 0.0 (for example 1e-7), so a message can show two
    // entries as equal that differ.
    return util::format("[[%.1f, %.1f, %.1f], [%.1f, %.1f, %.1f], [%.1f, %.1f, %.1f]]", m[0][0], m[0][1], m[0][2],
        m[1][0], m[1][1], m[1][2], m[2][0], m[2][1], m[2][2]);
}

}  // namespace api
