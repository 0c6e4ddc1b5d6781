// A limit on single allocations for the replay of fuzz inputs in the
// ordinary build, as libFuzzer's -malloc_limit_mb sets one while fuzzing: a
// request above it (malloc, calloc, realloc, and operator new, which goes
// through malloc) prints its size and aborts, so that a few bytes of input
// that make a parser ask for gigabytes fail their replay instead of passing
// wherever the allocation happens to succeed or fail quietly. Not available
// under the sanitizers, whose allocators replace malloc themselves.
#ifndef QUORVANE_TESTS_FUZZ_ALLOCATION_LIMIT_HPP
#define QUORVANE_TESTS_FUZZ_ALLOCATION_LIMIT_HPP

#include <cstddef>

namespace fuzz {

// False where the limit cannot be enforced (a sanitizer build).
bool setAllocationLimit(std::size_t bytes);

}  // namespace fuzz

#endif
