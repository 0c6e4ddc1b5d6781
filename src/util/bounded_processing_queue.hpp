// A single background worker with a bounded number of outstanding tasks.
#ifndef QUORVANE_UTIL_BOUNDED_PROCESSING_QUEUE_HPP
#define QUORVANE_UTIL_BOUNDED_PROCESSING_QUEUE_HPP

#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "util/thread_pool.hpp"

namespace util {

// Hands tasks to one worker thread named `name`, in order, holding the
// producer back once `capacity` tasks are outstanding. With capacity 0 every
// task runs at once on the caller's thread, so threaded and synchronous
// operation differ by one number. Fed by one producer thread.
//
// A task that throws does not stop the worker: its exception is kept and
// rethrown, message intact, by the next enqueue call (before that call queues
// anything), or by the call itself when it waits. Failures are reported one
// per call, oldest first.
class BoundedProcessingQueue {
public:
    BoundedProcessingQueue(std::size_t capacity, const std::string& name);
    // Stops the worker first (a running task finishes, queued ones are
    // dropped), without waiting on outstanding tasks.
    ~BoundedProcessingQueue();

    BoundedProcessingQueue(const BoundedProcessingQueue&) = delete;
    BoundedProcessingQueue& operator=(const BoundedProcessingQueue&) = delete;

    // Queues `task` after waiting for the task queued `capacity` calls
    // earlier. With `wait`, returns only after `task` (and so every earlier
    // task) has run. An empty task does nothing, so enqueue({}, true) is a
    // barrier that also reports the failures of earlier tasks.
    void enqueue(std::function<void()> task, bool wait);

    // Number of ring slots (the capacity).
    std::size_t capacity() const { return futures_.size(); }

private:
    void rethrowOldestFailure();

    std::mutex mutex_;
    // Ring of outstanding tasks; an invalid future marks an unused slot.
    std::vector<Future> futures_;
    std::size_t nextSlot_ = 0;
    std::mutex failureMutex_;
    std::deque<std::exception_ptr> failures_;
    // Declared last: destroyed first, before anything its tasks touch.
    std::unique_ptr<Processor> processor_;
};

}  // namespace util

#endif
