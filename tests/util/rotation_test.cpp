/*
 * Checks the quaternion functions that work on (w, x, y, z) vectors: matrix conversion and its
 * derivatives, products, angular velocity, rate integration with its Jacobian, the inverse-depth
 * map, yaw helpers and slerp. References come from Eigen's angle-axis or from finite differences
 * through test::jacobianMatches, so they share no code with the functions tested. Most tests loop
 * over hardRotations or rateCases and tag each failure with SCOPED_TRACE.
 */
#include "util/rotation.hpp"

#include <gtest/gtest.h>

#include "common/numeric_diff.hpp"
#include "geometry_cases.hpp"

namespace {

using test::hardRotations;

constexpr double kPi = 3.141592653589793;

// (w, x, y, z) of the unit quaternion of a rotation vector, built with Eigen's
// angle-axis so that it does not depend on the code under test.
Eigen::Vector4d fromRotationVector(const Eigen::Vector3d& phi) {
    const double angle = phi.norm();
    // The zero vector returns the identity at once, avoiding the division by a zero angle.
    if (angle == 0) return Eigen::Vector4d(1, 0, 0, 0);
    const Eigen::Quaterniond q(Eigen::AngleAxisd(angle, phi / angle));
    return Eigen::Vector4d(q.w(), q.x(), q.y(), q.z());
}

Eigen::Matrix3d rotZ(double psi) { return Eigen::AngleAxisd(psi, Eigen::Vector3d::UnitZ()).toRotationMatrix(); }

TEST(Rotation, MatrixIsHamiltonAndScalesWithSquaredNorm) {
    for (const auto& c : hardRotations()) {
        SCOPED_TRACE(c.name);
        const Eigen::Vector4d q = fromRotationVector(c.phi);
        const Eigen::Quaterniond eigenQ(q[0], q[1], q[2], q[3]);
        // Matching Eigen's matrix for each unit q shows rotationMatrix uses the same Hamilton
        // convention.
        EXPECT_LT((util::rotationMatrix(q) - eigenQ.toRotationMatrix()).cwiseAbs().maxCoeff(), 1e-14);
        // The formula is quadratic in q and not normalised: scaling q by 3 scales R by 9.
        EXPECT_LT((util::rotationMatrix(3 * q) - 9 * util::rotationMatrix(q)).cwiseAbs().maxCoeff(), 1e-13);
        // The conjugate is the inverse rotation, and the trace conversion recovers ±q.
        EXPECT_LT((util::rotationMatrix(util::conjugate(q)) * util::rotationMatrix(q) - Eigen::Matrix3d::Identity())
                      .cwiseAbs()
                      .maxCoeff(),
            1e-14);
        // Converting back must recover q up to sign, so the absolute dot product is 1.
        EXPECT_NEAR(std::abs(util::quaternionFromRotationMatrix(util::rotationMatrix(q)).dot(q)), 1.0, 1e-14);
    }
    // conjugate keeps w and negates the vector part.
    EXPECT_EQ(util::conjugate(Eigen::Vector4d(1, 2, 3, 4)), Eigen::Vector4d(1, -2, -3, -4));
}

TEST(Rotation, ProductComposesRotationMatrices) {
    const Eigen::Vector4d a = fromRotationVector(Eigen::Vector3d(0.3, -1, 0.2));
    const Eigen::Vector4d b = fromRotationVector(Eigen::Vector3d(-2, 0.5, 1));
    // R(a ⊗ b) = R(a) · R(b), so quaternionProduct composes in matrix order.
    EXPECT_LT((util::rotationMatrix(util::quaternionProduct(a, b)) - util::rotationMatrix(a) * util::rotationMatrix(b))
                  .cwiseAbs()
                  .maxCoeff(),
        1e-14);
}

TEST(Rotation, MatrixDerivativesMatchFiniteDifferences) {
    const Eigen::Vector4d q(0.9, -0.3, 1.7, 0.4);  // not unit: the formula carries |q|²
    std::array<Eigen::Matrix3d, 4> dR_dq;
    // Returns the same matrix as rotationMatrix and fills dR_dq[j] with its derivative by q_j.
    const Eigen::Matrix3d R = util::rotationMatrixWithDerivatives(q, dR_dq);
    EXPECT_EQ(R, util::rotationMatrix(q));
    Eigen::Matrix<double, 9, 4> J;
    // Each 3x3 derivative becomes one column of a 9x4 Jacobian, flattened in Eigen's column-major
    // order like the matrix returned in the lambda.
    for (int j = 0; j < 4; ++j) J.col(j) = Eigen::Map<const Eigen::Matrix<double, 9, 1>>(dR_dq[j].data());
    EXPECT_TRUE(test::jacobianMatches(
        J, [](const Eigen::Vector4d& x) { return util::rotationMatrix(x); }, q));
}

TEST(Rotation, AngularVelocityRecoversAxisTimesAngle) {
    const Eigen::Vector3d axis = Eigen::Vector3d(1, 2, -2).normalized();
    const Eigen::Vector4d qb = fromRotationVector(Eigen::Vector3d(0.4, -0.9, 2.0));
    const double dt = 0.01;
    // Angles below the 1e-6 switch use the limit factor 2; π is the far end.
    for (double theta : {0.0, 1e-9, 5e-7, 2e-6, 1e-3, 1.0, kPi - 1e-3, kPi}) {
        SCOPED_TRACE(theta);
        // qa = qb ⊗ Exp(θ·axis), a turn θ about axis relative to qb, so the rate is θ/dt along the
        // axis; θ = 1 with dt = 0.01 gives 100.
        const Eigen::Vector4d qa = util::quaternionProduct(qb, fromRotationVector(theta * axis));
        const Eigen::Vector3d expected = theta / dt * axis;
        // The allowed error is 1e-12/dt plus a 1e-7 relative part.
        EXPECT_LT((util::angularVelocity(qa, qb, dt) - expected).norm(), 1e-12 / dt + 1e-7 * expected.norm());
        // −qa is the same orientation.
        EXPECT_LT((util::angularVelocity(-qa, qb, dt) - expected).norm(), 1e-12 / dt + 1e-7 * expected.norm());
    }
}

TEST(Rotation, AngularVelocityIsZeroForNonPositiveStepOrSameOrientation) {
    const Eigen::Vector4d qa = fromRotationVector(Eigen::Vector3d(0.1, 0.2, 0.3));
    const Eigen::Vector4d qb = fromRotationVector(Eigen::Vector3d(-0.5, 0.0, 1.0));
    // A zero or negative step yields an exact zero vector rather than a division by dt.
    EXPECT_EQ(util::angularVelocity(qa, qb, 0.0), Eigen::Vector3d::Zero());
    EXPECT_EQ(util::angularVelocity(qa, qb, -0.1), Eigen::Vector3d::Zero());
    EXPECT_LT(util::angularVelocity(qa, qa, 0.1).norm(), 1e-14);
    // −qa is the same orientation as qa, so it must give zero too.
    EXPECT_LT(util::angularVelocity(qa, -qa, 0.1).norm(), 1e-14);
}

struct RateCase {
    const char* name;
    Eigen::Vector3d omega;
    double dt;
};

// The cases cover a zero rate, zero and negative steps, a tiny angle ω·dt, ordinary rates, and
// ω·dt of 2π − 1e-3.
std::vector<RateCase> rateCases() {
    return {
        {"zero_rate", Eigen::Vector3d::Zero(), 0.01},
        {"zero_step", Eigen::Vector3d(1, -2, 3), 0.0},
        {"tiny", Eigen::Vector3d(1e-7, 2e-7, -1e-7), 0.005},
        {"below_series_switch", Eigen::Vector3d(0.05, -0.1, 0.08), 0.01},
        {"imu_rate", Eigen::Vector3d(0.3, -1.2, 0.7), 0.01},
        {"fast_turn", Eigen::Vector3d(4, 1, -6), 0.1},
        {"near_full_turn", Eigen::Vector3d(0, 0, 2 * kPi - 1e-3), 1.0},
        {"negative_step", Eigen::Vector3d(0.3, 0.2, -0.4), -0.02},
    };
}

TEST(Rotation, IntegrateRotationMatchesClosedForm) {
    const Eigen::Vector4d q = fromRotationVector(Eigen::Vector3d(0.2, -0.4, 1.1));
    for (const auto& c : rateCases()) {
        SCOPED_TRACE(c.name);
        const Eigen::Matrix4d A = util::integrateRotation(c.omega, c.dt);
        // A·q = Exp(−ω·dt) ⊗ q: the body turns by ω·dt, so the world-to-body
        // orientation is pre-multiplied by the inverse increment.
        const Eigen::Vector4d expected = util::quaternionProduct(fromRotationVector(-c.omega * c.dt), q);
        EXPECT_LT((A * q - expected).norm(), 1e-13);
        // A must be orthogonal, so it keeps the norm of the quaternion it multiplies.
        EXPECT_LT((A.transpose() * A - Eigen::Matrix4d::Identity()).cwiseAbs().maxCoeff(), 1e-13);
    }
}

TEST(Rotation, IntegrateRotationJacobianMatchesFiniteDifferences) {
    for (const auto& c : rateCases()) {
        SCOPED_TRACE(c.name);
        Eigen::Matrix<double, 4, 12> J;
        // J holds three 4x4 blocks side by side; block i sits in columns 4i to 4i + 3.
        util::integrateRotation(c.omega, c.dt, &J);
        // Block i of J is the derivative of the 4 x 4 result by omega_i.
        Eigen::Matrix<double, 16, 3> dA;
        for (int i = 0; i < 3; ++i) {
            const Eigen::Matrix4d block = J.block<4, 4>(0, 4 * i);
            // Each block is flattened column-major into 16 entries, one column per component of ω.
            dA.col(i) = Eigen::Map<const Eigen::Matrix<double, 16, 1>>(block.data());
        }
        EXPECT_TRUE(test::jacobianMatches(
            dA, [&](const Eigen::Vector3d& omega) { return util::integrateRotation(omega, c.dt); }, c.omega));
    }
}

TEST(Rotation, IntegrateRotationAtRestIsIdentityWithRateMatrixJacobian) {
    for (double dt : {0.0, 0.01}) {
        Eigen::Matrix<double, 4, 12> J;
        // At rest A is exactly the identity for both steps, including dt = 0.
        EXPECT_EQ(util::integrateRotation(Eigen::Vector3d::Zero(), dt, &J), Eigen::Matrix4d::Identity());
        for (int i = 0; i < 3; ++i) {
            // At ω = 0 the derivative by ω_i is −(dt/2) · rateMatrix(e_i), and it must match
            // exactly.
            const Eigen::Matrix4d expected = -(dt / 2) * util::rateMatrix(Eigen::Vector3d::Unit(i));
            EXPECT_EQ(Eigen::Matrix4d(J.block<4, 4>(0, 4 * i)), expected) << "dt " << dt << " axis " << i;
        }
    }
    // A zero step gives the identity even for a non-zero rate.
    EXPECT_EQ(util::integrateRotation(Eigen::Vector3d(1, 2, 3), 0.0), Eigen::Matrix4d::Identity());
}

TEST(Rotation, RateMatrixIsLeftMultiplicationByThePureQuaternion) {
    const Eigen::Vector3d omega(0.3, -0.7, 1.9);
    const Eigen::Vector4d q(0.5, 1.0, -2.0, 0.25);
    // rateMatrix(ω) · q equals the product (0, ω) ⊗ q.
    EXPECT_EQ(
        util::rateMatrix(omega) * q, util::quaternionProduct(Eigen::Vector4d(0, omega[0], omega[1], omega[2]), q));
}

TEST(Rotation, InverseDepthDerivativesMatchFiniteDifferencesAndMapIsAnInvolution) {
    // The second point has negative z.
    for (const Eigen::Vector3d& p : {Eigen::Vector3d(0.4, -0.2, 2.5), Eigen::Vector3d(-3, 1, -0.5)}) {
        Eigen::Matrix3d J;
        std::array<Eigen::Matrix3d, 3> H;
        // Returns (x/z, y/z, 1/z), fills J with its Jacobian and, given H, with the second
        // derivatives.
        const Eigen::Vector3d r = util::toInverseDepth(p, J, &H);
        EXPECT_LT((r - Eigen::Vector3d(p.x() / p.z(), p.y() / p.z(), 1 / p.z())).norm(), 1e-15);
        Eigen::Matrix3d unused;
        // Applying the map twice gives p back: (x/z)/(1/z) = x and 1/(1/z) = z.
        EXPECT_LT((util::toInverseDepth(r, unused) - p).norm(), 1e-14);

        EXPECT_TRUE(test::jacobianMatches(
            J,
            [](const Eigen::Vector3d& x) {
                Eigen::Matrix3d j;
                return util::toInverseDepth(x, j);
            },
            p));
        // H[i] is the derivative of J by p_i.
        Eigen::Matrix<double, 9, 3> dJ;
        for (int i = 0; i < 3; ++i) dJ.col(i) = Eigen::Map<const Eigen::Matrix<double, 9, 1>>(H[i].data());
        EXPECT_TRUE(test::jacobianMatches(
            dJ,
            [](const Eigen::Vector3d& x) {
                Eigen::Matrix3d j;
                util::toInverseDepth(x, j);
                return j;
            },
            p));
    }
}

TEST(Rotation, HeadingToYawPointsNorthAlongY) {
    // yaw = π/2 − heading in radians: heading 0 gives π/2, along y, and 90 gives 0, along x.
    EXPECT_DOUBLE_EQ(util::headingToYaw(0), kPi / 2);
    EXPECT_DOUBLE_EQ(util::headingToYaw(90), 0.0);
    EXPECT_DOUBLE_EQ(util::headingToYaw(180), -kPi / 2);
    // 450 degrees gives π/2 − 5π/2 = −2π.
    EXPECT_DOUBLE_EQ(util::headingToYaw(450), -2 * kPi);  // not wrapped
}

TEST(Rotation, YawRotationExtractsTheTurnAboutZ) {
    // Includes angles just inside ±π.
    for (double psi : {0.0, 0.5, -2.0, kPi - 1e-9, -kPi + 1e-9}) {
        SCOPED_TRACE(psi);
        EXPECT_LT((util::yawRotation(rotZ(psi)) - rotZ(psi)).cwiseAbs().maxCoeff(), 1e-14);
        // A tilt applied in the rotated frame (about that frame's x) leaves the yaw.
        const Eigen::Matrix3d tilted = rotZ(psi) * Eigen::AngleAxisd(0.3, Eigen::Vector3d::UnitX()).toRotationMatrix();
        EXPECT_LT((util::yawRotation(tilted) - rotZ(psi)).cwiseAbs().maxCoeff(), 1e-14);
    }
}

TEST(Rotation, RelativeYawKeepsTiltAndTakesTheOtherYaw) {
    // World-to-body orientations: R(q) = body_R_world.
    const auto orientation = [](double yaw, double roll, double pitch) {
        const Eigen::Matrix3d world_R_body = rotZ(yaw) *
            Eigen::AngleAxisd(pitch, Eigen::Vector3d::UnitY()).toRotationMatrix() *
            Eigen::AngleAxisd(roll, Eigen::Vector3d::UnitX()).toRotationMatrix();
        return util::quaternionFromRotationMatrix(world_R_body.transpose());
    };
    // q1 has yaw 1.2, roll 0.1 and pitch 0.3.
    const Eigen::Vector4d q1 = orientation(1.2, 0.1, 0.3);
    // Without tilt the result is the first orientation itself.
    const Eigen::Vector4d level = orientation(1.2, 0, 0);
    // The level orientation has no tilt, so the result is level itself up to sign.
    EXPECT_NEAR(std::abs(util::relativeYawRotation(level, orientation(-0.4, 0, 0)).dot(level)), 1.0, 1e-14);

    const Eigen::Vector4d q2 = orientation(-0.4, 0.2, -0.1);
    const Eigen::Vector4d r = util::relativeYawRotation(q1, q2);
    // The result stays unit length.
    EXPECT_NEAR(r.norm(), 1.0, 1e-14);
    // r differs from q2 by a turn about the world vertical, so gravity seen
    // from the body is that of q2 ...
    const Eigen::Matrix3d turn = util::rotationMatrix(q2).transpose() * util::rotationMatrix(r);
    EXPECT_LT((turn * Eigen::Vector3d::UnitZ() - Eigen::Vector3d::UnitZ()).norm(), 1e-14);
    // ... and no yaw is left between q1 and r.
    const Eigen::Matrix3d residualYaw =
        util::yawRotation(util::rotationMatrix(q1).transpose() * util::rotationMatrix(r));
    EXPECT_LT((residualYaw - Eigen::Matrix3d::Identity()).cwiseAbs().maxCoeff(), 1e-14);
}

TEST(Rotation, SlerpInterpolatesAlongTheShorterArc) {
    const Eigen::Vector3d axis = Eigen::Vector3d(0.2, 1, -0.4).normalized();
    const Eigen::Vector4d q0 = fromRotationVector(Eigen::Vector3d(0.1, 0.2, 0.3));
    const Eigen::Vector4d step = fromRotationVector(1.5 * axis);
    const Eigen::Vector4d q1 = util::quaternionProduct(q0, step);
    for (double f : {0.0, 0.25, 0.5, 1.0}) {
        SCOPED_TRACE(f);
        // At fraction f the expected orientation is q0 turned by f · 1.5 about the same axis.
        const Eigen::Vector4d expected = util::quaternionProduct(q0, fromRotationVector(f * 1.5 * axis));
        EXPECT_LT((util::slerp(q0, q1, f) - expected).norm(), 1e-14);
        EXPECT_LT((util::slerp(q0, -q1, f) - expected).norm(), 1e-14);  // −q1: same rotation, same path
    }
    // Identical inputs take the linear branch and stay put.
    EXPECT_LT((util::slerp(q0, q0, 0.3) - q0).norm(), 1e-15);
}

}  // namespace
