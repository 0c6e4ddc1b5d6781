// The channel between the window and the SLAM, in both modes: slots, the
// latest response, failures and shutdown, against a scripted SLAM.
#include "slam/window/slam_link/channel.hpp"

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <Eigen/Geometry>

#include "common/error_text.hpp"
#include "common/gate.hpp"
#include "common/time_limit.hpp"
#include "estimation/random_number_generator.hpp"
#include "util/rigid_transform.hpp"

namespace {

using aft::Channel;
using aft::SlamToVioResponse;
using aft::VioToSlamMessage;

// What one scripted step does.
enum class StepKind { ANSWER, FAIL, THROW };

// The scripted SLAM's record of events, shared with the test (it outlives the
// SLAM, which the channel owns).
struct Script {
    std::mutex mutex;
    std::vector<int> processed;  // message numbers, in processing order
    std::vector<int> started;    // message numbers whose step has begun
    std::condition_variable changed;
    std::vector<std::unique_ptr<test::Gate>> gates;  // step n waits on gates[n] when present
    std::vector<StepKind> kinds;                     // step n's kind (ANSWER when absent)
    std::map<int, util::SE3> alignments;             // step n aligns the map by alignments[n] when present
    std::vector<std::string> events;                 // a two-part SLAM's parts, in order
    bool destroyed = false;
    bool destroyedAfterLastStep = false;
    std::thread::id destroyingThread;

    test::Gate* gate(int n) {
        std::lock_guard<std::mutex> lock(mutex);
        return n < static_cast<int>(gates.size()) ? gates[static_cast<size_t>(n)].get() : nullptr;
    }
    StepKind kind(int n) {
        std::lock_guard<std::mutex> lock(mutex);
        return n < static_cast<int>(kinds.size()) ? kinds[static_cast<size_t>(n)] : StepKind::ANSWER;
    }
    void holdStep(int n) {
        std::lock_guard<std::mutex> lock(mutex);
        if (static_cast<int>(gates.size()) <= n) gates.resize(static_cast<size_t>(n) + 1);
        gates[static_cast<size_t>(n)] = std::make_unique<test::Gate>();
    }
    void setKind(int n, StepKind k) {
        std::lock_guard<std::mutex> lock(mutex);
        if (static_cast<int>(kinds.size()) <= n) kinds.resize(static_cast<size_t>(n) + 1, StepKind::ANSWER);
        kinds[static_cast<size_t>(n)] = k;
    }
    void align(int n, const util::SE3& transform) {
        std::lock_guard<std::mutex> lock(mutex);
        alignments[n] = transform;
    }
    void waitStarted(int n) {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] {
            for (int s : started) {
                if (s == n) return true;
            }
            return false;
        });
    }
    std::vector<std::string> eventsCopy() {
        std::lock_guard<std::mutex> lock(mutex);
        return events;
    }
    std::vector<int> processedCopy() {
        std::lock_guard<std::mutex> lock(mutex);
        return processed;
    }
};

// The message number travels as the one shared key frame's id; the response
// answers with the same number.
int messageNumber(const VioToSlamMessage& m) { return m.sharedVariables.begin()->id; }
int responseNumber(const SlamToVioResponse& r) { return r.sharedVariables.empty() ? -1 : r.sharedVariables[0].id; }

class ScriptedSlam : public aft::SyncSlam {
public:
    explicit ScriptedSlam(std::shared_ptr<Script> script) : script_(std::move(script)) {}
    ~ScriptedSlam() override {
        std::lock_guard<std::mutex> lock(script_->mutex);
        script_->destroyed = true;
        script_->destroyedAfterLastStep = !stepRunning_;
        script_->destroyingThread = std::this_thread::get_id();
    }

    void process(VioToSlamMessage& message, SlamToVioResponse& response) override {
        const int n = messageNumber(message);
        stepRunning_ = true;
        {
            std::lock_guard<std::mutex> lock(script_->mutex);
            script_->started.push_back(n);
        }
        script_->changed.notify_all();
        if (test::Gate* gate = script_->gate(n)) gate->wait();
        response.failed = false;
        response.sharedVariables = {{slam::VariableId::KEY_FRAME, n}};
        const StepKind kind = script_->kind(n);
        {
            std::lock_guard<std::mutex> lock(script_->mutex);
            script_->processed.push_back(n);
            const auto alignment = script_->alignments.find(n);
            response.aligned = alignment != script_->alignments.end();
            if (response.aligned) response.alignment = alignment->second;
        }
        stepRunning_ = false;
        if (kind == StepKind::FAIL) response.failed = true;
        if (kind == StepKind::THROW) throw std::runtime_error("Quorvane error: x:913");
    }

private:
    std::shared_ptr<Script> script_;
    bool stepRunning_ = false;
};

odometry::Parameters channelParameters(bool thread, bool nonBlocking, int pending) {
    odometry::Parameters p;
    p.slam.slamThread = thread;
    p.slam.nonBlockingSlam = nonBlocking;
    p.slam.maxPendingSlamResults = pending;
    return p;
}

std::unique_ptr<Channel> makeChannel(const std::shared_ptr<Script>& script, bool thread, int slots = 1) {
    return Channel::build(std::make_unique<ScriptedSlam>(script), channelParameters(thread, true, slots));
}

Channel::Fill numbered(int n, std::vector<const VioToSlamMessage*>* slots = nullptr) {
    return [n, slots](VioToSlamMessage& m) {
        m.sharedVariables = {{slam::VariableId::KEY_FRAME, n}};
        if (slots) slots->push_back(&m);
    };
}

// The number of the response received, -1 when receive gave false; also the failure flag and error text.
// A send that finds no slot waits, so a channel that lost its slots hangs:
// each test of the asynchronous channel has a time limit of its own, far
// below the program's.
class ChannelAsync : public ::testing::Test {
    const test::TimeLimit limit_{
        60, std::string("ChannelAsync.") + ::testing::UnitTest::GetInstance()->current_test_info()->name()};
};

struct Received {
    int number = -2;
    bool failed = false;
    std::string error;
};
Received receiveOne(Channel& channel, bool block) {
    Received r;
    if (!channel.receive(
            [&](const SlamToVioResponse& response) {
                r.number = responseNumber(response);
                r.failed = response.failed;
                r.error = response.error;
            },
            block)) {
        r.number = -1;
    }
    return r;
}

TEST(ChannelSync, ReceivesOnlyTheNewestPendingResponse) {
    auto script = std::make_shared<Script>();
    auto channel = makeChannel(script, false);
    // Nothing sent: nothing to wait for, blocking or not.
    EXPECT_EQ(receiveOne(*channel, false).number, -1);
    EXPECT_EQ(receiveOne(*channel, true).number, -1);

    EXPECT_TRUE(channel->send(numbered(1)));
    EXPECT_EQ(script->processedCopy(), std::vector<int>({1}));  // the step ran inside send
    EXPECT_EQ(receiveOne(*channel, true).number, 1);
    EXPECT_EQ(receiveOne(*channel, false).number, -1);

    // Two steps before a receive: one response record, the newest answer.
    channel->send(numbered(2));
    channel->send(numbered(3));
    EXPECT_EQ(receiveOne(*channel, false).number, 3);
    EXPECT_EQ(receiveOne(*channel, true).number, -1);
}

TEST(ChannelSync, FailedAndThrowingStepsGiveFailedResponsesAndTheChannelGoesOn) {
    auto script = std::make_shared<Script>();
    script->setKind(1, StepKind::FAIL);
    script->setKind(2, StepKind::THROW);
    auto channel = makeChannel(script, false);
    channel->send(numbered(1));
    Received r = receiveOne(*channel, false);
    EXPECT_TRUE(r.failed);
    EXPECT_EQ(r.error, "");
    channel->send(numbered(2));
    r = receiveOne(*channel, false);
    EXPECT_TRUE(r.failed);
    EXPECT_EQ(r.error, "Quorvane error: x:913");
    channel->send(numbered(3));
    r = receiveOne(*channel, false);
    EXPECT_EQ(r.number, 3);
    EXPECT_FALSE(r.failed);
    EXPECT_EQ(r.error, "");

    EXPECT_THROW(channel->send(Channel::Fill()), std::bad_function_call);
    channel->send(numbered(4));
    EXPECT_THROW(channel->receive(Channel::Apply(), false), std::bad_function_call);
    EXPECT_EQ(receiveOne(*channel, false).number, 4);  // still pending after the empty callable
    channel.reset();
    EXPECT_TRUE(script->destroyed);
}

// A SLAM whose step comes in two parts: the first notes "begin n", the
// second "finish n" and answers (or throws, as the script says).
class TwoPartSlam : public aft::SyncSlam {
public:
    explicit TwoPartSlam(std::shared_ptr<Script> script) : script_(std::move(script)) {}
    ~TwoPartSlam() override { note("destroyed"); }

    void process(VioToSlamMessage& message, SlamToVioResponse& response) override {
        if (beginStep(message, response)) finishStep(message, response);
    }
    bool beginStep(VioToSlamMessage& message, SlamToVioResponse& response) override {
        note("begin " + std::to_string(messageNumber(message)));
        response.failed = false;
        response.sharedVariables.clear();
        return true;
    }
    void finishStep(VioToSlamMessage& message, SlamToVioResponse& response) override {
        const int n = messageNumber(message);
        note("finish " + std::to_string(n));
        if (script_->kind(n) == StepKind::THROW) throw std::runtime_error("Quorvane error: x:914");
        response.sharedVariables = {{slam::VariableId::KEY_FRAME, n}};
    }

private:
    void note(const std::string& event) {
        std::lock_guard<std::mutex> lock(script_->mutex);
        script_->events.push_back(event);
    }

    std::shared_ptr<Script> script_;
};

std::unique_ptr<Channel> makeTwoPartChannel(const std::shared_ptr<Script>& script, bool thread) {
    return Channel::build(std::make_unique<TwoPartSlam>(script), channelParameters(thread, true, 1));
}

// On the caller's thread a step's second part waits for the channel's next
// call of any kind (the next frame's): the frame that sends pays only the
// first part, and whatever comes next sees the step finished.
TEST(ChannelSync, TheSecondPartOfAStepRunsAtTheNextCall) {
    using Events = std::vector<std::string>;
    struct Case {
        const char* next;
        std::function<void(std::unique_ptr<Channel>&)> call;
        Events events;
        int received;  // by a receive after the call
    };
    const Case cases[] = {
        {"receive", [](auto& c) { EXPECT_EQ(receiveOne(*c, false).number, 1); }, {"begin 1", "finish 1"}, -1},
        {"blocking receive", [](auto& c) { EXPECT_EQ(receiveOne(*c, true).number, 1); }, {"begin 1", "finish 1"}, -1},
        {"proceed", [](auto& c) { c->proceed(); }, {"begin 1", "finish 1"}, 1},
        {"send", [](auto& c) { c->send(numbered(2)); }, {"begin 1", "finish 1", "begin 2"}, 2},
        {"destruction", [](auto& c) { c.reset(); }, {"begin 1", "finish 1", "destroyed"}, -2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.next);
        auto script = std::make_shared<Script>();
        auto channel = makeTwoPartChannel(script, false);
        channel->send(numbered(1));
        EXPECT_EQ(script->eventsCopy(), Events({"begin 1"}));
        c.call(channel);
        EXPECT_EQ(script->eventsCopy(), c.events);
        if (c.received == -2) continue;
        EXPECT_EQ(receiveOne(*channel, false).number, c.received);
        channel->proceed();  // nothing left: runs nothing
        EXPECT_EQ(script->eventsCopy().size(), c.events.size() + (c.received == 2 ? 1 : 0));
    }
}

TEST(ChannelSync, AThrowInTheSecondPartFailsTheResponseAndTheChannelGoesOn) {
    auto script = std::make_shared<Script>();
    script->setKind(1, StepKind::THROW);
    auto channel = makeTwoPartChannel(script, false);
    channel->send(numbered(1));
    Received r = receiveOne(*channel, false);
    EXPECT_TRUE(r.failed);
    EXPECT_EQ(r.error, "Quorvane error: x:914");
    channel->send(numbered(2));
    channel->proceed();
    r = receiveOne(*channel, false);
    EXPECT_EQ(r.number, 2);
    EXPECT_FALSE(r.failed);
    EXPECT_EQ(r.error, "");
}

// The worker runs the step whole; proceed has nothing to do there.
TEST_F(ChannelAsync, RunsBothPartsOfAStepOnTheWorker) {
    auto script = std::make_shared<Script>();
    auto channel = makeTwoPartChannel(script, true);
    channel->send(numbered(1));
    channel->proceed();
    EXPECT_EQ(receiveOne(*channel, true).number, 1);
    EXPECT_EQ(script->eventsCopy(), std::vector<std::string>({"begin 1", "finish 1"}));
}

// A SLAM that seeds the random engine of its thread at construction (as its
// robust estimators do) and draws from it in both parts of its steps and at
// its shutdown, keeping what it drew.
class DrawingSlam : public aft::SyncSlam {
public:
    explicit DrawingSlam(std::shared_ptr<std::vector<int>> draws) : random_(kSlamSeed), draws_(std::move(draws)) {}
    ~DrawingSlam() override { random_.randInt(0, 1000); }

    bool beginStep(VioToSlamMessage&, SlamToVioResponse&) override {
        draws_->push_back(random_.randInt(0, 1000000));
        return true;
    }
    void finishStep(VioToSlamMessage&, SlamToVioResponse&) override { draws_->push_back(random_.randInt(0, 1000000)); }
    void process(VioToSlamMessage& message, SlamToVioResponse& response) override {
        if (beginStep(message, response)) finishStep(message, response);
    }

    static constexpr std::uint32_t kSlamSeed = 321;

private:
    estimation::RandomNumberGenerator random_;
    std::shared_ptr<std::vector<int>> draws_;
};

// The SLAM draws from an engine of the channel's own: the same numbers on its
// own thread as on the caller's, and on the caller's thread the caller's
// engine goes on as if there were no SLAM (the window's estimators draw the
// numbers they would draw without it).
TEST(Channel, TheSlamDrawsFromItsOwnRandomEngineOnEitherThread) {
    std::vector<std::vector<int>> slamDraws;
    for (const bool thread : {false, true}) {
        SCOPED_TRACE(thread ? "own thread" : "caller's thread");
        estimation::RandomNumberGenerator caller(7);
        const int before = caller.randInt(0, 1000000);
        auto draws = std::make_shared<std::vector<int>>();
        {
            auto channel = Channel::build(
                [&] { return std::make_unique<DrawingSlam>(draws); }, channelParameters(thread, false, 0));
            for (int n = 1; n <= 3; ++n) {
                channel->send(numbered(n));
                channel->receive([](const SlamToVioResponse&) {}, true);
            }
        }
        const int after = caller.randInt(0, 1000000);
        estimation::RandomNumberGenerator alone(7);
        EXPECT_EQ(alone.randInt(0, 1000000), before);
        EXPECT_EQ(alone.randInt(0, 1000000), after) << "the caller's engine went on undisturbed";
        EXPECT_EQ(draws->size(), 6u);
        slamDraws.push_back(*draws);
    }
    EXPECT_EQ(slamDraws[0], slamDraws[1]);
    estimation::RandomNumberGenerator slamAlone(DrawingSlam::kSlamSeed);
    EXPECT_EQ(slamDraws[0].front(), slamAlone.randInt(0, 1000000)) << "seeded at the SLAM's construction";
}

TEST(ChannelBuild, RefusesUnusableSlotCountsAndCpuLists) {
    auto script = std::make_shared<Script>();
    auto slam = [&] { return std::make_unique<ScriptedSlam>(script); };
    const std::string negative = test::errorText([&] { Channel::build(slam(), channelParameters(true, true, -2)); });
    EXPECT_NE(negative.find("Quorvane error: `maxPendingSlamResults` = -2"), std::string::npos) << negative;
    EXPECT_THROW(Channel::build(slam(), channelParameters(true, true, -2)), std::invalid_argument);
    // Without the non-blocking switch the count is 1 whatever the parameter says;
    // without the thread the count is not read at all.
    EXPECT_NE(Channel::build(slam(), channelParameters(true, false, 0)), nullptr);
    EXPECT_NE(Channel::build(slam(), channelParameters(false, true, 0)), nullptr);
    odometry::Parameters p = channelParameters(true, true, 1);
    p.odometry.slamThreadCpuAffinity = "0,banana";
    const std::string cpus = test::errorText([&] { Channel::build(slam(), p); });
    EXPECT_EQ(cpus.rfind("Quorvane error: `slamThreadCpuAffinity` = \"0,banana\"", 0), 0u) << cpus;
}

// Thread tests of the asynchronous channel (also run under ThreadSanitizer).

// maxPendingSlamResults 0 (no limit behind the filter, the default) gives the
// window's channel two message slots: with the first step held, a second
// message is queued at once, a third waits until the first step has given its
// slot back.
TEST_F(ChannelAsync, ZeroPendingResultsGivesTwoSlots) {
    auto script = std::make_shared<Script>();
    script->holdStep(1);
    auto channel = makeChannel(script, true, 0);
    std::vector<const VioToSlamMessage*> slots;
    channel->send(numbered(1, &slots));
    script->waitStarted(1);
    channel->send(numbered(2, &slots));
    ASSERT_EQ(slots.size(), 2u);
    EXPECT_NE(slots[0], slots[1]);
    std::vector<int> processedWhenSent;
    std::thread third([&] {
        channel->send(numbered(3, &slots));
        processedWhenSent = script->processedCopy();
    });
    script->gate(1)->open();
    third.join();
    ASSERT_FALSE(processedWhenSent.empty()) << "the third message got a slot while the first step ran";
    EXPECT_EQ(processedWhenSent[0], 1);
    EXPECT_EQ(slots[2], slots[0]) << "the slot the first step gave back";
}

TEST_F(ChannelAsync, TakesTheSmallestFreeSlotAndReusesReturnedOnes) {
    auto script = std::make_shared<Script>();
    script->holdStep(1);
    script->holdStep(4);
    auto channel = makeChannel(script, true, 3);
    std::vector<const VioToSlamMessage*> slots;
    channel->send(numbered(1, &slots));
    channel->send(numbered(2, &slots));
    channel->send(numbered(3, &slots));
    ASSERT_EQ(slots.size(), 3u);
    EXPECT_LT(slots[0], slots[1]);
    EXPECT_LT(slots[1], slots[2]);
    // Steps 1 to 3 finish; a slot is free again before its response is published.
    script->gate(1)->open();
    channel->send(numbered(4, &slots));  // waits only if no slot came back yet
    script->waitStarted(4);              // every earlier step has published
    EXPECT_EQ(receiveOne(*channel, false).number, 3);
    channel->send(numbered(5, &slots));
    // Slot 0 came back first and went to message 4; message 4 still holds it,
    // so message 5 takes the smallest of the other two.
    EXPECT_EQ(slots[3], slots[0]);
    EXPECT_EQ(slots[4], slots[1]);
    script->gate(4)->open();
    EXPECT_GE(receiveOne(*channel, true).number, 4);
}

TEST_F(ChannelAsync, OneSlotMakesTheSecondSendWaitForTheFirstStep) {
    auto script = std::make_shared<Script>();
    script->holdStep(1);
    auto channel = makeChannel(script, true, 1);
    std::atomic<int> fills{0};
    auto counting = [&](int n) {
        return [&fills, n](VioToSlamMessage& m) {
            m.sharedVariables = {{slam::VariableId::KEY_FRAME, n}};
            ++fills;
        };
    };
    channel->send(counting(1));
    script->waitStarted(1);
    std::thread second([&] { channel->send(counting(2)); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(fills.load(), 1);  // the only slot is still in step 1
    script->gate(1)->open();
    second.join();
    EXPECT_EQ(fills.load(), 2);
    // Both answers come; the blocking call waits for the one in flight.
    const int first = receiveOne(*channel, true).number;
    if (first == 1) {
        EXPECT_EQ(receiveOne(*channel, true).number, 2);
    } else {
        EXPECT_EQ(first, 2);  // both steps published before this receive: only the latest is kept
    }
    EXPECT_EQ(receiveOne(*channel, true).number, -1);  // nothing in flight: no wait
}

TEST_F(ChannelAsync, KeepsOnlyTheLatestResponse) {
    auto script = std::make_shared<Script>();
    script->holdStep(1);
    script->holdStep(3);
    auto channel = makeChannel(script, true, 3);
    EXPECT_EQ(receiveOne(*channel, true).number, -1);  // nothing sent yet
    channel->send(numbered(1));
    channel->send(numbered(2));
    channel->send(numbered(3));
    script->gate(1)->open();
    script->waitStarted(3);  // steps 1 and 2 have published
    EXPECT_EQ(receiveOne(*channel, false).number, 2);
    EXPECT_EQ(receiveOne(*channel, false).number, -1);
    script->gate(3)->open();
    EXPECT_EQ(receiveOne(*channel, true).number, 3);
    EXPECT_EQ(receiveOne(*channel, true).number, -1);
}

// The SLAM aligns its map once; a response that carried the alignment and
// was overwritten unreceived hands it on to the next (composed when that
// one aligns again), else the window would take poses in the aligned frame
// without moving into it.
TEST_F(ChannelAsync, AnOverwrittenAlignmentReachesTheWindow) {
    const util::SE3 first(
        Eigen::Vector3d(1, 2, 3), Eigen::Quaterniond(Eigen::AngleAxisd(0.3, Eigen::Vector3d::UnitZ())));
    const util::SE3 second(
        Eigen::Vector3d(-1, 0, 4), Eigen::Quaterniond(Eigen::AngleAxisd(-0.2, Eigen::Vector3d::UnitX())));
    struct Case {
        const char* name;
        bool secondAligns;
        util::SE3 expected;
    };
    const Case cases[] = {{"aligned once", false, first}, {"aligned twice", true, second * first}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto script = std::make_shared<Script>();
        script->align(1, first);
        if (c.secondAligns) script->align(2, second);
        script->holdStep(3);
        auto channel = makeChannel(script, true, 3);
        channel->send(numbered(1));
        channel->send(numbered(2));
        channel->send(numbered(3));
        script->waitStarted(3);  // steps 1 and 2 have published, 1 unreceived
        bool aligned = false;
        util::SE3 alignment = first;
        ASSERT_TRUE(channel->receive(
            [&](const SlamToVioResponse& r) {
                EXPECT_EQ(responseNumber(r), 2);
                aligned = r.aligned;
                alignment = r.alignment;
            },
            false));
        EXPECT_TRUE(aligned);
        EXPECT_LT((alignment.translation - c.expected.translation).norm(), 1e-12);
        EXPECT_LT(alignment.rotation.angularDistance(c.expected.rotation), 1e-12);
        script->gate(3)->open();
        ASSERT_TRUE(channel->receive([&](const SlamToVioResponse& r) { aligned = r.aligned; }, true));
        EXPECT_FALSE(aligned);  // received once, never again
    }
}

TEST_F(ChannelAsync, FailedAndThrowingStepsAreReportedAndTheWorkerGoesOn) {
    auto script = std::make_shared<Script>();
    script->setKind(1, StepKind::FAIL);
    script->setKind(2, StepKind::THROW);
    auto channel = makeChannel(script, true, 1);
    channel->send(numbered(1));
    Received r = receiveOne(*channel, true);
    EXPECT_EQ(r.number, 1);
    EXPECT_TRUE(r.failed);
    EXPECT_EQ(receiveOne(*channel, false).number, -1);  // received once
    channel->send(numbered(2));
    r = receiveOne(*channel, true);
    EXPECT_TRUE(r.failed);
    EXPECT_EQ(r.error, "Quorvane error: x:913");
    int filled = 0;
    channel->send([&](VioToSlamMessage& m) {
        numbered(3)(m);
        ++filled;
    });
    EXPECT_EQ(filled, 1);
    r = receiveOne(*channel, true);
    EXPECT_EQ(r.number, 3);
    EXPECT_FALSE(r.failed);
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(script->processedCopy(), std::vector<int>({1, 2, 3}));
}

TEST_F(ChannelAsync, DestructionFinishesTheRunningStepThenDestroysTheSlamOnTheDestroyingThread) {
    auto script = std::make_shared<Script>();
    script->holdStep(1);
    auto channel = makeChannel(script, true, 3);
    channel->send(numbered(1));
    channel->send(numbered(2));
    channel->send(numbered(3));
    script->waitStarted(1);
    std::thread::id destroyer;
    std::thread destroying([&] {
        destroyer = std::this_thread::get_id();
        channel.reset();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    {
        std::lock_guard<std::mutex> lock(script->mutex);
        EXPECT_FALSE(script->destroyed);  // the destructor waits for step 1
    }
    script->gate(1)->open();
    destroying.join();
    std::lock_guard<std::mutex> lock(script->mutex);
    EXPECT_TRUE(script->destroyed);
    EXPECT_TRUE(script->destroyedAfterLastStep);
    EXPECT_EQ(script->destroyingThread, destroyer);
    ASSERT_FALSE(script->processed.empty());
    EXPECT_EQ(script->processed[0], 1);  // queued messages may be dropped, never reordered
    for (size_t i = 1; i < script->processed.size(); ++i) EXPECT_EQ(script->processed[i], static_cast<int>(i) + 1);
}

}  // namespace
