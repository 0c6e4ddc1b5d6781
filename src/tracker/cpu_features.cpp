/*
 * Answers, once per process, whether the built-in AVX2 kernels can run here.
 */
#include "tracker/cpu_features.hpp"

namespace tracker {

bool haveAvx2() {
#ifdef QUORVANE_HAS_AVX2_KERNELS
    static const bool have = __builtin_cpu_supports("avx2");
    return have;
#else
    return false;
#endif
}

}  // namespace tracker
