/*
 * Runs posted tasks one after another on a single worker. post() appends to a bounded deque and,
 * when no drain is pending, enqueues one runQueued task, which pops and runs tasks until the deque
 * is empty. drainPending_ is shared under mutex_, so post() never has more than one runQueued
 * waiting on the worker; drain() adds one more and waits for it.
 */
#include "recorder/line_queue.hpp"

#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

#include "util/error.hpp"
#include "util/threads.hpp"

namespace recorder {

namespace {

std::string withoutEnginePrefix(const char* message) {
    static const char prefix[] = "Quorvane error: ";
    // The prefix length without the terminating zero, so strncmp compares exactly the prefix
    // characters.
    const std::size_t n = sizeof(prefix) - 1;
    return std::strncmp(message, prefix, n) == 0 ? std::string(message + n) : std::string(message);
}

}  // namespace

// Must be called inside a catch handler: the bare throw rethrows the exception being handled.
void printRecordingError(const char* context) {
    std::string message;
    try {
        throw;
    } catch (const std::exception& e) {
        message = withoutEnginePrefix(e.what());
    } catch (...) {
        message = "unknown exception";
    }
    std::fprintf(stderr, "Quorvane ERROR: %s: %s\n", context, message.c_str());
}

LineQueue::LineQueue(std::size_t capacity, std::unique_ptr<util::Processor> worker)
    : capacity_(capacity < 1 ? 1 : capacity), worker_(worker ? std::move(worker) : util::createThreadPool(1)) {
    // The first task on the worker records its thread id, which post() uses to let the worker's
    // own posts skip the wait.
    worker_->enqueue([this] {
        util::setThreadName("RecJSONL");
        std::lock_guard<std::mutex> lock(mutex_);
        workerId_ = std::this_thread::get_id();
    });
}

LineQueue::~LineQueue() {
    drain();
    worker_.reset();
}

void LineQueue::post(std::function<void()> task) {
    bool wake = false;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        // The worker skips the wait because it is the only thread that takes tasks off the queue,
        // so waiting there would never end.
        if (tasks_.size() >= capacity_ && std::this_thread::get_id() != workerId_) {
            ++waits_;
            if (waitWarning_.shouldPrint()) {
                util::warnf(
                    "Recording writer is behind: %zu lines wait to be written, the recording waits for it "
                    "(%lld times so far)",
                    tasks_.size(), waitWarning_.count());
            }
            // A full queue always has a drain pending, which makes room.
            room_.wait(lock, [this] { return tasks_.size() < capacity_; });
        }
        tasks_.push_back(std::move(task));
        if (!drainPending_) drainPending_ = wake = true;
    }
    if (wake) worker_->enqueue([this] { runQueued(); });
}

void LineQueue::drain() {
    // The single worker runs its tasks in order, so this task runs after
    // every drain already queued; it empties what is left.
    worker_->enqueue([this] { runQueued(); }).wait();
}

std::uint64_t LineQueue::waits() {
    std::lock_guard<std::mutex> lock(mutex_);
    return waits_;
}

void LineQueue::runQueued() {
    while (true) {
        std::function<void()> task;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (tasks_.empty()) {
                drainPending_ = false;
                return;
            }
            task = std::move(tasks_.front());
            tasks_.pop_front();
        }
        // Wakes posts blocked on a full queue as soon as a slot frees, before the task itself
        // runs.
        room_.notify_all();
        try {
            task();
        } catch (...) {
            printRecordingError("recording line dropped");
        }
    }
}

}  // namespace recorder
