// Size bound of a queue that drops its oldest entry when a push takes it past
// its capacity, with the cadence of the drop warning.
#ifndef QUORVANE_UTIL_QUEUE_BOUND_HPP
#define QUORVANE_UTIL_QUEUE_BOUND_HPP

#include <cstddef>
#include <cstdint>

#include "util/error.hpp"

namespace util {

// Usage, with the queue's own removal of its oldest entry:
//   queue.push_back(x);
//   if (bound.exceeded(queue.size())) {
//       if (bound.countDrop()) util::warn("dropping ...");
//       queue.pop_front();
//   }
//
// A configured limit n > 0 holds n entries and warns on the 1st, (n+1)-th,
// (2n+1)-th ... drop. A limit of 0 or less ("unlimited") still holds at most
// kUnlimitedCapacity entries, so memory stays bounded whatever the input
// does, and warns on the 1st, 10th, 100th ... drop. Not locked.
class QueueBound {
public:
    static constexpr std::size_t kUnlimitedCapacity = 100000;

    explicit QueueBound(long long limit);
    // A fixed capacity (at least 1) whose drop warning follows a
    // WarningThrottle of the given growth.
    static QueueBound growing(std::size_t capacity, long long growth = 10);

    std::size_t capacity() const { return capacity_; }
    // True when a queue now holding `size` entries must drop its oldest one.
    bool exceeded(std::size_t size) const { return size > capacity_; }
    // Counts one drop; true when its warning is due.
    bool countDrop();
    std::uint64_t drops() const { return drops_; }

private:
    QueueBound(std::size_t capacity, std::uint64_t period, long long growth);

    std::size_t capacity_;
    // Drops between warnings; 0 when the throttle decides.
    std::uint64_t period_;
    std::uint64_t drops_ = 0;
    WarningThrottle throttle_;
};

}  // namespace util

#endif
