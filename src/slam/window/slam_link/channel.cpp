#include "slam/window/slam_link/channel.hpp"

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "estimation/random_number_generator.hpp"
#include "parameters/parameter_checks.hpp"
#include "util/error.hpp"
#include "util/threads.hpp"

namespace aft {
namespace {

constexpr int kDefaultSlots = 2;

// Runs `part` of a SLAM step. What it throws fails the step's response
// instead of leaving the thread: on the worker an escaping exception would end
// the process, and on the caller's thread it would end the odometry. False
// when the part threw (the step ends there).
template <typename Part>
bool runStepPart(SlamToVioResponse& response, const Part& part) {
    try {
        part();
        return true;
    } catch (const std::exception& error) {
        response.error = error.what();
    } catch (...) {
        response.error = "unknown exception";
    }
    response.failed = true;
    return false;
}

// One whole SLAM step.
void runStep(SyncSlam& slam, VioToSlamMessage& message, SlamToVioResponse& response) {
    response.error.clear();
    runStepPart(response, [&] { slam.process(message, response); });
}

// The SLAM and its random-number engine, which every part of the SLAM's life
// runs with (its construction, its steps, its shutdown).
class ChannelBase : public Channel {
protected:
    explicit ChannelBase(const SlamMaker& makeSlam) {
        const estimation::ThreadEngineSwap own(random_);
        slam_ = makeSlam();
        if (!slam_) util::throwErrorMessage("no SLAM behind the window");
    }

    ~ChannelBase() override {
        const estimation::ThreadEngineSwap own(random_);
        slam_.reset();
    }

    std::mt19937 random_;  // before the SLAM, which draws from it until it is gone
    std::unique_ptr<SyncSlam> slam_;
};

// The step's first part runs inside send, the rest at the next call of any
// kind (the next frame's receive or proceed, the next send, or the channel's
// end): a frame pays for half a step, and what receive hands over is always
// the finished step, as if it had run whole inside send.
class ChannelSync : public ChannelBase {
public:
    explicit ChannelSync(const SlamMaker& makeSlam) : ChannelBase(makeSlam) {}

    // The SLAM's shutdown sees the last step finished.
    ~ChannelSync() override { finishStep(); }

    bool send(const Fill& fill) override {
        finishStep();
        fill(message_);
        pending_ = true;
        response_.error.clear();
        bool begun = false;
        const estimation::ThreadEngineSwap own(random_);
        if (runStepPart(response_, [&] { begun = slam_->beginStep(message_, response_); })) unfinished_ = begun;
        return true;
    }

    void proceed() override { finishStep(); }

    // Nothing pending means nothing in flight: a blocking call has nothing to
    // wait for either.
    bool receive(const Apply& apply, bool) override {
        if (!pending_) return false;
        finishStep();
        apply(response_);
        pending_ = false;
        return true;
    }

private:
    void finishStep() {
        if (!unfinished_) return;
        unfinished_ = false;
        const estimation::ThreadEngineSwap own(random_);
        runStepPart(response_, [&] { slam_->finishStep(message_, response_); });
    }

    VioToSlamMessage message_;
    SlamToVioResponse response_;
    bool pending_ = false;
    bool unfinished_ = false;  // beginStep left work for finishStep
};

// Slots move between four owners: the free set, the filler inside send, the
// queue and the worker's step. Three locks, never held together: free (slot
// set), queue (FIFO, wakes the worker) and response (the two response buffers,
// `ready` and the count of messages in flight).
class ChannelAsync : public ChannelBase {
public:
    ChannelAsync(const SlamMaker& makeSlam, int slotCount, std::string cpus)
        : ChannelBase(makeSlam), slots_(static_cast<size_t>(slotCount)), cpus_(std::move(cpus)) {
        for (int i = 0; i < slotCount; ++i) free_.insert(i);
        worker_ = std::thread([this] { work(); });
    }

    ~ChannelAsync() override {
        // The step in progress finishes and publishes; queued messages are dropped.
        stop();
        if (worker_.joinable()) worker_.join();
    }

    bool send(const Fill& fill) override {
        const int slot = takeFreeSlot();
        if (slot < 0) return true;
        try {
            fill(slots_[static_cast<size_t>(slot)]);
        } catch (...) {
            returnSlot(slot);
            throw;
        }
        changeInFlight(1);
        bool queued = false;
        {
            std::lock_guard<std::mutex> lock(queueMutex_);
            if (!queueStopped_) {
                queue_.push_back(slot);
                queued = true;
            }
        }
        if (queued) {
            queueCv_.notify_one();
        } else {
            changeInFlight(-1);  // shutting down: the slot stays out of the free set
        }
        return true;
    }

    bool receive(const Apply& apply, bool block) override {
        std::unique_lock<std::mutex> lock(responseMutex_);
        if (block) responseCv_.wait(lock, [this] { return ready_ || inFlight_ == 0; });
        if (!ready_) return false;
        apply(latestResponse_);
        ready_ = false;
        return true;
    }

private:
    // The smallest free slot index, waiting while none is free; -1 once stopped.
    int takeFreeSlot() {
        std::unique_lock<std::mutex> lock(freeMutex_);
        freeCv_.wait(lock, [this] { return freeStopped_ || !free_.empty(); });
        if (freeStopped_) return -1;
        const int slot = *free_.begin();
        free_.erase(free_.begin());
        return slot;
    }

    void returnSlot(int slot) {
        {
            std::lock_guard<std::mutex> lock(freeMutex_);
            free_.insert(slot);
        }
        freeCv_.notify_one();
    }

    void changeInFlight(int delta) {
        {
            std::lock_guard<std::mutex> lock(responseMutex_);
            inFlight_ += delta;
        }
        responseCv_.notify_all();
    }

    void stop() {
        {
            std::lock_guard<std::mutex> lock(freeMutex_);
            freeStopped_ = true;
        }
        freeCv_.notify_all();
        int dropped = 0;
        {
            std::lock_guard<std::mutex> lock(queueMutex_);
            dropped = static_cast<int>(queue_.size());
            queue_.clear();
            queueStopped_ = true;
        }
        queueCv_.notify_one();
        changeInFlight(-dropped);
    }

    void work() {
        const estimation::ThreadEngineSwap own(random_);
        try {
            pin();
            for (int slot = nextSlot(); slot >= 0; slot = nextSlot()) {
                runStep(*slam_, slots_[static_cast<size_t>(slot)], workerResponse_);
                returnSlot(slot);
                publish();
            }
        } catch (const std::exception& error) {
            // Only the locks can throw here: stop so that nobody waits for this thread.
            util::warn(std::string("SLAM channel stopped: ") + error.what());
            stop();
        }
    }

    void pin() {
        if (cpus_.empty()) return;
        try {
            util::setCpuAffinity(cpus_);
        } catch (const std::exception& error) {
            util::warn(std::string("SLAM thread not pinned: ") + error.what());
        }
    }

    // The next queued slot, waiting while the queue is empty; -1 once stopped.
    int nextSlot() {
        std::unique_lock<std::mutex> lock(queueMutex_);
        queueCv_.wait(lock, [this] { return queueStopped_ || !queue_.empty(); });
        if (queueStopped_) return -1;
        const int slot = queue_.front();
        queue_.pop_front();
        return slot;
    }

    // Only the latest response survives: an unreceived one goes back to the
    // worker's buffer and the next step overwrites it. Swapped, never copied.
    // Its alignment moved the SLAM map once and for all, and the newer
    // response is in the moved frame: it carries the alignment on.
    void publish() {
        {
            std::lock_guard<std::mutex> lock(responseMutex_);
            if (ready_ && latestResponse_.aligned) {
                workerResponse_.alignment = workerResponse_.aligned
                    ? workerResponse_.alignment * latestResponse_.alignment
                    : latestResponse_.alignment;
                workerResponse_.aligned = true;
            }
            std::swap(workerResponse_, latestResponse_);
            ready_ = true;
            --inFlight_;
        }
        responseCv_.notify_all();
    }

    std::vector<VioToSlamMessage> slots_;
    std::string cpus_;

    std::mutex freeMutex_;
    std::condition_variable freeCv_;
    std::set<int> free_;  // ascending: the smallest index is taken first
    bool freeStopped_ = false;

    std::mutex queueMutex_;
    std::condition_variable queueCv_;
    std::deque<int> queue_;
    bool queueStopped_ = false;

    std::mutex responseMutex_;
    std::condition_variable responseCv_;
    SlamToVioResponse workerResponse_;
    SlamToVioResponse latestResponse_;
    bool ready_ = false;
    int inFlight_ = 0;  // sent and neither published nor dropped

    std::thread worker_;  // last: started once everything above exists
};

}  // namespace

std::unique_ptr<Channel> Channel::build(std::unique_ptr<SyncSlam> slam, const odometry::Parameters& parameters) {
    return build([&slam] { return std::move(slam); }, parameters);
}

std::unique_ptr<Channel> Channel::build(const SlamMaker& makeSlam, const odometry::Parameters& parameters) {
    const auto& s = parameters.slam;
    if (!s.slamThread) return std::make_unique<ChannelSync>(makeSlam);
    if (s.nonBlockingSlam && s.maxPendingSlamResults < 0) {
        odometry::refuseParameter("maxPendingSlamResults", std::to_string(s.maxPendingSlamResults),
            "must be at least 1 with nonBlockingSlam and slamThread");
    }
    // maxPendingSlamResults 0 sets no limit behind the filter; a queue here
    // needs one, so 0 takes the default.
    const int slots = !s.nonBlockingSlam ? 1 : s.maxPendingSlamResults > 0 ? s.maxPendingSlamResults : kDefaultSlots;
    const std::string& cpus = parameters.odometry.slamThreadCpuAffinity;
    try {
        util::checkCpuAffinity(cpus);
    } catch (const std::exception& error) {
        odometry::refuseParameter(
            "slamThreadCpuAffinity", "\"" + cpus + "\"", std::string("not a usable CPU list (") + error.what() + ")");
    }
    return std::make_unique<ChannelAsync>(makeSlam, slots, cpus);
}

}  // namespace aft
