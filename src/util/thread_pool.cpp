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

// Completion of one task: a promise and the shared future taken from it.
class StateImpl : public Future::State {
public:
    StateImpl() : future_(promise_.get_future().share()) {}

    void wait() override { future_.wait(); }
    void get() override { future_.get(); }

    void complete() {
        settled_ = true;
        promise_.set_value();
    }

    void fail(std::exception_ptr error) {
        settled_ = true;
        promise_.set_exception(std::move(error));
    }

    // The task will never run: waiters are released with broken_promise.
    void abandon() {
        if (settled_) return;
        settled_ = true;
        promise_.set_exception(std::make_exception_ptr(std::future_error(std::future_errc::broken_promise)));
    }

private:
    std::promise<void> promise_;
    std::shared_future<void> future_;
    // Touched only by the one thread that holds the task record.
    bool settled_ = false;
};

// A queued task. Destroying a record whose task has not been settled (the
// pool dropped it) releases the task's waiters.
struct TaskRecord {
    std::function<void()> function;
    std::shared_ptr<StateImpl> state;

    TaskRecord(std::function<void()> f, std::shared_ptr<StateImpl> s) : function(std::move(f)), state(std::move(s)) {}
    TaskRecord(TaskRecord&&) = default;
    TaskRecord& operator=(TaskRecord&&) = delete;
    ~TaskRecord() {
        if (state) state->abandon();
    }

    // Runs the task; whatever it throws goes to its future.
    void run() {
        try {
            function();
            state->complete();
        } catch (...) {
            state->fail(std::current_exception());
        }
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
            record.run();
            // The record (and what its function captured) goes without the
            // lock, so a captured destructor may enqueue again.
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
