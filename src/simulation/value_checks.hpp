// Checks of the generator's settings: a refused value throws
// std::invalid_argument "<name> = <value>, must be ...".
#ifndef QUORVANE_SIMULATION_VALUE_CHECKS_HPP
#define QUORVANE_SIMULATION_VALUE_CHECKS_HPP

namespace simulation {

// Finite and above 0.
void requirePositive(double value, const char* name);
// Finite and at least 0.
void requireNonNegative(double value, const char* name);

}  // namespace simulation

#endif
