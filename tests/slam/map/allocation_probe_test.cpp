// The global operator new of the map test binary, reporting to
// maptest::AllocationProbe, and a check that the probe sees allocations.
#include "slam/map/allocation_probe.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <vector>

namespace {

thread_local bool probing = false;
thread_local std::size_t largestRequest = 0;
thread_local std::size_t totalRequested = 0;

}  // namespace

void* operator new(std::size_t size) {
    if (probing) {
        if (size > largestRequest) largestRequest = size;
        totalRequested += size;
    }
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}

// Not inlined: the compiler would otherwise see free() after operator new and
// warn of a mismatch.
__attribute__((noinline)) void operator delete(void* p) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace maptest {

AllocationProbe::AllocationProbe() {
    largestRequest = 0;
    totalRequested = 0;
    probing = true;
}
AllocationProbe::~AllocationProbe() { probing = false; }
std::size_t AllocationProbe::largest() const { return largestRequest; }
std::size_t AllocationProbe::total() const { return totalRequested; }

}  // namespace maptest

namespace {

TEST(AllocationProbe, SeesTheThreadsAllocations) {
    maptest::AllocationProbe probe;
    std::vector<char> a(1000), b(300000);
    EXPECT_GE(probe.largest(), 300000u);
    EXPECT_GE(probe.total(), 301000u);
}

}  // namespace
