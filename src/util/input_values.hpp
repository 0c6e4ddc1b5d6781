// The one test of a number from outside the engine: finite and of a
// plausible magnitude. The front door refuses an input that fails it with an
// error; the odometry's own inputs drop such a sample with a warning, so that
// it never reaches the filter whichever way it came in.
#ifndef QUORVANE_UTIL_INPUT_VALUES_HPP
#define QUORVANE_UTIL_INPUT_VALUES_HPP

#include <cmath>

#include <Eigen/Core>

namespace util {

// Beyond this magnitude an input number is taken for garbage.
constexpr double kInputLimit = 1e20;

// Finite and, with a positive limit, of magnitude at most `limit` (NaN
// fails both).
inline bool isUsableInput(double value, double limit = kInputLimit) {
    return std::isfinite(value) && !(limit > 0 && std::abs(value) > limit);
}

// Every component usable.
template <typename Derived>
bool isUsableInput(const Eigen::MatrixBase<Derived>& values, double limit = kInputLimit) {
    for (Eigen::Index i = 0; i < values.size(); ++i) {
        if (!isUsableInput(static_cast<double>(values.derived().coeff(i)), limit)) return false;
    }
    return true;
}

}  // namespace util

#endif
