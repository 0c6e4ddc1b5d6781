/*
 * Builds QueueBound's capacity and warning cadence, and for each counted drop decides whether a
 * warning is due, either every period-th drop or as the throttle says.
 */
#include "util/queue_bound.hpp"

#include <algorithm>

namespace util {

// A capacity of 0 is raised to 1.
QueueBound::QueueBound(std::size_t capacity, std::uint64_t period, long long growth)
    : capacity_(std::max<std::size_t>(capacity, 1)), period_(period), throttle_(growth) {}

// For example, a limit of 5 gives capacity 5 and period 5, so the 1st, 6th and 11th drops warn. A
// limit of 0 gives kUnlimitedCapacity and period 0, so a throttle of growth 10 decides.
QueueBound::QueueBound(long long limit)
    : QueueBound(limit > 0 ? static_cast<std::size_t>(limit) : kUnlimitedCapacity,
          limit > 0 ? static_cast<std::uint64_t>(limit) : 0, 10) {}

QueueBound QueueBound::growing(std::size_t capacity, long long growth) { return QueueBound(capacity, 0, growth); }

bool QueueBound::countDrop() {
    const std::uint64_t before = drops_++;
    // `before` counts the earlier drops, so with a period the first drop (before = 0) always
    // warns.
    if (period_ > 0) return before % period_ == 0;
    return throttle_.shouldPrint();
}

}  // namespace util
