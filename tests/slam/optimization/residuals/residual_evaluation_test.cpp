/*
 * Tests the residual-block evaluation path in both float and double. A FactorStore holds typed
 * residual records with their parameter-block entry indices and accumulated row offsets. evaluate
 * or evaluateResidualBlock turns one record into a cost and a callback sequence: begin, then one
 * tangent-form Jacobian per variable block, then end. The Problem fixture builds the state vector
 * x and a five-entry ParameterBlockEntry table that mixes variable and constant blocks, and
 * refreshPlusJacobians brings each quaternion entry's plus Jacobian in line with its current
 * values before evaluation. Results are checked against recorded call strings, direct record
 * evaluation, Huber figures and numerical derivatives.
 */
#include "slam/optimization/residuals/residual_evaluation.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <stdexcept>
#include <vector>

#include "common/error_text.hpp"
#include "slam/optimization/residual_test_support.hpp"
#include "slam/optimization/residuals/factor_store.hpp"

namespace {

using Reprojection = slam::ProblemAdapter::ResidualBlock::ReprojectionError;
using ReprojectionWithDepth = slam::ProblemAdapter::ResidualBlock::ReprojectionErrorWithDepth;

// A key frame (position, orientation), a point and a camera pose, laid out as
// the own solver does: variable blocks in the state vector x (key frame, then
// point), the camera constant in its own memory.
struct Problem {
    // Ambient layout: key-frame position at 0..2, orientation quaternion at 3..6 stored x, y, z, w
    // (identity is (0, 0, 0, 1)), and the point at 7..9, ten doubles in all.
    std::vector<double> x;
    // Read by entry 3 through constantValues; because it lives outside x it never gets a tangent
    // column.
    double cameraPosition[3] = {0.1, -0.05, 0.02};
    // Read by entry 4, copied from q_c in the constructor.
    double cameraOrientation[4];
    // Entries 0 to 2 are the variable blocks and 3 to 4 the constant camera blocks.
    std::vector<aft::ParameterBlockEntry> table;

    Problem(const Eigen::Vector3d& t_k, const test::Quaternion4d& q_k, const Eigen::Vector3d& p,
        const test::Quaternion4d& q_c = test::Quaternion4d(0, 0, 0, 1)) {
        x = {t_k.x(), t_k.y(), t_k.z(), q_k[0], q_k[1], q_k[2], q_k[3], p.x(), p.y(), p.z()};
        std::copy(q_c.data(), q_c.data() + 4, cameraOrientation);
        // The table is sized once, before the constructor takes addresses into it, because entries
        // holds raw pointers that a later resize would invalidate.
        table.resize(5);
        // Ambient offsets advance by full size (0, 3, 7) and tangent offsets by tangent size (0,
        // 3, 6), so the quaternion's four values give three columns and the tangent space is nine
        // wide.
        setVariable(table[0], 0, 0, 3);
        setVariable(table[1], 3, 3, 4);
        setVariable(table[2], 7, 6, 3);
        setConstant(table[3], cameraPosition, 3);
        setConstant(table[4], cameraOrientation, 4);
        // These pointers refer to this object's own table, so they are valid only while this
        // Problem lives and its table keeps its size.
        for (int i = 0; i < 5; ++i) entries[i] = &table[i];
    }

    // Size alone decides the flags: size 4 is treated as a quaternion with a three-column tangent,
    // and any other size has a tangent size equal to its size.
    static void setVariable(aft::ParameterBlockEntry& entry, int ambient, int tangent, int size) {
        entry.ambientOffset = ambient;
        entry.tangentOffset = tangent;
        entry.size = size;
        entry.tangentSize = size == 4 ? 3 : size;
        entry.isQuaternion = size == 4;
    }
    // Same size rule as setVariable; a non-null constantValues marks the block constant, and
    // refreshPlusJacobians then reads from that pointer instead of x. Offsets are left untouched.
    static void setConstant(aft::ParameterBlockEntry& entry, const double* values, int size) {
        entry.size = size;
        entry.tangentSize = size == 4 ? 3 : size;
        entry.isQuaternion = size == 4;
        entry.constantValues = values;
    }
    // What the solver does before every pass.
    void refreshPlusJacobians() {
        // Only quaternion entries need a plus Jacobian, taken at the current orientation: the
        // constant memory when set, otherwise the block's slice of x.
        for (auto& entry : table) {
            if (!entry.isQuaternion) continue;
            entry.setQuaternionPlusJacobian(entry.constantValues ? entry.constantValues : &x[entry.ambientOffset]);
        }
    }
    // Filled by the constructor; callers pass a block count of 5 for Reprojection and 3 for
    // ReprojectionWithDepth, which reads only the first three.
    const aft::ParameterBlockEntry* entries[5] = {};
};

template <typename T>
class ResidualEvaluationTest : public ::testing::Test {
public:
    // Float evaluation carries single-precision rounding through the projection, so its bound is
    // far looser than double's.
    static double tolerance() { return std::is_same_v<T, float> ? 2e-5 : 1e-12; }
};

using Scalars = ::testing::Types<float, double>;
TYPED_TEST_SUITE(ResidualEvaluationTest, Scalars);

TYPED_TEST(ResidualEvaluationTest, StoreDispatchesInOrderWithRowOffsets) {
    using T = TypeParam;
    // A fixed seed keeps the random orientation repeatable.
    std::mt19937 rng(21);
    Problem problem(Eigen::Vector3d(0.1, 0.2, -0.1), test::randomUnitQuaternion(rng), Eigen::Vector3d(0.5, 0.4, 3));
    problem.refreshPlusJacobians();
    aft::FactorStore store;
    // add returns the store size after insertion (1, 2, 3), while evaluate and rowOffset take
    // zero-based positions.
    EXPECT_EQ(store.add(Reprojection(), {0, 1, 2, 3, 4}), 1);
    EXPECT_EQ(store.add(ReprojectionWithDepth(), {0, 1, 2}), 2);
    EXPECT_EQ(store.add(Reprojection(), {0, 1, 2, 3, 4}), 3);
    // Rows accumulate as 2 + 3 + 2 = 7, giving the row offsets 0, 2 and 5 seen in the begin calls
    // below.
    EXPECT_EQ(store.rowCount(), 7);

    test::RecordingCallback<T> callback;
    for (int position = 0; position < store.size(); ++position) {
        store.evaluate<T>(position, problem.x.data(), problem.table, &callback);
    }
    // Constant camera blocks send nothing; the orientation arrives in its
    // 3-column tangent form.
    EXPECT_EQ(callback.sequence(),
        "begin 2 @0; jacobian 2x3 @0; jacobian 2x3 @3; jacobian 2x3 @6; end; "
        "begin 3 @2; jacobian 3x3 @0; jacobian 3x3 @3; jacobian 3x3 @6; end; "
        "begin 2 @5; jacobian 2x3 @0; jacobian 2x3 @3; jacobian 2x3 @6; end");

    // Without a callback, the same cost.
    for (int position = 0; position < store.size(); ++position) {
        // A fresh recorder for each position, so the compared cost comes from one block only.
        test::RecordingCallback<T> one;
        const T withCallback = store.evaluate<T>(position, problem.x.data(), problem.table, &one);
        // Exact equality: a null callback must skip the Jacobians without changing the cost
        // arithmetic.
        EXPECT_EQ(store.evaluate<T>(position, problem.x.data(), problem.table, nullptr), withCallback);
    }

    // After clear, numbering and row offsets restart, so the next record is again number 1 at row
    // 0.
    store.clear();
    EXPECT_EQ(store.size(), 0);
    EXPECT_EQ(store.add(ReprojectionWithDepth(), {0, 1, 2}), 1);
    EXPECT_EQ(store.rowOffset(0), 0);
}

TYPED_TEST(ResidualEvaluationTest, KindsWithoutAnEntryFailTheCheck) {
    using T = TypeParam;
    Problem problem(Eigen::Vector3d::Zero(), test::Quaternion4d(0, 0, 0, 1), Eigen::Vector3d(0, 0, 2));
    aft::FactorStore store;
    store.add(Reprojection(), {0, 1, 2, 3, 4});
    // Negative, unused and out-of-range kind numbers must all produce the same error text.
    for (int kind : {2, 3, 15, -1, 18, 100}) {
        EXPECT_EQ(test::errorText([&] { store.evaluateKind<T>(kind, 0, 0, problem.x.data(), problem.table, nullptr); }),
            "Quorvane error: x:85")
            << "kind " << kind;
    }
    // Kind 0 with a second argument of 1 throws std::out_of_range, as does evaluate at position 1,
    // when the store holds only position 0.
    EXPECT_THROW(store.evaluateKind<T>(0, 1, 0, problem.x.data(), problem.table, nullptr), std::out_of_range);
    EXPECT_THROW(store.evaluate<T>(1, problem.x.data(), problem.table, nullptr), std::out_of_range);
    // Kind 0 at position 0 is the Reprojection record just added, so this call goes through.
    EXPECT_NO_THROW(store.evaluateKind<T>(0, 0, 0, problem.x.data(), problem.table, nullptr));
}

// r = (2.2, 2.0): identity poses, p = (2.2, 2.0, 1), W = I, observation 0.
TYPED_TEST(ResidualEvaluationTest, HuberLossScalesResidualAndJacobians) {
    using T = TypeParam;
    Problem problem(Eigen::Vector3d::Zero(), test::Quaternion4d(0, 0, 0, 1), Eigen::Vector3d(2.2, 2.0, 1));
    // Zeroing the camera position with identity poses keeps the point's camera coordinates at its
    // world coordinates (2.2, 2.0, 1).
    std::fill(problem.cameraPosition, problem.cameraPosition + 3, 0.0);
    problem.refreshPlusJacobians();
    const Reprojection record;
    slam::optimization::NoiseParameters noise;

    // The evaluator's own Jacobians in tangent form, for comparison.
    const double* values[5] = {
        &problem.x[0], &problem.x[3], &problem.x[7], problem.cameraPosition, problem.cameraOrientation};
    // Row-major ambient buffers: 2x3, 2x4 for the quaternion, 2x3; the two constant camera blocks
    // get null outputs.
    T r[2], J0[6], J1[8], J2[6];
    T* jacobians[5] = {J0, J1, J2, nullptr, nullptr};
    record.evaluate<T>(nullptr, values, r, jacobians);
    const Eigen::Matrix<T, 2, 4> orientation = Eigen::Map<Eigen::Matrix<T, 2, 4, Eigen::RowMajor>>(J1);
    const Eigen::Matrix<T, 2, 3> orientationTangent = orientation.template leftCols<3>();  // P = [I; 0] at identity

    struct Case {
        float threshold;
        double cost, scaling;
    };
    // Huber weight sqrt(δ/|r|), with |r| = sqrt(2.2² + 2.0²) = sqrt(8.84) ≈ 2.973 and δ = 1.5,
    // gives sqrt(0.5045) ≈ 0.7103; 2.2 and 2.0 times that give 1.5626 and 1.4206.
    const double huberScaling = std::sqrt(1.5 / std::sqrt(8.84));
    // With |r| above δ the cost is 0.5·(2δ|r| − δ²) = 0.5·(8.920 − 2.25) ≈ 3.3348. Thresholds 0
    // and −1 leave the loss off, and 10 exceeds |r|, so all three give 0.5·8.84 = 4.42 with unit
    // scaling.
    for (const Case& k : {Case{1.5f, 0.5 * (3 * std::sqrt(8.84) - 2.25), huberScaling}, Case{0.0f, 4.42, 1.0},
             Case{-1.0f, 4.42, 1.0}, Case{10.0f, 4.42, 1.0}}) {
        noise.reprojectionHuberThreshold = k.threshold;
        test::RecordingCallback<T> callback;
        // Row offset 3 only shows up in the begin call.
        const T cost = aft::evaluateResidualBlock<Reprojection, T>(
            record, 3, problem.x.data(), problem.entries, 5, noise, &callback);
        EXPECT_NEAR(cost, k.cost, 10 * this->tolerance()) << "threshold " << k.threshold;
        const T costAlone = aft::evaluateResidualBlock<Reprojection, T>(
            record, 3, problem.x.data(), problem.entries, 5, noise, nullptr);
        EXPECT_NEAR(costAlone, k.cost, 10 * this->tolerance());
        ASSERT_EQ(callback.sequence(), "begin 2 @3; jacobian 2x3 @0; jacobian 2x3 @3; jacobian 2x3 @6; end");
        // Residual and every emitted Jacobian carry the same factor, so the callback sees the loss
        // already folded in.
        EXPECT_NEAR(callback.residuals[0][0], 2.2 * k.scaling, 10 * this->tolerance());
        EXPECT_NEAR(callback.residuals[0][1], 2.0 * k.scaling, 10 * this->tolerance());
        const T scaling = static_cast<T>(k.scaling);
        const Eigen::Matrix<T, 2, 3> J0m = Eigen::Map<Eigen::Matrix<T, 2, 3, Eigen::RowMajor>>(J0);
        const Eigen::Matrix<T, 2, 3> J2m = Eigen::Map<Eigen::Matrix<T, 2, 3, Eigen::RowMajor>>(J2);
        EXPECT_LT((callback.jacobians[0].values - scaling * J0m).norm(), 10 * this->tolerance());
        EXPECT_LT((callback.jacobians[1].values - scaling * orientationTangent).norm(), 10 * this->tolerance());
        EXPECT_LT((callback.jacobians[2].values - scaling * J2m).norm(), 10 * this->tolerance());
    }
    // The worked figures: cost ≈ 3.3348, scaled residual ≈ (1.5626, 1.4206).
    noise.reprojectionHuberThreshold = 1.5f;
    test::RecordingCallback<T> callback;
    // Row offset 0 here; the δ = 1.5 case is repeated against fixed decimals rather than formulas.
    const T huberCost =
        aft::evaluateResidualBlock<Reprojection, T>(record, 0, problem.x.data(), problem.entries, 5, noise, &callback);
    EXPECT_NEAR(huberCost, 3.3348, 1e-4);
    EXPECT_NEAR(callback.residuals[0][0], 1.5626, 1e-4);
    EXPECT_NEAR(callback.residuals[0][1], 1.4206, 1e-4);
}

// The emitted blocks, placed at their tangent offsets, are the derivative of
// the residual along the solver's update (x + δ, q ⊗ Exp(2τ)).
TYPED_TEST(ResidualEvaluationTest, TangentJacobiansMatchTheSolversUpdate) {
    using T = TypeParam;
    std::mt19937 rng(22);
    for (int trial = 0; trial < 3; ++trial) {
        const test::Quaternion4d q_k = test::randomUnitQuaternion(rng);
        const test::Quaternion4d q_c = test::randomUnitQuaternion(rng);
        const Eigen::Vector3d t_k = test::randomVector(rng, -1, 1);
        const Eigen::Vector3d p_cam(0.3, -0.2, 3);
        // The point is built from p_cam through both random rotations and the key-frame
        // translation, so each trial exercises a different pose while p_cam fixes where the point
        // is placed.
        const Eigen::Vector3d p = test::rotationOf(q_k) * (test::rotationOf(q_c).transpose() * p_cam) + t_k;
        Problem problem(t_k, q_k, p, q_c);
        problem.refreshPlusJacobians();
        slam::optimization::NoiseParameters noise;  // threshold 0: the trivial loss, no scaling

        Reprojection record;
        record.observation = Eigen::Vector2f(0.1f, -0.05f);
        // The off-diagonal 0.5 makes the weighting mix the two residual rows.
        record.sqrtInformation << 2, 0.5f, 0, 1.5f;
        ReprojectionWithDepth depthRecord;
        depthRecord.inverseDepth = 0.3f;
        // The depth kind carries the camera pose inside the record (Eigen's quaternion constructor
        // takes w first), so only the three variable blocks are passed to it.
        depthRecord.cameraPose = util::SE3(Eigen::Map<const Eigen::Vector3d>(problem.cameraPosition),
            Eigen::Quaterniond(q_c[3], q_c[0], q_c[1], q_c[2]));

        // check places each emitted block at its tangent offset in an R×9 matrix and compares that
        // with a numerical derivative of residualOf under the solver's update.
        const auto check = [&](auto kindRecord, auto residualOf) {
            using Kind = decltype(kindRecord);
            constexpr int R = aft::ResidualKind<Kind>::residualSize;
            test::RecordingCallback<T> callback;
            aft::evaluateResidualBlock<Kind, T>(kindRecord, 0, problem.x.data(), problem.entries,
                aft::ResidualKind<Kind>::Blocks::count, noise, &callback);
            // Starting from zero keeps the columns of blocks that were not emitted at zero.
            Eigen::Matrix<T, R, 9> emitted = Eigen::Matrix<T, R, 9>::Zero();
            for (const auto& block : callback.jacobians) {
                emitted.block(0, block.tangentOffset, R, block.cols) = block.values;
            }
            // f applies a nine-vector tangent step: δ[0..2] to the position, δ[3..5] through
            // quaternionPlus to the orientation, δ[6..8] to the point, then re-evaluates at the
            // moved state.
            const auto f = [&](const Eigen::Matrix<T, Eigen::Dynamic, 1>& delta) {
                const Eigen::VectorXd d = delta.template cast<double>();
                std::vector<double> moved = problem.x;
                for (int i = 0; i < 3; ++i) moved[i] += d[i];
                const test::Quaternion4d q =
                    test::quaternionPlus(Eigen::Map<const test::Quaternion4d>(&moved[3]), d.segment<3>(3));
                std::copy(q.data(), q.data() + 4, &moved[3]);
                for (int i = 0; i < 3; ++i) moved[7 + i] += d[6 + i];
                return residualOf(moved);
            };
            EXPECT_TRUE(test::jacobianMatches(emitted, f, Eigen::Matrix<T, Eigen::Dynamic, 1>::Zero(9).eval()));
        };
        check(record, [&](const std::vector<double>& at) {
            const double* values[5] = {&at[0], &at[3], &at[7], problem.cameraPosition, problem.cameraOrientation};
            Eigen::Matrix<T, 2, 1> r;
            // Null noise and Jacobian outputs give the bare residual, which matches the
            // threshold-0 evaluation used above.
            record.evaluate<T>(nullptr, values, r.data(), nullptr);
            return r;
        });
        check(depthRecord, [&](const std::vector<double>& at) {
            const double* values[3] = {&at[0], &at[3], &at[7]};
            Eigen::Matrix<T, 3, 1> r;
            depthRecord.evaluate<T>(values, r.data(), nullptr);
            return r;
        });
    }
}

TYPED_TEST(ResidualEvaluationTest, ConstantBlocksAreSkipped) {
    using T = TypeParam;
    Problem problem(Eigen::Vector3d::Zero(), test::Quaternion4d(0, 0, 0, 1), Eigen::Vector3d(0.5, 0.5, 2));
    problem.refreshPlusJacobians();
    const double q[4] = {0, 0, 0, 1}, origin[3] = {0, 0, 0};
    slam::optimization::NoiseParameters noise;
    noise.reprojectionHuberThreshold = 1.5f;
    // The key-frame orientation constant: only the position and the point.
    Problem::setConstant(problem.table[1], q, 4);
    test::RecordingCallback<T> callback;
    // Row offset 7 and a count of 3: key-frame position, orientation and point only.
    const T cost = aft::evaluateResidualBlock<ReprojectionWithDepth, T>(
        ReprojectionWithDepth(), 7, problem.x.data(), problem.entries, 3, noise, &callback);
    // The point keeps tangent offset 6; skipping the orientation does not shift it.
    EXPECT_EQ(callback.sequence(), "begin 3 @7; jacobian 3x3 @0; jacobian 3x3 @6; end");
    // Every block constant: the bracket alone, with the same cost.
    Problem::setConstant(problem.table[0], origin, 3);
    Problem::setConstant(problem.table[2], &problem.x[7], 3);
    test::RecordingCallback<T> none;
    const T costAllConstant = aft::evaluateResidualBlock<ReprojectionWithDepth, T>(
        ReprojectionWithDepth(), 7, problem.x.data(), problem.entries, 3, noise, &none);
    EXPECT_EQ(costAllConstant, cost);
    // begin and end are still sent when no block is variable.
    EXPECT_EQ(none.sequence(), "begin 3 @7; end");
}

}  // namespace
