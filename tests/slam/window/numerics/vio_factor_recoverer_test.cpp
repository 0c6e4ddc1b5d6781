// The VIO factor built from a prior: its residual at the recovery states, its
// quadratic form, and its blindness to a common translation and turn about
// the vertical.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include <Eigen/Dense>

#include "slam/optimization/imu/imu_factor.hpp"
#include "slam/optimization/problem/problem_adapter.hpp"
#include "slam/optimization/residuals/quaternion_routines.hpp"
#include "slam/window/numerics/vio_factor_recoverer.hpp"

namespace {

using Vector26 = Eigen::Matrix<double, 26, 1>;

// The pose and IMU state of one key frame, which are the inputs of both vioFactorFromPrior and the
// factor.
struct KeyFrameValues {
    util::SE3 pose;
    slam::KeyFrameImuState state;
};

// Copies the payload into the problem adapter's VioFactor record and evaluates it at the two key
// frames. If E is given, it also builds the 26×30 Jacobian over tangent values: each 4-column
// quaternion block times quaternionPlusJacobian becomes 3 columns, giving 3 + 3 + 9 = 15 per key
// frame.
Vector26 factorResidual(const slam::VioFactorPayload& factor, const KeyFrameValues& from, const KeyFrameValues& to,
    Eigen::Matrix<double, 26, 30>* E = nullptr) {
    slam::ProblemAdapter::ResidualBlock::VioFactor record;
    // The cast assigns only the payload part of the record. The record's other members keep their
    // defaults.
    static_cast<slam::VioFactorPayload&>(record) = factor;
    Eigen::Matrix<double, 9, 1> sF, sT;
    sF << from.state.velocity, from.state.gyroscopeBias, from.state.accelerometerBias;
    sT << to.state.velocity, to.state.gyroscopeBias, to.state.accelerometerBias;
    const Eigen::Vector4d qF = from.pose.rotation.coeffs(), qT = to.pose.rotation.coeffs();
    const double* values[6] = {
        from.pose.translation.data(), qF.data(), sF.data(), to.pose.translation.data(), qT.data(), sT.data()};
    Eigen::Matrix<double, 26, 3, Eigen::RowMajor> dpF, dpT;
    Eigen::Matrix<double, 26, 4, Eigen::RowMajor> dqF, dqT;
    Eigen::Matrix<double, 26, 9, Eigen::RowMajor> dsF, dsT;
    double* jacobians[6] = {dpF.data(), dqF.data(), dsF.data(), dpT.data(), dqT.data(), dsT.data()};
    Vector26 r;
    record.evaluate<double>(values, r.data(), E != nullptr ? jacobians : nullptr);
    // E puts the to key frame's columns first and then from's. The prior below is built from this
    // E, so its 30 rows and columns follow the same order.
    if (E != nullptr) {
        *E << dpT, dqT * aft::quaternionPlusJacobian<double>(qT), dsT, dpF,
            dqF * aft::quaternionPlusJacobian<double>(qF), dsF;
    }
    return r;
}

// Moves a key frame by a turn about the vertical and a translation.
KeyFrameValues moved(const KeyFrameValues& k, double yaw, const Eigen::Vector3d& shift) {
    // The position, orientation and velocity are turned about z. The biases are left as they are.
    const Eigen::Quaterniond turn(Eigen::AngleAxisd(yaw, Eigen::Vector3d::UnitZ()));
    KeyFrameValues out = k;
    out.pose = util::SE3(turn * k.pose.translation + shift, turn * k.pose.rotation);
    out.state.velocity = turn * k.state.velocity;
    return out;
}

TEST(VioFactorFromPrior, ReproducesThePriorAndIgnoresTheGauge) {
    std::mt19937 rng(9);
    std::normal_distribution<double> n;
    const auto v3 = [&] { return Eigen::Vector3d(n(rng), n(rng), n(rng)); };
    const auto randomKeyFrame = [&] {
        KeyFrameValues k;
        k.pose = util::SE3(v3(), Eigen::Quaterniond(Eigen::Vector4d(n(rng), n(rng), n(rng), n(rng)).normalized()));
        k.state.velocity = v3();
        k.state.gyroscopeBias = 0.01 * v3();
        k.state.accelerometerBias = 0.1 * v3();
        return k;
    };
    for (int trial = 0; trial < 3; ++trial) {
        const KeyFrameValues from = randomKeyFrame(), to = randomKeyFrame();
        // A prior that lives on the factor's coordinates: H = Eᵀ·W·E, b = Eᵀ·w.
        slam::VioFactorPayload linearization;
        const Eigen::Vector4d qF = from.pose.rotation.coeffs();
        // The payload is built from the sampled states themselves, so its reference rotation and
        // gravity direction match the point where E is taken.
        linearization.referenceRotation =
            aft::quaternionProduct<double>(aft::quaternionConjugate<double>(qF), to.pose.rotation.coeffs());
        linearization.gravityTangentBasis =
            aft::tangentBasis(aft::quaternionRotateInverse<double>(qF, Eigen::Vector3d(0, 0, -1)));
        linearization.motionJacobian.setIdentity();  // E = ∂z/∂x itself
        Eigen::Matrix<double, 26, 30> E;
        factorResidual(linearization, from, to, &E);
        Eigen::Matrix<double, 26, 26> G = Eigen::Matrix<double, 26, 26>::NullaryExpr([&] { return n(rng); });
        const Eigen::Matrix<double, 26, 26> W = G * G.transpose() + Eigen::Matrix<double, 26, 26>::Identity();
        slam::MarginalizationPrior prior;
        prior.matrix = E.transpose() * W * E;
        // b = Eᵀ·w for a random w, so b lies in the range of Eᵀ, as the identity below needs.
        prior.vector = E.transpose() * Vector26::NullaryExpr([&] { return n(rng); });

        slam::VioFactorPayload factor;
        ASSERT_TRUE(
            aft::mapCullingHelpers::vioFactorFromPrior(from.pose, from.state, to.pose, to.state, prior, factor));
        EXPECT_TRUE(factor.motionJacobian.isUpperTriangular());

        // Identity: at the recovery states R·z0 + e = −L⁻¹·A·b, A = (Eᵀ)⁺.
        const Eigen::Matrix<double, 26, 30> A =
            E.transpose().householderQr().solve(Eigen::Matrix<double, 30, 30>::Identity());
        const Eigen::Matrix<double, 26, 26> L = factor.motionJacobian.transpose();
        const Vector26 expected = -L.triangularView<Eigen::Lower>().solve(A * prior.vector);
        Eigen::Matrix<double, 26, 30> Eat;
        const Vector26 r0 = factorResidual(factor, from, to, &Eat);
        EXPECT_LT((r0 - expected).norm(), 1e-9 * (1 + expected.norm())) << trial;
        // The factor's quadratic form and gradient are the prior's.
        const Eigen::MatrixXd JtJ = Eat.transpose() * Eat;
        EXPECT_LT((JtJ - prior.matrix).norm(), 1e-8 * prior.matrix.norm()) << trial;
        EXPECT_LT((Eat.transpose() * r0 + prior.vector).norm(), 1e-8 * (1 + prior.vector.norm())) << trial;

        // Gauge: a common translation and turn about the vertical change nothing.
        const Eigen::Vector3d shift(4, -7, 2);
        // A small turn and a large one, both with the same shift of (4, −7, 2), must leave the
        // residual at r0.
        for (const double yaw : {0.3, -2.5}) {
            const Vector26 r = factorResidual(factor, moved(from, yaw, shift), moved(to, yaw, shift));
            EXPECT_LT((r - r0).norm(), 1e-9 * (1 + r0.norm())) << yaw;
        }
        // A tilt does change it.
        KeyFrameValues tilted = to;
        // Turning only the to key frame by 0.2 rad about x must move the residual by more than
        // 1e-3.
        tilted.pose.rotation = Eigen::Quaterniond(Eigen::AngleAxisd(0.2, Eigen::Vector3d::UnitX())) * to.pose.rotation;
        EXPECT_GT((factorResidual(factor, from, tilted) - r0).norm(), 1e-3);
    }
}

// An all-zero prior gives nothing to factor, so the call must fail. The output's residualOffset,
// filled with 5, must stay untouched.
TEST(VioFactorFromPrior, RefusesAPriorWithoutInformation) {
    KeyFrameValues from, to;
    // Only to is moved, so the two key frames sit at different positions.
    to.pose.translation = Eigen::Vector3d(1, 0, 0);
    slam::MarginalizationPrior prior;
    prior.matrix = Eigen::MatrixXd::Zero(30, 30);
    prior.vector = Eigen::VectorXd::Zero(30);
    slam::VioFactorPayload factor;
    factor.residualOffset.setConstant(5);
    EXPECT_FALSE(aft::mapCullingHelpers::vioFactorFromPrior(from.pose, from.state, to.pose, to.state, prior, factor));
    EXPECT_TRUE((factor.residualOffset.array() == 5).all());
}

}  // namespace
