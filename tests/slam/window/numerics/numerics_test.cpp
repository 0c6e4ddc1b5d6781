// Quaternion log and box-minus, the square-root factorisation of a prior and
// the two linear IMU factor forms, against closed forms and finite
// differences.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <random>

#include <Eigen/Dense>

#include "common/numeric_diff.hpp"
#include "slam/map/map_records.hpp"
#include "slam/optimization/residuals/quaternion_routines.hpp"
#include "slam/window/numerics/linear_imu_factors.hpp"

namespace {

using Quaternion = Eigen::Vector4d;  // x, y, z, w

Quaternion randomUnitQuaternion(std::mt19937& rng) {
    std::normal_distribution<double> n;
    Quaternion q(n(rng), n(rng), n(rng), n(rng));
    return q.normalized();
}

// Checks quaternionLog in three ways: against hand-computed rotation vectors, by mapping each
// result back through quaternionExp, and by comparing its Jacobian with exact values at the
// negated identity and with finite differences at random quaternions.
TEST(WindowQuaternionLog, ExamplesAndJacobians) {
    // A unit quaternion holds sin(θ/2)·axis and cos(θ/2), so 60 degrees about x is (sin 30°, 0, 0,
    // cos 30°). Its log is the whole angle times the axis: (π/3, 0, 0), not π/6.
    const double s30 = std::sin(M_PI / 6), c30 = std::cos(M_PI / 6);
    struct Case {
        const char* name;
        Quaternion q;
        Eigen::Vector3d log;
    };
    const Case cases[] = {
        {"identity", {0, 0, 0, 1}, {0, 0, 0}},
        {"negated identity", {0, 0, 0, -1}, {0, 0, 0}},
        {"60 degrees about x", {s30, 0, 0, c30}, {M_PI / 3, 0, 0}},
        // w < 0: the rotation vector of the same rotation (240° about x is
        // −120° about x), not one that turns the other way.
        {"w negative", {c30, 0, 0, -0.5}, {-2 * M_PI / 3, 0, 0}},
        {"series branch at w = 0.99999", {0.003, -0.002, 0.001, 0.99999}, {0.006, -0.004, 0.002}},
    };
    for (const Case& c : cases) {
        Eigen::Matrix<double, 3, 4> J;
        const Eigen::Vector3d log = aft::quaternionLog<double>(c.q, &J);
        EXPECT_LT((log - c.log).norm(), 1e-9) << c.name;
        // The rotation vector reproduces the rotation (up to the sign of q).
        const Quaternion back = aft::quaternionExp<double>(log);
        // The right side is c.q.norm() rather than 1 because the series case's input is not
        // exactly unit length. The abs accepts either sign of the quaternion, which the negated
        // identity needs, since exp of a zero vector returns the identity.
        EXPECT_NEAR(std::abs(back.dot(c.q)), c.q.norm(), 1e-9) << c.name;
    }
    Eigen::Matrix<double, 3, 4> J;
    // At the negated identity the Jacobian is compared exactly: −2 on the x, y, z columns and zero
    // on the w column. The random loop below never reaches this point.
    aft::quaternionLog<double>(Quaternion(0, 0, 0, -1), &J);
    Eigen::Matrix<double, 3, 4> expected = Eigen::Matrix<double, 3, 4>::Zero();
    expected.leftCols<3>() = -2 * Eigen::Matrix3d::Identity();
    EXPECT_EQ(J, expected);

    std::mt19937 rng(7);
    for (int trial = 0; trial < 20; ++trial) {
        const Quaternion q = randomUnitQuaternion(rng);
        // Quaternions within this distance of ±identity are skipped, so the near-identity branch
        // is covered only by the fixed cases and the exact check above.
        if (std::abs(q[3]) > 0.999) continue;
        aft::quaternionLog<double>(q, &J);
        // The lambda calls quaternionLog without a Jacobian pointer. jacobianMatches compares J
        // with a numerical derivative of that lambda at q, over all four coordinates.
        EXPECT_TRUE(test::jacobianMatches(
            J, [](const Quaternion& x) { return aft::quaternionLog<double>(x); }, q));
    }
}

// Box-minus of a quaternion with itself must vanish. For a known step from b it must give the
// half-angle vector, and its Jacobian in the first argument must match finite differences.
TEST(WindowQuaternionBoxMinus, ExamplesAndJacobians) {
    std::mt19937 rng(11);
    for (int trial = 0; trial < 20; ++trial) {
        const Quaternion b = randomUnitQuaternion(rng);
        EXPECT_LT(aft::quaternionBoxMinus<double>(b, b).norm(), 1e-12);
        // A = B ⊗ (sin(θ/2)·u, cos(θ/2)) gives (θ/2)·u for 0 < θ < π.
        const Eigen::Vector3d u = randomUnitQuaternion(rng).head<3>().normalized();
        // θ runs from 0.1 to 0.1 + 2.9·19/20 = 2.855, so it stays below π, where the half-angle
        // form has one answer.
        const double theta = 0.1 + 2.9 * trial / 20.0;
        Quaternion step;
        step << std::sin(theta / 2) * u, std::cos(theta / 2);
        // a = b ⊗ step, so step is the turn from b to a in b's frame. The Jacobian is taken with
        // respect to a, with b held fixed.
        const Quaternion a = aft::quaternionProduct<double>(b, step);
        Eigen::Matrix<double, 3, 4> J;
        const Eigen::Vector3d delta = aft::quaternionBoxMinus<double>(a, b, &J);
        EXPECT_LT((delta - theta / 2 * u).norm(), 1e-9) << theta;
        EXPECT_TRUE(test::jacobianMatches(
            J, [&](const Quaternion& x) { return aft::quaternionBoxMinus<double>(x, b); }, a));
    }
}

TEST(WindowPriorFactorisation, SquareRootFormKeepsTheCost) {
    // The 1×1 case: H = 4 and b = 2, so the factor is 2 and the stored vector is −b/2 = −1.
    slam::MarginalizationPrior one;
    one.matrix = Eigen::MatrixXd::Constant(1, 1, 4.0);
    one.vector = Eigen::VectorXd::Constant(1, 2.0);
    ASSERT_TRUE(one.factorize());
    EXPECT_EQ(one.status, slam::MarginalizationPrior::SQUARE_ROOT);
    EXPECT_DOUBLE_EQ(one.matrix(0, 0), 2.0);
    // −L⁻¹·b: |2δ − 1|² = 4δ² − 4δ + 1, the information form's 4δ² − 4δ plus a constant.
    EXPECT_DOUBLE_EQ(one.vector[0], -1.0);

    std::mt19937 rng(3);
    std::normal_distribution<double> n;
    const int size = 7;
    Eigen::MatrixXd G(size, size);
    for (int i = 0; i < G.size(); ++i) G.data()[i] = n(rng);
    slam::MarginalizationPrior prior;
    prior.matrix = G * G.transpose() + Eigen::MatrixXd::Identity(size, size);
    prior.vector = Eigen::VectorXd::NullaryExpr(size, [&] { return n(rng); });
    const Eigen::MatrixXd H = prior.matrix;
    const Eigen::VectorXd b = prior.vector;
    ASSERT_TRUE(prior.factorize());
    EXPECT_TRUE(prior.matrix.isUpperTriangular());
    EXPECT_LT((prior.matrix.transpose() * prior.matrix - H).norm(), 1e-10);
    // With R the stored upper factor and v the stored vector, |R·d + v|² = dᵀHd + 2(Rᵀv)ᵀd + |v|².
    // Rᵀv = −b turns the middle term into −2bᵀd, so subtracting |v|² leaves the information-form
    // cost for every d.
    const double constant = prior.vector.squaredNorm();
    for (int trial = 0; trial < 5; ++trial) {
        const Eigen::VectorXd d = Eigen::VectorXd::NullaryExpr(size, [&] { return n(rng); });
        const double information = d.dot(H * d) - 2 * b.dot(d);
        const double squareRoot = (prior.matrix * d + prior.vector).squaredNorm() - constant;
        EXPECT_NEAR(squareRoot, information, 1e-9 * (1 + std::abs(information)));
    }
}

// factorize must return false and leave status at INFORMATION for each case.
TEST(WindowPriorFactorisation, RefusesIndefiniteAndHugePriors) {
    struct Case {
        const char* name;
        Eigen::Matrix2d H;
        Eigen::Vector2d b;
    };
    // Eigenvalues: 3 and −1 for the indefinite case, 2 and 0 for the singular one. The
    // negative-pivot case fails at its first diagonal entry. The huge case is positive definite
    // but has a 1e42 entry.
    const Case cases[] = {
        {"indefinite", (Eigen::Matrix2d() << 1, 2, 2, 1).finished(), {1, 1}},
        {"negative pivot", (Eigen::Matrix2d() << -1, 0, 0, 1).finished(), {0, 0}},
        {"singular", (Eigen::Matrix2d() << 1, 1, 1, 1).finished(), {1, 0}},
        {"huge", (Eigen::Matrix2d() << 1e42, 0, 0, 1).finished(), {0, 0}},
    };
    for (const Case& c : cases) {
        slam::MarginalizationPrior prior;
        prior.matrix = c.H;
        prior.vector = c.b;
        EXPECT_FALSE(prior.factorize()) << c.name;
        EXPECT_EQ(prior.status, slam::MarginalizationPrior::INFORMATION) << c.name;
    }
}

// The six blocks of one pair of key frames.
struct PairBlocks {
    // i and j are the two key frames. Each has a position, a quaternion in x, y, z, w order and
    // nine IMU-state values.
    Eigen::Vector3d pi, pj;
    Quaternion qi, qj;
    Eigen::Matrix<double, 9, 1> si, sj;

    // The pointer order p_i, q_i, s_i, p_j, q_j, s_j is the parameter order evaluate reads. The
    // pointers point into this object, so it must outlive their use.
    std::array<const double*, 6> values() const {
        return {pi.data(), qi.data(), si.data(), pj.data(), qj.data(), sj.data()};
    }
    // Each key frame takes 3 + 4 + 9 = 16 slots, 32 in all. from() reads back the same offsets: 0,
    // 3, 7 for i and 16, 19, 23 for j.
    Eigen::Matrix<double, 32, 1> stacked() const {
        Eigen::Matrix<double, 32, 1> x;
        x << pi, qi, si, pj, qj, sj;
        return x;
    }
    // Quaternions are not renormalised, so finite differences move along all four quaternion
    // coordinates. This matches the 15×4 blocks evaluate returns.
    static PairBlocks from(const Eigen::Matrix<double, 32, 1>& x) {
        PairBlocks b;
        b.pi = x.segment<3>(0), b.qi = x.segment<4>(3), b.si = x.segment<9>(7);
        b.pj = x.segment<3>(16), b.qj = x.segment<4>(19), b.sj = x.segment<9>(23);
        return b;
    }
};

template <typename Factor>
void expectJacobiansMatch(const Factor& factor, const PairBlocks& at) {
    // The buffers are row-major, so each pointer holds its 15×k block row by row. The blocks are
    // then concatenated in stacked() order into one 15×32 matrix.
    Eigen::Matrix<double, 15, 3, Eigen::RowMajor> dpi, dpj;
    Eigen::Matrix<double, 15, 4, Eigen::RowMajor> dqi, dqj;
    Eigen::Matrix<double, 15, 9, Eigen::RowMajor> dsi, dsj;
    std::array<double*, 6> jacobians = {dpi.data(), dqi.data(), dsi.data(), dpj.data(), dqj.data(), dsj.data()};
    aft::Vector15 r;
    factor.evaluate(at.values().data(), r.data(), jacobians.data());
    Eigen::Matrix<double, 15, 32> J;
    J << dpi, dqi, dsi, dpj, dqj, dsj;
    const auto f = [&](const Eigen::Matrix<double, 32, 1>& x) {
        aft::Vector15 out;
        factor.evaluate(PairBlocks::from(x).values().data(), out.data(), nullptr);
        return out;
    };
    EXPECT_TRUE(test::jacobianMatches(J, f, at.stacked()));

    // Only the wanted blocks are written.
    dqj.setConstant(7);
    jacobians = {dpi.data(), nullptr, nullptr, nullptr, nullptr, nullptr};
    factor.evaluate(at.values().data(), r.data(), jacobians.data());
    EXPECT_TRUE((dqj.array() == 7).all());
}

PairBlocks randomPair(std::mt19937& rng) {
    std::normal_distribution<double> n;
    PairBlocks b;
    // Positions and states are standard normal, and the orientations are unit quaternions.
    b.pi = Eigen::Vector3d::NullaryExpr([&] { return n(rng); });
    b.pj = Eigen::Vector3d::NullaryExpr([&] { return n(rng); });
    b.si = Eigen::Matrix<double, 9, 1>::NullaryExpr([&] { return n(rng); });
    b.sj = Eigen::Matrix<double, 9, 1>::NullaryExpr([&] { return n(rng); });
    b.qi = randomUnitQuaternion(rng);
    b.qj = randomUnitQuaternion(rng);
    return b;
}

// For both linear factor forms, checks every Jacobian block against finite differences. It also
// checks that the relative form ignores a common translation.
TEST(WindowLinearImuFactors, JacobiansAndInvariance) {
    std::mt19937 rng(5);
    std::normal_distribution<double> n;
    for (int trial = 0; trial < 4; ++trial) {
        const PairBlocks at = randomPair(rng);
        aft::RelativeLinearImuFactor relative;
        relative.jacobian = Eigen::Matrix<double, 15, 24>::NullaryExpr([&] { return n(rng); });
        relative.residualOffset = aft::Vector15::NullaryExpr([&] { return n(rng); });
        relative.deltaTime = 0.3f;
        // Linearised near, not at, the current orientations.
        relative.startOrientation = (at.qi + 0.1 * randomUnitQuaternion(rng)).normalized();
        relative.endOrientation = (at.qj + 0.1 * randomUnitQuaternion(rng)).normalized();
        expectJacobiansMatch(relative, at);

        aft::AbsoluteLinearImuFactor absolute;
        absolute.jacobian = Eigen::Matrix<double, 15, 30>::NullaryExpr([&] { return n(rng); });
        absolute.residualOffset = aft::Vector15::NullaryExpr([&] { return n(rng); });
        // The absolute form reuses the same linearisation orientations. It differs in taking a
        // 15×30 Jacobian instead of 15×24.
        absolute.startOrientation = relative.startOrientation;
        absolute.endOrientation = relative.endOrientation;
        expectJacobiansMatch(absolute, at);

        // The relative form sees only position differences.
        PairBlocks shifted = at;
        // Both positions move by the same vector. Only the relative form is checked for this
        // invariance.
        shifted.pi += Eigen::Vector3d(3, -2, 5);
        shifted.pj += Eigen::Vector3d(3, -2, 5);
        aft::Vector15 r0, r1;
        relative.evaluate(at.values().data(), r0.data(), nullptr);
        relative.evaluate(shifted.values().data(), r1.data(), nullptr);
        EXPECT_LT((r0 - r1).norm(), 1e-12);
    }
}

}  // namespace
