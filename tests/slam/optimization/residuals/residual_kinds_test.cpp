// Checks that hold for every residual kind with an evaluator: Jacobians
// against finite differences in both precisions, float against double, the
// partial Jacobian requests, and the evaluation frame (callback sequence,
// emitted tangent blocks, cost, constant blocks).
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include "slam/optimization/residual_samples.hpp"
#include "slam/optimization/residuals/factor_store.hpp"
#include "slam/optimization/residuals/residual_evaluation.hpp"

namespace {

// Typed over every kind in test::AllKinds; R and N come from the kind's traits and fix the
// residual length and the number of parameter blocks.
template <typename Kind>
class ResidualKindsTest : public ::testing::Test {
public:
    using Traits = aft::ResidualKind<Kind>;
    static constexpr int R = Traits::residualSize;
    static constexpr int N = Traits::Blocks::count;

    // The sample's blocks laid out as the own solver does: every block
    // variable, ambient and tangent offsets in block order.
    struct Layout {
        std::vector<double> x;
        std::vector<aft::ParameterBlockEntry> table;
        std::vector<const aft::ParameterBlockEntry*> entries;

        explicit Layout(const std::vector<std::vector<double>>& blocks) {
            // Ambient offsets follow x's growing length and tangent offsets sum tangent sizes, so
            // a quaternion takes four slots in x but three tangent columns.
            int tangent = 0;
            for (const auto& block : blocks) {
                aft::ParameterBlockEntry entry;
                entry.ambientOffset = static_cast<int>(x.size());
                entry.tangentOffset = tangent;
                entry.size = static_cast<int>(block.size());
                entry.isQuaternion = block.size() == 4;
                entry.tangentSize = entry.isQuaternion ? 3 : entry.size;
                // The plus Jacobian is taken from the sample block, which holds the same values
                // that are copied into x next.
                if (entry.isQuaternion) entry.setQuaternionPlusJacobian(block.data());
                x.insert(x.end(), block.begin(), block.end());
                tangent += entry.tangentSize;
                table.push_back(entry);
            }
            // Pointers are taken only once table stops growing, since each push_back may
            // reallocate.
            for (const auto& entry : table) entries.push_back(&entry);
        }
        // Total tangent width: last offset plus last tangent size.
        int tangentSize() const { return table.back().tangentOffset + table.back().tangentSize; }
    };

    // Seeded so each test draws a repeatable record and block values.
    static test::Sample<Kind> sample(unsigned seed) {
        std::mt19937 rng(seed);
        return test::makeSample(Kind(), rng);
    }

    // Calls the kind's evaluate directly, without the frame, so Jacobians come back ambient and
    // row-major, R × block size. A null jacobians pointer asks for the residual only; wanted
    // chooses which buffers get a pointer, with empty meaning all.
    template <typename T>
    static Eigen::Matrix<T, R, 1> residualOf(const Kind& record, const std::vector<std::vector<double>>& blocks,
        const slam::optimization::NoiseParameters& noise, std::vector<std::vector<T>>* jacobians = nullptr,
        const std::vector<bool>& wanted = {}) {
        std::vector<const double*> values;
        for (const auto& b : blocks) values.push_back(b.data());
        Eigen::Matrix<T, R, 1> r;
        std::vector<T*> outputs;
        if (jacobians != nullptr) {
            jacobians->resize(blocks.size());
            for (std::size_t i = 0; i < blocks.size(); ++i) {
                (*jacobians)[i].assign(R * blocks[i].size(), T(-7));  // a marker an unwanted block keeps
                outputs.push_back(wanted.empty() || wanted[i] ? (*jacobians)[i].data() : nullptr);
            }
        }
        Traits::template evaluate<T>(
            record, &noise, values.data(), r.data(), jacobians != nullptr ? outputs.data() : nullptr);
        return r;
    }
};

TYPED_TEST_SUITE(ResidualKindsTest, test::AllKinds);

TYPED_TEST(ResidualKindsTest, JacobiansMatchFiniteDifferences) {
    const slam::optimization::NoiseParameters noise = test::moderateNoise();
    for (const unsigned seed : {1u, 2u, 3u}) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        const auto sample = this->sample(seed);
        // The same sample in both precisions, so an accuracy loss confined to float shows up.
        test::expectKindJacobiansMatch<double>(sample, noise);
        test::expectKindJacobiansMatch<float>(sample, noise);
    }
}

TYPED_TEST(ResidualKindsTest, FloatAgreesWithDouble) {
    const slam::optimization::NoiseParameters noise = test::moderateNoise();
    const auto sample = this->sample(4);
    std::vector<std::vector<double>> J;
    std::vector<std::vector<float>> Jf;
    const Eigen::VectorXd r = this->template residualOf<double>(sample.record, sample.blocks, noise, &J);
    const Eigen::VectorXd rf =
        this->template residualOf<float>(sample.record, sample.blocks, noise, &Jf).template cast<double>();
    // Relative bound with a floor of 1, so small residuals are compared absolutely.
    EXPECT_LT((r - rf).norm(), 1e-5 * std::max(1.0, r.norm()));
    for (std::size_t b = 0; b < J.size(); ++b) {
        const Eigen::VectorXd a = Eigen::Map<const Eigen::VectorXd>(J[b].data(), J[b].size());
        const Eigen::VectorXd f = Eigen::Map<const Eigen::VectorXf>(Jf[b].data(), Jf[b].size()).cast<double>();
        // The logarithm's derivative near the identity loses more in float
        // (acos of a w close to 1).
        EXPECT_LT((a - f).norm(), 1e-4 * std::max(1.0, a.norm())) << "block " << b;
    }
}

// Asking for some blocks gives their values exactly as asking for all, and
// leaves the other buffers untouched; a null array asks for the residual.
TYPED_TEST(ResidualKindsTest, PartialJacobianRequests) {
    const slam::optimization::NoiseParameters noise = test::moderateNoise();
    const auto sample = this->sample(5);
    std::vector<std::vector<double>> all, some;
    const auto r = this->template residualOf<double>(sample.record, sample.blocks, noise, &all);
    std::vector<bool> wanted(sample.blocks.size());
    // Odd-indexed blocks are requested and even ones left null; with a single block nothing is
    // requested, yet the output array stays non-null.
    for (std::size_t i = 0; i < wanted.size(); ++i) wanted[i] = i % 2 == 1;
    const auto r2 = this->template residualOf<double>(sample.record, sample.blocks, noise, &some, wanted);
    // Exact equality: requesting Jacobians must not alter the residual.
    EXPECT_EQ(r, r2);
    EXPECT_EQ(this->template residualOf<double>(sample.record, sample.blocks, noise), r);
    for (std::size_t i = 0; i < wanted.size(); ++i) {
        if (wanted[i]) {
            EXPECT_EQ(some[i], all[i]) << "block " << i;
        } else {
            // An unrequested buffer must still hold the −7 marker in every slot.
            EXPECT_EQ(some[i], std::vector<double>(some[i].size(), -7.0)) << "block " << i;
        }
    }
}

// Through the frame: beginBlock with the residual and row offset, one
// tangent block per variable block (J·P for an orientation), endBlock; the
// cost is the plain squared norm, the same without a callback.
TYPED_TEST(ResidualKindsTest, FrameEmitsTangentBlocks) {
    using Kind = TypeParam;
    constexpr int R = TestFixture::R;
    const slam::optimization::NoiseParameters noise = test::moderateNoise();
    const auto sample = this->sample(6);
    typename TestFixture::Layout layout(sample.blocks);
    std::vector<std::vector<double>> J;
    const Eigen::Matrix<double, R, 1> r = this->template residualOf<double>(sample.record, sample.blocks, noise, &J);

    test::RecordingCallback<double> callback;
    // Row offset 11 is arbitrary and is checked in the begin call.
    const double cost = aft::evaluateResidualBlock<Kind, double>(
        sample.record, 11, layout.x.data(), layout.entries.data(), TestFixture::N, noise, &callback);
    // The frame's cost is the squared norm of the same residual residualOf returns for this noise.
    EXPECT_DOUBLE_EQ(cost, r.squaredNorm());
    const double costAlone = aft::evaluateResidualBlock<Kind, double>(
        sample.record, 11, layout.x.data(), layout.entries.data(), TestFixture::N, noise, nullptr);
    EXPECT_EQ(costAlone, cost);
    std::string expected = "begin " + std::to_string(R) + " @11";
    // Every block is variable here, so one jacobian call is expected per entry, in table order.
    for (const auto& entry : layout.table) {
        expected += "; jacobian " + std::to_string(R) + "x" + std::to_string(entry.tangentSize) + " @" +
            std::to_string(entry.tangentOffset);
    }
    EXPECT_EQ(callback.sequence(), expected + "; end");
    ASSERT_EQ(callback.residuals.size(), 1u);
    EXPECT_EQ(callback.residuals[0], r);
    for (std::size_t b = 0; b < layout.table.size(); ++b) {
        const aft::ParameterBlockEntry& entry = layout.table[b];
        const Eigen::MatrixXd ambient =
            Eigen::Map<const Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>>(
                J[b].data(), R, entry.size);
        // For quaternions, the ambient R×4 block times plusJacobian (4×3) gives the R×3 tangent
        // block; other blocks pass through unchanged.
        const Eigen::MatrixXd tangent = entry.isQuaternion ? Eigen::MatrixXd(ambient * entry.plusJacobian) : ambient;
        EXPECT_LT((callback.jacobians[b].values - tangent).norm(), 1e-12 * std::max(1.0, tangent.norm()))
            << "block " << b;
    }
}

// A constant block gets no Jacobian. With every block constant the priors on
// one block of kinds 6, 7 and 13 stay silent; every other kind sends an
// empty bracket. The cost stays.
TYPED_TEST(ResidualKindsTest, ConstantBlocks) {
    using Kind = TypeParam;
    constexpr int R = TestFixture::R;
    const slam::optimization::NoiseParameters noise = test::moderateNoise();
    const auto sample = this->sample(7);
    typename TestFixture::Layout layout(sample.blocks);
    // Evaluated in float; the cost is kept as double for exact comparison.
    const double cost = aft::evaluateResidualBlock<Kind, float>(
        sample.record, 0, layout.x.data(), layout.entries.data(), TestFixture::N, noise, nullptr);

    // Blocks are made constant one at a time and stay constant, so after step b the remaining
    // variable blocks number size − b − 1. The constant memory matches x, so the cost must not
    // move.
    for (std::size_t b = 0; b < layout.table.size(); ++b) {
        layout.table[b].constantValues = sample.blocks[b].data();
        test::RecordingCallback<float> callback;
        const double costWithConstants = aft::evaluateResidualBlock<Kind, float>(
            sample.record, 0, layout.x.data(), layout.entries.data(), TestFixture::N, noise, &callback);
        EXPECT_EQ(costWithConstants, cost);
        int jacobianCalls = 0;
        // rfind at position 0 tests for the prefix only.
        for (const auto& call : callback.calls) jacobianCalls += call.rfind("jacobian", 0) == 0;
        EXPECT_EQ(jacobianCalls, static_cast<int>(layout.table.size() - b - 1));
    }
    test::RecordingCallback<float> callback;
    aft::evaluateResidualBlock<Kind, float>(
        sample.record, 0, layout.x.data(), layout.entries.data(), TestFixture::N, noise, &callback);
    const int number = TestFixture::Traits::number;
    const bool silent = number == 6 || number == 7 || number == 13;
    EXPECT_EQ(callback.sequence(), silent ? "" : "begin " + std::to_string(R) + " @0; end");
}

// Records added to the store are found by kind number and evaluated with
// their row offsets.
TYPED_TEST(ResidualKindsTest, StoreDispatch) {
    using Kind = TypeParam;
    const slam::optimization::NoiseParameters noise = test::moderateNoise();
    const auto sample = this->sample(8);
    typename TestFixture::Layout layout(sample.blocks);
    // This store is built with the noise parameters, so they apply to its evaluations.
    aft::FactorStore store(noise);
    typename aft::FactorStore::EntryIndices<Kind> entries;
    // Entry indices 0..N−1 follow the layout's block order.
    for (std::size_t i = 0; i < entries.size(); ++i) entries[i] = static_cast<int>(i);
    EXPECT_EQ(store.add(sample.record, entries), 1);
    EXPECT_EQ(store.add(sample.record, entries), 2);
    // Two records give two residuals' worth of rows.
    EXPECT_EQ(store.rowCount(), 2 * TestFixture::R);
    EXPECT_EQ(store.kind(1), TestFixture::Traits::number);
    test::RecordingCallback<double> callback;
    // Position 1 is the second record, so its single begin call carries row offset R.
    const double cost = store.evaluate<double>(1, layout.x.data(), layout.table, &callback);
    EXPECT_EQ(callback.rowOffsets, std::vector<int>{TestFixture::R});
    EXPECT_DOUBLE_EQ(cost, this->template residualOf<double>(sample.record, sample.blocks, noise).squaredNorm());
}

}  // namespace
