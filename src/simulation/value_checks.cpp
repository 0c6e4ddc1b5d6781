/*
 * Validates generator settings by throwing std::invalid_argument that names the value; the negated
 * tests also refuse NaN and infinities, since every comparison with NaN is false.
 */
#include "simulation/value_checks.hpp"

#include <cmath>
#include <stdexcept>
#include <string>

namespace simulation {

void requirePositive(double value, const char* name) {
    if (!(std::isfinite(value) && value > 0)) {
        throw std::invalid_argument(std::string(name) + " = " + std::to_string(value) + ", must be positive");
    }
}

void requireNonNegative(double value, const char* name) {
    if (!(std::isfinite(value) && value >= 0)) {
        throw std::invalid_argument(std::string(name) + " = " + std::to_string(value) + ", must be at least 0");
    }
}

}  // namespace simulation
