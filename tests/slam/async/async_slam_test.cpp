#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/error_text.hpp"
#include "common/gate.hpp"
#include "estimation/random_number_generator.hpp"
#include "parameters/parameters.hpp"
#include "slam/async/async_slam.hpp"
#include "slam/mapping/slam_input.hpp"

namespace {

using Result = slam::Slam::Result;

// What the stand-in SLAMs of one test saw, shared with the test's thread.
struct Log {
    std::mutex mutex;
    std::vector<int> processed;  // frame numbers in processing order
    std::vector<int> restarted;  // those of inputs marked odometryRestarted
    std::vector<int> builtFrom;  // frame number of each build's first input
    std::vector<slam::DebugPublisher*> publishers;
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    // The stand-in holds an input with this frame number until `release`
    // opens; `entered` opens when it got there.
    int holdFrame = -1;
    test::Gate entered;
    test::Gate release;
    // Building from an input with this frame number fails.
    int failBuildFrame = -1000;

    std::vector<int> processedCopy() {
        std::lock_guard<std::mutex> lock(mutex);
        return processed;
    }
};

// A SLAM that answers every input with one key frame of the input's number;
// a negative frame number makes the step throw.
class StandInSlam final : public slam::SyncSlam {
public:
    explicit StandInSlam(Log& log) : log_(log) {}

    bool process(const slam::Slam::Input& input, Result& result) override {
        if (log_.inside.fetch_add(1) != 0) log_.overlapped = true;
        if (input.frameIndex == log_.holdFrame) {
            log_.entered.open();
            log_.release.wait();
        }
        {
            std::lock_guard<std::mutex> lock(log_.mutex);
            log_.processed.push_back(input.frameIndex);
            if (input.odometryRestarted) log_.restarted.push_back(input.frameIndex);
        }
        log_.inside.fetch_sub(1);
        if (input.frameIndex < 0) throw std::runtime_error("stand-in SLAM step failed");
        result.keyFrames.assign(1, Result::KeyFrame());
        result.keyFrames[0].frameNumber = static_cast<std::uint32_t>(input.frameIndex);
        result.localized = true;
        return true;
    }

private:
    Log& log_;
};

slam::SyncSlamFactory standIn(Log& log) {
    return [&log](const odometry::Parameters&, const slam::Slam::Input& first, api::OutputProcessor*,
               slam::DebugPublisher* publisher) -> std::unique_ptr<slam::SyncSlam> {
        {
            std::lock_guard<std::mutex> lock(log.mutex);
            log.builtFrom.push_back(first.frameIndex);
            log.publishers.push_back(publisher);
        }
        if (first.frameIndex == log.failBuildFrame)
            throw std::invalid_argument("Quorvane error: stand-in build refused");
        return std::make_unique<StandInSlam>(log);
    };
}

std::shared_ptr<slam::Slam::Input> input(int frame) {
    auto in = std::make_shared<slam::Slam::Input>();
    in->frameIndex = frame;
    return in;
}

bool isReady(const std::future<std::shared_ptr<Result>>& f) {
    return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

odometry::Parameters withThread(bool on) {
    odometry::Parameters p;
    p.slam.slamThread = on;
    return p;
}

int frameOf(std::future<std::shared_ptr<Result>>& f) {
    const std::shared_ptr<Result> r = f.get();
    return r ? static_cast<int>(r->keyFrames.at(0).frameNumber) : -1;
}

TEST(AsyncSlam, SynchronousModeAnswersAtOnceAndBuildsFromTheFirstInput) {
    Log log;
    const odometry::Parameters p = withThread(false);
    auto slam = slam::buildAsyncSlam(p, nullptr, standIn(log));
    int publisherTag = 0;
    auto* publisher = reinterpret_cast<slam::DebugPublisher*>(&publisherTag);
    slam->setDebugPublisher(publisher);
    for (int frame : {4, 5, 6}) {
        auto r = slam->process(input(frame));
        ASSERT_TRUE(isReady(r->future)) << frame;
        EXPECT_EQ(frameOf(r->future), frame);
    }
    slam->setDebugPublisher(nullptr);  // too late: the SLAM exists
    slam->process(input(7));
    EXPECT_EQ(log.builtFrom, std::vector<int>{4});
    EXPECT_EQ(log.publishers, std::vector<slam::DebugPublisher*>{publisher});
}

// A SLAM whose robust estimators seed the thread's random engine when it is
// built and draw from it in every step, as the real one's do.
class RandomSlam final : public slam::SyncSlam {
public:
    explicit RandomSlam(std::vector<int>& draws) : draws_(draws) { estimation::RandomNumberGenerator(7); }
    bool process(const slam::Slam::Input&, Result&) override {
        estimation::RandomNumberGenerator random(11);
        draws_.push_back(random.randInt(0, 1 << 30));
        draws_.push_back(random.randInt(0, 1 << 30));
        return true;
    }

private:
    std::vector<int>& draws_;
};

// In the caller's thread the SLAM keeps the caller's random numbers as they
// were (the odometry's RANSAC draws from that thread's engine) and draws the
// same numbers of its own as on its worker.
TEST(AsyncSlam, TheSlamLeavesTheCallersRandomNumbersAlone) {
    const auto callerDraws = [](slam::Slam* slam) {
        estimation::RandomNumberGenerator random(42);
        std::vector<int> draws;
        for (int frame = 1; frame <= 3; ++frame) {
            draws.push_back(random.randInt(0, 1 << 30));
            if (slam) slam->process(input(frame))->future.wait();
        }
        return draws;
    };
    const std::vector<int> alone = callerDraws(nullptr);
    std::vector<int> slamDraws[2];
    for (const bool thread : {false, true}) {
        SCOPED_TRACE(thread ? "worker" : "synchronous");
        std::vector<int>& draws = slamDraws[thread];
        const odometry::Parameters p = withThread(thread);
        auto slam = slam::buildAsyncSlam(p, nullptr,
            [&draws](const odometry::Parameters&, const slam::Slam::Input&, api::OutputProcessor*,
                slam::DebugPublisher*) { return std::make_unique<RandomSlam>(draws); });
        EXPECT_EQ(callerDraws(slam.get()), alone);
        EXPECT_EQ(draws.size(), 6u);
    }
    EXPECT_EQ(slamDraws[0], slamDraws[1]);
}

TEST(AsyncSlam, FailuresReachTheCallersFutureInBothModes) {
    for (const bool thread : {false, true}) {
        SCOPED_TRACE(thread ? "worker" : "synchronous");
        Log log;
        log.failBuildFrame = 1;
        const odometry::Parameters p = withThread(thread);
        auto slam = slam::buildAsyncSlam(p, nullptr, standIn(log));
        auto refused = slam->process(input(1));
        auto failed = slam->process(input(-2));
        auto fine = slam->process(input(3));
        EXPECT_EQ(test::errorText([&] { refused->future.get(); }), "Quorvane error: stand-in build refused");
        EXPECT_EQ(test::errorText([&] { failed->future.get(); }), "stand-in SLAM step failed");
        EXPECT_EQ(frameOf(fine->future), 3) << "the SLAM goes on after a failed step";
        EXPECT_EQ(log.builtFrom, (std::vector<int>{1, -2})) << "a refused build is tried again";
    }
}

TEST(AsyncSlam, WorkerProcessesInCallOrderOneAtATime) {
    Log log;
    log.holdFrame = 0;
    const odometry::Parameters p = withThread(true);
    auto slam = slam::buildAsyncSlam(p, nullptr, standIn(log));
    std::vector<std::shared_ptr<slam::Slam::AsyncResult>> results;
    for (int frame = 0; frame < 12; ++frame) results.push_back(slam->process(input(frame)));
    ASSERT_TRUE(log.entered.waitFor(60));
    EXPECT_FALSE(isReady(results[0]->future)) << "process never waits for the SLAM";
    log.release.open();
    for (int frame = 0; frame < 12; ++frame) EXPECT_EQ(frameOf(results[frame]->future), frame);
    std::vector<int> expected(12);
    for (int k = 0; k < 12; ++k) expected[k] = k;
    EXPECT_EQ(log.processedCopy(), expected);
    EXPECT_FALSE(log.overlapped);
}

TEST(AsyncSlam, SlamFallingBehindSkipsTheOldestQueuedInputsWithAThrottledWarning) {
    Log log;
    log.holdFrame = 0;
    const odometry::Parameters p = withThread(true);
    auto slam = slam::buildAsyncSlam(p, nullptr, standIn(log));
    std::vector<std::shared_ptr<slam::Slam::AsyncResult>> results;
    results.push_back(slam->process(input(0)));
    ASSERT_TRUE(log.entered.waitFor(60));
    // The worker holds frame 0; the queue fills and then sheds its oldest.
    const int capacity = static_cast<int>(slam::kAsyncSlamQueueCapacity);
    const int skips = 12;
    testing::internal::CaptureStderr();
    for (int frame = 1; frame <= capacity + skips; ++frame) results.push_back(slam->process(input(frame)));
    const std::string warnings = testing::internal::GetCapturedStderr();
    // Warned at the 1st and the 10th skip.
    EXPECT_EQ(warnings,
        "Quorvane WARN: SLAM falls behind: skipped 1 key-frame inputs so far.\n"
        "Quorvane WARN: SLAM falls behind: skipped 10 key-frame inputs so far.\n");
    for (int frame = 1; frame <= skips; ++frame) {
        ASSERT_TRUE(isReady(results[frame]->future)) << frame;
        EXPECT_EQ(results[frame]->future.get(), nullptr) << "skipped: an empty result";
    }
    log.release.open();
    for (int frame = skips + 1; frame <= capacity + skips; ++frame) EXPECT_EQ(frameOf(results[frame]->future), frame);
    EXPECT_EQ(frameOf(results[0]->future), 0);
}

// The odometry's restart mark rides on one input. When the queue sheds that
// input, the oldest one still queued carries the mark on, so that the SLAM
// learns of every restart, on the first input it processes after it. Frame
// 0 is held while frames 1 to capacity + 12 are queued: 1 to 12 are shed.
TEST(AsyncSlam, ARestartMarkOutlivesTheInputThatCarriedIt) {
    const int capacity = static_cast<int>(slam::kAsyncSlamQueueCapacity);
    struct Case {
        std::vector<int> marked;
        std::vector<int> restarted;  // processed with the mark
    };
    const Case cases[] = {
        {{1}, {13}},
        {{1, 5}, {13}},
        {{12}, {13}},
        {{15}, {15}},
        {{3, 15}, {13, 15}},
        {{0, capacity + 12}, {0, capacity + 12}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.marked));
        Log log;
        log.holdFrame = 0;
        const odometry::Parameters p = withThread(true);
        auto slam = slam::buildAsyncSlam(p, nullptr, standIn(log));
        std::vector<std::shared_ptr<slam::Slam::AsyncResult>> results;
        testing::internal::CaptureStderr();
        for (int frame = 0; frame <= capacity + 12; ++frame) {
            std::shared_ptr<slam::Slam::Input> in = input(frame);
            in->odometryRestarted = std::find(c.marked.begin(), c.marked.end(), frame) != c.marked.end();
            results.push_back(slam->process(in));
            if (frame == 0) ASSERT_TRUE(log.entered.waitFor(60));
        }
        testing::internal::GetCapturedStderr();
        log.release.open();
        for (const auto& result : results) result->future.wait();
        std::lock_guard<std::mutex> lock(log.mutex);
        EXPECT_EQ(log.restarted, c.restarted);
    }
}

TEST(AsyncSlam, DestroyingWithQueuedInputsFinishesTheCurrentOneAndBreaksTheOthers) {
    Log log;
    log.holdFrame = 0;
    const odometry::Parameters p = withThread(true);
    auto slam = slam::buildAsyncSlam(p, nullptr, standIn(log));
    auto first = slam->process(input(0));
    ASSERT_TRUE(log.entered.waitFor(60));
    std::vector<std::shared_ptr<slam::Slam::AsyncResult>> queued;
    for (int frame = 1; frame <= 5; ++frame) queued.push_back(slam->process(input(frame)));
    // Whether the worker sees the stop before taking the next input depends
    // on the threads' timing; either way every future is settled once the
    // SLAM is gone: a result for the inputs it processed (a prefix, in
    // order), a broken promise for the others, and none waits for ever.
    std::thread destroyer([&] { slam.reset(); });
    log.release.open();
    destroyer.join();
    EXPECT_EQ(frameOf(first->future), 0) << "the input in progress finishes";
    const std::vector<int> processed = log.processedCopy();
    for (std::size_t k = 0; k < processed.size(); ++k) EXPECT_EQ(processed[k], static_cast<int>(k));
    for (int frame = 1; frame <= 5; ++frame) {
        std::future<std::shared_ptr<Result>>& f = queued[static_cast<std::size_t>(frame - 1)]->future;
        ASSERT_TRUE(isReady(f)) << frame;
        if (frame < static_cast<int>(processed.size())) {
            EXPECT_EQ(frameOf(f), frame);
            continue;
        }
        try {
            f.get();
            ADD_FAILURE() << "an unprocessed input has a result: " << frame;
        } catch (const std::future_error& e) {
            EXPECT_EQ(e.code(), std::make_error_code(std::future_errc::broken_promise));
        }
    }
}

TEST(AsyncSlam, HoldingAHundredResultsExhaustsThePool) {
    Log log;
    const odometry::Parameters p = withThread(false);
    auto slam = slam::buildAsyncSlam(p, nullptr, standIn(log));
    std::vector<std::shared_ptr<slam::Slam::AsyncResult>> held;
    for (int frame = 0; frame < 100; ++frame) held.push_back(slam->process(input(frame)));
    EXPECT_EQ(test::errorText([&] { slam->process(input(100)); }),
        "Quorvane error: Allocator `SLAM async result store` reached max capacity: 100.");
    held.clear();
    auto r = slam->process(input(101));
    EXPECT_EQ(frameOf(r->future), 101);
}

TEST(AsyncSlam, CpuListIsCheckedOnTheCallersThread) {
    Log log;
    odometry::Parameters p = withThread(true);
    p.odometry.slamThreadCpuAffinity = "0,x";
    EXPECT_THROW(slam::buildAsyncSlam(p, nullptr, standIn(log)), std::invalid_argument);
    p.odometry.slamThreadCpuAffinity = "100000";
    EXPECT_EQ(test::errorText([&] { slam::buildAsyncSlam(p, nullptr, standIn(log)); }), "Quorvane error: x:278");
    p.odometry.slamThreadCpuAffinity = "0";
    auto slam = slam::buildAsyncSlam(p, nullptr, standIn(log));
    auto r = slam->process(input(5));
    EXPECT_EQ(frameOf(r->future), 5) << "the pinned worker runs";
}

}  // namespace
