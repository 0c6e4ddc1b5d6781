/*
 * Computes the adaptive iteration bound shared by every consensus variant.
 */
#include "estimation/sample_consensus.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace estimation {

int computeMaxIterations(
    const RansacSettings& settings, double sampleSize, double inlierRatio, double logFailureProbability) {
    if (inlierRatio == 1.0) return settings.minIterations;
    const double n = settings.countExtraSample ? sampleSize + 1 : sampleSize;
    // The epsilon keeps the logarithm negative when w^n is negligible.
    const double l = std::log(1.0 - std::pow(inlierRatio, n)) - std::numeric_limits<double>::epsilon();
    // Example: w = 0.5 and n = 5 give ln(0.96875) ≈ -0.0317. With L = ln 0.01 ≈ -4.605, k ≈
    // 145.05, which truncates to 145 if it lies within the clamp.
    const double k = logFailureProbability / l;
    if (std::isnan(k)) return settings.minIterations;
    const double bounded =
        std::max(std::min(k, static_cast<double>(settings.maxIterations)), static_cast<double>(settings.minIterations));
    return static_cast<int>(bounded);
}

}  // namespace estimation
