// Hand-off of an exception from a worker thread to the threads that call the
// worker's owner.
#ifndef QUORVANE_UTIL_WORKER_FAILURE_HPP
#define QUORVANE_UTIL_WORKER_FAILURE_HPP

#include <atomic>
#include <exception>
#include <mutex>

namespace util {

// A worker catches everything at the top of its thread and stores it here;
// the owner's public calls then raise it. Only the first failure is kept: what
// a stopped worker may throw afterwards is a consequence of it. The failure
// stays, so every later call raises it again, with its own type and text.
// Thread-safe.
class WorkerFailure {
public:
    // Keeps `failure` unless one is kept already; false in that case.
    bool capture(std::exception_ptr failure);
    // capture(std::current_exception()), for a catch block.
    bool captureCurrent() { return capture(std::current_exception()); }

    bool failed() const { return failed_.load(std::memory_order_acquire); }
    // Rethrows the kept failure, if any.
    void rethrowIfFailed() const;
    // Rethrows the kept failure, if any, and forgets it: for failures that
    // are reported once and leave the worker going. A failure captured
    // afterwards is kept again.
    void rethrowOnce();

private:
    mutable std::mutex mutex_;
    std::exception_ptr failure_;
    std::atomic<bool> failed_{false};
};

}  // namespace util

#endif
