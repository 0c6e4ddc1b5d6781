// Scoring of a candidate model from the residuals of all data.
#ifndef QUORVANE_ESTIMATION_QUALITY_MEASUREMENT_HPP
#define QUORVANE_ESTIMATION_QUALITY_MEASUREMENT_HPP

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

protected:
    double errorThreshold_;
};

// Cost = number of outliers.
class InlierSupport : public QualityMeasurement {
public:
    using QualityMeasurement::QualityMeasurement;
    double computeCost(const std::vector<double>& residuals, std::vector<int>* inliers) override;
};

// Truncated cost: the residual for an inlier, the threshold for an outlier.
class MLEQualityMeasurement : public QualityMeasurement {
public:
    using QualityMeasurement::QualityMeasurement;
    double computeCost(const std::vector<double>& residuals, std::vector<int>* inliers) override;
};

}  // namespace estimation

#endif
