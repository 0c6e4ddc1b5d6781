// Light-weight rate measurement over a ring of timestamps.
#ifndef QUORVANE_UTIL_SAMPLE_RATE_HPP
#define QUORVANE_UTIL_SAMPLE_RATE_HPP

#include <cstddef>
#include <vector>

namespace util {

// Fixed-capacity ring of doubles, zero-filled at construction. Not locked.
struct RingBuffer {
    std::vector<double> values;  // length = capacity
    size_t next = 0;             // slot written by the next push
    size_t count = 0;            // values pushed, saturating at the capacity

    explicit RingBuffer(size_t capacity) : values(capacity, 0.0) {}

    size_t capacity() const { return values.size(); }
    // Overwrites the oldest value once full. A ring of capacity 0 stores nothing.
    void push(double value);
};

// (count − 1) / (newest − oldest) of a ring of times, as a float; 0 when
// fewer than two values were pushed or the span is not positive.
float sampleRate(const RingBuffer& ring);

}  // namespace util

#endif
