// A one-shot gate for ordering threads in tests.
#ifndef QUORVANE_TESTS_COMMON_GATE_HPP
#define QUORVANE_TESTS_COMMON_GATE_HPP

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace test {

class Gate {
public:
    void open() {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }

    void wait() {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this] { return open_; });
    }

    // False when the gate stayed shut for `seconds`.
    bool waitFor(double seconds) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return open_; });
    }

    bool isOpen() {
        std::lock_guard<std::mutex> lock(mutex_);
        return open_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
};

}  // namespace test

#endif
