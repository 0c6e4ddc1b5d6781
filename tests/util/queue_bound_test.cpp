/*
 * Checks QueueBound, which tells its caller when a queue's size has passed its capacity and counts
 * each resulting drop, with countDrop returning true only on drops whose warning is due. The
 * helper plays that caller: push, ask exceeded, count the drop, pop the oldest.
 */
#include "util/queue_bound.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <vector>

#include "common/time_limit.hpp"

namespace {

// Pushes 1, 2, ..., n into a deque under the bound; returns the drop numbers
// (1-based) whose warning was due.
std::vector<int> pushAndRecordWarnings(util::QueueBound& bound, int n, std::deque<int>& queue) {
    std::vector<int> warned;
    int drops = 0;
    for (int i = 1; i <= n; ++i) {
        queue.push_back(i);
        // Checked after each push, so with capacity c the queue reaches c + 1 and then loses its
        // oldest element.
        if (!bound.exceeded(queue.size())) continue;
        ++drops;
        if (bound.countDrop()) warned.push_back(drops);
        queue.pop_front();
    }
    return warned;
}

// Capacity 50 and 151 pushes give 101 drops, and warnings fall on drops 1, 51 and 101: one every
// 50.
TEST(QueueBound, ConfiguredLimitWarnsOncePerLimitDrops) {
    util::QueueBound bound(50);
    std::deque<int> queue;
    const std::vector<int> warned = pushAndRecordWarnings(bound, 50 + 101, queue);
    EXPECT_EQ(warned, (std::vector<int>{1, 51, 101}));
    EXPECT_EQ(queue.size(), 50u);
    EXPECT_EQ(queue.front(), 102);  // the oldest went first
    EXPECT_EQ(bound.drops(), 101u);
}

TEST(QueueBound, UnlimitedStillCapsAndWarnsAtGrowingIntervals) {
    util::QueueBound bound(0);
    EXPECT_EQ(bound.capacity(), util::QueueBound::kUnlimitedCapacity);
    // A negative capacity also selects the unlimited cap.
    EXPECT_EQ(util::QueueBound(-3).capacity(), util::QueueBound::kUnlimitedCapacity);
    std::deque<int> queue;
    const int n = static_cast<int>(util::QueueBound::kUnlimitedCapacity) + 1000;
    // The unlimited bound still caps at kUnlimitedCapacity; over 1000 drops it warns at 1, 10, 100
    // and 1000, each interval ten times the last.
    EXPECT_EQ(pushAndRecordWarnings(bound, n, queue), (std::vector<int>{1, 10, 100, 1000}));
    EXPECT_EQ(queue.size(), util::QueueBound::kUnlimitedCapacity);
}

TEST(QueueBound, GrowingBoundTakesItsOwnGrowth) {
    util::QueueBound bound = util::QueueBound::growing(3, 50);
    std::deque<int> queue;
    // growing(3, 50) over 2500 drops warns at 1, 50 and 2500, each interval 50 times the last.
    EXPECT_EQ(pushAndRecordWarnings(bound, 3 + 2500, queue), (std::vector<int>{1, 50, 2500}));
    // A zero capacity is raised to 1.
    EXPECT_EQ(util::QueueBound::growing(0).capacity(), 1u);
}

}  // namespace
