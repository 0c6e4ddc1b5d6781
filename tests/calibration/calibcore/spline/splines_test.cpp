/*
 * Tests Se3Spline<5, double>, a pose spline built from a position spline and a rotation spline
 * whose evaluation windows start at the same knot, on a 12-knot curve whose neighbouring knots
 * differ strongly. Values and time derivatives are checked against finite differences in time, and
 * the knot weights against the blending matrices. Every analytic Jacobian, with respect to knots,
 * IMU bias parameters and gravity, is checked against numeric differentiation through
 * test::jacobianMatches. Each perturbed evaluation runs on a fresh copy that carries one knot
 * increment, so the reference spline never changes between probes. The last tests cover the valid
 * time range, its ends and thrown errors, and a spline whose knots are all equal.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "calibcore/spline/se3_spline.hpp"
#include "calibcore/spline/spline_blending.hpp"
#include "common/numeric_diff.hpp"
#include "util/lie_group.hpp"

namespace splines_test {

using Spline = calibcore::Se3Spline<5, double>;
using Vec3 = Eigen::Vector3d;
using Vec6 = Eigen::Matrix<double, 6, 1>;
using Quat = Eigen::Quaterniond;

constexpr std::int64_t kSpacing = 10000000;  // 10 ms
constexpr std::int64_t kStart = 1000000;
// Order 5 uses five knots per segment, so 12 knots give 8 segments, as maxTimeNs confirms below.
constexpr std::size_t kKnots = 12;

// Knots that bend and turn (up to about 0.5 rad between neighbours).
Spline curvedSpline() {
    Spline spline(kSpacing, kStart);
    // Sizes the spline to kKnots identical knots before each one is overwritten below.
    spline.resetKnots(util::SE3(), kKnots);
    for (std::size_t k = 0; k < kKnots; ++k) {
        const double x = double(k);
        const Vec3 p(std::sin(0.7 * x), std::cos(0.3 * x), 0.1 * x);
        const Vec3 phi(0.8 * std::sin(0.9 * x), 0.6 * std::cos(1.3 * x), 0.7 * std::sin(0.5 * x + 1));
        // Position and rotation both vary smoothly with k, so velocity and acceleration are
        // nonzero at the sampled times.
        spline.reset_knot_at(k, util::SE3(p, util::expSO3<double>(phi)));
    }
    return spline;
}

// The spline's acceleration reaches 1e4 m/s² (knots 1 m apart, 10 ms), so
// differences of the accelerometer residual carry rounding of that size.
const test::DerivativeCheck kAccelCheck{0, 0, 1e3};

Spline withKnotIncrement(const Spline& spline, std::size_t knot, const Vec6& increment) {
    // Works on a copy, so the caller's spline stays the unperturbed reference for every probe.
    Spline copy = spline;
    copy.applyKnotIncrement(knot, increment);
    return copy;
}

Vec6 rotationOnly(const Vec3& delta) {
    Vec6 increment = Vec6::Zero();
    // Increments put translation first and rotation last, the same layout the pose Jacobian check
    // uses.
    increment.tail<3>() = delta;
    return increment;
}

// Times inside the range: segment starts, interiors and the last valid time.
std::vector<std::int64_t> sampleTimes(const Spline& spline) {
    // kStart and kStart + 5·kSpacing fall on segment starts (u = 0), the next two lie inside
    // segments, and maxTimeNs is the end of the last one.
    return {kStart, kStart + 3 * kSpacing + 1234567, kStart + 5 * kSpacing, kStart + 6 * kSpacing + 9000000,
        spline.maxTimeNs()};
}

TEST(Splines, TimeDerivativesEqualFiniteDifferences) {
    const Spline spline = curvedSpline();
    const auto& pos = spline.position_spline();
    const auto& rot = spline.rotation_spline();
    // h in nanoseconds and hs in seconds are the same step, so the differences come out per
    // second.
    const std::int64_t h = 1000;  // 1 µs
    const double hs = 1e-6;
    for (std::int64_t t :
        {kStart + 2 * kSpacing + 3000, kStart + 4 * kSpacing + 5555555, kStart + 7 * kSpacing - 2000}) {
        const Vec3 v = (pos.evaluate<0>(t + h) - pos.evaluate<0>(t - h)) / (2 * hs);
        // The bounds are relative to the norm of the analytic value.
        EXPECT_LT((pos.evaluate<1>(t) - v).norm(), 1e-6 * pos.evaluate<1>(t).norm());
        const Vec3 a = (pos.evaluate<1>(t + h) - pos.evaluate<1>(t - h)) / (2 * hs);
        EXPECT_LT((pos.evaluate<2>(t) - a).norm(), 1e-6 * pos.evaluate<2>(t).norm());
        // R(t−h)ᵀ·R(t+h) is the rotation over 2h expressed in the body frame, so its Log over 2·hs
        // approximates the body angular rate.
        const Vec3 omega = util::logSO3<double>(rot.evaluate(t - h).conjugate() * rot.evaluate(t + h)) / (2 * hs);
        EXPECT_LT((rot.velocityBody(t) - omega).norm(), 1e-6 * omega.norm());
        // Passing a null Jacobian pointer must not change the value.
        EXPECT_LT((rot.velocityBody(t, nullptr) - rot.velocityBody(t)).norm(), 1e-12);
        const Vec6 body = spline.bodyVelocitiesAt(t);
        // bodyVelocitiesAt stacks the linear velocity, i.e. the world velocity rotated into the
        // body by Rᵀ, above the angular velocity.
        EXPECT_LT((body.head<3>() - rot.evaluate(t).inverse() * pos.evaluate<1>(t)).norm(), 1e-12);
        EXPECT_LT((body.tail<3>() - rot.velocityBody(t)).norm(), 1e-12);
    }
}

TEST(Splines, PositionKnotWeightsArePlainBlendingWeights) {
    const Spline spline = curvedSpline();
    const auto& pos = spline.position_spline();
    calibcore::RdSpline<3, 5, double>::JacobianStruct J;
    // t lies 2.5 ms into segment 3, so u = 0.25 and the window starts at knot 3.
    pos.evaluate<0>(kStart + 3 * kSpacing + 2500000, &J);
    EXPECT_EQ(J.start_idx, 3u);
    const calibcore::SplineVector w =
        calibcore::spline_blending_matrices().blending * calibcore::spline_polynomial_basis(0, 0.25);
    double sum = 0;
    for (int i = 0; i < 5; ++i) {
        EXPECT_NEAR(J.knot_weights[std::size_t(i)], w[i], 1e-15);
        sum += J.knot_weights[std::size_t(i)];
    }
    EXPECT_NEAR(sum, 1, 1e-15);
    for (int d = 1; d <= 2; ++d) {
        double derivative_sum = 0;
        // The same struct is refilled with first-derivative weights, then with second-derivative
        // weights.
        if (d == 1) pos.evaluate<1>(kStart + 3 * kSpacing + 2500000, &J);
        if (d == 2) pos.evaluate<2>(kStart + 3 * kSpacing + 2500000, &J);
        for (double weight : J.knot_weights) derivative_sum += weight;
        // Derivative weights carry inverse spacing powers (100 per second, then 1e4), so their sum
        // only reaches zero to about 1e-9.
        EXPECT_NEAR(derivative_sum, 0, 1e-9);
    }
}

// Every knot Jacobian of every evaluation against central differences of
// the evaluation on a spline whose knot s+i took the increment.
TEST(Splines, KnotJacobiansEqualFiniteDifferences) {
    const Spline spline = curvedSpline();
    calibcore::CalibAccelBias<double> accel_bias;
    // Every bias and matrix entry is nonzero, so every Jacobian column takes part.
    accel_bias.values << 0.1, -0.2, 0.05, 0.01, -0.02, 0.03, 0.015, -0.01, 0.02;
    calibcore::CalibGyroscopeBias<double> gyro_bias;
    gyro_bias.values << 0.01, -0.02, 0.03, 0.01, 0.002, -0.003, 0.001, -0.02, 0.004, 0.003, 0.002, 0.015;
    const Vec3 g(0.1, -0.2, -9.81);
    const Vec3 a_meas(0.3, -9.5, 1.2);
    const Vec3 w_meas(0.4, -0.7, 1.1);
    // Far from R(t), so that the residual's own Jacobian matters.
    const Quat R_m = util::expSO3<double>(Vec3(0.9, -0.4, 0.5));

    for (std::int64_t t : sampleTimes(spline)) {
        SCOPED_TRACE(t);
        calibcore::So3Spline<5, double>::JacobianStruct J_rot, J_vel, J_gyro, J_res;
        Spline::PoseKnotJacobianStruct J_pose;
        Spline::AccelPosSO3JacobianStruct J_acc;
        // R is kept for the left difference below; each evaluation fills its own struct at the
        // same t.
        const Quat R = spline.rotation_spline().evaluate(t, &J_rot);
        spline.rotation_spline().velocityBody(t, &J_vel);
        const util::SE3 T = spline.poseAtWithJacobians(t, &J_pose);
        spline.accelResidual(t, a_meas, accel_bias, g, J_acc);
        spline.gyroscopeResidual(t, w_meas, gyro_bias, &J_gyro);
        spline.rotationResidual(t, R_m, &J_res);
        // All evaluations at one t share a start index, so start_idx + i names the same knot in
        // every struct.
        EXPECT_EQ(J_rot.start_idx, J_pose.start_idx);
        EXPECT_EQ(J_rot.start_idx, J_acc.start_idx);

        for (std::size_t i = 0; i < 5; ++i) {
            SCOPED_TRACE(i);
            const std::size_t knot = J_rot.start_idx + i;
            // Rotation-only increments leave the position knots unchanged, matching these
            // three-column rotation Jacobians.
            const auto rotated = [&](const Vec3& d) { return withKnotIncrement(spline, knot, rotationOnly(d)); };
            const Vec3 zero3 = Vec3::Zero();
            const Vec6 zero6 = Vec6::Zero();
            EXPECT_TRUE(test::jacobianMatches(
                J_rot.knot_jacobians[i],
                [&](const Vec3& d) {
                    // Log(R'·Rᵀ) measures the change as a left, world-frame perturbation of the
                    // evaluated rotation.
                    return util::logSO3<double>(rotated(d).rotation_spline().evaluate(t) * R.inverse());
                },
                zero3));
            EXPECT_TRUE(test::jacobianMatches(
                J_vel.knot_jacobians[i], [&](const Vec3& d) { return rotated(d).rotation_spline().velocityBody(t); },
                zero3));
            EXPECT_TRUE(test::jacobianMatches(
                J_gyro.knot_jacobians[i],
                [&](const Vec3& d) { return rotated(d).gyroscopeResidual(t, w_meas, gyro_bias); }, zero3));
            EXPECT_TRUE(test::jacobianMatches(
                J_res.knot_jacobians[i], [&](const Vec3& d) { return rotated(d).rotationResidual(t, R_m); }, zero3));
            // Pose: the decoupled right increment (Rᵀ·Δp, Log(Rᵀ·R')).
            EXPECT_TRUE(test::jacobianMatches(
                J_pose.knot_jacobians[i],
                [&](const Vec6& d) {
                    const util::SE3 moved = withKnotIncrement(spline, knot, d).poseAt(t);
                    Vec6 out;
                    out << T.rotation.inverse() * (moved.translation - T.translation),
                        util::logSO3<double>(T.rotation.inverse() * moved.rotation);
                    return out;
                },
                zero6));
            EXPECT_TRUE(test::jacobianMatches(
                J_acc.knot_jacobians[i],
                [&](const Vec6& d) {
                    // accelResidual takes its knot Jacobian struct by reference, so the probe
                    // needs a throwaway one.
                    Spline::AccelPosSO3JacobianStruct unused;
                    return withKnotIncrement(spline, knot, d).accelResidual(t, a_meas, accel_bias, g, unused);
                },
                zero6, kAccelCheck));
        }
    }
}

TEST(Splines, BiasAndGravityJacobiansEqualFiniteDifferences) {
    const Spline spline = curvedSpline();
    // 4.33 spacings past kStart, which is segment 4 at u = 0.33.
    const std::int64_t t = kStart + 4 * kSpacing + 3300000;
    calibcore::CalibAccelBias<double> accel_bias;
    accel_bias.values << 0.1, -0.2, 0.05, 0.01, -0.02, 0.03, 0.015, -0.01, 0.02;
    calibcore::CalibGyroscopeBias<double> gyro_bias;
    gyro_bias.values << 0.01, -0.02, 0.03, 0.01, 0.002, -0.003, 0.001, -0.02, 0.004, 0.003, 0.002, 0.015;
    const Vec3 g(0.1, -0.2, -9.81);
    const Vec3 a_meas(0.3, -9.5, 1.2);
    const Vec3 w_meas(0.4, -0.7, 1.1);
    Spline::AccelPosSO3JacobianStruct J;
    Eigen::Matrix<double, 3, 9> J_ba;
    Eigen::Matrix3d J_g;
    // The bias and gravity Jacobian pointers are optional additions to the knot Jacobians.
    spline.accelResidual(t, a_meas, accel_bias, g, J, &J_ba, &J_g);
    EXPECT_TRUE(test::jacobianMatches(
        J_ba,
        [&](const Eigen::Matrix<double, 9, 1>& v) {
            calibcore::CalibAccelBias<double> b;
            // The bias is rebuilt from v, so each of its nine entries can be perturbed.
            b.values = v;
            return spline.accelResidual(t, a_meas, b, g, J);
        },
        accel_bias.values, kAccelCheck));
    EXPECT_TRUE(test::jacobianMatches(
        J_g, [&](const Vec3& gv) { return spline.accelResidual(t, a_meas, accel_bias, gv, J); }, g, kAccelCheck));
    Eigen::Matrix<double, 3, 12> J_bg;
    // nullptr skips the knot Jacobians, and only the 3 × 12 bias Jacobian is filled.
    spline.gyroscopeResidual(t, w_meas, gyro_bias, nullptr, &J_bg);
    EXPECT_TRUE(test::jacobianMatches(
        J_bg,
        [&](const Eigen::Matrix<double, 12, 1>& v) {
            calibcore::CalibGyroscopeBias<double> b;
            b.values = v;
            return spline.gyroscopeResidual(t, w_meas, b);
        },
        gyro_bias.values));
}

TEST(Splines, RangeEndsUseTheFirstAndLastKnots) {
    Spline spline = curvedSpline();
    EXPECT_EQ(spline.minTimeNs(), kStart);
    // 8 segments of 10 ms end at kStart + 80 ms; the last valid time is one nanosecond before
    // that.
    EXPECT_EQ(spline.maxTimeNs(), kStart + std::int64_t(kKnots - 4) * kSpacing - 1);
    calibcore::RdSpline<3, 5, double>::JacobianStruct J;
    spline.position_spline().evaluate<0>(spline.maxTimeNs(), &J);
    // The last segment's first knot is 12 − 5 = 7.
    EXPECT_EQ(J.start_idx, kKnots - 5);
    const calibcore::SplineVector w = calibcore::spline_blending_matrices().blending *
        calibcore::spline_polynomial_basis(0, 1 - 1.0 / double(kSpacing));
    for (int i = 0; i < 5; ++i) EXPECT_NEAR(J.knot_weights[std::size_t(i)], w[i], 1e-15);
    spline.position_spline().evaluate<0>(spline.minTimeNs(), &J);
    EXPECT_EQ(J.start_idx, 0u);
    // One nanosecond beyond either end throws instead of extrapolating.
    EXPECT_THROW(spline.poseAt(spline.maxTimeNs() + 1), std::runtime_error);
    EXPECT_THROW(spline.poseAt(spline.minTimeNs() - 1), std::runtime_error);
    EXPECT_THROW(spline.rotation_spline().velocityBody(spline.maxTimeNs() + 1), std::runtime_error);
    // A zero spacing is refused at construction.
    EXPECT_THROW(Spline(0), std::invalid_argument);
}

TEST(Splines, ConstantKnotsGiveARestingSpline) {
    Spline spline(kSpacing, kStart);
    // resetKnots replaces every knot with one pose; the second call, with fewer knots, shrinks
    // both inner splines to 9.
    spline.resetKnots(curvedSpline().getKnot(3), 20);
    spline.resetKnots(curvedSpline().getKnot(5), 9);  // shrinks
    EXPECT_EQ(spline.num_knots(), 9u);
    EXPECT_EQ(spline.rotation_spline().getKnots().size(), 9u);
    const util::SE3 knot = curvedSpline().getKnot(5);
    // 9 knots give 5 segments; t is 4 ms into segment 2, so u = 0.4.
    const std::int64_t t = kStart + 2 * kSpacing + 4000000;
    const util::SE3 pose = spline.poseAt(t);
    // The weights sum to one and every knot is equal, so the pose is the knot itself.
    EXPECT_LT((pose.translation - knot.translation).norm(), 1e-14);
    EXPECT_LT(pose.rotation.angularDistance(knot.rotation), 1e-12);
    EXPECT_LT(spline.bodyVelocitiesAt(t).norm(), 1e-12);
    // Second-derivative weights are of order 1e4 here, so rounding needs a looser bound.
    EXPECT_LT(spline.position_spline().evaluate<2>(t).norm(), 1e-9);

    calibcore::So3Spline<5, double>::JacobianStruct J;
    spline.rotation_spline().evaluate(t, &J);
    const calibcore::SplineVector w =
        calibcore::spline_blending_matrices().blending * calibcore::spline_polynomial_basis(0, 0.4);
    for (std::size_t i = 0; i < 5; ++i)
        EXPECT_LT((J.knot_jacobians[i] - w[Eigen::Index(i)] * Eigen::Matrix3d::Identity()).norm(), 1e-14);

    // At rest the accelerometer reads Rᵀ·g.
    const Vec3 g(0, 0, 9.81);
    Spline::AccelPosSO3JacobianStruct J_acc;
    const Vec3 a_meas = knot.rotation.inverse() * g;
    // With a default-constructed bias and no motion, the residual vanishes.
    EXPECT_LT(spline.accelResidual(t, a_meas, calibcore::CalibAccelBias<double>(), g, J_acc).norm(), 1e-9);
}

}  // namespace splines_test
