// Processor checks for the hand-vectorised kernels of the tracker.
#ifndef QUORVANE_TRACKER_CPU_FEATURES_HPP
#define QUORVANE_TRACKER_CPU_FEATURES_HPP

#if defined(__GNUC__) && defined(__x86_64__)
// Kernels written with AVX2 intrinsics are compiled (for the functions that
// carry QUORVANE_TARGET_AVX2) and chosen at run time.
#define QUORVANE_HAS_AVX2_KERNELS 1
#define QUORVANE_TARGET_AVX2 __attribute__((target("avx2")))
#endif

namespace tracker {

// Whether the processor runs AVX2 and the AVX2 kernels are built in.
bool haveAvx2();

}  // namespace tracker

#endif
