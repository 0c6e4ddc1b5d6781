// Time limits for tests that run threads: a test that hangs (a lost wake-up,
// a thread that never ends) fails with a message naming it, instead of
// holding its program until CTest's limit or for ever when the program is
// run by hand. A hung thread cannot be stopped, so the failure ends the
// program: CTest runs each test in a process of its own, and the other tests
// still run.
//
// Including this header puts every test of the program under a limit of its
// own: kDefaultSeconds, ten times that under a sanitizer, or the seconds in
// the environment variable QUORVANE_TEST_TIME_LIMIT. A test can set a
// tighter one with a TimeLimit of its own.
#ifndef QUORVANE_TESTS_COMMON_TIME_LIMIT_HPP
#define QUORVANE_TESTS_COMMON_TIME_LIMIT_HPP

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace test {

// Limits the time of the scope it lives in: past `seconds`, prints
// "Quorvane test time limit: <what> still running after <seconds> s" and
// ends the program with kExitCode.
class TimeLimit {
public:
    static constexpr int kExitCode = 124;
    static constexpr double kDefaultSeconds = 300;

    TimeLimit(double seconds, const std::string& what) : id_(watchdog().arm(seconds, what)) {}
    ~TimeLimit() { watchdog().disarm(id_); }
    TimeLimit(const TimeLimit&) = delete;
    TimeLimit& operator=(const TimeLimit&) = delete;

    // The limit of every test of the program.
    static double programSeconds() {
        if (const char* text = std::getenv("QUORVANE_TEST_TIME_LIMIT")) {
            const double seconds = std::atof(text);
            if (seconds > 0) return seconds;
        }
        return kDefaultSeconds * (sanitized() ? 10 : 1);
    }

private:
    static constexpr bool sanitized() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
        return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
        return true;
#else
        return false;
#endif
#else
        return false;
#endif
    }

    // One thread watches every armed limit (a test's own nests inside the
    // program's) and fails at the earliest deadline.
    class Watchdog {
    public:
        Watchdog() {
            std::thread([this] { watch(); }).detach();
        }

        long arm(double seconds, const std::string& what) {
            std::lock_guard<std::mutex> lock(mutex_);
            const auto deadline = std::chrono::steady_clock::now() +
                std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
            limits_[++lastId_] = Limit{deadline, seconds, what};
            changed_.notify_all();
            return lastId_;
        }

        void disarm(long id) {
            std::lock_guard<std::mutex> lock(mutex_);
            limits_.erase(id);
            changed_.notify_all();
        }

    private:
        struct Limit {
            std::chrono::steady_clock::time_point deadline;
            double seconds;
            std::string what;
        };

        void watch() {
            std::unique_lock<std::mutex> lock(mutex_);
            for (;;) {
                if (limits_.empty()) {
                    changed_.wait(lock);
                    continue;
                }
                auto earliest = limits_.begin();
                for (auto it = limits_.begin(); it != limits_.end(); ++it) {
                    if (it->second.deadline < earliest->second.deadline) earliest = it;
                }
                // A copy: wait_until reads the deadline again after it wakes,
                // when a disarm may have freed the limit.
                const auto deadline = earliest->second.deadline;
                if (std::chrono::steady_clock::now() < deadline) {
                    changed_.wait_until(lock, deadline);
                    continue;
                }
                std::fprintf(stderr, "Quorvane test time limit: %s still running after %g s\n",
                    earliest->second.what.c_str(), earliest->second.seconds);
                std::fflush(stderr);
                std::_Exit(kExitCode);
            }
        }

        std::mutex mutex_;
        std::condition_variable changed_;
        std::map<long, Limit> limits_;
        long lastId_ = 0;
    };

    // Never destroyed: its thread may still wait when the program exits.
    static Watchdog& watchdog() {
        static Watchdog* const instance = new Watchdog;
        return *instance;
    }

    long id_;
};

namespace detail {

// Arms the program's limit around every test.
class TimeLimitListener : public testing::EmptyTestEventListener {
public:
    void OnTestStart(const testing::TestInfo& info) override {
        limit_.reset(
            new TimeLimit(TimeLimit::programSeconds(), std::string(info.test_suite_name()) + "." + info.name()));
    }
    void OnTestEnd(const testing::TestInfo&) override { limit_.reset(); }

private:
    std::unique_ptr<TimeLimit> limit_;
};

inline const bool kTimeLimitListenerInstalled = [] {
    testing::UnitTest::GetInstance()->listeners().Append(new TimeLimitListener);
    return true;
}();

}  // namespace detail
}  // namespace test

#endif
