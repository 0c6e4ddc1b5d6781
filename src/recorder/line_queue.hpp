// The writer of a recording: tasks that build and write data.jsonl lines run
// one at a time, in the order they were queued, on one worker thread
// ("RecJSONL"), so callers never wait for serialisation or the disk.
//
// Tasks wait in a bounded queue of this class's own; the worker is a
// util::ThreadPool with one thread, which the queue wakes with one drain
// task whenever it has work and no drain is pending. When the writer falls
// so far behind that the queue passes its capacity, the oldest task is
// dropped with a rate-limited warning. A task that throws loses its line
// only: the exception is printed as one "Quorvane ERROR: " line and the
// writer goes on.
#ifndef QUORVANE_RECORDER_LINE_QUEUE_HPP
#define QUORVANE_RECORDER_LINE_QUEUE_HPP

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "util/queue_bound.hpp"
#include "util/thread_pool.hpp"

namespace recorder {

class LineQueue {
public:
    static constexpr std::size_t kCapacity = util::QueueBound::kUnlimitedCapacity;

    // Starts the worker and names it "RecJSONL". `worker` (tests only)
    // replaces the one-thread pool.
    explicit LineQueue(std::size_t capacity = kCapacity, std::unique_ptr<util::Processor> worker = nullptr);
    // drain(), then joins the worker.
    ~LineQueue();

    LineQueue(const LineQueue&) = delete;
    LineQueue& operator=(const LineQueue&) = delete;

    // Queues a task and returns; callable from any thread.
    void post(std::function<void()> task);
    // Returns once every task queued before the call has run.
    void drain();
    // Tasks dropped so far because the queue was full.
    std::uint64_t dropped();

private:
    void runQueued();

    std::mutex mutex_;
    std::deque<std::function<void()>> tasks_;
    util::QueueBound bound_;
    bool drainPending_ = false;
    std::unique_ptr<util::Processor> worker_;
};

// Prints "Quorvane ERROR: <what>" for the exception in flight (the engine's
// "Quorvane error: " prefix of the message left out).
void printRecordingError(const char* context);

}  // namespace recorder

#endif
