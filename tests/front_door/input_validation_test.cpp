// The checks of numbers entering the engine: a table of values and
// matrices with the message each gives.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "common/error_text.hpp"
#include "front_door/input_validation.hpp"

namespace {

using api::Matrix3Array;

// The expected text for rows whose check throws nothing; test::errorText must return exactly this
// string when the callable completes without an error.
const char* const kOk = "<no error>";
// A quiet NaN, which the messages print as `nan`.
const double kNan = std::numeric_limits<double>::quiet_NaN();

// The identity matrix written as three rows; `checkCovariance` accepts it, and the table uses it
// as the base that `with` edits one entry of.
Matrix3Array identity() { return {{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}}; }

// Takes `m` by value so each call edits its own copy: with(identity(), 2, 2, 0) gives diag(1, 1,
// 0) and leaves `identity()` and the other rows untouched.
Matrix3Array with(Matrix3Array m, int r, int c, double value) {
    m[r][c] = value;
    return m;
}

// One table row: `name` labels a failure, `check` is run inside test::errorText so that it may
// throw, and `expected` is the whole message or kOk.
struct Case {
    const char* name;
    std::function<void()> check;
    std::string expected;
};

// The magnitude boundary under kInputLimit lies between 1e20, which passes, and 1.0000001e20,
// which fails for either sign. A limit of 0 turns the magnitude check off, but a non-finite value
// fails whatever the limit. Large values print with six decimals of their exact binary value, so
// the float 3e38f appears as its widened double.
TEST(InputValidation, Table) {
    const std::vector<Case> cases = {
        {"1e20 passes", [] { api::checkFiniteInput("t", 1e20, api::kInputLimit); }, kOk},
        {"1.0000001e20 is too large", [] { api::checkFiniteInput("t", 1.0000001e20, api::kInputLimit); },
            "Quorvane error: Got unexpectedly large floating point input `100000009999999991808.000000` (t)."},
        {"-1.0000001e20 is too large too", [] { api::checkFiniteInput("t", -1.0000001e20, api::kInputLimit); },
            "Quorvane error: Got unexpectedly large floating point input `-100000009999999991808.000000` (t)."},
        {"a limit of 0 turns the magnitude test off", [] { api::checkFiniteInput("t", 1e300, 0); }, kOk},
        {"NaN", [] { api::checkFiniteInput("addSpeed", kNan, api::kInputLimit); },
            "Quorvane error: Got non-finite floating point input `nan` (addSpeed)."},
        {"infinity", [] { api::checkFiniteInput("x", -INFINITY, api::kInputLimit); },
            "Quorvane error: Got non-finite floating point input `-inf` (x)."},
        {"float 3e38 is finite but too large",
            [] { api::checkFiniteInputFloat("addAltitude", 3e38f, static_cast<float>(api::kInputLimit)); },
            "Quorvane error: Got unexpectedly large floating point input "
            "`300000000549775575777803994281145270272.000000` (addAltitude)."},
        {"float 1e20 passes", [] { api::checkFiniteInputFloat("h", 1e20f, 1e20f); }, kOk},
        {"the vector's first bad component",
            [] {
                // Only the first bad component is reported, in x, y, z order: y is NaN and z is
                // infinite, and the message names `nan`.
                api::checkFiniteVector3("v", quorvane::Vector3d{1, kNan, INFINITY}, api::kInputLimit);
            },
            "Quorvane error: Got non-finite floating point input `nan` (v)."},
        {"a pose's orientation",
            [] {
                // The magnitude check also covers the orientation: a quaternion component of 2e20
                // fails with the large-input message, although the position is zero.
                api::checkFinitePose("p", quorvane::Pose{1, {0, 0, 0}, {0, 0, 0, 2e20}}, api::kInputLimit);
            },
            "Quorvane error: Got unexpectedly large floating point input `200000000000000000000.000000` (p)."},
        {"a matrix entry", [] { api::checkFiniteMatrix3("m", with(identity(), 2, 1, kNan), api::kInputLimit); },
            "Quorvane error: Got non-finite floating point input `nan` (m)."},
        {"the identity covariance", [] { api::checkCovariance("c", identity()); }, kOk},
        {"diag(1, 1, 0) has a zero determinant", [] { api::checkCovariance("c", with(identity(), 2, 2, 0)); },
            "Quorvane error: Got invalid covariance matrix [[1.0, 0.0, 0.0], [0.0, 1.0, 0.0], [0.0, 0.0, 0.0]] "
            "(zero or negative determinant) (c)."},
        {"M01 2.0 against M10 2.0000021 is not symmetric",
            [] {
                // The gap between the two off-diagonal entries is 2.1e-6, which exceeds the
                // printed tolerance of 0.000002. The matrix in the message prints one decimal, so
                // both entries show as 2.0 and only the parenthesis shows the gap.
                api::checkCovariance("c", {{{10, 2.0, 0}, {2.0000021, 10, 0}, {0, 0, 10}}});
            },
            "Quorvane error: Got invalid covariance matrix [[10.0, 2.0, 0.0], [2.0, 10.0, 0.0], [0.0, 0.0, 10.0]] "
            "(not symmetric: abs(2.000000 - 2.000002) > 0.000002) (c)."},
        {"M01 2.0 against M10 2.000001 is symmetric enough",
            [] {
                // A gap of about 1e-6 stays within the 0.000002 tolerance that this positive pair
                // gets, so the matrix is accepted.
                api::checkCovariance("c", {{{10, 2.0, 0}, {2.000001, 10, 0}, {0, 0, 10}}});
            },
            kOk},
        {"M01 -2.0 against M10 -2.0000021: the tolerance of the larger value -2.0 is 1e-6",
            [] {
                // With both entries negative, the printed tolerance is 0.000001 rather than the
                // 0.000002 of the positive pair above, and the same 2.1e-6 gap fails.
                api::checkCovariance("c", {{{10, -2.0, 0}, {-2.0000021, 10, 0}, {0, 0, 10}}});
            },
            "Quorvane error: Got invalid covariance matrix [[10.0, -2.0, 0.0], [-2.0, 10.0, 0.0], [0.0, 0.0, 10.0]] "
            "(not symmetric: abs(-2.000000 - -2.000002) > 0.000001) (c)."},
        {"negative off-diagonals use the tolerance 1e-6",
            [] {
                // A gap of 1.1e-6 between -0.5 and -0.5000011 exceeds the 0.000001 tolerance that
                // negative entries get.
                api::checkCovariance("c", {{{1, -0.5, 0}, {-0.5000011, 1, 0}, {0, 0, 1}}});
            },
            "Quorvane error: Got invalid covariance matrix [[1.0, -0.5, 0.0], [-0.5, 1.0, 0.0], [0.0, 0.0, 1.0]] "
            "(not symmetric: abs(-0.500000 - -0.500001) > 0.000001) (c)."},
        {"diag(-1, -1, 1): positive determinant, not a covariance",
            [] {
                // The determinant (-1)(-1)(1) = 1 is positive, so the determinant test passes, and
                // a separate definiteness check refuses the matrix.
                api::checkCovariance("c", {{{-1, 0, 0}, {0, -1, 0}, {0, 0, 1}}});
            },
            "Quorvane error: Got invalid covariance matrix [[-1.0, 0.0, 0.0], [0.0, -1.0, 0.0], [0.0, 0.0, 1.0]] "
            "(not positive definite) (c)."},
        {"symmetric, positive determinant, indefinite",
            [] {
                // The matrix is symmetric, and its determinant (1·1 − 2·2)(−1) = 3 is positive,
                // but its eigenvalues 3, −1 and −1 make it indefinite, so the refusal reads "not
                // positive definite".
                api::checkCovariance("c", {{{1, 2, 0}, {2, 1, 0}, {0, 0, -1}}});
            },
            "Quorvane error: Got invalid covariance matrix [[1.0, 2.0, 0.0], [2.0, 1.0, 0.0], [0.0, 0.0, -1.0]] "
            "(not positive definite) (c)."},
    };
    // Each row runs on its own and `name` is streamed into any failure, so one wrong message
    // neither hides the others nor leaves its row unnamed.
    for (const Case& c : cases) EXPECT_EQ(test::errorText(c.check), c.expected) << c.name;
}

// Norms of 1.0005 and 0.9995 count as unit and 1.002 does not, so the accepted band lies between
// these values. The norm is the Euclidean length of (x, y, z, w): for example, (0.5, 0.5, 0.5,
// 0.5) has norm 1.
TEST(InputValidation, UnitQuaternion) {
    struct Quaternion {
        double x, y, z, w;
        bool unit;
        double norm;
    };
    const std::vector<Quaternion> cases = {
        {0, 0, 0, 1.0005, true, 1.0005},
        {0, 0, 0, 1.002, false, 1.002},
        {0, 0, 0, 0.9995, true, 0.9995},
        {0.5, 0.5, 0.5, 0.5, true, 1},
        {0.7, 0, 0, 0, false, 0.7},
    };
    for (const Quaternion& q : cases) {
        double norm = 0;
        // `norm` is an output parameter, filled for the unit and the non-unit cases alike; `q.w`
        // tells the cases apart in a failure.
        EXPECT_EQ(api::isUnitQuaternion(q.x, q.y, q.z, q.w, norm), q.unit) << q.w;
        EXPECT_DOUBLE_EQ(norm, q.norm);
    }
    double norm = 0;
    // A NaN component makes the quaternion non-unit.
    EXPECT_FALSE(api::isUnitQuaternion(kNan, 0, 0, 1, norm));
    // 1e200 squared overflows to infinity, so the norm is infinite and the quaternion is refused
    // rather than wrapping to some finite value.
    EXPECT_FALSE(api::isUnitQuaternion(1e200, 1e200, 0, 0, norm)) << "an overflowing norm";
}

TEST(InputValidation, MatrixText) {
    // Each entry prints with one decimal: 1.25 shows as 1.2, 0.05 as 0.1, 1e3 as 1000.0, and -0.04
    // as -0.0, which keeps its sign.
    EXPECT_EQ(api::matrixToString({{{1.25, -0.04, 1e3}, {0, 0.05, 7}, {-3, 2, 1}}}),
        "[[1.2, -0.0, 1000.0], [0.0, 0.1, 7.0], [-3.0, 2.0, 1.0]]");
}

}  // namespace
