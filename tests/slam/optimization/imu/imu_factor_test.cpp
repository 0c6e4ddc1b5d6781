// IMU factor construction: the tangent basis; the whitening (inverse
// Cholesky factor of the tangent covariance) and its refusal of a covariance
// that is not positive definite; the recovered factor from a simulated
// interval, zero at its states, whose derivatives with respect to both
// key-frame states (finite differences of the factor's residual, M times the
// motion quantities' derivative) are the whitened propagation Jacobians; the
// three residual offsets; a given residual and given orientations.
#include "slam/optimization/imu/imu_factor.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>

#include <Eigen/Dense>

#include "common/error_text.hpp"
#include "common/numeric_diff.hpp"
#include "slam/optimization/imu/imu_preintegration.hpp"
#include "slam/optimization/imu_test_support.hpp"
#include "slam/optimization/residuals/quaternion_routines.hpp"

namespace {

using imutest::KeyFrameState;
using imutest::Vector15;
using Matrix15 = Eigen::Matrix<double, 15, 15>;

const char* const kRefusal =
    "Quorvane error: cannot form an IMU factor: the preintegrated covariance is not positive definite (is an IMU "
    "noise weight or bias random walk zero?)";

TEST(TangentBasis, AxisChoiceAndOrientation) {
    struct Case {
        Eigen::Vector3d v, b1, b2;
    };
    const double r13 = std::sqrt(13.0);
    const Eigen::Vector3d v(3, 0.5, -2);
    const Case cases[] = {
        {{0, 0, 1}, {0, 1, 0}, {-1, 0, 0}},
        {{0, 0, -1}, {0, -1, 0}, {-1, 0, 0}},
        {v, Eigen::Vector3d(2, 0, 3) / r13, v.cross(Eigen::Vector3d(2, 0, 3) / r13)},
        {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}},
        // Ties: x before y before z.
        {{1, 1, 1}, Eigen::Vector3d(0, 1, -1) / std::sqrt(2.0), Eigen::Vector3d(-2, 1, 1) / std::sqrt(2.0)},
        {{2, 1, 1}, Eigen::Vector3d(-1, 0, 2) / std::sqrt(5.0), Eigen::Vector3d(2, -5, 1) / std::sqrt(5.0)},
    };
    for (const Case& c : cases) {
        const Eigen::Matrix<double, 3, 2> B = aft::tangentBasis(c.v);
        EXPECT_LT((B.col(0) - c.b1).norm(), 1e-15) << c.v.transpose();
        EXPECT_LT((B.col(1) - c.b2).norm(), 1e-14) << c.v.transpose();
    }
    EXPECT_NEAR(aft::tangentBasis(v).col(1).norm(), v.norm(), 1e-14);
    const Eigen::Vector3d unit = v.normalized();
    const Eigen::Matrix<double, 3, 2> B = aft::tangentBasis(unit);
    EXPECT_LT((B.transpose() * B - Eigen::Matrix2d::Identity()).norm(), 1e-15);
    EXPECT_LT((B.transpose() * unit).norm(), 1e-15);
}

// A preintegrator over a simulated hand-held interval with biases.
struct Preintegrated {
    imutest::Interval interval;
    std::unique_ptr<aft::ImuPreIntegrator> integrator;
    KeyFrameState start, end;  // start and predicted end

    explicit Preintegrated(
        const slam::optimization::NoiseParameters& noise = imutest::defaultNoise(), double duration = 0.5) {
        interval = imutest::simulatedInterval(4.0, 4.0 + duration, 200, Eigen::Vector3d(0.01, -0.02, 0.015),
            Eigen::Vector3d(0.1, -0.05, 0.08), noise.gravity);
        integrator = aft::ImuPreIntegrator::build(noise);
        start = interval.start;
        integrator->reset(start.pose, start.imu);
        imutest::integrateAll(*integrator, interval.steps);
        integrator->predict(end.pose, end.imu);
    }

    aft::ImuFactorInput input(const aft::ImuFactorJacobians& J, const KeyFrameState& i, const KeyFrameState& j,
        const double* residual = nullptr) const {
        aft::LinearImuFactor probe;
        integrator->makeLinearFactor(probe);
        aft::ImuFactorInput in;
        in.jacobians = &J;
        in.startPose = &i.pose;
        in.endPose = &j.pose;
        in.startImuState = &i.imu;
        in.endImuState = &j.imu;
        in.deltaTime = probe.deltaTime;
        in.residual = residual;
        return in;
    }
};

Eigen::Matrix<double, 16, 15> tangentToState(const Eigen::Vector4d& q) {
    Eigen::Matrix<double, 16, 15> M = Eigen::Matrix<double, 16, 15>::Zero();
    M.topLeftCorner<3, 3>().setIdentity();
    M.block<4, 3>(3, 3) = aft::quaternionPlusJacobian<double>(q);
    M.bottomRightCorner<9, 9>().setIdentity();
    return M;
}

TEST(ImuFactorJacobians, WhiteningIsTheInverseCholeskyFactor) {
    const Preintegrated p;
    aft::ImuFactorJacobians J;
    p.integrator->jacobians(J);
    EXPECT_EQ(J.startOrientation, imutest::coefficients(p.start.pose));
    EXPECT_EQ(J.endOrientation, imutest::coefficients(p.end.pose));
    const Eigen::Matrix<double, 16, 15> Mj = tangentToState(J.endOrientation);
    const Matrix15 S = Mj.transpose() * p.integrator->covariance() * Mj;
    const Matrix15& W = J.endJacobian;
    EXPECT_TRUE(W.isLowerTriangular(0));
    EXPECT_GT(W.diagonal().minCoeff(), 0);
    EXPECT_NEAR(W(0, 0), 1 / std::sqrt(S(0, 0)), 1e-12 * W(0, 0));
    EXPECT_LT((W * S * W.transpose() - Matrix15::Identity()).cwiseAbs().maxCoeff(), 1e-9);
    // b makes the relation zero at the states it was formed at.
    Vector15 si, sj;
    si << p.start.pose.translation, Eigen::Vector3d::Zero(), p.start.imu.velocity, p.start.imu.gyroscopeBias,
        p.start.imu.accelerometerBias;
    sj << p.end.pose.translation, Eigen::Vector3d::Zero(), p.end.imu.velocity, p.end.imu.gyroscopeBias,
        p.end.imu.accelerometerBias;
    const Vector15 r = J.startJacobian * si + J.endJacobian * sj + J.constant;
    EXPECT_LT(r.cwiseAbs().maxCoeff(), 1e-9 * J.constant.cwiseAbs().maxCoeff());
}

TEST(ImuFactorJacobians, CovarianceThatIsNotPositiveDefiniteIsRefused) {
    // A zero random walk leaves a bias block of P at zero; a zero weight
    // makes a variance infinite. Either would give a NaN factor.
    struct Case {
        const char* name;
        float slam::optimization::NoiseParameters::*field;
    };
    const Case cases[] = {
        {"gyroBiasRandomWalk", &slam::optimization::NoiseParameters::gyroBiasRandomWalk},
        {"accBiasRandomWalk", &slam::optimization::NoiseParameters::accBiasRandomWalk},
        {"accWeight", &slam::optimization::NoiseParameters::accWeight},
        {"gyroWeight", &slam::optimization::NoiseParameters::gyroWeight},
        {"imuPositionWeight", &slam::optimization::NoiseParameters::imuPositionWeight},
    };
    for (const Case& c : cases) {
        slam::optimization::NoiseParameters noise = imutest::defaultNoise();
        noise.*c.field = 0;
        const Preintegrated p(noise, 0.1);
        aft::NonLinearRecoveredImuFactor factor;
        aft::LinearImuFactor linear;
        aft::ImuFactorJacobians J;
        EXPECT_EQ(test::errorText([&] { p.integrator->makeFactor(factor); }), kRefusal) << c.name;
        EXPECT_EQ(test::errorText([&] { p.integrator->makeLinearFactor(linear); }), kRefusal) << c.name;
        EXPECT_EQ(test::errorText([&] { p.integrator->jacobians(J); }), kRefusal) << c.name;
    }
    // Nothing integrated yet: P is zero.
    const Preintegrated p;
    p.integrator->reset(p.start.pose, p.start.imu);
    aft::NonLinearRecoveredImuFactor factor;
    EXPECT_EQ(test::errorText([&] { p.integrator->makeFactor(factor); }), kRefusal);
}

TEST(ImuFactor, ZeroAtItsStatesWithTheWhitenedPropagationsDerivatives) {
    const Preintegrated p;
    aft::NonLinearRecoveredImuFactor factor;
    p.integrator->makeFactor(factor);
    aft::ImuFactorJacobians J;
    p.integrator->jacobians(J);

    // The relative form's fields at the states it was built from.
    const Eigen::Vector4d qi = imutest::coefficients(p.start.pose), qj = imutest::coefficients(p.end.pose);
    EXPECT_LT((factor.deltaRotation - aft::quaternionProduct<double>(aft::quaternionConjugate<double>(qi), qj)).norm(),
        1e-15);
    const Eigen::Vector3d down = p.start.pose.rotation.conjugate() * Eigen::Vector3d(0, 0, -1);
    EXPECT_LT((factor.gravityBasis.transpose() * down).norm(), 1e-14);
    EXPECT_LT((factor.gravityBasis.transpose() * factor.gravityBasis - Eigen::Matrix2d::Identity()).norm(), 1e-14);
    aft::LinearImuFactor linear;
    p.integrator->makeLinearFactor(linear);
    EXPECT_EQ(factor.deltaTime, linear.deltaTime);
    EXPECT_NEAR(factor.deltaTime, 0.5, 1e-6);

    const double scale = factor.residualOffset.cwiseAbs().maxCoeff();
    EXPECT_LT(imutest::recoveredResidual(factor, p.start, p.end).cwiseAbs().maxCoeff(), 1e-9 * scale);
    // At the simulator's true end state the whitened residual is the
    // integration error in units of its deviation: inside the 95 % bound of a
    // chi-squared of 15 degrees of freedom (25).
    EXPECT_LT(imutest::recoveredResidual(factor, p.start, p.interval.end).squaredNorm(), 25.0);

    // d r / d(start tangent, end tangent) by finite differences of the
    // factor's own residual equals [A_i A_j]: the relative form keeps the
    // whitened relation it was built from.
    Eigen::Matrix<double, 15, 30> A;
    A << J.startJacobian, J.endJacobian;
    const auto residual = [&](const Eigen::Matrix<double, 30, 1>& x) {
        return imutest::recoveredResidual(
            factor, imutest::perturbed(p.start, x.head<15>()), imutest::perturbed(p.end, x.tail<15>()));
    };
    // Relative 1e-7: the velocity columns differ by the float Δt's rounding
    // (about 6e-8 of Δt), which the fit through c_p absorbs.
    test::DerivativeCheck check;
    check.tolerance = 1e-7;
    EXPECT_TRUE(test::jacobianMatches(A, residual, Eigen::Matrix<double, 30, 1>::Zero(), check));

    // The three constants agree: the linear factor's r0 and the relative
    // form's r0, and stage 1's b up to the float Δt that the other two use
    // in c_p = p_j − p_i − Δt·v_i instead of the summed time steps.
    EXPECT_LT((factor.residualOffset - linear.residualOffset).cwiseAbs().maxCoeff(), 1e-9 * scale);
    double summed = 0;
    for (const imutest::Step& s : p.interval.steps) summed += s.dt;
    const Vector15 timeTerm = linear.jacobian.middleCols<3>(18) * p.start.imu.velocity * (factor.deltaTime - summed);
    EXPECT_GT(timeTerm.norm(), 0);
    EXPECT_LT((linear.residualOffset - J.constant).norm(), 2 * timeTerm.norm() + 1e-9 * scale);
}

TEST(ImuFactor, GivenResidualAndOrientations) {
    const Preintegrated p;
    aft::ImuFactorJacobians J;
    p.integrator->jacobians(J);
    std::mt19937 rng(5);
    std::normal_distribution<double> normal;
    Vector15 rho;
    for (int k = 0; k < 15; ++k) rho[k] = normal(rng);

    // Input states away from the Jacobians' orientations (and positions).
    Vector15 di, dj;
    for (int k = 0; k < 15; ++k) {
        di[k] = 0.05 * normal(rng);
        dj[k] = 0.05 * normal(rng);
    }
    struct Case {
        const char* name;
        KeyFrameState i, j;
    };
    const Case cases[] = {
        {"at the Jacobians' states", p.start, p.end},
        {"elsewhere", imutest::perturbed(p.start, di), imutest::perturbed(p.end, dj)},
    };
    for (const Case& c : cases) {
        const aft::ImuFactorInput input = p.input(J, c.i, c.j, rho.data());
        aft::LinearImuFactor linear;
        aft::makeImuFactorLinearization(input, linear);
        Eigen::Matrix<double, 24, 1> u;
        u << Eigen::Vector3d::Zero(), c.i.imu.gyroscopeBias, c.i.imu.accelerometerBias, Eigen::Vector3d::Zero(),
            c.j.imu.gyroscopeBias, c.j.imu.accelerometerBias,
            c.j.pose.translation - c.i.pose.translation - double(input.deltaTime) * c.i.imu.velocity,
            c.j.imu.velocity - c.i.imu.velocity;
        EXPECT_LT((linear.jacobian * u + linear.residualOffset - rho).cwiseAbs().maxCoeff(), 1e-8) << c.name;
        EXPECT_EQ(linear.startOrientation, J.startOrientation);

        aft::NonLinearRecoveredImuFactor factor;
        aft::makeImuFactor(input, factor);
        EXPECT_LT((imutest::recoveredResidual(factor, c.i, c.j) - rho).cwiseAbs().maxCoeff(), 1e-8) << c.name;
        const Eigen::Vector4d qi = imutest::coefficients(c.i.pose), qj = imutest::coefficients(c.j.pose);
        EXPECT_LT(
            (factor.deltaRotation - aft::quaternionProduct<double>(aft::quaternionConjugate<double>(qi), qj)).norm(),
            1e-15);
        const Eigen::Vector3d down = c.i.pose.rotation.conjugate() * Eigen::Vector3d(0, 0, -1);
        EXPECT_LT((factor.gravityBasis - aft::tangentBasis(down)).norm(), 1e-14) << c.name;
        // The bias columns are the linear factor's.
        EXPECT_EQ(factor.jacobian.middleCols<6>(11), linear.jacobian.middleCols<6>(3));
        EXPECT_EQ(factor.jacobian.middleCols<6>(17), linear.jacobian.middleCols<6>(12));
    }
}

}  // namespace
