#include "allocation_limit.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QUORVANE_FUZZ_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define QUORVANE_FUZZ_SANITIZED 1
#endif
#endif

#ifdef QUORVANE_FUZZ_SANITIZED

namespace fuzz {
bool setAllocationLimit(std::size_t) { return false; }
}  // namespace fuzz

#else

// glibc's allocator under its own names; defining malloc, calloc and
// realloc replaces them for the whole process (free and the aligned
// allocators stay glibc's, which share its heap).
extern "C" void* __libc_malloc(std::size_t size);
extern "C" void* __libc_calloc(std::size_t count, std::size_t size);
extern "C" void* __libc_realloc(void* pointer, std::size_t size);

namespace {

std::atomic<std::size_t> limit{static_cast<std::size_t>(-1)};

// Reports without allocating: this runs inside malloc.
void check(std::size_t bytes) {
    if (bytes <= limit.load(std::memory_order_relaxed)) return;
    char message[160];
    const int length = std::snprintf(message, sizeof(message),
        "allocation of %zu bytes in one request, beyond the replay's limit of %zu bytes\n", bytes, limit.load());
    if (length > 0) {
        const ssize_t written = ::write(2, message, static_cast<std::size_t>(length));
        (void)written;
    }
    std::abort();
}

}  // namespace

extern "C" void* malloc(std::size_t size) noexcept {
    check(size);
    return __libc_malloc(size);
}

extern "C" void* calloc(std::size_t count, std::size_t size) noexcept {
    if (size != 0 && count > static_cast<std::size_t>(-1) / size) return nullptr;
    check(count * size);
    return __libc_calloc(count, size);
}

extern "C" void* realloc(void* pointer, std::size_t size) noexcept {
    check(size);
    return __libc_realloc(pointer, size);
}

namespace fuzz {

bool setAllocationLimit(std::size_t bytes) {
    limit.store(bytes);
    return true;
}

}  // namespace fuzz

#endif
