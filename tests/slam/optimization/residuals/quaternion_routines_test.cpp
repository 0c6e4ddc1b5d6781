/*
 * Checks the quaternion helpers for float and double against Eigen's Hamilton product and rotation
 * matrix, and against finite differences. It covers products and left/right multiplication
 * matrices, the rotation matrix with its 9×4 derivative, vector rotation, the logarithm with its
 * negative-w and series branches, box-minus and the plus Jacobian. Quaternions are coefficient
 * vectors (x, y, z, w) with w last, so every comparison with Eigen reorders them into Eigen's (w,
 * x, y, z) constructor. Each test seeds its own generator, so every run draws the same states.
 */
#include "slam/optimization/residuals/quaternion_routines.hpp"

#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <cmath>
#include <random>

#include "common/numeric_diff.hpp"
#include "slam/optimization/residual_test_support.hpp"

namespace {

// Typed fixture: each test runs once per scalar type, with a tolerance that is looser for float
// because the identities are evaluated in T.
template <typename T>
class QuaternionRoutinesTest : public ::testing::Test {
public:
    using Quaternion = aft::QuaternionCoefficients<T>;
    // Tolerance of identities evaluated in T.
    static T tolerance() { return std::is_same_v<T, float> ? T(2e-5) : T(1e-12); }
    // The quaternion is drawn in double and then cast, so a given seed gives the float and double
    // suites the same rotation up to rounding.
    static Quaternion random(std::mt19937& rng) { return test::randomUnitQuaternion(rng).cast<T>(); }
};

using Scalars = ::testing::Types<float, double>;
// Runs every TYPED_TEST below twice, once with float and once with double.
TYPED_TEST_SUITE(QuaternionRoutinesTest, Scalars);

TYPED_TEST(QuaternionRoutinesTest, MultiplicationMatricesAgreeWithTheProduct) {
    using T = TypeParam;
    std::mt19937 rng(1);
    for (int trial = 0; trial < 20; ++trial) {
        const auto a = this->random(rng);
        const auto b = this->random(rng);
        // Eigen's constructor takes w first while the coefficient vectors store it last, hence
        // a[3] and b[3] in front.
        const Eigen::Quaternion<T> ea(a[3], a[0], a[1], a[2]), eb(b[3], b[0], b[1], b[2]);
        const Eigen::Quaternion<T> product = ea * eb;  // Eigen's Hamilton product as the reference
        // Back to the (x, y, z, w) layout of the routines under test.
        const typename TestFixture::Quaternion expected(product.x(), product.y(), product.z(), product.w());
        EXPECT_LT((aft::quaternionProduct<T>(a, b) - expected).norm(), this->tolerance());
        // Both matrix forms must reproduce a⊗b: the left matrix of a applied to b, and the right
        // matrix of b applied to a.
        EXPECT_LT((aft::quaternionLeftMatrix<T>(a) * b - expected).norm(), this->tolerance());
        EXPECT_LT((aft::quaternionRightMatrix<T>(b) * a - expected).norm(), this->tolerance());
    }
}

TYPED_TEST(QuaternionRoutinesTest, RotationMatrixAndItsDerivative) {
    using T = TypeParam;
    std::mt19937 rng(2);
    for (int trial = 0; trial < 10; ++trial) {
        const auto q = this->random(rng);
        Eigen::Matrix<T, 3, 3> R;
        Eigen::Matrix<T, 9, 4> dR_dq;
        // Passing the pointer asks for the 9×4 derivative of the flattened matrix as well; without
        // it only R is written.
        aft::quaternionToRotationWithJacobian<T>(q, R, &dR_dq);
        const Eigen::Matrix<T, 3, 3> expected = Eigen::Quaternion<T>(q[3], q[0], q[1], q[2]).toRotationMatrix();
        EXPECT_LT((R - expected).norm(), this->tolerance());
        // The derivative of the quadratic form is exact at any q, also off
        // the unit sphere.
        const auto rotation = [](const Eigen::Matrix<T, 4, 1>& at) {
            Eigen::Matrix<T, 3, 3> out;
            aft::quaternionToRotationWithJacobian<T>(at, out);
            return out;
        };
        EXPECT_TRUE(test::jacobianMatches(dR_dq, rotation, q));
        // R is quadratic in q, so its derivative is linear: at 1.7·q the Jacobian is exactly
        // 1.7·dR_dq, checked here off the unit sphere.
        EXPECT_TRUE(test::jacobianMatches(dR_dq * T(1.7), rotation, Eigen::Matrix<T, 4, 1>(q * T(1.7))));
    }
}

TYPED_TEST(QuaternionRoutinesTest, RotationOfTheIdentity) {
    using T = TypeParam;
    Eigen::Matrix<T, 3, 3> R;
    Eigen::Matrix<T, 9, 4> dR_dq;
    aft::quaternionToRotationWithJacobian<T>(typename TestFixture::Quaternion(0, 0, 0, 1), R, &dR_dq);
    // Exact equality holds at the identity because only 0 and 1 enter the arithmetic.
    EXPECT_EQ(R, (Eigen::Matrix<T, 3, 3>::Identity()));
    Eigen::Matrix<T, 9, 1> wColumn;
    // The w column has 2 at flattened entries 0, 4 and 8, the diagonal, whichever storage order is
    // used.
    wColumn << 2, 0, 0, 0, 2, 0, 0, 0, 2;
    EXPECT_EQ(dR_dq.col(3), wColumn);
    // The worked x column at a general q: (2x, 2y, 2z, 2y, −2x, 2w, 2z, −2w, −2x).
    const typename TestFixture::Quaternion q(T(0.1), T(0.2), T(0.3), T(0.9));
    aft::quaternionToRotationWithJacobian<T>(q, R, &dR_dq);
    Eigen::Matrix<T, 9, 1> xColumn;
    xColumn << T(0.2), T(0.4), T(0.6), T(0.4), T(-0.2), T(1.8), T(0.6), T(-1.8), T(-0.2);
    // Each entry of the x column is a small multiple of x, y, z or w, e.g. 2w = 2·0.9 = 1.8.
    EXPECT_LT((dR_dq.col(0) - xColumn).norm(), this->tolerance());
}

TYPED_TEST(QuaternionRoutinesTest, RotateAgreesWithTheMatrix) {
    using T = TypeParam;
    std::mt19937 rng(3);
    const auto q = this->random(rng);
    const Eigen::Matrix<T, 3, 1> v(T(0.3), T(-1.2), T(2.5));
    Eigen::Matrix<T, 3, 3> R;
    aft::quaternionToRotationWithJacobian<T>(q, R);
    // The looser bound of 10·tolerance allows for the different rounding of the direct rotation
    // and of R·v.
    EXPECT_LT((aft::quaternionRotate<T>(q, v) - R * v).norm(), 10 * this->tolerance());
    // Inverse rotation must equal Rᵀ·v, the transpose of the same matrix.
    EXPECT_LT((aft::quaternionRotateInverse<T>(q, v) - R.transpose() * v).norm(), 10 * this->tolerance());
}

TYPED_TEST(QuaternionRoutinesTest, LogOfTheIdentityAndOfANegativeScalarPart) {
    using T = TypeParam;
    Eigen::Matrix<T, 3, 4> dLog;
    // At the identity the log is zero and its derivative is [2·I | 0], so small rotations map to
    // about 2·(x, y, z).
    const auto zero = aft::quaternionLog<T>(typename TestFixture::Quaternion(0, 0, 0, 1), &dLog);
    EXPECT_EQ(zero, (Eigen::Matrix<T, 3, 1>::Zero()));
    Eigen::Matrix<T, 3, 4> expected = Eigen::Matrix<T, 3, 4>::Zero();
    expected.template leftCols<3>() = T(2) * Eigen::Matrix<T, 3, 3>::Identity();
    EXPECT_EQ(dLog, expected);

    // w = −0.5, |v| = √0.75: the shorter rotation, the same as for (−v, 0.5).
    const Eigen::Matrix<T, 3, 1> v = Eigen::Matrix<T, 3, 1>(1, 2, 2).normalized() * std::sqrt(T(0.75));
    // 0.75 + 0.25 = 1, so q is a unit quaternion with scalar part −0.5.
    const typename TestFixture::Quaternion q(v.x(), v.y(), v.z(), T(-0.5));
    const typename TestFixture::Quaternion flipped(-v.x(), -v.y(), -v.z(), T(0.5));
    const Eigen::Matrix<T, 3, 1> log = aft::quaternionLog<T>(q);
    // 2·acos(0.5) = 2π/3 is the angle of the flipped quaternion, which is the shorter of the two
    // rotations.
    const T angle = T(2 * M_PI / 3);
    // The log points along −v with length 2π/3, i.e. −angle/|v|·v.
    EXPECT_LT((log - (-angle / std::sqrt(T(0.75))) * v).norm(), 10 * this->tolerance());
    EXPECT_LT((log - aft::quaternionLog<T>(flipped)).norm(), 10 * this->tolerance());
}

TYPED_TEST(QuaternionRoutinesTest, LogIsContinuousAtTheSeriesSwitch) {
    using T = TypeParam;
    for (const double sign : {1.0, -1.0}) {
        // Probes 1e-6 on either side of |w| = 0.99999, for both signs of w, to show the two
        // branches join without a jump.
        for (const double w : {0.99999 - 1e-6, 0.99999 + 1e-6}) {
            const Eigen::Vector3d v = Eigen::Vector3d(0.2, -0.5, 0.8).normalized() * std::sqrt(1 - w * w);
            const Eigen::Vector4d q(v.x(), v.y(), v.z(), sign * w);
            const Eigen::Vector3d log = aft::quaternionLog<T>(q.cast<T>()).template cast<double>();
            // The exact rotation vector of the shorter rotation.
            const Eigen::Vector3d exact = sign * 2 * std::acos(w) / std::sqrt(1 - w * w) * v;
            // Float acos loses digits near |w| = 1.
            const double tolerance = std::is_same_v<T, float> ? 1e-4 : 1e-7;
            // With negative w the expected vector flips sign, the same rule as the flipped
            // quaternion above.
            EXPECT_LT((log - exact).norm(), tolerance) << "w " << sign * w;
        }
    }
}

TYPED_TEST(QuaternionRoutinesTest, LogDerivative) {
    using T = TypeParam;
    std::mt19937 rng(4);
    for (int trial = 0; trial < 10; ++trial) {
        auto q = this->random(rng);
        // Negating q keeps the rotation but flips w, so odd trials exercise the negative-w branch.
        if (trial % 2) q = -q;  // both signs of w
        Eigen::Matrix<T, 3, 4> dLog;
        // jacobianMatches perturbs each of the four coordinates separately, so the analytic
        // derivative must also hold off the unit sphere.
        aft::quaternionLog<T>(q, &dLog);
        // The formula in the four coordinates taken independently.
        EXPECT_TRUE(test::jacobianMatches(
            dLog, [](const Eigen::Matrix<T, 4, 1>& at) { return aft::quaternionLog<T>(at); }, q));
    }
}

// Box-minus must return zero for equal arguments and recover τ from quaternionPlus(b, τ).
TYPED_TEST(QuaternionRoutinesTest, BoxMinusInvertsTheUpdate) {
    using T = TypeParam;
    std::mt19937 rng(5);
    for (int trial = 0; trial < 10; ++trial) {
        const Eigen::Vector4d b = test::randomUnitQuaternion(rng);
        // Comparing a quaternion with itself must give a zero difference.
        const Eigen::Vector4d a = b;
        EXPECT_LT(aft::quaternionBoxMinus<T>(a.cast<T>(), b.cast<T>()).norm(), this->tolerance());
        // Each component lies in [−0.6, 0.6], so |τ| ≤ 0.6·√3 ≈ 1.04.
        const Eigen::Vector3d tau = test::randomVector(rng, -0.6, 0.6);
        const Eigen::Vector4d moved = test::quaternionPlus(b, tau);
        const Eigen::Vector3d delta = aft::quaternionBoxMinus<T>(moved.cast<T>(), b.cast<T>()).template cast<double>();
        const double tolerance = std::is_same_v<T, float> ? 1e-5 : 1e-12;
        // Box-minus undoes the plus of the test support, so the difference equals τ.
        EXPECT_LT((delta - tau).norm(), tolerance);

        Eigen::Matrix<T, 3, 4> dDelta;
        aft::quaternionBoxMinus<T>(moved.cast<T>(), b.cast<T>(), &dDelta);
        const Eigen::Matrix<T, 4, 1> bT = b.cast<T>();
        // Only the first argument is differentiated; b stays fixed in the lambda.
        EXPECT_TRUE(test::jacobianMatches(
            dDelta, [&](const Eigen::Matrix<T, 4, 1>& at) { return aft::quaternionBoxMinus<T>(at, bT); },
            Eigen::Matrix<T, 4, 1>(moved.cast<T>())));
    }
}

TYPED_TEST(QuaternionRoutinesTest, PlusJacobianIsTheUpdateDerivative) {
    using T = TypeParam;
    std::mt19937 rng(6);
    const Eigen::Vector4d q = test::randomUnitQuaternion(rng);
    // P is the 4×3 derivative of plus(q, τ) with respect to τ at τ = 0.
    const Eigen::Matrix<T, 4, 3> P = aft::quaternionPlusJacobian<T>(q.cast<T>());
    // The lambda goes through double because test::quaternionPlus works on double vectors, and
    // casts the result back to T.
    const auto update = [&](const Eigen::Matrix<T, 3, 1>& tau) {
        const Eigen::Vector3d tauDouble = tau.template cast<double>();
        const Eigen::Vector4d moved = test::quaternionPlus(q, tauDouble);
        return Eigen::Matrix<T, 4, 1>(moved.template cast<T>());
    };
    const Eigen::Matrix<T, 3, 1> zero = Eigen::Matrix<T, 3, 1>::Zero();
    EXPECT_TRUE(test::jacobianMatches(P, update, zero));
    // At the identity P = [I3; 0].
    Eigen::Matrix<T, 4, 3> identity = Eigen::Matrix<T, 4, 3>::Zero();
    identity.template topRows<3>().setIdentity();
    EXPECT_EQ(aft::quaternionPlusJacobian<T>(typename TestFixture::Quaternion(0, 0, 0, 1)), identity);
}

}  // namespace
