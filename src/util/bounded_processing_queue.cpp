/*
 * Implements the bounded queue as a ring of futures, one per capacity slot, over a one-thread
 * pool. enqueue waits on the future in the next slot before reusing it, which caps outstanding
 * tasks at the capacity. Each task's exception is caught on the worker and pushed into a deque
 * that the producer drains, one per call, at the start of enqueue and again after a waited task.
 */
#include "util/bounded_processing_queue.hpp"

#include "util/threads.hpp"

namespace util {

BoundedProcessingQueue::BoundedProcessingQueue(std::size_t capacity, const std::string& name) {
    if (capacity == 0) return;
    futures_.resize(capacity);
    processor_ = createThreadPool(1);
    // The first slot holds the job that names the worker thread, so nextSlot_ starts at 1, or at 0
    // when the capacity is 1, where the first enqueue waits for the naming job.
    futures_[0] = processor_->enqueue([name] { setThreadName(name); });
    nextSlot_ = 1 % capacity;
}

BoundedProcessingQueue::~BoundedProcessingQueue() { processor_.reset(); }

void BoundedProcessingQueue::enqueue(std::function<void()> task, bool wait) {
    rethrowOldestFailure();
    if (!task) task = [] {};
    if (!processor_) {
        task();
        return;
    }
    Future queued;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        Future& slot = futures_[nextSlot_];
        // Back-pressure: the task queued one full ring earlier must be done.
        if (slot.valid()) slot.wait();
        slot = processor_->enqueue([this, task = std::move(task)] {
            std::exception_ptr failure;
            try {
                task();
            } catch (...) {
                failure = std::current_exception();
            }
            // Handed over only once the handler has ended, so this thread
            // holds no reference to the exception the caller may rethrow.
            if (!failure) return;
            std::lock_guard<std::mutex> failureLock(failureMutex_);
            failures_.push_back(std::move(failure));
        });
        queued = slot;
        nextSlot_ = (nextSlot_ + 1) % futures_.size();
    }
    if (wait) {
        queued.wait();
        rethrowOldestFailure();
    }
}

void BoundedProcessingQueue::rethrowOldestFailure() {
    std::exception_ptr failure;
    {
        std::lock_guard<std::mutex> lock(failureMutex_);
        if (failures_.empty()) return;
        failure = failures_.front();
        failures_.pop_front();
    }
    std::rethrow_exception(failure);
}

}  // namespace util
