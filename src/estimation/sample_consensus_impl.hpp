// Definitions of the sample-consensus loop. Include only where a variant is
// instantiated for an estimator type.
#ifndef QUORVANE_ESTIMATION_SAMPLE_CONSENSUS_IMPL_HPP
#define QUORVANE_ESTIMATION_SAMPLE_CONSENSUS_IMPL_HPP

#include "estimation/sample_consensus.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <utility>

namespace estimation {

template <class E>
bool SampleConsensusEstimator<E>::setSamplerAndQualityMeasurement(std::unique_ptr<Sampler> sampler) {
    // The sampler is installed before the measurement is initialised, so both are set even when
    // this returns false. Every call builds a new measurement.
    sampler_ = std::move(sampler);
    if (settings_.useMle)
        qualityMeasurement_ = std::make_unique<MLEQualityMeasurement>(settings_.errorThreshold);
    else
        qualityMeasurement_ = std::make_unique<InlierSupport>(settings_.errorThreshold);
    return qualityMeasurement_->initialize();
}

template <class E>
bool Ransac<E>::initialize() {
    return this->setSamplerAndQualityMeasurement(
        std::make_unique<RandomSampler>(this->settings_.randomGenerator, this->sampleSizeInt()));
}

template <class E>
bool Prosac<E>::initialize() {
    return this->setSamplerAndQualityMeasurement(
        std::make_unique<ProsacSampler>(this->settings_.randomGenerator, this->sampleSizeInt()));
}

template <class E>
bool ExhaustiveRansac<E>::initialize() {
    return this->setSamplerAndQualityMeasurement(
        std::make_unique<ExhaustiveSampler>(this->settings_.randomGenerator, this->sampleSizeInt()));
}

template <class E>
bool SampleConsensusEstimator<E>::estimate(const std::vector<Datum>& data, Model* bestModel, RansacOutcome* outcome) {
    outcome->inliers.clear();
    const int numData = static_cast<int>(data.size());
    // Each estimation reinitialises the sampler with the data count. On refusal, numInputData and
    // numIterations keep the values from the previous call.
    if (!sampler_ || !qualityMeasurement_ || !sampler_->initialize(numData)) return false;
    outcome->numInputData = numData;

    const double sampleSize = estimator_.sampleSize();
    const double logFailureProbability = std::log(settings_.failureProbability);
    int maxIterations = settings_.maxIterations;
    // A positive minInlierRatio caps the first bound. For example, 0.5 with five-datum samples
    // gives 145 iterations when that value lies within the clamp.
    if (settings_.minInlierRatio > 0)
        maxIterations =
            std::min(computeMaxIterations(sampleSize, settings_.minInlierRatio, logFailureProbability), maxIterations);

    outcome->numIterations = 0;
    double bestCost = std::numeric_limits<double>::max();
    bool accepted = false;
    // Early stopping is used only when the measurement reports non-negative terms for the sign of
    // this estimator's errors.
    const bool stopEarly = qualityMeasurement_->termsNonNegative(estimator_.nonNegativeErrors());
    while (outcome->numIterations < maxIterations) {
        // The count rises before sampling, so failed samples and failed fits use up iterations,
        // and the loop ends even if no sample ever succeeds.
        ++outcome->numIterations;
        sampleIndices_.clear();
        if (!sampler_->sample(&sampleIndices_)) continue;
        subset_.resize(sampleIndices_.size());
        for (size_t i = 0; i < sampleIndices_.size(); ++i) subset_[i] = data[static_cast<size_t>(sampleIndices_[i])];
        candidates_.clear();
        if (!estimator_.estimateModel(subset_, &candidates_)) continue;
        for (const Model& candidate : candidates_) {
            if (!stopEarly)
                estimator_.residuals(data, candidate, &candidateResiduals_);
            else if (!scoreBelow(data, candidate, bestCost))
                continue;
            candidateInliers_.clear();
            const double cost = qualityMeasurement_->computeCost(candidateResiduals_, &candidateInliers_);
            // Strict comparison: an equal cost keeps the earlier model, NaN never wins.
            if (!(bestCost > cost)) continue;
            *bestModel = candidate;
            bestCost = cost;
            accepted = true;
            // The bound is not updated while the inliers are fewer than one sample, e.g. 3 inliers
            // of 100 data with five-datum samples. Otherwise the min lets the bound only shrink.
            const double inlierRatio = static_cast<double>(candidateInliers_.size()) / numData;
            if (sampleSize / numData > inlierRatio) continue;
            maxIterations =
                std::min(computeMaxIterations(sampleSize, inlierRatio, logFailureProbability), maxIterations);
        }
    }

    if (!accepted) {
        // Nothing was fitted: the caller's starting model is not an estimate.
        outcome->confidence = 0;
        return false;
    }
    // The residuals are recomputed because candidateResiduals_ holds the last scored candidate,
    // which need not be the best.
    estimator_.residuals(data, *bestModel, &finalResiduals_);
    qualityMeasurement_->computeCost(finalResiduals_, &outcome->inliers);
    const double inlierRatio = static_cast<double>(outcome->inliers.size()) / numData;
    // This uses the plain sample size, not the countExtraSample one. For example, w = 0.5, s = 5
    // and k = 145 give 1 - 0.96875^145 ≈ 0.99.
    outcome->confidence = 1.0 - std::pow(1.0 - std::pow(inlierRatio, sampleSize), outcome->numIterations);
    return true;
}

template <class E>
bool SampleConsensusEstimator<E>::scoreBelow(const std::vector<Datum>& data, const Model& candidate, double bestCost) {
    // The residuals block by block with the cost so far, computeCost's own
    // partial sum: with no negative term it only grows, and once it reaches
    // bestCost the candidate cannot win (it must be strictly lower), so the
    // rest of the data is not looked at. Otherwise all residuals are there
    // for computeCost, which decides as without this test.
    constexpr size_t kBlock = 16;
    const size_t n = data.size();
    candidateResiduals_.resize(n);
    double partial = 0;
    // Residuals are computed 16 at a time. candidateResiduals_ covers all n data only when this
    // returns true; after a false return its tail is stale.
    for (size_t begin = 0; begin < n; begin += kBlock) {
        const size_t end = std::min(n, begin + kBlock);
        double* out = candidateResiduals_.data() + begin;
        estimator_.residualRange(data, begin, end, candidate, out);
        qualityMeasurement_->addCost(out, end - begin, partial);
        if (partial >= bestCost) return false;
    }
    return true;
}

template <class E>
std::unique_ptr<SampleConsensusEstimator<E>> buildRansacVariant(
    int ransacType, const RansacSettings& settings, const E& estimator) {
    std::unique_ptr<SampleConsensusEstimator<E>> variant;
    // Codes PROSAC and EXHAUSTIVE choose their samplers, and every other integer, negative ones
    // included, builds plain RANSAC.
    if (ransacType == PROSAC)
        variant = std::make_unique<Prosac<E>>(settings, estimator);
    else if (ransacType == EXHAUSTIVE)
        variant = std::make_unique<ExhaustiveRansac<E>>(settings, estimator);
    else
        variant = std::make_unique<Ransac<E>>(settings, estimator);
    // initialize() is virtual, so this call installs the sampler of the derived variant chosen
    // above.
    if (!variant->initialize()) {
        std::printf("Could not initialize ransac estimator for estimating two view reconstructions\n");
        std::fflush(stdout);
    }
    return variant;
}

}  // namespace estimation

#endif
