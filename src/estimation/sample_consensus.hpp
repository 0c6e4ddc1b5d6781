// Generic sample-consensus estimation (RANSAC, PROSAC, exhaustive pairs).
//
// A model problem is an Estimator: the size of one minimal fit, the fit of a
// minimal subset into candidate models, and the residual of one datum. A
// variant repeatedly samples a minimal subset, fits it, scores every candidate
// on all data with its quality measurement and keeps the best one; the number
// of iterations shrinks as better inlier ratios are found. The variants differ
// only in the sampler they install. The loop definitions live in
// sample_consensus_impl.hpp and are instantiated once per estimator type.
#ifndef QUORVANE_ESTIMATION_SAMPLE_CONSENSUS_HPP
#define QUORVANE_ESTIMATION_SAMPLE_CONSENSUS_HPP

#include "estimation/quality_measurement.hpp"
#include "estimation/random_number_generator.hpp"
#include "estimation/sampler.hpp"

#include <memory>
#include <vector>

namespace estimation {

// Settings of a variant. A variant keeps a reference to the record, so it must
// outlive every variant built from it. The generator, threshold and MLE switch
// are taken when the variant is initialised; the other fields at every estimation.
struct RansacSettings {
    std::shared_ptr<RandomNumberGenerator> randomGenerator;  // empty: the sampler makes its own
    double errorThreshold = -1;
    double failureProbability = 0.01;  // accepted chance that no all-inlier sample is drawn
    double minInlierRatio = 0;         // when > 0, the inlier ratio assumed for the first bound
    int minIterations = 100;
    int maxIterations = 2147483647;
    bool useMle = false;            // MLEQualityMeasurement instead of InlierSupport
    bool countExtraSample = false;  // the bound counts one datum more than the sample size
};

struct RansacOutcome {
    std::vector<int> inliers;  // ascending indices into the data
    int numInputData = 0;
    int numIterations = 0;  // failed samples and fits included
    double confidence = 0;  // 1 - (1 - w^s)^k
};

template <class DatumT, class ModelT>
class Estimator {
public:
    using Datum = DatumT;
    using Model = ModelT;

    virtual ~Estimator() = default;
    // Minimal number of data of one fit.
    virtual double sampleSize() const = 0;
    // Appends zero or more candidates; true when at least one was appended.
    virtual bool estimateModel(const std::vector<Datum>& data, std::vector<Model>* models) const = 0;
    virtual bool estimateModelNonMinimal(const std::vector<Datum>& data, std::vector<Model>* models) const {
        return estimateModel(data, models);
    }
    virtual bool refineModel(const std::vector<Datum>& /*data*/, Model* /*model*/) const { return true; }
    virtual double error(const Datum& datum, const Model& model) const = 0;
    // One error per datum, in data order.
    virtual void residuals(const std::vector<Datum>& data, const Model& model, std::vector<double>* residuals) const {
        residuals->resize(data.size());
        residualRange(data, 0, data.size(), model, residuals->data());
    }
    // The errors of data [begin, end) into out[0 .. end - begin), the same
    // values as residuals().
    virtual void residualRange(
        const std::vector<Datum>& data, size_t begin, size_t end, const Model& model, double* out) const {
        for (size_t i = begin; i < end; ++i) out[i - begin] = error(data[i], model);
    }
    virtual bool validModel(const Model& /*model*/) const { return true; }
    // True when error() is never negative (NaN aside): sample consensus may
    // then stop scoring a candidate whose partial cost is already too high.
    virtual bool nonNegativeErrors() const { return false; }
};

// The adaptive iteration bound: L / (ln(1 - w^n) - eps), n the sample size
// (plus one with countExtraSample), clamped to [minIterations, maxIterations]
// and truncated; w = 1 gives minIterations, a NaN bound minIterations.
int computeMaxIterations(
    const RansacSettings& settings, double sampleSize, double inlierRatio, double logFailureProbability);

template <class ModelEstimator>
class SampleConsensusEstimator {
public:
    using Datum = typename ModelEstimator::Datum;
    using Model = typename ModelEstimator::Model;

    // Neither the settings nor the estimator is owned; both must outlive the variant.
    SampleConsensusEstimator(const RansacSettings& settings, const ModelEstimator& estimator)
        : settings_(settings), estimator_(estimator) {}
    SampleConsensusEstimator(const RansacSettings&&, const ModelEstimator& estimator) = delete;
    virtual bool initialize() { return true; }
    virtual ~SampleConsensusEstimator() = default;

    // Runs one robust estimation. `bestModel` receives the best candidate and
    // `outcome` the inliers of it. Returns false when the sampler refuses the
    // number of data or when no candidate model was ever accepted; then
    // `outcome.inliers` is empty and `bestModel` is as the caller passed it.
    virtual bool estimate(const std::vector<Datum>& data, Model* bestModel, RansacOutcome* outcome);

    int computeMaxIterations(double sampleSize, double inlierRatio, double logFailureProbability) const {
        return estimation::computeMaxIterations(settings_, sampleSize, inlierRatio, logFailureProbability);
    }

protected:
    // Installs the sampler and a fresh quality measurement built from the settings.
    bool setSamplerAndQualityMeasurement(std::unique_ptr<Sampler> sampler);
    int sampleSizeInt() const { return static_cast<int>(estimator_.sampleSize()); }

    std::unique_ptr<Sampler> sampler_;
    std::unique_ptr<QualityMeasurement> qualityMeasurement_;
    const RansacSettings& settings_;
    const ModelEstimator& estimator_;

private:
    // Fills candidateResiduals_ unless the candidate's cost reaches
    // bestCost on a part of the data already (false: it cannot be better).
    // Only where no cost term can be negative.
    bool scoreBelow(const std::vector<Datum>& data, const Model& candidate, double bestCost);

    // Scratch storage kept between estimations.
    std::vector<int> sampleIndices_;
    std::vector<Datum> subset_;
    std::vector<Model> candidates_;
    std::vector<int> candidateInliers_;
    std::vector<double> candidateResiduals_;
    std::vector<double> finalResiduals_;
};

template <class ModelEstimator>
class Ransac : public SampleConsensusEstimator<ModelEstimator> {
public:
    using SampleConsensusEstimator<ModelEstimator>::SampleConsensusEstimator;
    bool initialize() override;
};

template <class ModelEstimator>
class Prosac : public SampleConsensusEstimator<ModelEstimator> {
public:
    using SampleConsensusEstimator<ModelEstimator>::SampleConsensusEstimator;
    bool initialize() override;
};

template <class ModelEstimator>
class ExhaustiveRansac : public SampleConsensusEstimator<ModelEstimator> {
public:
    using SampleConsensusEstimator<ModelEstimator>::SampleConsensusEstimator;
    bool initialize() override;
};

// Variant codes: 1 PROSAC, 3 exhaustive pairs, any other value RANSAC.
enum RansacType { RANSAC = 0, PROSAC = 1, EXHAUSTIVE = 3 };

// Builds and initialises a variant bound to `settings` and `estimator` (not
// owned). A failed initialisation is reported on standard output and the
// variant is returned all the same.
template <class ModelEstimator>
std::unique_ptr<SampleConsensusEstimator<ModelEstimator>> buildRansacVariant(
    int ransacType, const RansacSettings& settings, const ModelEstimator& estimator);
template <class ModelEstimator>
std::unique_ptr<SampleConsensusEstimator<ModelEstimator>> buildRansacVariant(
    int ransacType, const RansacSettings&&, const ModelEstimator& estimator) = delete;

}  // namespace estimation

#endif
