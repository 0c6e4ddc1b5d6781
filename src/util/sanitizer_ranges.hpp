// What an uninstrumented file reads and writes, told to ThreadSanitizer.
//
// The ThreadSanitizer build (QUORVANE_TSAN_RANGES) compiles the image
// kernels without instrumentation (src/tracker/CMakeLists.txt): checking each
// of their vector loads made up most of the thread suites' time. Their entry
// points report what other threads may share instead, whole and once per
// call: the input image (a pyramid's levels are its builder's own, made from
// it), the mask, the point arrays and the objects themselves. In every other
// build these functions do nothing.
#ifndef QUORVANE_UTIL_SANITIZER_RANGES_HPP
#define QUORVANE_UTIL_SANITIZER_RANGES_HPP

#include <cstddef>

#include <opencv2/core/mat.hpp>

#ifdef QUORVANE_TSAN_RANGES
extern "C" void __tsan_read_range(void* address, unsigned long size);
extern "C" void __tsan_write_range(void* address, unsigned long size);
#endif

namespace util {

inline void sanitizerReads(const void* data, std::size_t bytes) {
#ifdef QUORVANE_TSAN_RANGES
    if (data != nullptr && bytes > 0) __tsan_read_range(const_cast<void*>(data), bytes);
#else
    static_cast<void>(data);
    static_cast<void>(bytes);
#endif
}

inline void sanitizerWrites(void* data, std::size_t bytes) {
#ifdef QUORVANE_TSAN_RANGES
    if (data != nullptr && bytes > 0) __tsan_write_range(data, bytes);
#else
    static_cast<void>(data);
    static_cast<void>(bytes);
#endif
}

// A matrix's whole allocation, the border around a region included.
inline void sanitizerReads(const cv::Mat& m) {
    sanitizerReads(m.datastart, static_cast<std::size_t>(m.datalimit - m.datastart));
}

}  // namespace util

#endif
