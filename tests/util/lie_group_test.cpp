/*
 * Tests the SO(3) and SE(3) helpers against independent references: Eigen's angle-axis rotation
 * and 4×4 matrix exponential for Exp, finite differences for the Jacobians, conjugation for the
 * adjoint, and the cross product for hat. The typed tests run once in float and once in double,
 * with tolerances scaled from test::tolerance<T>; the rest run in double only. Every check loops
 * over test::hardRotations(). Near a half turn the logarithm's sign is free, so those checks
 * either accept φ or −φ or skip the inverse.
 */
#include "util/lie_group.hpp"

#include <gtest/gtest.h>
#include <unsupported/Eigen/MatrixFunctions>

#include "common/numeric_diff.hpp"
#include "geometry_cases.hpp"

namespace {

using test::hardRotations;

constexpr double kPi = 3.141592653589793;

// A norm within 1e-9 of π counts as a half turn, where Log may return φ or −φ for the same
// rotation.
bool isHalfTurn(const Eigen::Vector3d& phi) { return phi.norm() > kPi - 1e-9; }

template <typename T>
class LieGroupTest : public ::testing::Test {
protected:
    using Vec3 = util::Vector3<T>;
    // Base tolerance for the scalar type; the checks below multiply it by 10 or 20.
    static double tol() { return test::tolerance<T>(); }
};

using Scalars = ::testing::Types<float, double>;
TYPED_TEST_SUITE(LieGroupTest, Scalars);

TYPED_TEST(LieGroupTest, ExpMatchesAngleAxisAndLogInvertsIt) {
    using T = TypeParam;
    for (const auto& c : hardRotations()) {
        SCOPED_TRACE(c.name);
        const typename TestFixture::Vec3 phi = c.phi.cast<T>();
        const Eigen::Quaternion<T> q = util::expSO3(phi);
        const double angle = c.phi.norm();
        // The reference is built in double whatever T is, so float results are judged against a
        // more precise rotation; a zero vector has no axis and falls back to the identity.
        const Eigen::Matrix3d reference =
            angle > 0 ? Eigen::AngleAxisd(angle, c.phi / angle).toRotationMatrix() : Eigen::Matrix3d::Identity();
        EXPECT_LT((q.toRotationMatrix().template cast<double>() - reference).cwiseAbs().maxCoeff(), TestFixture::tol());
        EXPECT_NEAR(double(q.norm()), 1.0, TestFixture::tol());

        // Log of q and of −q is the same rotation vector; at π its sign is free.
        for (const Eigen::Quaternion<T>& sq : {q, Eigen::Quaternion<T>(-q.coeffs())}) {
            const Eigen::Vector3d back = util::logSO3(sq).template cast<double>();
            // Away from π the log must return φ itself; at a half turn the closer of φ and −φ is
            // taken.
            const double error =
                isHalfTurn(c.phi) ? std::min((back - c.phi).norm(), (back + c.phi).norm()) : (back - c.phi).norm();
            EXPECT_LT(error, 10 * TestFixture::tol());
            if (angle > 0 && angle < 1e-6) {
                EXPECT_LT(error / angle, 10 * TestFixture::tol());  // relative at tiny angles
            }
        }
    }
}

TYPED_TEST(LieGroupTest, JacobiansAreMutualInversesAndTransposes) {
    using T = TypeParam;
    using M3 = util::Matrix3<T>;
    for (const auto& c : hardRotations()) {
        SCOPED_TRACE(c.name);
        const typename TestFixture::Vec3 phi = c.phi.cast<T>();
        const M3 Jl = util::leftJacobianSO3(phi);
        const M3 Jr = util::rightJacobianSO3(phi);
        const double tol = 10 * TestFixture::tol();
        EXPECT_LT(((Jl * util::leftJacobianInverseSO3(phi)).template cast<double>() - Eigen::Matrix3d::Identity())
                      .cwiseAbs()
                      .maxCoeff(),
            tol);
        EXPECT_LT(((Jr * util::rightJacobianInverseSO3(phi)).template cast<double>() - Eigen::Matrix3d::Identity())
                      .cwiseAbs()
                      .maxCoeff(),
            tol);
        // Jr(φ) equals Jl(−φ), and since hat(φ) is antisymmetric that is also Jl(φ) transposed.
        EXPECT_LT((Jr - Jl.transpose()).cwiseAbs().maxCoeff(), tol);
        // The left Jacobian fixes the rotation axis: Jl·φ = φ.
        EXPECT_LT(((Jl * phi - phi).template cast<double>()).norm(), tol);
    }
}

TYPED_TEST(LieGroupTest, Se3ExpMatchesTwistExponentialAndLogInvertsIt) {
    using T = TypeParam;
    const Eigen::Vector3d upsilon(0.5, -1.5, 2.0);
    for (const auto& c : hardRotations()) {
        SCOPED_TRACE(c.name);
        util::Vector6<T> xi;
        // The tangent is ordered translation first (υ), then rotation (φ), matching the twist
        // matrix built below.
        xi << upsilon.cast<T>(), c.phi.cast<T>();
        const util::SE3T<T, T> pose = util::expSE3(xi);

        Eigen::Matrix4d twist = Eigen::Matrix4d::Zero();
        twist.topLeftCorner<3, 3>() = util::hat<double>(c.phi);
        twist.topRightCorner<3, 1>() = upsilon;
        // The reference is the exponential of the twist [hat(φ) υ; 0 0], computed by Eigen's
        // MatrixFunctions in double.
        const Eigen::Matrix4d reference = twist.exp();
        EXPECT_LT((pose.matrix().template cast<double>() - reference).cwiseAbs().maxCoeff(), 10 * TestFixture::tol());

        // At a half turn the rotation part could come back as −φ, which changes the translation
        // part too, so the round trip is only checked elsewhere.
        if (!isHalfTurn(c.phi)) {
            const util::Vector6<T> back = util::logSE3(pose);
            EXPECT_LT(((back - xi).template cast<double>()).norm(), 20 * TestFixture::tol());
        }
    }
}

// Exp(φ + δ) = Exp(Jl(φ)·δ)·Exp(φ) = Exp(φ)·Exp(Jr(φ)·δ) to first order in δ.
TEST(LieGroup, JacobiansMatchFiniteDifferences) {
    for (const auto& c : hardRotations()) {
        SCOPED_TRACE(c.name);
        const Eigen::Quaterniond q = util::expSO3<double>(c.phi);
        // Perturbing φ and removing q on the right gives a log whose derivative at d = 0 is Jl(φ);
        // removing q on the left in right gives Jr(φ).
        const auto left = [&](const Eigen::Vector3d& d) {
            return util::logSO3<double>(util::expSO3<double>(c.phi + d) * q.conjugate());
        };
        const auto right = [&](const Eigen::Vector3d& d) {
            return util::logSO3<double>(q.conjugate() * util::expSO3<double>(c.phi + d));
        };
        const Eigen::Vector3d zero = Eigen::Vector3d::Zero();
        EXPECT_TRUE(test::jacobianMatches(util::leftJacobianSO3<double>(c.phi), left, zero));
        EXPECT_TRUE(test::jacobianMatches(util::rightJacobianSO3<double>(c.phi), right, zero));
    }
}

// T·Exp(ξ)·T⁻¹ = Exp(Ad(T)·ξ) for tangents ordered translation first.
TEST(LieGroup, AdjointMovesATangentAcrossAPose) {
    util::Vector6<double> xi;
    // Translation components first, then rotation, matching the order adjointSE3 expects.
    xi << 0.3, -0.2, 0.7, 0.25, -0.4, 0.1;
    for (const auto& c : hardRotations()) {
        SCOPED_TRACE(c.name);
        const util::SE3 pose(Eigen::Vector3d(1.5, -2.0, 0.5), util::expSO3<double>(c.phi));
        const Eigen::Matrix4d conjugated = (pose * util::expSE3<double>(xi) * pose.inverse()).matrix();
        // Ad(T) is a 6×6 matrix; exponentiating the moved tangent must give the conjugated pose to
        // 1e-12.
        const Eigen::Matrix4d moved = util::expSE3<double>(util::adjointSE3(pose) * xi).matrix();
        EXPECT_LT((conjugated - moved).cwiseAbs().maxCoeff(), 1e-12);
    }
}

// T ⊞ δ = T·(Exp(δφ), δp), and the decoupled coordinates (t, Log R) of T ⊞ δ
// change at δ = 0 by the block-diagonal inverse Jacobian.
TEST(LieGroup, DecoupledRightIncrementAndItsInverseJacobian) {
    util::Vector6<double> delta;
    delta << 0.05, -0.1, 0.2, 0.3, 0.1, -0.2;
    for (const auto& c : hardRotations()) {
        SCOPED_TRACE(c.name);
        const Eigen::Vector3d t(0.4, 1.0, -0.3);
        const util::SE3 pose(t, util::expSO3<double>(c.phi));
        // step holds Exp(δφ) from the last three entries of delta and δp from the first three, and
        // it is applied on the right of the pose.
        Eigen::Matrix4d step = Eigen::Matrix4d::Identity();
        step.topLeftCorner<3, 3>() = util::expSO3<double>(delta.tail<3>()).toRotationMatrix();
        step.topRightCorner<3, 1>() = delta.head<3>();
        EXPECT_LT(
            (util::plusRightDecoupledSE3(pose, delta).matrix() - pose.matrix() * step).cwiseAbs().maxCoeff(), 1e-12);

        // The logarithm flips sign across π: finite differences need room.
        if (c.phi.norm() > kPi - 1e-3) continue;
        util::Vector6<double> xi;
        xi << t, c.phi;
        // The moved pose is (t + R·δp, R·Exp(δφ)), so the derivative at zero has R in the
        // translation block and Jr⁻¹(φ) in the rotation block.
        const auto coordinates = [&](const util::Vector6<double>& d) {
            const util::SE3 moved = util::plusRightDecoupledSE3(pose, d);
            util::Vector6<double> out;
            out << moved.translation, util::logSO3(moved.rotation);
            return out;
        };
        // xi holds the decoupled coordinates (t, φ) at which the inverse Jacobian is evaluated.
        EXPECT_TRUE(test::jacobianMatches(
            util::rightJacobianInverseDecoupledSE3(xi), coordinates, util::Vector6<double>::Zero().eval()));
    }
}

TEST(LieGroup, HatAndVeeAreInverseAndHatIsTheCrossProduct) {
    const Eigen::Vector3d a(1, -2, 3), b(0.5, 4, -1);
    // Exact equality holds because every input is a small binary fraction, so each product and sum
    // is exact.
    EXPECT_EQ(util::hat<double>(a) * b, a.cross(b));
    EXPECT_EQ(util::vee<double>(util::hat<double>(a)), a);
}

}  // namespace
