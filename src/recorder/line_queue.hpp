// The writer of a recording: tasks that build and write data.jsonl lines run
// one at a time, in the order they were queued, on one worker thread
// ("RecJSONL"), so callers never wait for serialisation or the disk while
// the writer keeps up.
//
// Tasks wait in a bounded queue of this class's own; the worker is a
// util::ThreadPool with one thread, which the queue wakes with one drain
// task whenever it has work and no drain is pending. A recording never loses
// a line to a writer that falls behind: when the queue holds its capacity,
// post() waits for room (with a rate-limited warning). A task that throws
// loses its line only: the exception is printed as one "Quorvane ERROR: "
// line and the writer goes on.
#ifndef QUORVANE_RECORDER_LINE_QUEUE_HPP
#define QUORVANE_RECORDER_LINE_QUEUE_HPP

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "util/error.hpp"
#include "util/thread_pool.hpp"

namespace recorder {

class LineQueue {
public:
    static constexpr std::size_t kCapacity = 100000;

    // Starts the worker and names it "RecJSONL". A capacity below 1 holds 1.
    // `worker` (tests only) replaces the one-thread pool.
    explicit LineQueue(std::size_t capacity = kCapacity, std::unique_ptr<util::Processor> worker = nullptr);
    // drain(), then joins the worker.
    ~LineQueue();

    LineQueue(const LineQueue&) = delete;
    LineQueue& operator=(const LineQueue&) = delete;

    // Queues a task and returns; callable from any thread. Waits while the
    // queue is full, except on the worker itself (a task that posts).
    void post(std::function<void()> task);
    // Returns once every task queued before the call has run.
    void drain();
    // Posts that had to wait for room so far.
    std::uint64_t waits();

private:
    void runQueued();

    const std::size_t capacity_;
    std::mutex mutex_;
    std::condition_variable room_;
    std::deque<std::function<void()>> tasks_;
    bool drainPending_ = false;
    std::thread::id workerId_;
    std::uint64_t waits_ = 0;
    util::WarningThrottle waitWarning_;
    std::unique_ptr<util::Processor> worker_;
};

// Prints "Quorvane ERROR: <what>" for the exception in flight (the engine's
// "Quorvane error: " prefix of the message left out).
void printRecordingError(const char* context);

}  // namespace recorder

#endif
