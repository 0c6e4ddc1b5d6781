/*
 * A mutex guards the stored exception. The atomic flag lets failed() and both rethrow calls return
 * without locking while nothing is stored; capture sets the flag after the pointer, under the
 * lock.
 */
#include "util/worker_failure.hpp"

namespace util {

bool WorkerFailure::capture(std::exception_ptr failure) {
    if (!failure) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    if (failure_) return false;
    failure_ = failure;
    failed_.store(true, std::memory_order_release);
    return true;
}

void WorkerFailure::rethrowIfFailed() const {
    if (!failed()) return;
    std::exception_ptr failure;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        failure = failure_;
    }
    std::rethrow_exception(failure);
}

void WorkerFailure::rethrowOnce() {
    if (!failed()) return;
    std::exception_ptr failure;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        failure = failure_;
        failure_ = nullptr;
        failed_.store(false, std::memory_order_release);
    }
    // The pointer is null when another rethrowOnce took the failure between the flag check and the
    // lock; nothing is thrown then.
    if (failure) std::rethrow_exception(failure);
}

}  // namespace util
