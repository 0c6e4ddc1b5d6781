/*
 * Checks SE3 and SE3f, rigid transforms made of a translation and an Eigen quaternion, against
 * Eigen-built rotations and 4x4 matrices. Each typed test runs for both types, with inputs from
 * the hardRotations set and a tolerance from test::tolerance for the scalar. Covered are the
 * default pose, the stored quaternion, point action, composition, inverse, fromMatrix, the zero
 * quaternion and the mixed double-float product.
 */
#include "util/rigid_transform.hpp"

#include <gtest/gtest.h>

#include "geometry_cases.hpp"

namespace {

using test::hardRotations;

template <typename Pose>
class RigidTransformTest : public ::testing::Test {
protected:
    using T = typename Pose::Translation::Scalar;
    using Vec = Eigen::Matrix<T, 3, 1>;
    using Quat = Eigen::Quaternion<T>;

    // Pose from a rotation vector (via Eigen's angle-axis, independent of the
    // code under test) and a translation.
    static Pose makePose(const Eigen::Vector3d& phi, const Eigen::Vector3d& t) {
        const double angle = phi.norm();
        // A zero rotation vector has no direction, so any unit axis will do; angle 0 makes the
        // result the identity.
        const Eigen::Vector3d axis = angle > 0 ? Eigen::Vector3d(phi / angle) : Eigen::Vector3d::UnitX();
        const Eigen::Quaterniond q(Eigen::AngleAxisd(angle, axis));
        return Pose(t.cast<T>(), q.cast<T>());
    }
    static Eigen::Matrix3d referenceRotation(const Eigen::Vector3d& phi) {
        const double angle = phi.norm();
        return angle > 0 ? Eigen::AngleAxisd(angle, phi / angle).toRotationMatrix() : Eigen::Matrix3d::Identity();
    }
    static double tol() { return test::tolerance<T>(); }
};

using PoseTypes = ::testing::Types<util::SE3, util::SE3f>;
TYPED_TEST_SUITE(RigidTransformTest, PoseTypes);

TYPED_TEST(RigidTransformTest, DefaultIsIdentityAndConstructorKeepsQuaternionAsGiven) {
    using T = typename TestFixture::T;
    const TypeParam identity;
    EXPECT_TRUE(identity.translation.isZero(0));
    // Eigen's coeffs() order is (x, y, z, w), so this is the identity quaternion.
    EXPECT_EQ(identity.rotation.coeffs(), (Eigen::Matrix<T, 4, 1>(0, 0, 0, 1)));

    const typename TestFixture::Quat nonUnit(T(2), T(0), T(0), T(0));  // (w, x, y, z) constructor
    const TypeParam pose(typename TestFixture::Vec(1, 2, 3), nonUnit);
    // The norm-2 quaternion is stored without being normalised.
    EXPECT_EQ(pose.rotation.coeffs(), nonUnit.coeffs());
    // Composition does not renormalise: the norms multiply.
    EXPECT_NEAR((pose * pose).rotation.norm(), 4.0, 1e-6);
}

TYPED_TEST(RigidTransformTest, ActionCompositionAndInverseMatchClosedForms) {
    using T = typename TestFixture::T;
    const Eigen::Vector3d v(0.7, -2.0, 1.5);
    const Eigen::Vector3d tb(-0.3, 0.2, 4.0);
    for (const auto& a : hardRotations()) {
        SCOPED_TRACE(a.name);
        const TypeParam pa = TestFixture::makePose(a.phi, Eigen::Vector3d(1, -2, 0.5));
        const Eigen::Matrix3d Ra = TestFixture::referenceRotation(a.phi);
        // Results are cast to double and compared with Eigen's matrix, within the tolerance for
        // the pose's scalar.
        EXPECT_LT((pa.rotationMatrix().template cast<double>() - Ra).cwiseAbs().maxCoeff(), TestFixture::tol());
        const Eigen::Vector3d expected = Ra * v + Eigen::Vector3d(1, -2, 0.5);
        // The pose rotates and then translates: Ra · v + t.
        EXPECT_LT((pa.transformPoint(v.cast<T>()).template cast<double>() - expected).norm(), 10 * TestFixture::tol());

        for (const auto& b : hardRotations()) {
            const TypeParam pb = TestFixture::makePose(b.phi, tb);
            // Every pair from hardRotations must compose like the product of their 4x4 matrices.
            const Eigen::Matrix4d product = pa.matrix().template cast<double>() * pb.matrix().template cast<double>();
            EXPECT_LT(
                ((pa * pb).matrix().template cast<double>() - product).cwiseAbs().maxCoeff(), 10 * TestFixture::tol())
                << b.name;
        }

        // The pose times its inverse gives the identity, and the inverse matches the general 4x4
        // inverse.
        const Eigen::Matrix4d identity = (pa * pa.inverse()).matrix().template cast<double>();
        EXPECT_LT((identity - Eigen::Matrix4d::Identity()).cwiseAbs().maxCoeff(), 10 * TestFixture::tol());
        const Eigen::Matrix4d inverse = pa.matrix().template cast<double>().inverse();
        EXPECT_LT(
            (pa.inverse().matrix().template cast<double>() - inverse).cwiseAbs().maxCoeff(), 10 * TestFixture::tol());
    }
}

TYPED_TEST(RigidTransformTest, FromMatrixRecoversThePoseOnEveryBranch) {
    for (const auto& c : hardRotations()) {
        SCOPED_TRACE(c.name);
        const TypeParam pose = TestFixture::makePose(c.phi, Eigen::Vector3d(3, 1, -2));
        typename TypeParam::Matrix4 m = pose.matrix();
        m.row(3) << 7, 7, 7, 7;  // the bottom row is not read
        const TypeParam back = TypeParam::fromMatrix(m);
        EXPECT_LT((back.translation - pose.translation).norm(), TestFixture::tol());
        // q and −q are the same rotation.
        const double dot = std::abs(double(back.rotation.coeffs().dot(pose.rotation.coeffs())));
        // The dot product is taken in absolute value, so either sign of the quaternion passes.
        EXPECT_NEAR(dot, 1.0, 10 * TestFixture::tol());
        // fromMatrix returns a unit quaternion here.
        EXPECT_NEAR(double(back.rotation.norm()), 1.0, TestFixture::tol());
    }
}

TYPED_TEST(RigidTransformTest, HalfTurnAboutXUsesTheLargestDiagonalPivot) {
    using T = typename TestFixture::T;
    typename TypeParam::Matrix4 m = TypeParam::Matrix4::Identity();
    m.template topLeftCorner<3, 3>().diagonal() << T(1), T(-1), T(-1);  // trace −1
    // Diagonal (1, −1, −1) is a half turn about x: x = 1 and w = 0, which coeffs order writes as
    // (1, 0, 0, 0).
    const TypeParam pose = TypeParam::fromMatrix(m);
    EXPECT_EQ(pose.rotation.coeffs(), (Eigen::Matrix<T, 4, 1>(1, 0, 0, 0)));
    EXPECT_EQ(
        TypeParam::fromMatrix(TypeParam::Matrix4::Identity()).rotation.coeffs(), (Eigen::Matrix<T, 4, 1>(0, 0, 0, 1)));
}

TYPED_TEST(RigidTransformTest, ZeroQuaternionIsNotNormalisedAndGivesIdentityBlock) {
    using T = typename TestFixture::T;
    const TypeParam pose(typename TestFixture::Vec(1, 2, 3), typename TestFixture::Quat(0, 0, 0, 0));
    // normalized leaves the zero quaternion at zero rather than dividing by its zero norm.
    EXPECT_TRUE(pose.normalized().rotation.coeffs().isZero(0));
    typename TypeParam::Matrix4 expected = TypeParam::Matrix4::Identity();
    expected.template topRightCorner<3, 1>() << T(1), T(2), T(3);
    // The zero quaternion yields an identity rotation block, and the translation still fills the
    // last column.
    EXPECT_EQ(pose.matrix(), expected);
}

TEST(RigidTransform, DoubleTimesFloatWidensTheFloatPose) {
    const util::SE3 a(Eigen::Vector3d(1, 2, 3), Eigen::Quaterniond(Eigen::AngleAxisd(0.3, Eigen::Vector3d::UnitZ())));
    const util::SE3f b(
        Eigen::Vector3f(0.5f, -1, 2), Eigen::Quaternionf(Eigen::AngleAxisf(0.7f, Eigen::Vector3f::UnitX())));
    // Widening b first must give a result equal bit for bit to the mixed product.
    const util::SE3 expected = a * b.cast<double, double>();
    const util::SE3 mixed = a * b;
    EXPECT_EQ(mixed.translation, expected.translation);
    EXPECT_EQ(mixed.rotation.coeffs(), expected.rotation.coeffs());
}

}  // namespace
