#include "util/thread_pool.hpp"

#include <condition_variable>
#include <deque>
#include <exception>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace util {

Future::State::~State() = default;

Future::Future(std::shared_ptr<State> state) : state_(std::move(state)) {}

void Future::wait() const {
    if (!state_) throw std::future_error(std::future_errc::no_state);
    state_->wait();
}

void Future::get() const {
    if (!state_) throw std::future_error(std::future_errc::no_state);
    state_->get();
}

Processor::~Processor() = default;

namespace {

// Completion of one task, shared by its futures and, until it settles, by
// the task's record on the worker.
//
// The record gives up its reference inside the settling critical section,
// before any waiter can see the outcome. So whoever drops the last reference
// (and with it the exception the task threw) is a waiter, or nobody waits at
// all: an exception a consumer caught is never freed on the worker behind the
// consumer's back.
class StateImpl : public Future::State {
public:
    StateImpl() : signal_(std::make_shared<Signal>()) {}

    void wait() override {
        std::unique_lock<std::mutex> lock(signal_->mutex);
        signal_->settled.wait(lock, [this] { return signal_->done; });
    }

    void get() override {
        wait();
        // Written before `done` under the mutex, never changed afterwards.
        if (error_) std::rethrow_exception(error_);
    }

    // Stores the outcome (null: success), drops the caller's reference and
    // wakes the waiters.
    static void settle(std::shared_ptr<StateImpl> self, std::exception_ptr error) {
        // The signal outlives the state when `self` was the last reference.
        const std::shared_ptr<Signal> signal = self->signal_;
        {
            std::lock_guard<std::mutex> lock(signal->mutex);
            self->error_ = std::move(error);
            self.reset();
            signal->done = true;
        }
        signal->settled.notify_all();
    }

private:
    struct Signal {
        std::mutex mutex;
        std::condition_variable settled;
        bool done = false;
    };

    std::shared_ptr<Signal> signal_;
    std::exception_ptr error_;
};

// A queued task. Destroying a record whose task has not run (the pool dropped
// it) releases the task's waiters with a broken promise.
struct TaskRecord {
    std::function<void()> function;
    std::shared_ptr<StateImpl> state;

    TaskRecord(std::function<void()> f, std::shared_ptr<StateImpl> s) : function(std::move(f)), state(std::move(s)) {}
    TaskRecord(TaskRecord&&) = default;
    TaskRecord& operator=(TaskRecord&&) = delete;
    ~TaskRecord() {
        function = nullptr;
        if (state) {
            StateImpl::settle(
                std::move(state), std::make_exception_ptr(std::future_error(std::future_errc::broken_promise)));
        }
    }

    // Runs the task; whatever it throws goes to its future. What the task
    // captured is destroyed before the future settles, so a waiter that wakes
    // holds the last references to whatever the task shared with it.
    void run() {
        std::exception_ptr error;
        try {
            function();
        } catch (...) {
            error = std::current_exception();
        }
        function = nullptr;
        StateImpl::settle(std::move(state), std::move(error));
    }
};

struct PoolState {
    std::deque<TaskRecord> tasks;
    std::mutex mutex;
    std::condition_variable workAvailable;
    // Signalled whenever `running` changes.
    std::condition_variable workerCountChanged;
    bool stop = false;
    int running = 0;
};

void workerLoop(PoolState& state) {
    std::unique_lock<std::mutex> lock(state.mutex);
    ++state.running;
    state.workerCountChanged.notify_all();
    while (true) {
        state.workAvailable.wait(lock, [&] { return state.stop || !state.tasks.empty(); });
        // Stop as soon as asked, even with tasks still queued.
        if (state.stop || state.tasks.empty()) break;
        {
            TaskRecord record = std::move(state.tasks.front());
            state.tasks.pop_front();
            lock.unlock();
            // Runs and releases the task without the lock, so a captured
            // destructor may enqueue again.
            record.run();
        }
        lock.lock();
    }
    --state.running;
    state.workerCountChanged.notify_all();
}

class ThreadPool : public Processor {
public:
    explicit ThreadPool(int threadCount) : state_(std::make_unique<PoolState>()) {
        try {
            for (int i = 0; i < threadCount; ++i) threads_.emplace_back(workerLoop, std::ref(*state_));
        } catch (...) {
            shutdown();
            throw;
        }
    }

    ~ThreadPool() override { shutdown(); }

    Future enqueue(std::function<void()> task) override {
        auto completion = std::make_shared<StateImpl>();
        Future future(completion);
        {
            std::lock_guard<std::mutex> lock(state_->mutex);
            state_->tasks.emplace_back(std::move(task), std::move(completion));
        }
        state_->workAvailable.notify_one();
        return future;
    }

private:
    void shutdown() {
        const int started = static_cast<int>(threads_.size());
        {
            std::unique_lock<std::mutex> lock(state_->mutex);
            // Every worker must be inside its loop so none can miss the stop.
            state_->workerCountChanged.wait(lock, [&] { return state_->running == started; });
            state_->stop = true;
            state_->workAvailable.notify_all();
            state_->workerCountChanged.wait(lock, [&] { return state_->running == 0; });
        }
        for (std::thread& thread : threads_) thread.join();
        threads_.clear();
        // Queued tasks are dropped unrun; their futures report a broken promise.
        state_->tasks.clear();
    }

    std::vector<std::thread> threads_;
    std::unique_ptr<PoolState> state_;
};

}  // namespace

std::unique_ptr<Processor> createThreadPool(int threadCount) { return std::make_unique<ThreadPool>(threadCount); }

}  // namespace util
