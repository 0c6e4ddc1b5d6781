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
    const std::size_t n = sizeof(prefix) - 1;
    return std::strncmp(message, prefix, n) == 0 ? std::string(message + n) : std::string(message);
}

}  // namespace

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
    : bound_(util::QueueBound::growing(capacity)), worker_(worker ? std::move(worker) : util::createThreadPool(1)) {
    worker_->enqueue([] { util::setThreadName("RecJSONL"); });
}

LineQueue::~LineQueue() {
    drain();
    worker_.reset();
}

void LineQueue::post(std::function<void()> task) {
    bool wake = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        tasks_.push_back(std::move(task));
        if (bound_.exceeded(tasks_.size())) {
            tasks_.pop_front();
            if (bound_.countDrop()) {
                util::warnf("Recording writer is behind, dropped the oldest queued line (%llu so far)",
                    static_cast<unsigned long long>(bound_.drops()));
            }
        }
        if (!drainPending_) drainPending_ = wake = true;
    }
    if (wake) worker_->enqueue([this] { runQueued(); });
}

void LineQueue::drain() {
    // The single worker runs its tasks in order, so this task runs after
    // every drain already queued; it empties what is left.
    worker_->enqueue([this] { runQueued(); }).wait();
}

std::uint64_t LineQueue::dropped() {
    std::lock_guard<std::mutex> lock(mutex_);
    return bound_.drops();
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
        try {
            task();
        } catch (...) {
            printRecordingError("recording line dropped");
        }
    }
}

}  // namespace recorder
