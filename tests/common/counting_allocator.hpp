// Counts the heap allocations of a test program. Eigen allocates matrix
// storage with malloc, not operator new, so the count is taken at the malloc
// level: without a sanitizer, the C allocation functions are replaced with
// counting forwarders to glibc's own; under AddressSanitizer or
// ThreadSanitizer (GCC's or clang's), which replace malloc themselves, the
// sanitizer's allocation hook counts. Include this header in exactly one
// source file of a program of its own (every allocation of the process goes
// through the counter). Without glibc and without a sanitizer nothing is
// counted (QUORVANE_COUNT_ALLOCATIONS is then 0: skip the test).
#ifndef QUORVANE_TESTS_COMMON_COUNTING_ALLOCATOR_HPP
#define QUORVANE_TESTS_COMMON_COUNTING_ALLOCATOR_HPP

#include <atomic>
#include <cstddef>
// The system's declarations of the replaced functions come first, so that
// later system headers redeclaring them agree with the first declaration.
#include <cstdlib>
#if __has_include(<malloc.h>)
#include <malloc.h>
#endif
#if __has_include(<mm_malloc.h>)
#include <mm_malloc.h>
#endif

// GCC names the sanitizers by macros, clang by __has_feature.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QUORVANE_SANITIZER_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QUORVANE_SANITIZER_ALLOCATOR 1
#endif
#endif
#ifndef QUORVANE_SANITIZER_ALLOCATOR
#define QUORVANE_SANITIZER_ALLOCATOR 0
#endif

#if QUORVANE_SANITIZER_ALLOCATOR || defined(__GLIBC__)
#define QUORVANE_COUNT_ALLOCATIONS 1
#else
#define QUORVANE_COUNT_ALLOCATIONS 0
#endif

namespace test {
namespace detail {
inline std::atomic<bool> counting{false};
inline std::atomic<long> allocations{0};

inline void noteAllocation() {
    if (counting.load(std::memory_order_relaxed)) allocations.fetch_add(1, std::memory_order_relaxed);
}
}  // namespace detail
}  // namespace test

#if QUORVANE_SANITIZER_ALLOCATOR
// The sanitizers' allocation hooks (declared here: GCC ships no header for
// them); every allocation of the process, malloc and operator new alike.
extern "C" int __sanitizer_install_malloc_and_free_hooks(
    void (*mallocHook)(const volatile void*, std::size_t), void (*freeHook)(const volatile void*));

namespace test {
namespace detail {
inline void sanitizerMallocHook(const volatile void*, std::size_t) { noteAllocation(); }
inline void sanitizerFreeHook(const volatile void*) {}
inline const bool kSanitizerHooksInstalled =
    __sanitizer_install_malloc_and_free_hooks(sanitizerMallocHook, sanitizerFreeHook) != 0;
}  // namespace detail
}  // namespace test
#elif QUORVANE_COUNT_ALLOCATIONS
extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* pointer, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
void __libc_free(void* pointer);

void* malloc(std::size_t size) {
    test::detail::noteAllocation();
    return __libc_malloc(size);
}
void* calloc(std::size_t count, std::size_t size) {
    test::detail::noteAllocation();
    return __libc_calloc(count, size);
}
void* realloc(void* pointer, std::size_t size) {
    test::detail::noteAllocation();
    return __libc_realloc(pointer, size);
}
void* memalign(std::size_t alignment, std::size_t size) {
    test::detail::noteAllocation();
    return __libc_memalign(alignment, size);
}
void* aligned_alloc(std::size_t alignment, std::size_t size) {
    test::detail::noteAllocation();
    return __libc_memalign(alignment, size);
}
int posix_memalign(void** out, std::size_t alignment, std::size_t size) {
    test::detail::noteAllocation();
    void* p = __libc_memalign(alignment, size);
    if (!p) return 12;  // ENOMEM
    *out = p;
    return 0;
}
void free(void* pointer) { __libc_free(pointer); }
}
#endif

namespace test {

// Allocations made while f runs.
template <typename F>
long allocationsDuring(F&& f) {
    detail::allocations = 0;
    detail::counting = true;
    f();
    detail::counting = false;
    return detail::allocations.load();
}

}  // namespace test

#endif
