// Counts the heap allocations of a test program: replaces the C allocation
// functions with counting forwarders to glibc's own. Eigen allocates matrix
// storage with malloc, not operator new, so the count is taken at the malloc
// level. Include this header in exactly one source file of a program of its
// own (every allocation of the process goes through the counter); counting
// is off under the sanitizers, which replace malloc themselves, and without
// glibc (QUORVANE_COUNT_ALLOCATIONS is then 0: skip the test).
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

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QUORVANE_COUNT_ALLOCATIONS 0
#elif defined(__GLIBC__)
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

#if QUORVANE_COUNT_ALLOCATIONS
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
