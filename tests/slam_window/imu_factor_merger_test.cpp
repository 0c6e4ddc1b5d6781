// The IMU-factor merger against the Schur complement of the two factors'
// linearisation, formed densely.
#include <gtest/gtest.h>

#include <random>

#include <Eigen/Dense>

#include "slam/map/map_records.hpp"
#include "slam/window/imu_factor_merger.hpp"
#include "util/rigid_transform.hpp"

namespace {

// Three key frames k0, k1, k2 with one factor from k0 to k1 and one from k1 to k2; merging
// eliminates k1.
struct MergeScene {
    util::SE3 poses[3];
    slam::KeyFrameImuState states[3];
    aft::AbsoluteLinearImuFactor first, second;

    aft::ImuFactorMergeRequest<aft::AbsoluteLinearImuFactor> request() const {
        return {first, second, poses[0], poses[1], poses[2], states[0], states[1], states[2], 0.5f};
    }
    // Both factors' rows over the 45 tangent values of the three key frames
    // (the factors are linearised at the poses' orientations, so their
    // tangent Jacobians are their J), and their residuals there.
    void linearSystem(Eigen::MatrixXd& A, Eigen::VectorXd& r) const {
        // 30 rows for the two 15-value residuals; 45 columns for three key frames of 15 values
        // each: position, orientation tangent, velocity, gyroscope bias and accelerometer bias.
        A = Eigen::MatrixXd::Zero(30, 45);
        // First covers columns 0-29 (k0, k1) and second covers 15-44 (k1, k2); the shared k1
        // columns 15-29 couple them.
        A.block(0, 0, 15, 30) = first.jacobian;
        A.block(15, 15, 15, 30) = second.jacobian;
        r.resize(30);
        // Each residual is the factor's affine model J·x + offset at the stacked state.
        r << first.jacobian * stacked(0, 1) + first.residualOffset,
            second.jacobian * stacked(1, 2) + second.residualOffset;
    }
    Eigen::Matrix<double, 30, 1> stacked(int i, int j) const {
        Eigen::Matrix<double, 30, 1> x;
        // The orientation slots are zero because the factors are linearised at these very
        // orientations, so the tangent offset there is zero.
        x << poses[i].translation, Eigen::Vector3d::Zero(), states[i].velocity, states[i].gyroscopeBias,
            states[i].accelerometerBias, poses[j].translation, Eigen::Vector3d::Zero(), states[j].velocity,
            states[j].gyroscopeBias, states[j].accelerometerBias;
        return x;
    }
};

MergeScene randomScene(std::mt19937& rng) {
    std::normal_distribution<double> n;
    const auto v3 = [&] { return Eigen::Vector3d(n(rng), n(rng), n(rng)); };
    MergeScene s;
    for (int m = 0; m < 3; ++m) {
        // A normalised Gaussian 4-vector gives a random unit quaternion.
        s.poses[m] = util::SE3(v3(), Eigen::Quaterniond(Eigen::Vector4d(n(rng), n(rng), n(rng), n(rng)).normalized()));
        s.states[m].velocity = v3();
        s.states[m].gyroscopeBias = 0.01 * v3();
        s.states[m].accelerometerBias = 0.1 * v3();
    }
    for (aft::AbsoluteLinearImuFactor* f : {&s.first, &s.second}) {
        // Jacobian and offset are random, with no IMU meaning; the test checks only the algebra of
        // the merge.
        f->jacobian = Eigen::Matrix<double, 15, 30>::NullaryExpr([&] { return n(rng); });
        f->residualOffset = aft::Vector15::NullaryExpr([&] { return n(rng); });
    }
    // Setting the linearisation orientations to the poses' own orientations keeps linearSystem's
    // zero orientation tangents consistent.
    s.first.startOrientation = s.poses[0].rotation.coeffs();
    s.first.endOrientation = s.poses[1].rotation.coeffs();
    s.second.startOrientation = s.poses[1].rotation.coeffs();
    s.second.endOrientation = s.poses[2].rotation.coeffs();
    return s;
}

// Feeds the merged factor k0's and k2's position, quaternion coefficients and the 9-vector of
// velocity and biases; it asks for no Jacobians.
aft::Vector15 evaluateAt(const aft::AbsoluteLinearImuFactor& f, const MergeScene& s) {
    Eigen::Matrix<double, 9, 1> s0, s2;
    s0 << s.states[0].velocity, s.states[0].gyroscopeBias, s.states[0].accelerometerBias;
    s2 << s.states[2].velocity, s.states[2].gyroscopeBias, s.states[2].accelerometerBias;
    const Eigen::Vector4d q0 = s.poses[0].rotation.coeffs(), q2 = s.poses[2].rotation.coeffs();
    const double* values[6] = {
        s.poses[0].translation.data(), q0.data(), s0.data(), s.poses[2].translation.data(), q2.data(), s2.data()};
    aft::Vector15 r;
    f.evaluate(values, r.data(), nullptr);
    return r;
}

TEST(ImuFactorMerger, EqualsTheDenseSchurComplement) {
    // A fixed seed makes all three trials repeatable.
    std::mt19937 rng(21);
    auto merger = aft::ImuFactorMerger::build();
    for (int trial = 0; trial < 3; ++trial) {
        const MergeScene scene = randomScene(rng);
        aft::AbsoluteLinearImuFactor merged;
        ASSERT_TRUE(merger->mergeAbsolute(scene.request(), merged));

        Eigen::MatrixXd A;
        Eigen::VectorXd r;
        scene.linearSystem(A, r);
        // Normal equations of the stacked least-squares problem.
        const Eigen::MatrixXd H = A.transpose() * A;
        const Eigen::VectorXd g = A.transpose() * r;
        // Kept: k0 (0-14) and k2 (30-44); eliminated: k1 (15-29).
        Eigen::MatrixXd P = Eigen::MatrixXd::Zero(45, 45);
        P.topLeftCorner(15, 15).setIdentity();
        P.block(15, 30, 15, 15).setIdentity();
        P.block(30, 15, 15, 15).setIdentity();
        const Eigen::MatrixXd Hp = P * H * P.transpose();
        const Eigen::VectorXd gp = P * g;
        // Factorises k1's 15×15 block so that the Schur terms use solves instead of an explicit
        // inverse.
        const Eigen::LDLT<Eigen::MatrixXd> Hmm(Hp.bottomRightCorner(15, 15));
        const Eigen::MatrixXd schur =
            Hp.topLeftCorner(30, 30) - Hp.topRightCorner(30, 15) * Hmm.solve(Hp.bottomLeftCorner(15, 30));
        const Eigen::VectorXd reduced = gp.head(30) - Hp.topRightCorner(30, 15) * Hmm.solve(gp.tail(15));

        const Eigen::MatrixXd J = merged.jacobian;
        const aft::Vector15 s = evaluateAt(merged, scene);
        EXPECT_LT((J.transpose() * J - schur).norm(), 1e-8 * schur.norm()) << trial;
        // The 1 + keeps the tolerance from vanishing when the reduced gradient is near zero.
        EXPECT_LT((J.transpose() * s - reduced).norm(), 1e-8 * (1 + reduced.norm())) << trial;
        // The merged rows keep the minimum over k1 of the two factors' cost.
        EXPECT_NEAR(s.squaredNorm(), r.squaredNorm() - gp.tail(15).dot(Hmm.solve(gp.tail(15))), 1e-8 * r.squaredNorm());

        // The same merge again, on the used merger and on a fresh one.
        aft::AbsoluteLinearImuFactor again, fresh;
        ASSERT_TRUE(merger->mergeAbsolute(scene.request(), again));
        ASSERT_TRUE(aft::ImuFactorMerger::build()->mergeAbsolute(scene.request(), fresh));
        // Exact equality shows that a used merger carries no state into later merges.
        EXPECT_EQ(again.jacobian, fresh.jacobian);
        EXPECT_EQ(again.residualOffset, fresh.residualOffset);
        EXPECT_EQ(again.jacobian, merged.jacobian);
    }
}

TEST(ImuFactorMerger, RefusesWhenTheMiddleKeyFrameIsUndetermined) {
    std::mt19937 rng(4);
    MergeScene scene = randomScene(rng);
    // k1's position columns are zero in every row.
    scene.first.jacobian.middleCols<3>(15).setZero();
    scene.second.jacobian.middleCols<3>(0).setZero();
    aft::AbsoluteLinearImuFactor out;
    // The sentinel value 9 shows that a refused merge leaves the output untouched.
    out.residualOffset.setConstant(9);
    EXPECT_FALSE(aft::ImuFactorMerger::build()->mergeAbsolute(scene.request(), out));
    EXPECT_TRUE((out.residualOffset.array() == 9).all());
}

}  // namespace
