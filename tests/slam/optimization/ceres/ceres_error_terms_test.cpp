// The Ceres cost functions of every kind beyond the reprojection ones forward
// to the double evaluator unchanged (their Jacobians against numeric
// differentiation: cost_function_jacobians_test.cpp). The kinds weighted by
// the noise parameters use the member that carries them.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <type_traits>
#include <vector>

#include "slam/optimization/ceres/generic_ceres_error_term.hpp"
#include "slam/optimization/residual_samples.hpp"

namespace {

// Typed fixture over every residual kind; makeTerm hides whether a kind needs noise parameters.
template <typename Kind>
class CeresErrorTerms : public ::testing::Test {
public:
    using Traits = aft::ResidualKind<Kind>;

    // The branch is chosen at compile time, so only kinds flagged as needing noise parameters call
    // the overload that takes them.
    static auto makeTerm(const Kind& record, const slam::optimization::NoiseParameters& noise) {
        if constexpr (Traits::needsNoiseParameters) {
            return slam::optimization::makeCeresErrorTerm(record, noise);
        } else {
            return slam::optimization::makeCeresErrorTerm(record);
        }
    }
};

// Instantiates each test once for every kind listed in test::AllKinds.
TYPED_TEST_SUITE(CeresErrorTerms, test::AllKinds);

TYPED_TEST(CeresErrorTerms, ForwardsToTheEvaluator) {
    using Traits = typename TestFixture::Traits;
    // Residual count and block count as compile-time constants, so the residual vectors are
    // fixed-size.
    constexpr int R = Traits::residualSize;
    constexpr int N = Traits::Blocks::count;
    slam::optimization::NoiseParameters noise = test::moderateNoise();
    std::mt19937 rng(41);
    auto sample = test::makeSample(TypeParam(), rng);
    const auto term = this->makeTerm(sample.record, noise);
    if constexpr (Traits::needsNoiseParameters) {
        static_assert(std::is_same_v<typename decltype(term)::element_type,
            slam::optimization::CeresErrorTermWithNoiseParametersOf<TypeParam>>);
    }
    EXPECT_EQ(term->num_residuals(), R);
    const auto sizes = Traits::Blocks::sizes;
    EXPECT_EQ(term->parameter_block_sizes(), std::vector<int32_t>(sizes.begin(), sizes.end()));

    std::vector<double*> parameters;
    for (auto& b : sample.blocks) parameters.push_back(b.data());
    Eigen::Matrix<double, R, 1> expected, residual;
    std::vector<std::vector<double>> e(N), J(N);
    std::vector<double*> expectedJacobians(N), jacobians(N);
    // Each Jacobian buffer holds R × block-size doubles, zero-filled so untouched entries still
    // compare equal.
    for (int b = 0; b < N; ++b) {
        e[b].assign(R * sizes[b], 0);
        J[b].assign(R * sizes[b], 0);
        expectedJacobians[b] = e[b].data();
        jacobians[b] = b == 0 ? nullptr : J[b].data();  // a null element is skipped
    }
    // The reference call gets the same noise parameters, so both sides weight identically.
    Traits::template evaluate<double>(
        sample.record, &noise, parameters.data(), expected.data(), expectedJacobians.data());
    ASSERT_TRUE(term->Evaluate(parameters.data(), residual.data(), jacobians.data()));
    EXPECT_EQ(residual, expected);
    // Starts at 1 because block 0's Jacobian pointer was null.
    for (int b = 1; b < N; ++b) EXPECT_EQ(J[b], e[b]) << "block " << b;
    residual.setZero();
    ASSERT_TRUE(term->Evaluate(parameters.data(), residual.data(), nullptr));
    EXPECT_EQ(residual, expected);

    // The term copies the record but reads the noise parameters it was given.
    sample.record = test::makeSample(TypeParam(), rng).record;
    ASSERT_TRUE(term->Evaluate(parameters.data(), residual.data(), nullptr));
    EXPECT_EQ(residual, expected);
    if constexpr (Traits::needsNoiseParameters) {
        // Doubling these weights after construction must change the residual for every kind that
        // needs noise parameters, which shows the term reads them at evaluation time.
        noise.gaugeFixWeight *= 2;
        noise.imuPositionWeight *= 2;
        noise.velocityPriorWeight *= 2;
        ASSERT_TRUE(term->Evaluate(parameters.data(), residual.data(), nullptr));
        EXPECT_NE(residual, expected);
    }
}

}  // namespace
