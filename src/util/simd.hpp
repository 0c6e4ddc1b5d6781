// Vector kernels: the one processor check, the one process-wide kernel level
// and the target macros every hand-vectorised kernel uses.
//
// A kernel written for a wider instruction set than the build's baseline is
// compiled per function for that set (QUORVANE_TARGET_AVX2 ...) and runs only
// when kernelLevel() reaches its level, so a baseline build runs everywhere
// and still uses the wider units where they exist. SSE2 belongs to the x86-64
// baseline and needs no target attribute. A function compiled for a wider set
// must never be visible outside its file (internal linkage), so that no inline
// function shared with other files is ever emitted with that set.
//
// Width-generic kernels are written once with the compiler's generic vector
// types (__attribute__((vector_size))) in always-inline templates without a
// target attribute, instantiated inside a function that carries one: inlined
// there, the same body becomes code of that width. Vectors cross no function
// boundary by value, whose ABI would depend on the target.
#ifndef QUORVANE_UTIL_SIMD_HPP
#define QUORVANE_UTIL_SIMD_HPP

#include <atomic>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
// SSE2 kernels are compiled (with the baseline instruction set).
#define QUORVANE_SIMD_SSE2 1
#include <emmintrin.h>
#endif

#if (defined(__GNUC__) || defined(__clang__)) && defined(__x86_64__)
// AVX2 kernels are compiled, for the functions that carry one of these.
#define QUORVANE_SIMD_AVX2 1
// AVX2 without fused multiply-adds: every product and sum rounds on its own,
// as in the portable code, so the results are the same bit for bit.
#define QUORVANE_TARGET_AVX2 __attribute__((target("avx2")))
// AVX2 with fused multiply-adds: for kernels whose results may differ from
// the portable ones in rounding.
#define QUORVANE_TARGET_AVX2_FMA __attribute__((target("avx2,fma")))
#endif

#define QUORVANE_ALWAYS_INLINE inline __attribute__((always_inline))

// One clone of a function with the population-count instruction and one
// without; the loader picks the one the processor supports. Not under a
// sanitizer: the loader runs the clones' resolver before the sanitizer's
// runtime is up, and the instrumented resolver then crashes the program at
// start.
#if defined(__GNUC__) && defined(__x86_64__) && !defined(__clang__) && !defined(__SANITIZE_THREAD__) && \
    !defined(__SANITIZE_ADDRESS__)
#define QUORVANE_CLONES_POPCNT __attribute__((target_clones("popcnt", "default")))
#else
#define QUORVANE_CLONES_POPCNT
#endif

namespace util {

// The instruction sets the vector kernels are written for, in increasing
// order; each level runs the kernels of the levels below it where it has none
// of its own. PORTABLE: plain C++ (and generic vectors of the baseline
// width). AVX2 needs AVX2 and FMA.
enum class KernelLevel { PORTABLE = 0, SSE2 = 1, AVX2 = 2 };

// "portable", "SSE2", "AVX2".
const char* toString(KernelLevel level);

// The highest level this processor and this build support (checked once).
KernelLevel bestKernelLevel();

// Whether kernels of `level` run here.
inline bool kernelLevelSupported(KernelLevel level) { return level <= bestKernelLevel(); }

// For tests and benchmarks: the level every kernel of the process uses from
// now on, clamped to the best supported one; returns the level set. A kernel
// reads the level once per call, so a change never splits a call.
KernelLevel setKernelLevel(KernelLevel level);

namespace simd_detail {
// The level in use; -1 until first asked for or set.
extern std::atomic<int> levelInUse;
KernelLevel firstKernelLevel();
}  // namespace simd_detail

// The level in use: the best supported unless set lower.
inline KernelLevel kernelLevel() {
    const int level = simd_detail::levelInUse.load(std::memory_order_relaxed);
    return level >= 0 ? static_cast<KernelLevel>(level) : simd_detail::firstKernelLevel();
}

// Vector widths for width-generic kernels: kLanes lanes of 32-bit floats,
// signed and unsigned integers, the test whether a comparison holds in every
// lane, and the split of kLanes interleaved pairs (2 kLanes floats, no
// alignment needed) into their first and second elements. A kernel over
// SseWidth runs at the SSE2 level, over AvxWidth in a function compiled for
// AVX2.
#if defined(QUORVANE_SIMD_SSE2)
struct SseWidth {
    static constexpr int kLanes = 4;
    typedef float Float __attribute__((vector_size(16)));
    typedef std::int32_t Int __attribute__((vector_size(16)));
    typedef std::uint32_t UInt __attribute__((vector_size(16)));

    static QUORVANE_ALWAYS_INLINE bool allOf(const Int& mask) { return _mm_movemask_ps((__m128)mask) == 0xf; }

    static QUORVANE_ALWAYS_INLINE void deinterleave(const float* pairs, Float& first, Float& second) {
        Float a, b;
        std::memcpy(&a, pairs, sizeof(a));
        std::memcpy(&b, pairs + kLanes, sizeof(b));
        first = __builtin_shufflevector(a, b, 0, 2, 4, 6);
        second = __builtin_shufflevector(a, b, 1, 3, 5, 7);
    }
};
#endif

#if defined(QUORVANE_SIMD_AVX2)
struct AvxWidth {
    static constexpr int kLanes = 8;
    typedef float Float __attribute__((vector_size(32)));
    typedef std::int32_t Int __attribute__((vector_size(32)));
    typedef std::uint32_t UInt __attribute__((vector_size(32)));

    static QUORVANE_ALWAYS_INLINE bool allOf(const Int& mask) {
        const SseWidth::Int both =
            __builtin_shufflevector(mask, mask, 0, 1, 2, 3) & __builtin_shufflevector(mask, mask, 4, 5, 6, 7);
        return SseWidth::allOf(both);
    }

    // Within each 128-bit half first (pairs 0 1 4 5 | 2 3 6 7), then the
    // halves' 64-bit quarters back in order: two shuffles the processor does
    // in one instruction each.
    static QUORVANE_ALWAYS_INLINE void deinterleave(const float* pairs, Float& first, Float& second) {
        typedef double Quarters __attribute__((vector_size(32)));
        Float a, b;
        std::memcpy(&a, pairs, sizeof(a));
        std::memcpy(&b, pairs + kLanes, sizeof(b));
        const Quarters even = (Quarters)__builtin_shufflevector(a, b, 0, 2, 8, 10, 4, 6, 12, 14);
        const Quarters odd = (Quarters)__builtin_shufflevector(a, b, 1, 3, 9, 11, 5, 7, 13, 15);
        first = (Float)__builtin_shufflevector(even, even, 0, 2, 1, 3);
        second = (Float)__builtin_shufflevector(odd, odd, 0, 2, 1, 3);
    }
};
#endif

}  // namespace util

#endif
