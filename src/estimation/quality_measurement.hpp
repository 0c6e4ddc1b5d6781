// Scoring of a candidate model from the residuals of all data.
#ifndef QUORVANE_ESTIMATION_QUALITY_MEASUREMENT_HPP
#define QUORVANE_ESTIMATION_QUALITY_MEASUREMENT_HPP

#include <cstddef>
#include <vector>

namespace estimation {

class QualityMeasurement {
public:
    explicit QualityMeasurement(double errorThreshold) : errorThreshold_(errorThreshold) {}
    virtual ~QualityMeasurement() = default;
    virtual bool initialize() { return true; }
    // Cost of a model, lower is better. Appends the indices of the inliers
    // (residual strictly below the threshold; NaN never is) to `inliers`,
    // which the caller has cleared.
    virtual double computeCost(const std::vector<double>& residuals, std::vector<int>* inliers) = 0;
    // Adds the cost terms of `count` residuals to `sum`, in computeCost's
    // order, so that a prefix of the data gives computeCost's partial sum.
    virtual void addCost(const double* residuals, std::size_t count, double& sum) const = 0;
    // True when no cost term can be negative, given whether the residuals
    // are (NaN aside) never negative: a partial sum then never shrinks.
    virtual bool termsNonNegative(bool nonNegativeResiduals) const = 0;

protected:
    double errorThreshold_;
};

// Cost = number of outliers.
class InlierSupport : public QualityMeasurement {
public:
    using QualityMeasurement::QualityMeasurement;
    double computeCost(const std::vector<double>& residuals, std::vector<int>* inliers) override;
    void addCost(const double* residuals, std::size_t count, double& sum) const override;
    bool termsNonNegative(bool nonNegativeResiduals) const override;
};

// Truncated cost: the residual for an inlier, the threshold for an outlier.
class MLEQualityMeasurement : public QualityMeasurement {
public:
    using QualityMeasurement::QualityMeasurement;
    double computeCost(const std::vector<double>& residuals, std::vector<int>* inliers) override;
    void addCost(const double* residuals, std::size_t count, double& sum) const override;
    bool termsNonNegative(bool nonNegativeResiduals) const override;
};

}  // namespace estimation

#endif
