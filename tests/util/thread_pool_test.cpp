/*
 * Exercises the pool returned by createThreadPool and the util::Future its enqueue hands back. The
 * tests cover ordering and exclusivity with one worker, exactly-once runs with several, and
 * destruction with no workers, idle workers, or a busy one with work queued. They also cover
 * exceptions carried into futures, tasks that enqueue more tasks, and futures copied across
 * threads. Outcomes are compared as strings via failureOf, while Gate and BlockingCall hold tasks
 * or the destroying thread in place until a state has been checked.
 */
#include "util/thread_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "common/blocked_thread.hpp"
#include "common/gate.hpp"
#include "common/time_limit.hpp"

namespace {

using test::Gate;

// Exception type and message of what a future reports.
std::string failureOf(const util::Future& future) {
    // get rethrows whatever the task left behind; an empty string means it finished normally.
    // future_error and bad_function_call both derive from std::exception, so they must be caught
    // before the last handler.
    try {
        future.get();
    } catch (const std::future_error& e) {
        return std::string("future_error: ") +
            (e.code() == std::future_errc::broken_promise ? "broken_promise" : "other");
    } catch (const std::bad_function_call&) {
        return "bad_function_call";
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

TEST(ThreadPool, OneWorkerRunsTasksInOrderOneAtATime) {
    auto pool = util::createThreadPool(1);
    std::vector<int> order;
    std::atomic<int> active{0};
    std::atomic<int> mostActive{0};
    std::vector<util::Future> futures;
    for (int i = 0; i < 3; ++i) {
        futures.push_back(pool->enqueue([&, i] {
            // mostActive records the highest number of tasks seen running at once; with one worker
            // it should never pass 1.
            mostActive = std::max(mostActive.load(), ++active);
            std::this_thread::yield();
            // order is written without a lock. It is read only after the last future is ready,
            // which relies on the single worker having run the tasks one after another.
            order.push_back(i);
            --active;
        }));
    }
    // Waiting on the last future alone is enough only because one worker runs the tasks in enqueue
    // order.
    futures[2].wait();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(mostActive, 1);
}

TEST(ThreadPool, FourWorkersRunEveryTaskExactlyOnce) {
    auto pool = util::createThreadPool(4);
    // The vector of atomics is sized once and never grows, so the references captured by the tasks
    // stay valid.
    std::vector<std::atomic<int>> runs(100);
    std::vector<util::Future> futures;
    for (auto& count : runs) futures.push_back(pool->enqueue([&count] { ++count; }));
    for (const auto& future : futures) {
        future.wait();
        future.get();  // ready futures stay ready and can be asked again
    }
    for (const auto& count : runs) EXPECT_EQ(count, 1);
}

TEST(ThreadPool, DestroyingAnUnusedPoolReturns) {
    // The zero-worker case checks that destruction does not wait on tasks that could never run.
    for (int threads : {0, 1, 4}) util::createThreadPool(threads).reset();
}

TEST(ThreadPool, ZeroWorkersNeverRunTasksAndDroppedFuturesBreak) {
    auto pool = util::createThreadPool(0);
    bool ran = false;
    const util::Future future = pool->enqueue([&ran] { ran = true; });
    // With no worker, the task is still queued when the pool goes, so its promise is dropped
    // unset.
    pool.reset();
    EXPECT_FALSE(ran);
    future.wait();
    EXPECT_EQ(failureOf(future), "future_error: broken_promise");
}

TEST(ThreadPool, DestructionFinishesTheRunningTaskAndDropsQueuedOnes) {
    auto pool = util::createThreadPool(1);
    Gate started, release;
    std::atomic<bool> longTaskDone{false};
    std::atomic<int> queuedRuns{0};
    const util::Future running = pool->enqueue([&] {
        started.open();
        release.wait();
        longTaskDone = true;
    });
    std::vector<util::Future> queued;
    for (int i = 0; i < 10; ++i) queued.push_back(pool->enqueue([&queuedRuns] { ++queuedRuns; }));
    started.wait();

    // The destructor is parked waiting for the running task once it has
    // asked the workers to stop; only then is the task let go.
    std::atomic<bool> destroyed{false};
    test::BlockingCall destroyer([&] {
        pool.reset();
        destroyed = true;
    });
    // If blocking could not be observed, the checks after the release are skipped. The release and
    // join still run first, so no thread is left waiting.
    const bool observed = destroyer.blocked();
    EXPECT_FALSE(destroyed) << "the destructor cannot return while the long task runs";
    // This must happen before the join: the destructor waits for the running task, and that task
    // waits on release.
    release.open();
    destroyer.join();
    if (!observed) GTEST_SKIP() << "thread blocking is not observable here";

    EXPECT_TRUE(longTaskDone);
    EXPECT_EQ(failureOf(running), "");
    EXPECT_EQ(queuedRuns, 0);
    for (const auto& future : queued) EXPECT_EQ(failureOf(future), "future_error: broken_promise");
}

TEST(ThreadPool, TaskExceptionsReachTheFutureAndTheWorkerGoesOn) {
    auto pool = util::createThreadPool(1);
    const util::Future failing = pool->enqueue([] { throw std::runtime_error("Quorvane error: task failed"); });
    // An empty std::function is accepted. Calling it throws bad_function_call, which lands in this
    // future.
    const util::Future empty = pool->enqueue(std::function<void()>());
    bool ran = false;
    const util::Future after = pool->enqueue([&ran] { ran = true; });
    failing.wait();  // waiting itself does not throw
    EXPECT_EQ(failureOf(failing), "Quorvane error: task failed");
    EXPECT_EQ(failureOf(empty), "bad_function_call");
    // The worker went on after both failures, because the third task ran.
    EXPECT_EQ(failureOf(after), "");
    EXPECT_TRUE(ran);
}

TEST(ThreadPool, TasksMayEnqueueMoreTasks) {
    auto pool = util::createThreadPool(2);
    std::promise<util::Future> inner;
    std::atomic<bool> innerRan{false};
    // The outer task passes the inner task's future out through a promise. Its own get confirms
    // the inner task was enqueued, and the chained get below waits for the inner task itself.
    pool->enqueue([&] { inner.set_value(pool->enqueue([&] { innerRan = true; })); }).get();
    inner.get_future().get().get();
    EXPECT_TRUE(innerRan);
}

TEST(Future, WithoutStateReportsNoState) {
    // A default-constructed future has no shared state, so wait throws future_error with no_state
    // instead of blocking.
    const util::Future future;
    EXPECT_FALSE(future.valid());
    try {
        future.wait();
        FAIL() << "no error";
    } catch (const std::future_error& e) {
        EXPECT_EQ(e.code(), std::future_errc::no_state);
    }
}

TEST(Future, CopiesShareOneCompletion) {
    auto pool = util::createThreadPool(3);
    Gate release;
    const util::Future original = pool->enqueue([&release] { release.wait(); });
    std::vector<std::thread> waiters;
    std::atomic<int> woken{0};
    for (int i = 0; i < 3; ++i) {
        // Each waiter captures its own copy. All three must wake when the single held task
        // finishes, proving the copies share one completion.
        waiters.emplace_back([copy = original, &woken] {
            copy.wait();
            ++woken;
        });
    }
    release.open();
    for (auto& waiter : waiters) waiter.join();
    EXPECT_EQ(woken, 3);
}

}  // namespace
