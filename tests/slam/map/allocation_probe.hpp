// Records the allocations of the calling thread while a probe is alive: the
// largest single request and the sum of all requests. The test binary's
// global operator new (allocation_probe.cpp) reports to it.
#ifndef QUORVANE_TESTS_SLAM_MAP_ALLOCATION_PROBE_HPP
#define QUORVANE_TESTS_SLAM_MAP_ALLOCATION_PROBE_HPP

#include <cstddef>

namespace maptest {

class AllocationProbe {
public:
    AllocationProbe();
    ~AllocationProbe();
    AllocationProbe(const AllocationProbe&) = delete;
    AllocationProbe& operator=(const AllocationProbe&) = delete;

    std::size_t largest() const;
    std::size_t total() const;
};

}  // namespace maptest

#endif
