// Prints util::chiSquared95 as "k value" lines with round-trip precision, for
// the comparison with an independent implementation in the Python tests.
#include <cstdio>

#include "util/chi_squared.hpp"

int main() {
    for (size_t k = 0; k < util::chiSquared95.size(); ++k) std::printf("%zu %.17g\n", k, util::chiSquared95[k]);
    return 0;
}
