/*
 * Exercises util::Allocator, a pool that makes objects through a caller-given factory, grows five
 * at a time up to a cap of 100, and hands out shared pointers whose release returns the object to
 * the pool. The fixture's factory stamps each object with its creation index, so the tests can
 * tell which slot a call picked. They show that the scan resumes after the slot last handed out,
 * that growth appends fresh objects, and that released objects come back unreset. Other tests
 * cover factory failures, the exhaustion message, objects outliving the pool, and releases from a
 * second thread.
 */
#include "util/allocator.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <thread>

#include "common/error_text.hpp"
#include "common/time_limit.hpp"

namespace {

using test::errorText;

struct Item {
    int id = -1;
    int payload = 0;
};

// A pool whose objects carry their creation index, so the index handed out
// is visible.
class AllocatorPool : public testing::Test {
protected:
    static util::Allocator<Item> makePool(std::size_t initialSize, const std::string& name = "items") {
        // The counter sits in a shared_ptr so that every copy of the factory lambda the pool keeps
        // increments the same count; ids start at 0 and rise by one per created object.
        auto made = std::make_shared<int>(0);
        return util::Allocator<Item>(
            [made] {
                auto item = std::make_unique<Item>();
                item->id = (*made)++;
                return item;
            },
            name, initialSize);
    }
};

// Trace: the first call grows an empty pool to ids 0..4 and hands out 1, then 2, 3 and 4, then
// wraps to 0. The sixth call finds all five held, grows to ids 5..9 and hands out 5, then 6,
// leaving ten objects.
TEST_F(AllocatorPool, HandsOutCyclicallyFromAfterTheLastLook) {
    auto pool = makePool(0);
    std::vector<std::shared_ptr<Item>> held;
    for (int expected : {1, 2, 3, 4, 0, 5, 6}) {
        held.push_back(pool.acquire());
        EXPECT_EQ(held.back()->id, expected);
    }
    EXPECT_EQ(pool.size(), 10u);

    // A released object is not taken again at once: the scan moves on.
    auto fresh = makePool(0);
    EXPECT_EQ(fresh.acquire()->id, 1);
    // The first object above was a temporary, freed at the end of its statement, yet this call
    // still gets id 2.
    EXPECT_EQ(fresh.acquire()->id, 2);
}

// Size after k acquisitions is k rounded up to a multiple of five: k = 6 gives (6 + 4) / 5 * 5 =
// 10, and k = 100 gives 100. At the cap, acquire throws the named message, while tryAcquire and
// grow report failure without throwing.
TEST_F(AllocatorPool, GrowsByFiveToOneHundredThenNamesItselfWhenExhausted) {
    auto pool = makePool(0, "FrameSet");
    std::vector<std::shared_ptr<Item>> held;
    for (std::size_t k = 1; k <= 100; ++k) {
        held.push_back(pool.acquire());
        ASSERT_EQ(pool.size(), (k + 4) / 5 * 5) << "after acquisition " << k;
    }
    EXPECT_EQ(errorText([&] { pool.acquire(); }), "Quorvane error: Allocator `FrameSet` reached max capacity: 100.");
    EXPECT_EQ(pool.size(), 100u);
    EXPECT_EQ(pool.tryAcquire(), nullptr);
    EXPECT_FALSE(pool.grow());

    // Freeing one held object leaves it the only free one, so acquire must return exactly it
    // instead of failing.
    const Item* released = held[37].get();
    held[37].reset();
    EXPECT_EQ(pool.acquire().get(), released);
}

// One parameter set: the starting size, and the pool size expected after each forced growth.
struct GrowthCase {
    std::size_t initialSize;
    std::vector<std::size_t> sizes;  // pool size after each growth
};

// Lets gtest print a parameter as its initial size in failure messages.
void PrintTo(const GrowthCase& c, std::ostream* os) { *os << "initial size " << c.initialSize; }

class AllocatorPoolGrowth : public AllocatorPool, public testing::WithParamInterface<GrowthCase> {};

// Each round first takes every free object, then one more acquire forces growth. From 3 the pool
// grows to 8, 13 and 18, not to multiples of five; from 98 it stops at 100. For 150 no rounds run,
// so only the reported starting size is checked.
TEST_P(AllocatorPoolGrowth, InitialSizeIsOnlyTheStartingPoint) {
    auto pool = makePool(GetParam().initialSize);
    EXPECT_EQ(pool.size(), GetParam().initialSize);
    std::vector<std::shared_ptr<Item>> held;
    for (std::size_t expected : GetParam().sizes) {
        while (held.size() < pool.size()) held.push_back(pool.acquire());
        held.push_back(pool.acquire());
        EXPECT_EQ(pool.size(), expected);
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, AllocatorPoolGrowth,
    testing::Values(GrowthCase{3, {8, 13, 18}}, GrowthCase{98, {100}}, GrowthCase{150, {}}),
    [](const testing::TestParamInfo<GrowthCase>& info) { return "Initial" + std::to_string(info.param.initialSize); });

TEST_F(AllocatorPool, ObjectsComeBackAsTheirLastUserLeftThem) {
    // With a single object, the temporary handed out first is free again, so the second call
    // returns it with payload 42 still set.
    auto pool = makePool(1);
    pool.acquire()->payload = 42;
    EXPECT_EQ(pool.acquire()->payload, 42);
}

TEST_F(AllocatorPool, EmptyFactoryIsACheckFailure) {
    // A null factory is rejected by the constructor; the exact error text is compared.
    EXPECT_EQ(errorText([] { util::Allocator<Item>(nullptr, "x", 0); }), "Quorvane error: x:54");
}

// Five acquisitions use the first growth (calls 1 to 5). The sixth needs growth, and its second
// factory call (call 7) throws: the error reaches the caller unchanged and the object from call 6
// stays, so the size is 6. A throwing factory during the initial fill also propagates out of the
// constructor.
TEST_F(AllocatorPool, FactoryErrorsPropagateAndKeepWhatWasMade) {
    int calls = 0;
    util::Allocator<Item> pool(
        [&calls]() -> std::unique_ptr<Item> {
            if (++calls == 7) throw std::runtime_error("factory failed");
            return std::make_unique<Item>();
        },
        "flaky", 0);
    std::vector<std::shared_ptr<Item>> held;
    for (int i = 0; i < 5; ++i) held.push_back(pool.acquire());
    EXPECT_EQ(errorText([&] { pool.acquire(); }), "factory failed");
    EXPECT_EQ(pool.size(), 6u);
    EXPECT_EQ(errorText([] {
        util::Allocator<Item>([]() -> std::unique_ptr<Item> { throw std::runtime_error("at start"); }, "x", 1);
    }),
        "at start");
}

// The pool built from a name alone has made five objects by the first acquire. Four die with the
// pool; the held one lives until its last shared_ptr goes, which brings the count to five.
TEST_F(AllocatorPool, HeldObjectsOutliveThePool) {
    static int destroyed = 0;
    struct Counted {
        ~Counted() { ++destroyed; }
        int value = 5;
    };
    destroyed = 0;
    std::shared_ptr<Counted> kept;
    {
        util::Allocator<Counted> pool("counted");
        kept = pool.acquire();
    }
    EXPECT_EQ(destroyed, 4);
    EXPECT_EQ(kept->value, 5);
    kept.reset();
    EXPECT_EQ(destroyed, 5);
}

// Objects released on another thread become free for the acquiring thread.
TEST_F(AllocatorPool, ReleasesFromAnotherThreadReturnObjects) {
    // The producer keeps at most 20 objects queued, and the consumer drops each one outside the
    // lock, so releases race with acquisitions. Since 2000 acquisitions never reach the cap of
    // 100, released objects must be reused.
    auto pool = makePool(0);
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::shared_ptr<Item>> handed;
    bool done = false;
    std::thread consumer([&] {
        std::unique_lock<std::mutex> lock(mutex);
        while (true) {
            changed.wait(lock, [&] { return done || !handed.empty(); });
            // The consumer exits only once done is set and the queue is drained, so every handed
            // item is processed.
            if (handed.empty()) return;
            std::shared_ptr<Item> item = std::move(handed.front());
            handed.pop_front();
            // The lock is dropped before touching and releasing the item, so the release runs
            // concurrently with the producer's next acquire.
            lock.unlock();
            item->payload += 1;
            item.reset();
            lock.lock();
            changed.notify_all();
        }
    });
    for (int i = 0; i < 2000; ++i) {
        std::shared_ptr<Item> item = pool.acquire();
        item->payload += 1;
        std::unique_lock<std::mutex> lock(mutex);
        // Blocks while 20 items wait, bounding how many pool objects are in use at once.
        changed.wait(lock, [&] { return handed.size() < 20; });
        handed.push_back(std::move(item));
        changed.notify_all();
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        done = true;
    }
    changed.notify_all();
    consumer.join();
    // At most 20 items are queued and one more is in each thread's hands, so the pool needs only
    // about 22 objects.
    EXPECT_LE(pool.size(), 100u);
}

}  // namespace
