/*
 * Checks, for float and double, the Huber and trivial losses, the loss correction built from ρ',
 * ρ'' and the squared norm, and the emitters that pass Jacobian blocks to a recording callback. A
 * LossResult is filled by a loss function and then read by emitCorrectedJacobianBlock, which
 * scales the columns by √ρ'. When α/s is positive it also applies (I − (α/s)·r·rᵀ).
 * emitJacobianBlock routes each block by its shape: a constant block sends nothing, and a plain
 * block sends the evaluator's own buffer. A quaternion block is reduced to its tangent width
 * through its stored plus Jacobian. The callback's sequence string shows the call order, the block
 * sizes and the tangent offsets.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "slam/optimization/residual_test_support.hpp"
#include "slam/optimization/residuals/jacobian_emitters.hpp"
#include "slam/optimization/residuals/loss_functions.hpp"

namespace {

template <typename T>
class LossAndEmittersTest : public ::testing::Test {
public:
    // Per-scalar bound: 1e-5 for float and 1e-12 for double. Cost and norm checks widen it
    // tenfold.
    static T tolerance() { return std::is_same_v<T, float> ? T(1e-5) : T(1e-12); }
};

using Scalars = ::testing::Types<float, double>;
TYPED_TEST_SUITE(LossAndEmittersTest, Scalars);

TYPED_TEST(LossAndEmittersTest, HuberBranches) {
    using T = TypeParam;
    // Threshold c = 1.5, so the branch point is s = c² = 2.25.
    const T c = T(1.5);
    struct Case {
        double s, cost, scaling;
    };
    // Inside the threshold the loss is trivial; at s = c² (outer branch) the
    // two branches meet; at s = 4c² the cost is 1.5c² and the scaling √(1/2).
    const Case cases[] = {{1.0, 0.5, 1.0}, {2.25, 1.125, 1.0}, {9.0, 1.5 * 2.25, std::sqrt(0.5)},
        {8.84, 0.5 * (3 * std::sqrt(8.84) - 2.25), std::sqrt(1.5 / std::sqrt(8.84))}};
    // Each case expects cost = ρ(s)/2 and residualScaling = √ρ'. For s = 9: ρ = 2·1.5·3 − 2.25 =
    // 6.75, so the cost is 3.375, and ρ' = c/√s = 0.5, so the scaling is √0.5.
    for (const Case& k : cases) {
        aft::LossResult<T> loss;
        aft::huberLoss<T>(loss, T(k.s), true, c);
        EXPECT_NEAR(loss.cost, k.cost, 10 * this->tolerance()) << "s " << k.s;
        EXPECT_NEAR(loss.residualScaling, k.scaling, this->tolerance()) << "s " << k.s;
        EXPECT_EQ(loss.residualScaling, loss.sqrtRho1);
        // Neither Huber branch produces a second-order correction, so the rank-one term in the
        // emitters stays off.
        EXPECT_EQ(loss.alphaOverSquaredNorm, T(0));
    }
    aft::LossResult<T> trivial;
    // The trivial loss gives cost s/2 (8.84 → 4.42) and a unit √ρ'.
    aft::trivialLoss<T>(trivial, T(8.84), true);
    EXPECT_NEAR(trivial.cost, T(4.42), this->tolerance());
    EXPECT_EQ(trivial.sqrtRho1, T(1));
}

TYPED_TEST(LossAndEmittersTest, CorrectionWithPositiveSecondDerivative) {
    using T = TypeParam;
    // ρ'' > 0 is the general case none of the engine's losses reach; it
    // gives α < 0, so the Jacobians are only scaled by √ρ'.
    const T s = T(2), rho1 = T(0.5), rho2 = T(0.1);
    aft::LossResult<T> loss;
    aft::applyLossCorrection<T>(loss, T(7), s, rho1, rho2);
    // Worked through: 1 + 2·2·0.1/0.5 = 1.8, so α ≈ 1 − 1.342 = −0.342. That gives residualScaling
    // ≈ 0.707/1.342 ≈ 0.527 and α/s ≈ −0.171.
    const T alpha = T(1) - std::sqrt(T(1) + T(2) * s * rho2 / rho1);
    // The cost is passed through untouched; only the scalings are derived.
    EXPECT_EQ(loss.cost, T(7));
    EXPECT_NEAR(loss.sqrtRho1, std::sqrt(rho1), this->tolerance());
    EXPECT_NEAR(loss.residualScaling, std::sqrt(rho1) / (T(1) - alpha), this->tolerance());
    EXPECT_NEAR(loss.alphaOverSquaredNorm, alpha / s, this->tolerance());
    EXPECT_LT(loss.alphaOverSquaredNorm, T(0));
}

TYPED_TEST(LossAndEmittersTest, LossCorrectionOfEmittedColumns) {
    using T = TypeParam;
    // A variable 3-value block at tangent offset 4. The emitter reports this offset as "@4".
    aft::ParameterBlockEntry entry;
    entry.size = entry.tangentSize = 3;
    entry.tangentOffset = 4;
    const aft::ParameterBlockRef block{nullptr, &entry, false};
    Eigen::Matrix<T, 2, 3, Eigen::RowMajor> J;
    J << 1, 2, 3, 4, 5, 6;
    const Eigen::Matrix<T, 2, 1> r(T(1), T(-1));
    // A negative α/s must give plain √ρ' scaling. A positive one must also subtract the r·rᵀ term.
    for (const T alphaOverS : {T(-0.2), T(0.15)}) {
        aft::LossResult<T> loss;
        loss.sqrtRho1 = T(0.8);
        loss.alphaOverSquaredNorm = alphaOverS;
        // α/s > 0: √ρ'·(I − (α/s)·r·rᵀ)·J; otherwise √ρ'·J.
        const T a = alphaOverS > T(0) ? alphaOverS : T(0);
        const Eigen::Matrix<T, 2, 3> expected =
            loss.sqrtRho1 * (Eigen::Matrix<T, 2, 2>::Identity() - a * r * r.transpose()) * J;
        // The emitter gets its own copy, so J stays available for building the expected value.
        Eigen::Matrix<T, 2, 3, Eigen::RowMajor> corrected = J;
        test::RecordingCallback<T> callback;
        aft::emitCorrectedJacobianBlock<T, 2, 3>({&callback, &loss, r.data()}, block, corrected.data());
        ASSERT_EQ(callback.sequence(), "jacobian 2x3 @4");
        EXPECT_LT((callback.jacobians[0].values - expected).norm(), 10 * this->tolerance());
    }
}

TYPED_TEST(LossAndEmittersTest, EmittersByBlockShape) {
    using T = TypeParam;
    test::RecordingCallback<T> callback;
    const typename aft::OptimizationProblem<T>::ResidualInfo info{nullptr, 2, 0};
    const aft::EmitterContext<T> context{&info, &callback};

    // A constant block: no call from any member.
    aft::ParameterBlockEntry constant;
    constant.size = constant.tangentSize = 3;
    const double values[3] = {0, 0, 0};
    constant.constantValues = values;
    // The constant entry carries its values in constantValues, so no value pointer is passed.
    const aft::ParameterBlockRef constantRef = aft::makeParameterBlockRef(constant, nullptr);
    T J[2 * 9] = {};
    aft::emitJacobianBlock<T, 2, 3>(context, constantRef, J);
    aft::LossResult<T> loss;
    // s = 100 with c = 1 falls in the outer branch: ρ' = 1/√100 = 0.1, so √ρ' ≈ 0.316. r = (6, 8)
    // has squared norm 100, matching s.
    aft::huberLoss<T>(loss, T(100), true, T(1));
    const T r[2] = {T(6), T(8)};
    aft::emitCorrectedJacobianBlock<T, 2, 3>({&callback, &loss, r}, constantRef, J);
    // Both the plain and the loss-aware emitter stay silent for a constant block.
    EXPECT_TRUE(callback.calls.empty());

    // A 9-value block: the evaluator's own buffer, 9 columns, no copy.
    aft::ParameterBlockEntry state;
    state.size = state.tangentSize = 9;
    state.tangentOffset = 12;
    state.ambientOffset = 0;
    // Values 0 to 17 fill the whole 2x9 buffer.
    for (int i = 0; i < 18; ++i) J[i] = T(i);
    aft::emitJacobianBlock<T, 2, 9>(context, aft::makeParameterBlockRef(state, values), J);
    ASSERT_EQ(callback.sequence(), "jacobian 2x9 @12");
    // The same address shows the buffer was forwarded rather than copied.
    EXPECT_EQ(callback.jacobians[0].address, J);

    // A quaternion block at the identity: the first three columns of J.
    aft::ParameterBlockEntry orientation;
    orientation.size = 4;
    orientation.tangentSize = 3;
    orientation.isQuaternion = true;
    orientation.tangentOffset = 3;
    orientation.ambientOffset = 0;
    // At this quaternion, the plus Jacobian selects the first three ambient columns. The 2x4 J
    // then reduces to its left 2x3 at tangent offset 3.
    const double identity[4] = {0, 0, 0, 1};
    orientation.setQuaternionPlusJacobian(identity);
    Eigen::Matrix<T, 2, 4, Eigen::RowMajor> Jq;
    Jq << 1, 2, 3, 4, 5, 6, 7, 8;
    // Only the recorded Jacobians are cleared. The calls list keeps growing, hence calls.back().
    callback.jacobians.clear();
    aft::emitJacobianBlock<T, 2, 4>(context, aft::makeParameterBlockRef(orientation, identity), Jq.data());
    EXPECT_EQ(callback.calls.back(), "jacobian 2x3 @3");
    EXPECT_EQ(callback.jacobians[0].values, (Jq.template leftCols<3>()));

    // Loss-aware at a general quaternion: √ρ'·J·P.
    std::mt19937 rng(7);
    const Eigen::Vector4d q = test::randomUnitQuaternion(rng);
    orientation.setQuaternionPlusJacobian(q.data());
    // Huber gives α/s = 0, so no rank-one term appears: only √ρ'·J·P, with P the plus Jacobian at
    // q.
    const Eigen::Matrix<T, 2, 3> expected = loss.sqrtRho1 * Jq * aft::quaternionPlusJacobian<double>(q).cast<T>();
    callback.jacobians.clear();
    aft::emitCorrectedJacobianBlock<T, 2, 4>(
        {&callback, &loss, r}, aft::makeParameterBlockRef(orientation, q.data()), Jq.data());
    EXPECT_LT((callback.jacobians[0].values - expected).norm(), 10 * this->tolerance());
}

}  // namespace
