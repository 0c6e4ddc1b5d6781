// The IMU-factor merger against the Schur complement of the two factors'
// linearisation, formed densely.
#include <gtest/gtest.h>

#include <random>
#include <type_traits>

#include <Eigen/Dense>

#include "common/imu_window.hpp"
#include "slam/map/map_records.hpp"
#include "slam/optimization/residuals/quaternion_routines.hpp"
#include "slam/window/numerics/imu_factor_merger.hpp"
#include "util/rigid_transform.hpp"

namespace {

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
        A = Eigen::MatrixXd::Zero(30, 45);
        A.block(0, 0, 15, 30) = first.jacobian;
        A.block(15, 15, 15, 30) = second.jacobian;
        r.resize(30);
        r << first.jacobian * stacked(0, 1) + first.residualOffset,
            second.jacobian * stacked(1, 2) + second.residualOffset;
    }
    Eigen::Matrix<double, 30, 1> stacked(int i, int j) const {
        Eigen::Matrix<double, 30, 1> x;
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
        s.poses[m] = util::SE3(v3(), Eigen::Quaterniond(Eigen::Vector4d(n(rng), n(rng), n(rng), n(rng)).normalized()));
        s.states[m].velocity = v3();
        s.states[m].gyroscopeBias = 0.01 * v3();
        s.states[m].accelerometerBias = 0.1 * v3();
    }
    for (aft::AbsoluteLinearImuFactor* f : {&s.first, &s.second}) {
        f->jacobian = Eigen::Matrix<double, 15, 30>::NullaryExpr([&] { return n(rng); });
        f->residualOffset = aft::Vector15::NullaryExpr([&] { return n(rng); });
    }
    s.first.startOrientation = s.poses[0].rotation.coeffs();
    s.first.endOrientation = s.poses[1].rotation.coeffs();
    s.second.startOrientation = s.poses[1].rotation.coeffs();
    s.second.endOrientation = s.poses[2].rotation.coeffs();
    return s;
}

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
    std::mt19937 rng(21);
    auto merger = aft::ImuFactorMerger::build();
    for (int trial = 0; trial < 3; ++trial) {
        const MergeScene scene = randomScene(rng);
        aft::AbsoluteLinearImuFactor merged;
        ASSERT_TRUE(merger->mergeAbsolute(scene.request(), merged));

        Eigen::MatrixXd A;
        Eigen::VectorXd r;
        scene.linearSystem(A, r);
        const Eigen::MatrixXd H = A.transpose() * A;
        const Eigen::VectorXd g = A.transpose() * r;
        // Kept: k0 (0-14) and k2 (30-44); eliminated: k1 (15-29).
        Eigen::MatrixXd P = Eigen::MatrixXd::Zero(45, 45);
        P.topLeftCorner(15, 15).setIdentity();
        P.block(15, 30, 15, 15).setIdentity();
        P.block(30, 15, 15, 15).setIdentity();
        const Eigen::MatrixXd Hp = P * H * P.transpose();
        const Eigen::VectorXd gp = P * g;
        const Eigen::LDLT<Eigen::MatrixXd> Hmm(Hp.bottomRightCorner(15, 15));
        const Eigen::MatrixXd schur =
            Hp.topLeftCorner(30, 30) - Hp.topRightCorner(30, 15) * Hmm.solve(Hp.bottomLeftCorner(15, 30));
        const Eigen::VectorXd reduced = gp.head(30) - Hp.topRightCorner(30, 15) * Hmm.solve(gp.tail(15));

        const Eigen::MatrixXd J = merged.jacobian;
        const aft::Vector15 s = evaluateAt(merged, scene);
        EXPECT_LT((J.transpose() * J - schur).norm(), 1e-8 * schur.norm()) << trial;
        EXPECT_LT((J.transpose() * s - reduced).norm(), 1e-8 * (1 + reduced.norm())) << trial;
        // The merged rows keep the minimum over k1 of the two factors' cost.
        EXPECT_NEAR(s.squaredNorm(), r.squaredNorm() - gp.tail(15).dot(Hmm.solve(gp.tail(15))), 1e-8 * r.squaredNorm());

        // The same merge again, on the used merger and on a fresh one.
        aft::AbsoluteLinearImuFactor again, fresh;
        ASSERT_TRUE(merger->mergeAbsolute(scene.request(), again));
        ASSERT_TRUE(aft::ImuFactorMerger::build()->mergeAbsolute(scene.request(), fresh));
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
    out.residualOffset.setConstant(9);
    EXPECT_FALSE(aft::ImuFactorMerger::build()->mergeAbsolute(scene.request(), out));
    EXPECT_TRUE((out.residualOffset.array() == 9).all());
}

// The states a factor pair is evaluated at: pose and velocity/biases of
// three key frames.
struct States {
    util::SE3 poses[3];
    Eigen::Matrix<double, 9, 1> imu[3];
    slam::KeyFrameImuState records[3];

    void set(int m, const util::SE3& pose, const slam::KeyFrameImuState& state) {
        poses[m] = pose;
        records[m] = state;
        imu[m] << state.velocity, state.gyroscopeBias, state.accelerometerBias;
    }
};

// A factor's residual and its rows over the 15 tangent values of key frames
// m and n (position, orientation tangent as the solver moves it, velocity,
// biases), at `s`.
template <typename Factor>
void linearize(const Factor& f, States& s, int m, int n, aft::Vector15& r, Eigen::Matrix<double, 15, 30>& J) {
    Eigen::Vector4d q[2] = {s.poses[m].rotation.coeffs(), s.poses[n].rotation.coeffs()};
    const double* values[6] = {s.poses[m].translation.data(), q[0].data(), s.imu[m].data(),
        s.poses[n].translation.data(), q[1].data(), s.imu[n].data()};
    Eigen::Matrix<double, 15, 3, Eigen::RowMajor> dp[2];
    Eigen::Matrix<double, 15, 4, Eigen::RowMajor> dq[2];
    Eigen::Matrix<double, 15, 9, Eigen::RowMajor> dv[2];
    double* jacobians[6] = {dp[0].data(), dq[0].data(), dv[0].data(), dp[1].data(), dq[1].data(), dv[1].data()};
    if constexpr (std::is_same_v<Factor, aft::NonLinearRecoveredImuFactor>) {
        f.template evaluate<double>(values, r.data(), jacobians);
    } else {
        f.evaluate(values, r.data(), jacobians);
    }
    J << dp[0], dq[0] * aft::quaternionPlusJacobian<double>(q[0]), dv[0], dp[1],
        dq[1] * aft::quaternionPlusJacobian<double>(q[1]), dv[1];
}

// The least cost of the two factors' linearisations at `s` over key frame
// 1's tangent values: what the merged factor's squared residual at k0's and
// k2's states of `s` must be.
template <typename Factor>
double leastCostOverTheMiddle(const Factor& first, const Factor& second, States& s) {
    aft::Vector15 r1, r2;
    Eigen::Matrix<double, 15, 30> J1, J2;
    linearize(first, s, 0, 1, r1, J1);
    linearize(second, s, 1, 2, r2, J2);
    Eigen::Matrix<double, 30, 15> A;  // both factors' rows over key frame 1
    A << J1.rightCols<15>(), J2.leftCols<15>();
    Eigen::Matrix<double, 30, 1> r;
    r << r1, r2;
    const Eigen::Matrix<double, 15, 1> g = A.transpose() * r;
    return r.squaredNorm() - g.dot((A.transpose() * A).ldlt().solve(g));
}

template <typename Factor>
double mergedCost(const Factor& merged, States& s) {
    aft::Vector15 r;
    Eigen::Matrix<double, 15, 30> J;
    States ends = s;
    ends.set(1, s.poses[2], s.records[2]);
    linearize(merged, ends, 0, 1, r, J);
    return r.squaredNorm();
}

// Every merge keeps, at the states it was linearised at, the residual the
// elimination leaves (s): its square is the two factors' least cost over the
// removed key frame. The states are moved off the factors' zero so that this
// is not zero; a merged factor handed a zero residual, or its residual at
// other states, fails here. `merge` linearises at the current states;
// `mergeRelative` at the current positions, velocities and biases with the
// factors' own orientations, which differ from the current ones here.
TEST(ImuFactorMerger, MergedFactorsKeepTheEliminatedResidual) {
    auto map = test::imuWindow(3);
    States current;
    std::mt19937 rng(5);
    std::normal_distribution<double> n;
    for (int m = 0; m < 3; ++m) {
        util::SE3 pose = map->keyFrame(m + 1, false).mapPose;
        slam::KeyFrameImuState state = map->imuState(m + 1);
        pose.translation += 0.05 * Eigen::Vector3d(n(rng), n(rng), n(rng));
        pose.rotation = (pose.rotation *
            Eigen::Quaterniond(Eigen::AngleAxisd(0.02, Eigen::Vector3d(n(rng), n(rng), n(rng)).normalized())))
                            .normalized();
        state.velocity += 0.1 * Eigen::Vector3d(n(rng), n(rng), n(rng));
        state.accelerometerBias += 0.02 * Eigen::Vector3d(n(rng), n(rng), n(rng));
        current.set(m, pose, state);
    }
    const float span = static_cast<float>(2 * test::kImuWindowSpacing);
    auto merger = aft::ImuFactorMerger::build();
    {
        SCOPED_TRACE("merge");
        const aft::NonLinearRecoveredImuFactor& first = map->odometryLink(1, 2).imuFactor;
        const aft::NonLinearRecoveredImuFactor& second = map->odometryLink(2, 3).imuFactor;
        aft::NonLinearRecoveredImuFactor merged;
        ASSERT_TRUE(merger->merge({first, second, current.poses[0], current.poses[1], current.poses[2],
                                      current.records[0], current.records[1], current.records[2], span},
            merged));
        const double expected = leastCostOverTheMiddle(first, second, current);
        EXPECT_GT(expected, 1.0);
        EXPECT_NEAR(mergedCost(merged, current), expected, 1e-6 * expected);
    }
    {
        SCOPED_TRACE("mergeRelative");
        // Relative records linearised away from the current orientations.
        aft::RelativeLinearImuFactor factors[2];
        for (int f = 0; f < 2; ++f) {
            factors[f].jacobian = Eigen::Matrix<double, 15, 24>::NullaryExpr([&] { return n(rng); });
            factors[f].residualOffset = aft::Vector15::NullaryExpr([&] { return n(rng); });
            factors[f].deltaTime = static_cast<float>(test::kImuWindowSpacing);
        }
        States linearization = current;
        for (int m = 0; m < 3; ++m) {
            util::SE3 pose = current.poses[m];
            pose.rotation =
                (pose.rotation * Eigen::Quaterniond(Eigen::AngleAxisd(0.1, Eigen::Vector3d::Unit(m)))).normalized();
            linearization.set(m, pose, current.records[m]);
        }
        factors[0].startOrientation = linearization.poses[0].rotation.coeffs();
        factors[0].endOrientation = linearization.poses[1].rotation.coeffs();
        factors[1].startOrientation = linearization.poses[1].rotation.coeffs();
        factors[1].endOrientation = linearization.poses[2].rotation.coeffs();
        aft::RelativeLinearImuFactor merged;
        ASSERT_TRUE(merger->mergeRelative({factors[0], factors[1], current.poses[0], current.poses[1], current.poses[2],
                                              current.records[0], current.records[1], current.records[2], span},
            merged));
        const double expected = leastCostOverTheMiddle(factors[0], factors[1], linearization);
        EXPECT_GT(expected, 1.0);
        EXPECT_NEAR(mergedCost(merged, linearization), expected, 1e-6 * expected);
    }
}

}  // namespace
