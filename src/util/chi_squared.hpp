// Chi-squared gating thresholds.
#ifndef QUORVANE_UTIL_CHI_SQUARED_HPP
#define QUORVANE_UTIL_CHI_SQUARED_HPP

#include <vector>

namespace util {

// chiSquared95[k] is the 0.95 quantile of the chi-squared distribution with k
// degrees of freedom, k = 0..200 (entry 0 is 0). A k-dimensional residual with
// squared Mahalanobis distance d² is rejected when d² > chiSquared95[k].
// Computed once during static initialisation and immutable afterwards, so any
// thread may read it; other static initialisers must not.
extern const std::vector<double> chiSquared95;

}  // namespace util

#endif
