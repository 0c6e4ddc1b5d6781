#include "estimation/sample_consensus.hpp"
#include "estimation/sample_consensus_impl.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <random>

#include "estimation/quality_measurement.hpp"

namespace {

using estimation::RansacOutcome;
using estimation::RansacSettings;

// Line y = slope x + offset through two points; squared vertical residual.
struct Line {
    double slope = 0, offset = 0;
};

class LineEstimator : public estimation::Estimator<Eigen::Vector2d, Line> {
public:
    double sampleSize() const override { return 2; }
    bool estimateModel(const std::vector<Eigen::Vector2d>& data, std::vector<Line>* models) const override {
        ++fits;
        if (data.size() < 2 || data[0].x() == data[1].x()) return false;
        Line line;
        line.slope = (data[1].y() - data[0].y()) / (data[1].x() - data[0].x());
        line.offset = data[0].y() - line.slope * data[0].x();
        models->push_back(line);
        for (int i = 0; i < extraCandidates; ++i) models->push_back(line);
        return true;
    }
    double error(const Eigen::Vector2d& p, const Line& line) const override {
        const double r = p.y() - (line.slope * p.x() + line.offset);
        return r * r;
    }
    mutable int fits = 0;
    int extraCandidates = 0;
};

// Records every candidate it fits; its error may be shifted below zero.
class RecordingLine : public LineEstimator {
public:
    bool estimateModel(const std::vector<Eigen::Vector2d>& data, std::vector<Line>* models) const override {
        const bool fitted = LineEstimator::estimateModel(data, models);
        if (fitted) fitted_.insert(fitted_.end(), models->begin(), models->end());
        return fitted;
    }
    double error(const Eigen::Vector2d& p, const Line& line) const override {
        return LineEstimator::error(p, line) - shift;
    }
    bool nonNegativeErrors() const override { return shift <= 0; }
    mutable std::vector<Line> fitted_;
    double shift = 0;
};

// `count` points on y = 2x + 1; the ones at positions i % outlierEvery == 0 are off the line.
std::vector<Eigen::Vector2d> lineData(int count, int outlierEvery, unsigned seed = 1) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> x(-10, 10), offLine(5, 50);
    std::vector<Eigen::Vector2d> data;
    for (int i = 0; i < count; ++i) {
        const double xi = x(rng);
        const double yi = 2 * xi + 1 + ((outlierEvery > 0 && i % outlierEvery == 0) ? offLine(rng) : 0.0);
        data.emplace_back(xi, yi);
    }
    return data;
}

RansacSettings lineSettings(unsigned seed) {
    RansacSettings settings;
    settings.randomGenerator = std::make_shared<estimation::RandomNumberGenerator>(seed);
    settings.errorThreshold = 1e-6;
    return settings;
}

struct BoundCase {
    double sampleSize, inlierRatio;
    int expected;
};

TEST(ComputeMaxIterations, WorkedExamplesWithDefaults) {
    const RansacSettings settings;
    const double L = std::log(settings.failureProbability);
    for (const BoundCase& c : {BoundCase{3, 0.5, 100}, BoundCase{5, 0.5, 145}, BoundCase{5, 0.3, 1892},
             BoundCase{2, 0.1, 458}, BoundCase{3, 0.0, 2147483647}, BoundCase{3, 1.0, 100}})
        EXPECT_EQ(estimation::computeMaxIterations(settings, c.sampleSize, c.inlierRatio, L), c.expected)
            << "s=" << c.sampleSize << " w=" << c.inlierRatio;
    // 34.49 before the lower limit.
    RansacSettings noFloor;
    noFloor.minIterations = 0;
    EXPECT_EQ(estimation::computeMaxIterations(noFloor, 3, 0.5, L), 34);
    // The extra sample counts one datum more: s = 2 behaves like s = 3.
    noFloor.countExtraSample = true;
    EXPECT_EQ(estimation::computeMaxIterations(noFloor, 2, 0.5, L), 34);
    EXPECT_EQ(estimation::computeMaxIterations(settings, 3, std::nan(""), L), 100);
}

class Variants : public ::testing::TestWithParam<int> {};

TEST_P(Variants, FindTheLineAmongOutliers) {
    const auto data = lineData(60, 4);  // 25 % outliers
    LineEstimator estimator;
    RansacSettings settings = lineSettings(42);
    auto variant = estimation::buildRansacVariant(GetParam(), settings, estimator);
    Line line;
    RansacOutcome outcome;
    ASSERT_TRUE(variant->estimate(data, &line, &outcome));
    EXPECT_NEAR(line.slope, 2, 1e-9);
    EXPECT_NEAR(line.offset, 1, 1e-9);
    EXPECT_EQ(outcome.inliers.size(), 45u);
    EXPECT_TRUE(std::is_sorted(outcome.inliers.begin(), outcome.inliers.end()));
    for (int i : outcome.inliers) EXPECT_NE(i % 4, 0);
    EXPECT_EQ(outcome.numInputData, 60);
    // Bound after the best ratio 0.75 with s = 2: max(ln 0.01 / ln(1 - 0.5625), 100) = 100.
    EXPECT_EQ(outcome.numIterations, 100);
    EXPECT_NEAR(outcome.confidence, 1 - std::pow(1 - 0.75 * 0.75, 100), 1e-12);
}

INSTANTIATE_TEST_SUITE_P(SampleConsensus, Variants,
    ::testing::Values(estimation::RANSAC, estimation::PROSAC, estimation::EXHAUSTIVE),
    [](const auto& info) { return std::to_string(info.param); });

TEST(SampleConsensus, VariantCodesChooseTheSampler) {
    LineEstimator estimator;
    const RansacSettings settings = lineSettings(1);
    using E = LineEstimator;
    EXPECT_NE(
        dynamic_cast<estimation::Prosac<E>*>(estimation::buildRansacVariant(1, settings, estimator).get()), nullptr);
    EXPECT_NE(
        dynamic_cast<estimation::ExhaustiveRansac<E>*>(estimation::buildRansacVariant(3, settings, estimator).get()),
        nullptr);
    for (int code : {0, 2, -1, 7})
        EXPECT_NE(dynamic_cast<estimation::Ransac<E>*>(estimation::buildRansacVariant(code, settings, estimator).get()),
            nullptr);
}

TEST(SampleConsensus, AFixedSeedGivesTheSameResultTwice) {
    // Noisy line: every candidate differs, so the chosen one depends on the draws.
    std::mt19937 rng(3);
    std::normal_distribution<double> noise(0, 0.05);
    auto data = lineData(80, 3);
    for (auto& p : data) p.y() += noise(rng);
    LineEstimator estimator;
    auto run = [&](unsigned seed) {
        RansacSettings settings = lineSettings(seed);
        settings.errorThreshold = 0.04;
        settings.useMle = true;
        auto variant = estimation::buildRansacVariant(estimation::RANSAC, settings, estimator);
        Line line;
        RansacOutcome outcome;
        EXPECT_TRUE(variant->estimate(data, &line, &outcome));
        return std::make_pair(line.slope, outcome.inliers);
    };
    const auto first = run(17);
    EXPECT_EQ(run(17), first);
    EXPECT_NEAR(first.first, 2, 0.05);
    EXPECT_NE(run(18).first, first.first);
}

TEST(SampleConsensus, BoundFollowsTheBestInlierRatio) {
    LineEstimator estimator;
    RansacSettings settings = lineSettings(5);
    settings.minIterations = 0;
    auto variant = estimation::buildRansacVariant(estimation::RANSAC, settings, estimator);
    Line line;
    RansacOutcome outcome;
    // Every datum on the line: w = 1 lowers the bound to minIterations (0) after one iteration.
    ASSERT_TRUE(variant->estimate(lineData(30, 0), &line, &outcome));
    EXPECT_EQ(outcome.numIterations, 1);
    EXPECT_EQ(outcome.inliers.size(), 30u);

    // With minInlierRatio the loop starts from its bound: s = 2, w = 0.1 gives 458.
    settings.minIterations = 100;
    settings.minInlierRatio = 0.1;
    settings.errorThreshold = -1;  // nothing is ever an inlier: the bound is never lowered
    variant->initialize();         // the threshold is taken at initialisation
    ASSERT_TRUE(variant->estimate(lineData(30, 0), &line, &outcome));
    EXPECT_EQ(outcome.numIterations, 458);
    EXPECT_TRUE(outcome.inliers.empty());
    EXPECT_EQ(outcome.confidence, 0);
}

TEST(SampleConsensus, RatioBelowSampleFractionKeepsTheBound) {
    // Ten points on a parabola: every line through two of them holds exactly those two.
    std::vector<Eigen::Vector2d> data;
    for (int i = 0; i < 10; ++i) data.emplace_back(i, i * i);
    LineEstimator estimator;
    RansacSettings settings = lineSettings(8);
    settings.maxIterations = 700;
    auto variant = estimation::buildRansacVariant(estimation::RANSAC, settings, estimator);
    Line line;
    RansacOutcome outcome;
    ASSERT_TRUE(variant->estimate(data, &line, &outcome));
    // s / N = 0.2 is not above w = 0.2: bound = ln 0.01 / ln 0.96 = 112.
    EXPECT_EQ(outcome.numIterations, 112);

    // With a sample size of three, w = 0.2 is below s / N = 0.3: the bound never drops.
    class TripleLine : public LineEstimator {
    public:
        double sampleSize() const override { return 3; }
    } triple;
    auto tripleVariant = estimation::buildRansacVariant(estimation::RANSAC, settings, triple);
    ASSERT_TRUE(tripleVariant->estimate(data, &line, &outcome));
    EXPECT_EQ(outcome.numIterations, 700);  // w = 0.2 < s / N = 0.3
}

TEST(SampleConsensus, EqualCostKeepsTheFirstCandidate) {
    // Each fit returns the same line three times; the loop must keep the first
    // accepted copy and must never replace it by an equally good one.
    LineEstimator estimator;
    estimator.extraCandidates = 2;
    RansacSettings settings = lineSettings(9);
    auto variant = estimation::buildRansacVariant(estimation::EXHAUSTIVE, settings, estimator);
    std::vector<Eigen::Vector2d> data = {{0, 0}, {1, 1}, {2, 4}, {3, 9}};
    Line line;
    RansacOutcome outcome;
    ASSERT_TRUE(variant->estimate(data, &line, &outcome));
    // Every pair line holds exactly its two points: the first pair (0, 1) stays best.
    EXPECT_DOUBLE_EQ(line.slope, 1);
    EXPECT_DOUBLE_EQ(line.offset, 0);
    EXPECT_EQ(outcome.inliers, (std::vector<int>{0, 1}));
}

TEST(SampleConsensus, NoAcceptedModelIsAFailure) {
    LineEstimator estimator;
    RansacSettings settings = lineSettings(2);
    settings.maxIterations = 50;
    auto variant = estimation::buildRansacVariant(estimation::RANSAC, settings, estimator);
    // All x equal: every fit fails, and each failed fit uses up an iteration.
    std::vector<Eigen::Vector2d> data(20, Eigen::Vector2d(1, 1));
    Line start;
    start.slope = 0;
    start.offset = 1;  // would score every datum as an inlier
    RansacOutcome outcome;
    outcome.inliers = {7};
    EXPECT_FALSE(variant->estimate(data, &start, &outcome));
    EXPECT_TRUE(outcome.inliers.empty());
    EXPECT_EQ(outcome.numIterations, 50);
    EXPECT_EQ(outcome.confidence, 0);
    EXPECT_EQ(start.offset, 1);

    // No iteration at all.
    settings.maxIterations = 0;
    EXPECT_FALSE(variant->estimate(lineData(20, 0), &start, &outcome));
    EXPECT_EQ(outcome.numIterations, 0);
    EXPECT_TRUE(outcome.inliers.empty());

    // Fewer data than one sample: the sampler refuses.
    EXPECT_FALSE(variant->estimate({Eigen::Vector2d(1, 2)}, &start, &outcome));
}

TEST(SampleConsensus, RepeatedEstimationsWithDifferentSizes) {
    LineEstimator estimator;
    RansacSettings settings = lineSettings(12);
    auto variant = estimation::buildRansacVariant(estimation::PROSAC, settings, estimator);
    for (int count : {50, 12, 90}) {
        Line line;
        RansacOutcome outcome;
        ASSERT_TRUE(variant->estimate(lineData(count, 5, count), &line, &outcome));
        EXPECT_EQ(outcome.numInputData, count);
        EXPECT_NEAR(line.slope, 2, 1e-9);
        EXPECT_EQ(static_cast<int>(outcome.inliers.size()), count - (count + 4) / 5);
    }
}

TEST(QualityMeasurement, BlockwiseCostIsThePrefixOfTheFullCost) {
    // The loop stops scoring a candidate once the partial cost reaches the best:
    // the partial sums must be computeCost's own, bit for bit.
    std::mt19937 rng(4);
    std::uniform_real_distribution<double> value(-0.2, 1.5);
    std::vector<double> residuals(157);
    for (double& r : residuals) r = value(rng);
    residuals[3] = std::numeric_limits<double>::quiet_NaN();
    residuals[40] = std::numeric_limits<double>::infinity();
    residuals[41] = std::numeric_limits<double>::max();
    estimation::InlierSupport support(0.9);
    estimation::MLEQualityMeasurement mle(0.9);
    for (estimation::QualityMeasurement* measurement :
        {static_cast<estimation::QualityMeasurement*>(&support), static_cast<estimation::QualityMeasurement*>(&mle)}) {
        std::vector<int> inliers;
        const double full = measurement->computeCost(residuals, &inliers);
        double sum = 0;
        for (std::size_t begin = 0; begin < residuals.size(); begin += 16)
            measurement->addCost(residuals.data() + begin, std::min<std::size_t>(16, residuals.size() - begin), sum);
        EXPECT_EQ(sum, full);
    }
    // Outlier counts never shrink; truncated residuals only when neither they
    // nor the threshold can be negative.
    EXPECT_TRUE(support.termsNonNegative(false));
    EXPECT_TRUE(mle.termsNonNegative(true));
    EXPECT_FALSE(mle.termsNonNegative(false));
    EXPECT_FALSE(estimation::MLEQualityMeasurement(-0.1).termsNonNegative(true));
}

TEST(SampleConsensus, StoppingEarlyKeepsTheBestCandidate) {
    // The chosen line must be the first of all fitted candidates with the
    // lowest full cost, also where the truncated cost has negative terms.
    struct Case {
        bool mle;
        double shift;
    };
    for (const Case c : {Case{false, 0}, Case{true, 0}, Case{true, 0.01}}) {
        std::mt19937 rng(6);
        std::normal_distribution<double> noise(0, 0.05);
        // Outliers first: a prefix of a good candidate's data costs more than the
        // best candidate's whole data where terms may be negative.
        const auto line = lineData(120, 3);
        std::vector<Eigen::Vector2d> data;
        for (int outliers : {1, 0})
            for (std::size_t i = 0; i < line.size(); ++i)
                if ((i % 3 == 0) == (outliers == 1)) data.push_back(line[i] + Eigen::Vector2d(0, noise(rng)));
        RecordingLine estimator;
        estimator.shift = c.shift;
        RansacSettings settings = lineSettings(21);
        settings.errorThreshold = 0.02;
        settings.useMle = c.mle;
        auto variant = estimation::buildRansacVariant(estimation::RANSAC, settings, estimator);
        Line chosen;
        RansacOutcome outcome;
        ASSERT_TRUE(variant->estimate(data, &chosen, &outcome));
        std::unique_ptr<estimation::QualityMeasurement> measurement;
        if (c.mle)
            measurement = std::make_unique<estimation::MLEQualityMeasurement>(settings.errorThreshold);
        else
            measurement = std::make_unique<estimation::InlierSupport>(settings.errorThreshold);
        double best = std::numeric_limits<double>::max();
        Line expected;
        for (const Line& candidate : estimator.fitted_) {
            std::vector<double> residuals;
            estimator.residuals(data, candidate, &residuals);
            std::vector<int> inliers;
            const double cost = measurement->computeCost(residuals, &inliers);
            if (best > cost) {
                best = cost;
                expected = candidate;
            }
        }
        EXPECT_GT(estimator.fitted_.size(), 50u);
        EXPECT_EQ(chosen.slope, expected.slope) << "mle " << c.mle << " shift " << c.shift;
        EXPECT_EQ(chosen.offset, expected.offset) << "mle " << c.mle << " shift " << c.shift;
    }
}

}  // namespace
