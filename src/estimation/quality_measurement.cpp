/*
 * Implements two cost rules: the count of outliers, and the sum of residuals capped at the
 * threshold. computeCost gives the full cost and collects the inliers, while addCost adds the same
 * terms over a raw array so that a caller can build a running sum chunk by chunk. termsNonNegative
 * tells whether that running sum can only grow. Both rules test `errorThreshold_ > residual`, so a
 * NaN residual counts as an outlier.
 */
#include "estimation/quality_measurement.hpp"

#include <cstddef>

namespace estimation {

double InlierSupport::computeCost(const std::vector<double>& residuals, std::vector<int>* inliers) {
    inliers->reserve(residuals.size());
    for (std::size_t i = 0; i < residuals.size(); ++i)
        if (errorThreshold_ > residuals[i]) inliers->push_back(static_cast<int>(i));
    // Outliers are all residuals minus the appended inliers, which relies on `inliers` starting
    // empty: 10 residuals with 7 inliers give 3.
    return static_cast<double>(residuals.size() - inliers->size());
}

void InlierSupport::addCost(const double* residuals, std::size_t count, double& sum) const {
    for (std::size_t i = 0; i < count; ++i)
        if (!(errorThreshold_ > residuals[i])) sum += 1.0;
}

// Each term is 0 or 1, so this holds whatever the residuals.
bool InlierSupport::termsNonNegative(bool /*nonNegativeResiduals*/) const { return true; }

void MLEQualityMeasurement::addCost(const double* residuals, std::size_t count, double& sum) const {
    for (std::size_t i = 0; i < count; ++i) sum += errorThreshold_ > residuals[i] ? residuals[i] : errorThreshold_;
}

// A term is the residual (below the threshold) or the threshold itself (NaN
// residuals included).
bool MLEQualityMeasurement::termsNonNegative(bool nonNegativeResiduals) const {
    return nonNegativeResiduals && errorThreshold_ >= 0;
}

double MLEQualityMeasurement::computeCost(const std::vector<double>& residuals, std::vector<int>* inliers) {
    inliers->reserve(residuals.size());
    double cost = 0.0;
    for (std::size_t i = 0; i < residuals.size(); ++i) {
        if (errorThreshold_ > residuals[i]) {
            inliers->push_back(static_cast<int>(i));
            cost += residuals[i];
        } else {
            cost += errorThreshold_;
        }
    }
    return cost;
}

}  // namespace estimation
