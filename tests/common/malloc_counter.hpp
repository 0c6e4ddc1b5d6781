// Counts every heap allocation of the process at the malloc level, for
// programs that check that a hot path allocates nothing once sizes settle.
//
// Eigen allocates with malloc rather than operator new, so the C allocation
// functions are replaced by counting forwarders to glibc's own. Include this
// header in exactly one source file of a program of its own (every
// allocation of the process goes through the counter). Counting works only
// with glibc and without the sanitizers, which replace malloc themselves:
// kAllocationsCounted says whether it is active.
#ifndef QUORVANE_TESTS_COMMON_MALLOC_COUNTER_HPP
#define QUORVANE_TESTS_COMMON_MALLOC_COUNTER_HPP

#include <atomic>
#include <cstddef>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QUORVANE_COUNT_ALLOCATIONS 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define QUORVANE_COUNT_ALLOCATIONS 0
#endif
#endif
#ifndef QUORVANE_COUNT_ALLOCATIONS
#if defined(__GLIBC__)
#define QUORVANE_COUNT_ALLOCATIONS 1
#else
#define QUORVANE_COUNT_ALLOCATIONS 0
#endif
#endif

namespace test {

constexpr bool kAllocationsCounted = QUORVANE_COUNT_ALLOCATIONS != 0;

namespace detail {
inline std::atomic<bool> countingAllocations{false};
inline std::atomic<long> allocationCount{0};
inline void noteAllocation() {
    if (countingAllocations.load(std::memory_order_relaxed)) allocationCount.fetch_add(1, std::memory_order_relaxed);
}
}  // namespace detail

// Heap allocations made while f runs.
template <typename F>
long allocationsDuring(F&& f) {
    detail::allocationCount = 0;
    detail::countingAllocations = true;
    f();
    detail::countingAllocations = false;
    return detail::allocationCount.load();
}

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

#endif
