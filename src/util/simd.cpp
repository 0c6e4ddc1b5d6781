#include "util/simd.hpp"

#include <algorithm>

namespace util {
namespace {

KernelLevel detectKernelLevel() {
#if defined(QUORVANE_SIMD_AVX2)
    // The check reads what the loader initialised; the explicit call makes it
    // safe before that, from other files' static initialisers.
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) return KernelLevel::AVX2;
#endif
#if defined(QUORVANE_SIMD_SSE2)
    return KernelLevel::SSE2;
#else
    return KernelLevel::PORTABLE;
#endif
}

}  // namespace

namespace simd_detail {

std::atomic<int> levelInUse{-1};

KernelLevel firstKernelLevel() {
    int expected = -1;
    // A level set meanwhile stays.
    levelInUse.compare_exchange_strong(expected, static_cast<int>(bestKernelLevel()), std::memory_order_relaxed);
    return static_cast<KernelLevel>(levelInUse.load(std::memory_order_relaxed));
}

}  // namespace simd_detail

const char* toString(KernelLevel level) {
    switch (level) {
        case KernelLevel::PORTABLE: return "portable";
        case KernelLevel::SSE2: return "SSE2";
        case KernelLevel::AVX2: return "AVX2";
    }
    return "unknown";
}

KernelLevel bestKernelLevel() {
    static const KernelLevel kBest = detectKernelLevel();
    return kBest;
}

KernelLevel setKernelLevel(KernelLevel level) {
    const KernelLevel set = std::min(std::max(level, KernelLevel::PORTABLE), bestKernelLevel());
    simd_detail::levelInUse.store(static_cast<int>(set), std::memory_order_relaxed);
    return set;
}

}  // namespace util
