#include "util/chi_squared.hpp"

#include <cmath>
#include <limits>

namespace util {
namespace {

// The quantiles are found in long double (a 64-bit or wider mantissa) and
// then rounded, which leaves the double entries correct to about an ulp.
using Real = long double;

constexpr Real kEpsilon = std::numeric_limits<Real>::epsilon();
constexpr int kMaxTerms = 100000;

// log(x^a e^-x / Γ(a)), the common factor of both expansions below.
Real logPrefactor(Real a, Real x) { return a * std::log(x) - x - std::lgamma(a); }

// Regularised lower incomplete gamma P(a, x) by its power series, for x < a + 1:
//   P = x^a e^-x / Γ(a) · Σ_n x^n / (a (a+1) ... (a+n)).
Real lowerGammaSeries(Real a, Real x) {
    Real term = 1 / a;
    Real sum = term;
    for (int n = 1; n < kMaxTerms; ++n) {
        term *= x / (a + n);
        sum += term;
        if (std::abs(term) < std::abs(sum) * kEpsilon) break;
    }
    return sum * std::exp(logPrefactor(a, x));
}

// Regularised upper incomplete gamma Q(a, x) by its continued fraction
// (modified Lentz), for x >= a + 1:
//   Q = x^a e^-x / Γ(a) · 1/(x+1−a− 1·(1−a)/(x+3−a− 2·(2−a)/(x+5−a− ...))).
Real upperGammaFraction(Real a, Real x) {
    constexpr Real kTiny = std::numeric_limits<Real>::min() / kEpsilon;
    Real b = x + 1 - a;
    Real c = 1 / kTiny;
    Real d = 1 / b;
    Real h = d;
    for (int i = 1; i < kMaxTerms; ++i) {
        const Real an = -i * (i - a);
        b += 2;
        d = an * d + b;
        if (std::abs(d) < kTiny) d = kTiny;
        c = b + an / c;
        if (std::abs(c) < kTiny) c = kTiny;
        d = 1 / d;
        const Real delta = d * c;
        h *= delta;
        if (std::abs(delta - 1) < kEpsilon) break;
    }
    return h * std::exp(logPrefactor(a, x));
}

// Upper tail Q(k/2, x/2) of the chi-squared distribution with k degrees of
// freedom, and its density at x.
Real chiSquaredUpperTail(int k, Real x) {
    const Real a = Real(k) / 2, y = x / 2;
    return y < a + 1 ? 1 - lowerGammaSeries(a, y) : upperGammaFraction(a, y);
}

Real chiSquaredDensity(int k, Real x) {
    const Real a = Real(k) / 2, y = x / 2;
    return std::exp((a - 1) * std::log(y) - y - std::lgamma(a)) / 2;
}

// x with Q(k/2, x/2) = 0.05: Newton's method from the Wilson-Hilferty
// approximation, kept inside a bracket [lo, hi] that bisection shrinks
// whenever a Newton step would leave it.
double chiSquaredQuantile95(int k) {
    const Real tail = Real(5) / 100;
    const Real z = 1.644853626951472714863848907991632L;  // standard normal 0.95 quantile
    const Real v = Real(2) / (9 * k);
    Real x = k * std::pow(1 - v + z * std::sqrt(v), 3);
    Real lo = 0, hi = 4 * (k + 10);
    for (int iteration = 0; iteration < 200; ++iteration) {
        const Real f = tail - chiSquaredUpperTail(k, x);  // increasing in x
        if (f < 0)
            lo = x;
        else
            hi = x;
        Real next = x - f / chiSquaredDensity(k, x);
        if (!(next > lo && next < hi)) next = (lo + hi) / 2;
        if (std::abs(next - x) <= 4 * kEpsilon * x) return static_cast<double>(next);
        x = next;
    }
    return static_cast<double>(x);
}

std::vector<double> buildTable() {
    std::vector<double> table(201, 0.0);
    for (int k = 1; k <= 200; ++k) table[static_cast<size_t>(k)] = chiSquaredQuantile95(k);
    return table;
}

}  // namespace

const std::vector<double> chiSquared95 = buildTable();

}  // namespace util
