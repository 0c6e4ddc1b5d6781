/*
 * Tests two queues that run their work on a worker thread named after the queue.
 * BoundedProcessingQueue runs submitted tasks in order in a fixed ring of slots. Its enqueue
 * blocks once the ring is full and can wait for its own task; at capacity 0 it runs tasks on the
 * caller. It reports task failures to later calls one at a time, and on destruction it waits for
 * the running task while dropping queued ones. BoundedInputQueue reads ahead by calling a producer
 * that fills pooled bitmaps. Its next returns them in order, delivers a producer exception in
 * place of its frame, and stops reading ahead before its destructor returns.
 */
#include "util/bounded_input_queue.hpp"
#include "util/bounded_processing_queue.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <thread>
#include <vector>

#include "common/blocked_thread.hpp"
#include "common/error_text.hpp"
#include "common/gate.hpp"
#include "common/time_limit.hpp"
#include "util/engine_bitmap.hpp"

namespace {

using test::errorText;
using test::Gate;

std::string currentThreadName() {
    // Linux limits thread names to 16 bytes including the terminator, so this buffer fits any
    // name.
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof(name));
    return name;
}

TEST(BoundedProcessingQueue, ProducerIsHeldBackOnceTheRingIsFull) {
    util::BoundedProcessingQueue queue(2, "replayQueue");
    Gate gates[3];
    std::atomic<bool> finished[3] = {};
    std::atomic<int> returned{0};
    std::atomic<pid_t> producerId{0};
    bool firstDoneWhenThirdQueued = false;
    std::thread producer([&] {
        producerId = test::currentThreadId();
        for (int i = 0; i < 3; ++i) {
            queue.enqueue(
                [&, i] {
                    gates[i].wait();
                    finished[i] = true;
                },
                false);
            // Records whether task 0 had finished by the time the third enqueue returned.
            if (i == 2) firstDoneWhenThirdQueued = finished[0];
            ++returned;
        }
    });
    // The first call takes a free slot, the second reuses the naming task's;
    // the third then parks on the first task's future.
    while (returned < 2) std::this_thread::yield();
    // Waiting until the producer sleeps in a futex shows that the third call is parked, not merely
    // slow.
    test::waitUntilBlockedInFutex(producerId);
    EXPECT_EQ(returned, 2) << "the third task must wait for the first";
    gates[0].open();
    producer.join();
    EXPECT_TRUE(firstDoneWhenThirdQueued);
    gates[1].open();
    gates[2].open();
    // An empty task with wait set acts as a barrier: the call returns once every earlier task has
    // run.
    queue.enqueue({}, true);
    EXPECT_TRUE(finished[2]);
}

TEST(BoundedProcessingQueue, CapacityZeroRunsTasksOnTheCaller) {
    util::BoundedProcessingQueue queue(0, "sync");
    std::thread::id ranOn;
    // At capacity 0 the task runs inside enqueue, and its exception leaves through that same call.
    queue.enqueue([&ranOn] { ranOn = std::this_thread::get_id(); }, false);
    EXPECT_EQ(ranOn, std::this_thread::get_id());
    EXPECT_EQ(errorText([&] { queue.enqueue([] { throw std::runtime_error("inline"); }, false); }), "inline");
}

TEST(BoundedProcessingQueue, WaitingCallReturnsAfterItsTaskAndAllEarlierOnes) {
    util::BoundedProcessingQueue queue(3, "replayQueue");
    std::vector<int> order;
    std::vector<std::string> names;
    // Only the last call waits, so all six tasks have run when the loop ends, in submission order.
    for (int i = 0; i < 6; ++i) {
        queue.enqueue(
            [&order, &names, i] {
                order.push_back(i);
                names.push_back(currentThreadName());
            },
            i == 5);
    }
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
    // Every task ran on the worker, which carries the queue's name.
    for (const auto& name : names) EXPECT_EQ(name, "replayQueue");
}

TEST(BoundedProcessingQueue, TaskFailuresReachTheCallerInOrder) {
    util::BoundedProcessingQueue queue(4, "failing");
    // A waiting call rethrows its own task's failure directly.
    EXPECT_EQ(
        errorText([&] { queue.enqueue([] { throw std::runtime_error("waited failure"); }, true); }), "waited failure");
    // Both failing tasks wait behind a gate: a failure that happened before
    // the second enqueue call would (rightly) be reported by that call.
    Gate release;
    queue.enqueue([&release] { release.wait(); }, false);
    queue.enqueue([] { throw std::runtime_error("first"); }, false);
    queue.enqueue([] { throw std::invalid_argument("second"); }, false);
    release.open();
    std::vector<std::string> reported;
    // Each barrier call reports at most one stored failure, oldest first. The call after the last
    // failure returns normally, which errorText shows as "<no error>".
    for (int call = 0; call < 4; ++call) {
        const std::string text = errorText([&] { queue.enqueue({}, true); });
        if (text == "<no error>") break;
        reported.push_back(text);
    }
    EXPECT_EQ(reported, (std::vector<std::string>{"first", "second"}));
    bool ran = false;
    queue.enqueue([&ran] { ran = true; }, true);
    EXPECT_TRUE(ran) << "the worker goes on after failures";
}

TEST(BoundedProcessingQueue, DestructionWithWorkQueuedIsClean) {
    auto queue = std::make_unique<util::BoundedProcessingQueue>(4, "shutdown");
    Gate started, release;
    std::atomic<int> queuedRuns{0};
    queue->enqueue(
        [&] {
            started.open();
            release.wait();
        },
        false);
    for (int i = 0; i < 2; ++i) queue->enqueue([&queuedRuns] { ++queuedRuns; }, false);
    // Once the first task is running, the other two sit queued in the ring.
    started.wait();
    // Released only once the destructor waits for the running task.
    test::BlockingCall destroyer([&] { queue.reset(); });
    const bool observed = destroyer.blocked();
    release.open();
    destroyer.join();
    if (!observed) GTEST_SKIP() << "thread blocking is not observable here";
    // Tasks still queued at destruction never run.
    EXPECT_EQ(queuedRuns, 0);
}

// Read-ahead of numbered frames: the producer writes 1, 2, 3, ... into the
// bitmaps, one number per call.
class BoundedInputQueueTest : public testing::Test {
protected:
    // failFrom makes the producer report failure from that frame on, throwAt makes that one frame
    // throw, and zero disables either. The bitmaps come from a pool named after the queue; they
    // start empty and are cleared when a fill fails.
    std::unique_ptr<util::BoundedInputQueue<util::Bitmap>> makeQueue(
        std::size_t capacity, int failFrom = 0, int throwAt = 0) {
        return std::make_unique<util::BoundedInputQueue<util::Bitmap>>(
            capacity,
            [this, failFrom, throwAt](util::Bitmap& bitmap) {
                const int frame = ++calls_;
                producerThreads_.push_back(std::this_thread::get_id());
                producerNames_.push_back(currentThreadName());
                if (frame == throwAt) throw std::runtime_error("Quorvane error: decode failed");
                // The frame number is stored as one 32-bit pixel, so frameOf can read it back.
                bitmap.asMat() = cv::Mat(1, 1, CV_32SC1, cv::Scalar(frame));
                return failFrom == 0 || frame < failFrom;
            },
            "videoInput", [] { return util::Bitmap::createEmpty(); }, [](util::Bitmap& bitmap) { bitmap.clear(); });
    }

    static int frameOf(const std::shared_ptr<util::Bitmap>& bitmap) {
        // Empty bitmaps, such as cleared failures, read as frame 0.
        return bitmap->empty() ? 0 : bitmap->asMat().at<int>(0, 0);
    }

    // Written by the queue's worker only; read after the queue is gone or
    // from capacity-0 queues.
    std::atomic<int> calls_{0};
    std::vector<std::thread::id> producerThreads_;
    std::vector<std::string> producerNames_;
};

TEST_F(BoundedInputQueueTest, ReturnsFramesInOrderWhileReadingAhead) {
    auto queue = makeQueue(4);
    for (int frame = 1; frame <= 20; ++frame) {
        EXPECT_EQ(frameOf(queue->next()), frame);
        // k + 4 jobs have been queued; the read-ahead fills them all.
        while (calls_ < frame + 4) std::this_thread::yield();
    }
    queue.reset();
    // After the twentieth frame the read-ahead has filled four more, so the producer ran 24 times.
    EXPECT_EQ(calls_, 24);
    for (std::size_t i = 0; i < producerThreads_.size(); ++i) {
        EXPECT_NE(producerThreads_[i], std::this_thread::get_id());
        EXPECT_EQ(producerNames_[i], "videoInput");
    }
}

TEST_F(BoundedInputQueueTest, FailedFramesComeBackAsOnFailureLeftThem) {
    auto queue = makeQueue(2, 5);
    // Frames from 5 on fail, and the on-failure callback clears them, so they come back empty
    // rather than with stale numbers.
    for (int frame = 1; frame <= 4; ++frame) EXPECT_EQ(frameOf(queue->next()), frame);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(queue->next()->empty());
}

TEST_F(BoundedInputQueueTest, CapacityZeroFillsOnTheCallerOneAhead) {
    auto queue = makeQueue(0);
    // Without a worker, the first next fills on the caller both the frame it returns and one frame
    // ahead, hence two calls; each later next adds one.
    EXPECT_EQ(frameOf(queue->next()), 1);
    EXPECT_EQ(calls_, 2);
    EXPECT_EQ(frameOf(queue->next()), 2);
    EXPECT_EQ(calls_, 3);
    for (const auto& thread : producerThreads_) EXPECT_EQ(thread, std::this_thread::get_id());
}

TEST_F(BoundedInputQueueTest, KeepingEveryFrameExhaustsThePoolByName) {
    auto queue = makeQueue(4);
    std::vector<std::shared_ptr<util::Bitmap>> kept;
    // The 96 kept frames plus the 4 read ahead hold all 100 bitmaps of the pool, so the next fill
    // fails with the pool's error.
    for (int i = 0; i < 96; ++i) kept.push_back(queue->next());
    EXPECT_EQ(frameOf(kept.back()), 96);
    EXPECT_EQ(errorText([&] { queue->next(); }), "Quorvane error: Allocator `videoInput` reached max capacity: 100.");
}

TEST_F(BoundedInputQueueTest, ProducerExceptionReachesTheConsumerAndReadingGoesOn) {
    // The error for frame 3 comes out of the next call that would have returned that frame, and
    // the following call returns frame 4, both with and without a worker.
    for (std::size_t capacity : {0, 3}) {
        calls_ = 0;
        auto queue = makeQueue(capacity, 0, 3);
        EXPECT_EQ(frameOf(queue->next()), 1);
        EXPECT_EQ(frameOf(queue->next()), 2);
        EXPECT_EQ(errorText([&] { queue->next(); }), "Quorvane error: decode failed");
        EXPECT_EQ(frameOf(queue->next()), 4);
        queue.reset();
    }
}

TEST_F(BoundedInputQueueTest, DestructionStopsTheReadAheadFirst) {
    // The second producer call is held at a gate while the queue is destroyed
    // with six more jobs queued behind it.
    Gate secondCallStarted, release;
    std::atomic<int> calls{0};
    std::atomic<bool> secondCallEnded{false};
    auto queue = std::make_unique<util::BoundedInputQueue<util::Bitmap>>(
        8,
        [&](util::Bitmap& bitmap) {
            if (++calls == 2) {
                secondCallStarted.open();
                release.wait();
                secondCallEnded = true;
            }
            bitmap.asMat() = cv::Mat(1, 1, CV_8UC1);
            return true;
        },
        "videoInput", [] { return util::Bitmap::createEmpty(); }, [](util::Bitmap&) {});
    // The first next returns frame 1 and starts the read-ahead, whose second producer call blocks
    // at the gate.
    queue->next();
    secondCallStarted.wait();

    std::atomic<bool> destroyed{false};
    bool endedBeforeDestruction = false;
    test::BlockingCall destroyer([&] {
        queue.reset();
        endedBeforeDestruction = secondCallEnded;
        destroyed = true;
    });
    const bool observed = destroyer.blocked();
    EXPECT_FALSE(destroyed) << "the destructor returned while the producer was running";
    release.open();
    destroyer.join();
    if (!observed) GTEST_SKIP() << "thread blocking is not observable here";

    // The destructor waited for the running call, and the worker was gone
    // when it returned: none of the queued jobs reached the producer.
    EXPECT_TRUE(endedBeforeDestruction);
    EXPECT_EQ(calls, 2);
}

}  // namespace
