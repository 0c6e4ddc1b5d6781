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
    if (!sampler_ || !qualityMeasurement_ || !sampler_->initialize(numData)) return false;
    outcome->numInputData = numData;

    const double sampleSize = estimator_.sampleSize();
    const double logFailureProbability = std::log(settings_.failureProbability);
    int maxIterations = settings_.maxIterations;
    if (settings_.minInlierRatio > 0)
        maxIterations =
            std::min(computeMaxIterations(sampleSize, settings_.minInlierRatio, logFailureProbability), maxIterations);

    outcome->numIterations = 0;
    double bestCost = std::numeric_limits<double>::max();
    bool accepted = false;
    while (outcome->numIterations < maxIterations) {
        ++outcome->numIterations;
        sampleIndices_.clear();
        if (!sampler_->sample(&sampleIndices_)) continue;
        subset_.resize(sampleIndices_.size());
        for (size_t i = 0; i < sampleIndices_.size(); ++i) subset_[i] = data[static_cast<size_t>(sampleIndices_[i])];
        candidates_.clear();
        if (!estimator_.estimateModel(subset_, &candidates_)) continue;
        for (const Model& candidate : candidates_) {
            estimator_.residuals(data, candidate, &candidateResiduals_);
            candidateInliers_.clear();
            const double cost = qualityMeasurement_->computeCost(candidateResiduals_, &candidateInliers_);
            // Strict comparison: an equal cost keeps the earlier model, NaN never wins.
            if (!(bestCost > cost)) continue;
            *bestModel = candidate;
            bestCost = cost;
            accepted = true;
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
    estimator_.residuals(data, *bestModel, &finalResiduals_);
    qualityMeasurement_->computeCost(finalResiduals_, &outcome->inliers);
    const double inlierRatio = static_cast<double>(outcome->inliers.size()) / numData;
    outcome->confidence = 1.0 - std::pow(1.0 - std::pow(inlierRatio, sampleSize), outcome->numIterations);
    return true;
}

template <class E>
std::unique_ptr<SampleConsensusEstimator<E>> buildRansacVariant(
    int ransacType, const RansacSettings& settings, const E& estimator) {
    std::unique_ptr<SampleConsensusEstimator<E>> variant;
    if (ransacType == PROSAC)
        variant = std::make_unique<Prosac<E>>(settings, estimator);
    else if (ransacType == EXHAUSTIVE)
        variant = std::make_unique<ExhaustiveRansac<E>>(settings, estimator);
    else
        variant = std::make_unique<Ransac<E>>(settings, estimator);
    if (!variant->initialize()) {
        std::printf("Could not initialize ransac estimator for estimating two view reconstructions\n");
        std::fflush(stdout);
    }
    return variant;
}

}  // namespace estimation

#endif
