// The Ceres cost functions of every kind beyond the reprojection ones: they
// forward to the double evaluator unchanged, and their Jacobians pass
// Ceres' gradient checker with the quaternion blocks on Ceres' manifold. The
// kinds weighted by the noise parameters use the member that carries them.
#include <gtest/gtest.h>

#include <ceres/gradient_checker.h>
#include <ceres/manifold.h>

#include <algorithm>
#include <memory>
#include <random>
#include <type_traits>
#include <vector>

#include "optimization/residual_samples.hpp"
#include "slam/optimization/ceres/generic_ceres_error_term.hpp"

namespace {

template <typename Kind>
class CeresErrorTerms : public ::testing::Test {
public:
    using Traits = aft::ResidualKind<Kind>;

    static auto makeTerm(const Kind& record, const slam::optimization::NoiseParameters& noise) {
        if constexpr (Traits::needsNoiseParameters) {
            return slam::optimization::makeCeresErrorTerm(record, noise);
        } else {
            return slam::optimization::makeCeresErrorTerm(record);
        }
    }
};

TYPED_TEST_SUITE(CeresErrorTerms, test::AllKinds);

TYPED_TEST(CeresErrorTerms, ForwardsToTheEvaluator) {
    using Traits = typename TestFixture::Traits;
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
    for (int b = 0; b < N; ++b) {
        e[b].assign(R * sizes[b], 0);
        J[b].assign(R * sizes[b], 0);
        expectedJacobians[b] = e[b].data();
        jacobians[b] = b == 0 ? nullptr : J[b].data();  // a null element is skipped
    }
    Traits::template evaluate<double>(
        sample.record, &noise, parameters.data(), expected.data(), expectedJacobians.data());
    ASSERT_TRUE(term->Evaluate(parameters.data(), residual.data(), jacobians.data()));
    EXPECT_EQ(residual, expected);
    for (int b = 1; b < N; ++b) EXPECT_EQ(J[b], e[b]) << "block " << b;
    residual.setZero();
    ASSERT_TRUE(term->Evaluate(parameters.data(), residual.data(), nullptr));
    EXPECT_EQ(residual, expected);

    // The term copies the record but reads the noise parameters it was given.
    sample.record = test::makeSample(TypeParam(), rng).record;
    ASSERT_TRUE(term->Evaluate(parameters.data(), residual.data(), nullptr));
    EXPECT_EQ(residual, expected);
    if constexpr (Traits::needsNoiseParameters) {
        noise.gaugeFixWeight *= 2;
        noise.imuPositionWeight *= 2;
        noise.velocityPriorWeight *= 2;
        ASSERT_TRUE(term->Evaluate(parameters.data(), residual.data(), nullptr));
        EXPECT_NE(residual, expected);
    }
}

TYPED_TEST(CeresErrorTerms, GradientChecker) {
    const slam::optimization::NoiseParameters noise = test::moderateNoise();
    ceres::EigenQuaternionManifold quaternion;
    for (const unsigned seed : {42u, 43u}) {
        std::mt19937 rng(seed);
        auto sample = test::makeSample(TypeParam(), rng);
        const auto term = this->makeTerm(sample.record, noise);
        std::vector<const ceres::Manifold*> manifolds;
        std::vector<double*> parameters;
        for (auto& b : sample.blocks) {
            manifolds.push_back(b.size() == 4 ? &quaternion : nullptr);
            parameters.push_back(b.data());
        }
        // The checker differentiates in the four ambient coordinates. The
        // logarithm of the relative-motion factors is f(w)·v with
        // f(w) = 2·acos(w)/√(1 − w²) (a series at w ≥ 0.99999), whose
        // derivatives off the unit sphere grow like 1/(1 − w): an ambient
        // step must be small against 1 − w, which is 1.3e-4 for a key-frame
        // pair 1.9° apart. Its Ridders steps start at 1e-6 (relative); at
        // 1e-4 the numeric side was off by 7.6e-4 there, while differences
        // along the manifold (VioFactor.JacobiansMatchFiniteDifferences
        // OverManyRandomStates) agree with the analytic Jacobian.
        ceres::NumericDiffOptions options;
        options.ridders_relative_initial_step_size = 1e-6;
        ceres::GradientChecker checker(term.get(), &manifolds, options);
        ceres::GradientChecker::ProbeResults results;
        checker.Probe(parameters.data(), 1e-7, &results);
        // The checker's own verdict compares every entry relatively, which
        // fails entries that are zero in the analytic Jacobian and 1e-13 in
        // its numeric one: compare its tangent Jacobians relative to each
        // block's largest entry instead.
        ASSERT_EQ(results.local_jacobians.size(), sample.blocks.size());
        for (std::size_t b = 0; b < results.local_jacobians.size(); ++b) {
            const Eigen::MatrixXd& analytic = results.local_jacobians[b];
            const Eigen::MatrixXd& numeric = results.local_numeric_jacobians[b];
            EXPECT_LT((analytic - numeric).cwiseAbs().maxCoeff(), 1e-7 * std::max(1.0, numeric.cwiseAbs().maxCoeff()))
                << "block " << b << "\n"
                << results.error_log;
        }
    }
}

}  // namespace
