// The output processor's delivery modes, queue policies, callback rules and
// shutdown.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "api/vio_output.hpp"
#include "common/error_text.hpp"
#include "common/time_limit.hpp"
#include "front_door/output_processor_implementation.hpp"

namespace {

using api::OutputProcessor;
using Item = std::shared_ptr<const quorvane::VioOutput>;

// Builds a VIO output that carries only a tag, so each test can tell which pushed output was
// delivered and in what order. It is returned through the Item pointer type that the processor
// accepts.
Item makeOutput(int tag) {
    auto output = std::make_shared<api::Output>();
    output->tag = tag;
    return output;
}

// The task's output pointer is set and not null, so a mapper callback that records `output ? 1 :
// 0` sees 1 for every task made here.
std::shared_ptr<api::MapperOutputTask> makeMapperTask() {
    auto task = std::make_shared<api::MapperOutputTask>();
    task->output = std::make_shared<quorvane::mapping::MapperOutput>();
    return task;
}

// The defaults are a VIO queue of 30 and a mapper queue of 4, dropping the oldest output when
// full, one shared delivery thread, asynchronous callbacks and no polling. Each test changes only
// the fields it exercises.
struct Settings {
    int vioQueue = 30;
    int mapperQueue = 4;
    bool dropOldest = true;
    bool separateThreads = false;
    bool asynchronous = true;
    bool poll = false;
};

// The fields go to buildOutputProcessor by position. Four of them are bools, so swapping two would
// still compile and would quietly select a different mode.
std::unique_ptr<OutputProcessor> build(const Settings& s) {
    return api::buildOutputProcessor(
        s.vioQueue, s.mapperQueue, s.dropOldest, s.separateThreads, s.asynchronous, s.poll);
}

// Collects delivered tags and the threads they came on; waits for a count.
class Sink {
public:
    // The tag and the calling thread are recorded under one lock, so the two vectors stay
    // index-aligned; notify_all then wakes every pending waitFor.
    void add(int tag) {
        std::lock_guard<std::mutex> lock(mutex_);
        tags_.push_back(tag);
        threads_.push_back(std::this_thread::get_id());
        condition_.notify_all();
    }
    // Blocks until at least count tags have arrived and returns a copy of all tags so far, which
    // can be more than count. There is no timeout, so an output that never arrives hangs the test.
    std::vector<int> waitFor(std::size_t count) {
        std::unique_lock<std::mutex> lock(mutex_);
        condition_.wait(lock, [&] { return tags_.size() >= count; });
        return tags_;
    }
    // Returns a copy taken under the lock, so the caller can iterate while the delivery thread
    // keeps adding.
    std::vector<std::thread::id> threads() {
        std::lock_guard<std::mutex> lock(mutex_);
        return threads_;
    }

private:
    std::mutex mutex_;
    std::condition_variable condition_;
    std::vector<int> tags_;
    std::vector<std::thread::id> threads_;
};

// Pops until getOutput returns an empty pointer, which these polling tests treat as an empty
// queue. The returned tags keep the processor's delivery order.
std::vector<int> drain(OutputProcessor& processor) {
    std::vector<int> tags;
    while (Item output = processor.getOutput()) tags.push_back(output->tag);
    return tags;
}

// With 30 slots and dropOldest on, push 31 evicts tag 1, so tags 2..31 remain. That single drop
// must print exactly one warning line, naming polling mode.
TEST(OutputProcessor, PollingQueueOfThirtyAfterThirtyOnePushesHoldsTheNewestAndWarnsOnce) {
    Settings s;
    s.poll = true;
    auto processor = build(s);
    // Only the pushes run with stderr captured, so the string holds just the warnings they caused.
    testing::internal::CaptureStderr();
    for (int tag = 1; tag <= 31; ++tag) processor->addVioOutput(makeOutput(tag));
    const std::string warnings = testing::internal::GetCapturedStderr();
    std::vector<int> expected;
    for (int tag = 2; tag <= 31; ++tag) expected.push_back(tag);
    EXPECT_TRUE(processor->hasOutput());
    EXPECT_EQ(drain(*processor), expected);
    EXPECT_EQ(warnings, "Quorvane WARN: Discarding output! You are not reading outputs fast enough. (polling)\n");
    EXPECT_FALSE(processor->hasOutput());
    EXPECT_EQ(processor->getOutput(), nullptr);
}

// With one slot, each of pushes 2..50 replaces the held output (49 replacements), yet stderr must
// stay empty. When polling, only tag 50 is left to drain.
TEST(OutputProcessor, CapacityOneKeepsTheNewestAndNeverWarns) {
    for (bool poll : {true, false}) {
        Settings s;
        s.vioQueue = 1;
        s.poll = poll;
        s.asynchronous = poll;  // polling keeps them; synchronous callbacks would not queue
        auto processor = build(s);
        testing::internal::CaptureStderr();
        for (int tag = 1; tag <= 50; ++tag) processor->addVioOutput(makeOutput(tag));
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        if (poll) {
            EXPECT_EQ(drain(*processor), std::vector<int>{50});
        }
    }
}

// Capacity 2 with 102 pushes gives 100 drops. Counting newline characters counts the printed
// warnings, which must be 3 rather than one per drop.
TEST(OutputProcessor, DroppingWarningsAreRateLimited) {
    Settings s;
    s.vioQueue = 2;
    s.poll = true;
    auto processor = build(s);
    testing::internal::CaptureStderr();
    for (int tag = 1; tag <= 2 + 100; ++tag) processor->addVioOutput(makeOutput(tag));
    const std::string warnings = testing::internal::GetCapturedStderr();
    std::size_t lines = 0;
    for (char c : warnings) lines += c == '\n';
    EXPECT_EQ(lines, 3u) << warnings;  // drops 1, 10 and 100
}

// In synchronous mode each callback runs inside addVioOutput. All 40 tags, more than the default
// queue of 30, arrive before the loop ends, and every recorded thread id equals the test thread's.
TEST(OutputProcessor, SynchronousCallbacksRunOnTheProducingThread) {
    Settings s;
    s.asynchronous = false;
    auto processor = build(s);
    Sink vio;
    Sink mapper;
    processor->setOutputCallback([&](Item output) { vio.add(output->tag); });
    processor->setMapperCallback([&](std::shared_ptr<const quorvane::mapping::MapperOutput>) { mapper.add(0); });
    for (int tag = 1; tag <= 40; ++tag) processor->addVioOutput(makeOutput(tag));
    processor->addMapperOutput(makeMapperTask());
    EXPECT_EQ(vio.waitFor(40).size(), 40u);
    EXPECT_EQ(mapper.waitFor(1).size(), 1u);
    for (std::thread::id id : vio.threads()) EXPECT_EQ(id, std::this_thread::get_id());
}

// Covers both thread layouts. With dropOldest off and only 3 slots, a fast producer blocks instead
// of losing outputs, so tags 1..100 arrive in order, plus one mapper task every 25 tags (4 in
// all).
TEST(OutputProcessor, AsynchronousModesDeliverBothKindsInOrderOnOtherThreads) {
    for (bool separate : {false, true}) {
        Settings s;
        s.separateThreads = separate;
        s.dropOldest = false;  // the producer waits instead of dropping: every output arrives
        s.vioQueue = 3;
        auto processor = build(s);
        Sink vio;
        Sink mapper;
        processor->setOutputCallback([&](Item output) { vio.add(output->tag); });
        processor->setMapperCallback(
            [&](std::shared_ptr<const quorvane::mapping::MapperOutput> output) { mapper.add(output ? 1 : 0); });
        EXPECT_TRUE(processor->hasMapperCallback());
        for (int tag = 1; tag <= 100; ++tag) {
            processor->addVioOutput(makeOutput(tag));
            if (tag % 25 == 0) processor->addMapperOutput(makeMapperTask());
        }
        std::vector<int> expected;
        for (int tag = 1; tag <= 100; ++tag) expected.push_back(tag);
        EXPECT_EQ(vio.waitFor(100), expected);
        EXPECT_EQ(mapper.waitFor(4), std::vector<int>(4, 1));
        // Every VIO callback must come from one thread, and that thread must not be the producer.
        const std::vector<std::thread::id> threads = vio.threads();
        for (std::thread::id id : threads) {
            EXPECT_NE(id, std::this_thread::get_id());
            EXPECT_EQ(id, threads.front());
        }
        // With separate threads, mapper callbacks run on a thread other than the VIO one;
        // otherwise both kinds share the single delivery thread.
        if (separate) {
            EXPECT_NE(mapper.threads().front(), threads.front());
        } else {
            EXPECT_EQ(mapper.threads().front(), threads.front()) << "one allOutput thread";
        }
    }
}

// With no callback and polling off, outputs are neither delivered nor kept: hasOutput stays false
// after five pushes.
TEST(OutputProcessor, OutputsWithoutCallbackVanish) {
    Settings s;
    auto processor = build(s);
    for (int tag = 1; tag <= 5; ++tag) processor->addVioOutput(makeOutput(tag));
    processor->addMapperOutput(makeMapperTask());
    EXPECT_FALSE(processor->hasOutput());
    EXPECT_FALSE(processor->hasMapperCallback());
}

// After the first output is added, both setters throw and the first callback stays installed. It
// receives 7 and then 8.
TEST(OutputProcessor, CallbacksAreFixedOnceProcessingStarted) {
    Settings s;
    auto processor = build(s);
    Sink first;
    processor->setOutputCallback([&](Item output) { first.add(output->tag); });
    processor->addVioOutput(makeOutput(7));
    EXPECT_EQ(test::errorText([&] { processor->setOutputCallback([](Item) {}); }),
        "Quorvane error: Output callback must be set before any processing.");
    EXPECT_EQ(test::errorText([&] { processor->setMapperCallback(nullptr); }),
        "Quorvane error: Mapper callback must be set before any processing.");
    processor->addVioOutput(makeOutput(8));
    EXPECT_EQ(first.waitFor(2), (std::vector<int>{7, 8})) << "the first callback stays";

    // In polling mode, setting a callback is refused even before any output is added. The message
    // names the configuration key to change.
    Settings polling;
    polling.poll = true;
    auto poller = build(polling);
    EXPECT_EQ(test::errorText([&] { poller->setOutputCallback([](Item) {}); }),
        "Quorvane error: Output callback not supported with `pollVioOutputs: true`: poll the outputs "
        "(api::PollingAPI) or set `pollVioOutputs: false`");
}

// Zero and negative sizes are both refused when the processor is built. The exception is
// std::invalid_argument, and its text names the key and the offending value.
TEST(OutputProcessor, CapacityBelowOneIsRefusedNamingTheKey) {
    Settings s;
    s.vioQueue = 0;
    EXPECT_EQ(test::errorText([&] { build(s); }), "Quorvane error: `vioOutputQueueSize` = 0: must be at least 1");
    s.vioQueue = 30;
    s.mapperQueue = -3;
    EXPECT_THROW(build(s), std::invalid_argument);
    EXPECT_EQ(test::errorText([&] { build(s); }), "Quorvane error: `mapperOutputQueueSize` = -3: must be at least 1");
}

// Runs in both asynchronous and synchronous mode. The callback throws for tag 1; the processor
// must swallow that, so tag 2 is the first one recorded.
TEST(OutputProcessor, ACallbackFailureIsKeptForTheCallerAndReportedOnce) {
    for (bool asynchronous : {true, false}) {
        Settings s;
        s.asynchronous = asynchronous;
        auto processor = build(s);
        Sink delivered;
        processor->setOutputCallback([&delivered](Item output) {
            if (output->tag == 1) throw std::runtime_error("callback failed");
            delivered.add(output->tag);
        });
        // The first mapper output fails; the second shows the first was handled.
        int mapperCalls = 0;
        // Set on the second mapper call, which proves the first, failing call has already been
        // handled.
        std::promise<void> secondMapperOutput;
        processor->setMapperCallback([&](std::shared_ptr<const quorvane::mapping::MapperOutput>) {
            if (mapperCalls++ == 0) throw std::logic_error("mapper callback failed");
            secondMapperOutput.set_value();
        });
        // The producer never sees it; later outputs are delivered.
        EXPECT_NO_THROW(processor->addVioOutput(makeOutput(1)));
        EXPECT_NO_THROW(processor->addVioOutput(makeOutput(2)));
        EXPECT_EQ(delivered.waitFor(1), std::vector<int>{2});
        // The stored failure is rethrown with its original message. The next call finds nothing,
        // so a failure is cleared once it has been reported.
        EXPECT_EQ(test::errorText([&] { processor->rethrowCallbackFailure(); }), "callback failed");
        EXPECT_NO_THROW(processor->rethrowCallbackFailure()) << "reported once";
        EXPECT_NO_THROW(processor->addMapperOutput(makeMapperTask()));
        processor->addMapperOutput(makeMapperTask());
        processor->addVioOutput(makeOutput(3));
        EXPECT_EQ(delivered.waitFor(2), (std::vector<int>{2, 3}));
        // Waiting for the second mapper call ensures the first mapper failure has been stored
        // before checking it. It must come back as std::logic_error, keeping its exception type.
        secondMapperOutput.get_future().wait();
        EXPECT_THROW(processor->rethrowCallbackFailure(), std::logic_error);
    }
}

// The callbacks block on a shared future, so when destruction starts, 5 VIO and 3 mapper outputs
// are still queued. The destructor must still run all of them rather than discard them.
TEST(OutputProcessor, DestructionDeliversWhatIsQueuedForCallbacks) {
    Settings s;
    s.separateThreads = true;
    auto processor = build(s);
    std::vector<int> tags;
    int maps = 0;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    processor->setOutputCallback([&tags, released](Item output) {
        released.wait();
        tags.push_back(output->tag);
    });
    processor->setMapperCallback([&maps, released](std::shared_ptr<const quorvane::mapping::MapperOutput>) {
        released.wait();
        ++maps;
    });
    for (int tag = 1; tag <= 5; ++tag) processor->addVioOutput(makeOutput(tag));
    for (int i = 0; i < 3; ++i) processor->addMapperOutput(makeMapperTask());
    // reset runs on its own thread because it cannot finish while the callbacks wait. Those
    // callbacks are released only from this test thread.
    std::thread destroyer([&] { processor.reset(); });
    // The callbacks wait until destruction is (most likely) under way.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    release.set_value();
    destroyer.join();
    EXPECT_EQ(tags, (std::vector<int>{1, 2, 3, 4, 5}));
    EXPECT_EQ(maps, 3);
}

// The poller thread loops until waitForOutput returns an empty pointer, which is how shutdown ends
// it.
TEST(OutputProcessor, WaitForOutputReturnsEachOutputAndEmptyAtShutdown) {
    Settings s;
    s.poll = true;
    auto processor = build(s);
    std::mutex mutex;
    std::vector<int> received;
    std::thread poller([&] {
        while (Item output = processor->waitForOutput()) {
            std::lock_guard<std::mutex> lock(mutex);
            received.push_back(output->tag);
        }
    });
    for (int tag = 1; tag <= 3; ++tag) {
        // The poller is blocked inside waitForOutput before the output comes.
        while (processor->waitingPollers() != 1) std::this_thread::yield();
        processor->addVioOutput(makeOutput(tag));
    }
    // Shut down while the poller waits: it gets an empty pointer and ends.
    // It has taken the third output and is waiting again, not merely woken.
    const auto receivedCount = [&] {
        // The poller appends under this same mutex, so the count is read under it too.
        std::lock_guard<std::mutex> lock(mutex);
        return received.size();
    };
    while (receivedCount() != 3 || processor->waitingPollers() != 1) std::this_thread::yield();
    // Destroys the processor while the poller is blocked. join returns only if shutdown wakes it
    // with an empty pointer.
    processor.reset();
    poller.join();
    EXPECT_EQ(received, (std::vector<int>{1, 2, 3}));
}

// After each loop pass the queue holds the only strong reference to its output. The weak pointers
// stay live while queued and must expire once the processor is destroyed.
TEST(OutputProcessor, QueuedOutputsAreReleasedAtShutdown) {
    Settings s;
    s.poll = true;
    auto processor = build(s);
    std::vector<std::weak_ptr<const quorvane::VioOutput>> queued;
    for (int tag = 1; tag <= 3; ++tag) {
        Item output = makeOutput(tag);
        queued.push_back(output);
        processor->addVioOutput(output);
    }
    for (const auto& output : queued) EXPECT_FALSE(output.expired());
    processor.reset();
    for (const auto& output : queued) EXPECT_TRUE(output.expired());
}

// An output pushed just as the "allOutput" thread has found nothing and is
// about to sleep: its wake-up must not be lost. The seam holds the thread at
// that moment (under its wake-up lock) until the producer's call returns or
// 200 ms have passed; a producer that notifies without the lock returns at
// once, and its notification would reach nobody.
TEST(OutputProcessor, AnOutputPushedAsTheDeliveryThreadFallsAsleepIsDelivered) {
    std::mutex mutex;
    std::condition_variable changed;
    bool sleeping = false, produced = false, armed = true;
    // The hook runs on the delivery thread just before it sleeps. Through armed it acts only the
    // first time: it announces sleeping, then holds for up to 200 ms or until produced is set.
    const auto beforeSleep = [&] {
        std::unique_lock<std::mutex> lock(mutex);
        if (!armed) return;
        armed = false;
        sleeping = true;
        changed.notify_all();
        changed.wait_for(lock, std::chrono::milliseconds(200), [&] { return produced; });
    };
    Sink sink;  // outlives the processor, whose thread delivers into it
    std::unique_ptr<OutputProcessor> processor =
        api::buildOutputProcessor(30, 4, true, false, true, false, beforeSleep);
    processor->setOutputCallback([&](Item output) { sink.add(output->tag); });
    {
        // Proceeds only once the delivery thread is held inside the hook, so the push below lands
        // at that exact moment.
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return sleeping; });
    }
    // The push happens while the hook holds the thread. Setting produced afterwards releases the
    // hook before its 200 ms run out.
    processor->addVioOutput(makeOutput(7));
    {
        std::lock_guard<std::mutex> lock(mutex);
        produced = true;
        changed.notify_all();
    }
    std::promise<void> delivered;
    // Sink::waitFor has no timeout, so a separate thread waits for the output and the test bounds
    // that wait to 5 s.
    std::thread waiter([&] {
        sink.waitFor(1);
        delivered.set_value();
    });
    const bool inTime = delivered.get_future().wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    EXPECT_TRUE(inTime) << "the output waits for a later wake-up";
    processor->addVioOutput(makeOutput(8));  // releases the waiter either way
    waiter.join();
}

}  // namespace
