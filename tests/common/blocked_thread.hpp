// Waiting, without sleeps, until another thread of this process is parked in
// a futex wait (a contended mutex or a condition-variable wait), as Linux
// reports it in /proc/self/task/<tid>/syscall. Lets a test act only once a
// thread has reached a known blocking call, whatever the machine's load.
#ifndef QUORVANE_TESTS_COMMON_BLOCKED_THREAD_HPP
#define QUORVANE_TESTS_COMMON_BLOCKED_THREAD_HPP

#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>

namespace test {

// Kernel id of the calling thread.
inline pid_t currentThreadId() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// Blocks until thread `tid` sleeps in the futex system call. False, at once,
// when the kernel does not report system calls (the caller then skips).
inline bool waitUntilBlockedInFutex(pid_t tid) {
    const std::string path = "/proc/self/task/" + std::to_string(tid) + "/syscall";
    while (true) {
        std::ifstream file(path);
        if (!file) return false;
        // "running" while the thread runs, else the system call number.
        long number = -1;
        if (file >> number && number == SYS_futex) return true;
        std::this_thread::yield();
    }
}

// Runs `work` on a new thread and returns once that thread is blocked inside
// it in a futex wait; join() waits for `work` to end. blocked() is false when
// the wait cannot be observed on this system (the constructor then returns at
// once and the caller should release the work, join and skip).
class BlockingCall {
public:
    template <typename Work>
    explicit BlockingCall(Work work)
        : thread_([this, work] {
              tid_ = currentThreadId();
              work();
          }) {
        while (tid_ == 0) std::this_thread::yield();
        observable_ = waitUntilBlockedInFutex(tid_);
    }

    bool blocked() const { return observable_; }
    void join() { thread_.join(); }

private:
    std::atomic<pid_t> tid_{0};
    bool observable_ = false;
    std::thread thread_;
};

}  // namespace test

#endif
