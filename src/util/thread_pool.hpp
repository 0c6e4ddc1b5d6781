// Worker thread pools and the futures of their tasks.
//
// A Processor runs tasks (std::function<void()>) on worker threads taken from
// one first-in, first-out queue: tasks start in enqueue order, and with one
// worker they also finish in that order. An exception escaping a task never
// ends the process: the worker catches it and hands it to the task's future.
#ifndef QUORVANE_UTIL_THREAD_POOL_HPP
#define QUORVANE_UTIL_THREAD_POOL_HPP

#include <functional>
#include <memory>

namespace util {

// Handle of a queued task. Copies share one completion state; dropping a
// future neither waits for nor cancels its task.
class Future {
public:
    class State {
    public:
        virtual ~State();
        // Blocks until the task has run to its end (or was dropped).
        virtual void wait() = 0;
        // wait(), then rethrows the exception the task let escape, if any.
        virtual void get() = 0;
    };

    Future() = default;
    explicit Future(std::shared_ptr<State> state);

    // Blocks until the task has run (no time-out). Never throws the task's
    // exception. Throws std::future_error (no_state) on a default future.
    void wait() const;
    // As wait(), then rethrows the task's exception with its message intact.
    // A task that its pool dropped unrun at destruction reports
    // std::future_error (broken_promise).
    void get() const;
    bool valid() const { return state_ != nullptr; }

private:
    std::shared_ptr<State> state_;
};

// A pool of workers. Destroying it lets a running task finish, drops the
// queued ones unrun (their futures report a broken promise) and joins every
// worker; it must not be destroyed from one of its own tasks.
class Processor {
public:
    virtual ~Processor();
    // Queues the task and returns at once; callable from any thread, also
    // from a task. An empty task fails through its future
    // (std::bad_function_call).
    virtual Future enqueue(std::function<void()> task) = 0;
};

// Starts `threadCount` workers (none for 0 or less: tasks then never run).
// Throws std::system_error when a thread cannot be started.
std::unique_ptr<Processor> createThreadPool(int threadCount);

}  // namespace util

#endif
