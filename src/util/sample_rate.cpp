#include "util/sample_rate.hpp"

namespace util {

void RingBuffer::push(double value) {
    if (values.empty()) return;
    values[next] = value;
    next = (next + 1) % values.size();
    if (count < values.size()) ++count;
}

float sampleRate(const RingBuffer& ring) {
    if (ring.count < 2) return 0.0f;
    const size_t cap = ring.capacity();
    const double newest = ring.values[ring.next == 0 ? cap - 1 : ring.next - 1];
    // Until the ring is full the oldest value sits in slot 0, afterwards in
    // the slot the next push overwrites.
    const double oldest = ring.values[ring.count < cap ? 0 : ring.next];
    const double span = newest - oldest;
    if (!(span > 0)) return 0.0f;
    return static_cast<float>(static_cast<double>(ring.count - 1) / span);
}

}  // namespace util
