/*
 * Delivers VIO outputs and mapper tasks to the user's callbacks in one of three ways, chosen once
 * from the constructor flags. They go straight to the callback on the producing thread, into a
 * queue the user polls, or into bounded queues drained by one or two delivery threads. Producers
 * call addVioOutput and addMapperOutput; the first such call sets processingStarted_, after which
 * the callback setters throw. A callback's exception is caught and kept in deliveryFailure_ for
 * rethrowCallbackFailure. The destructor drains the callback queues, closes both queues, wakes the
 * "allOutput" thread and joins the threads.
 */
#include "front_door/output_processor_implementation.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "front_door/output_queue.hpp"
#include "parameters/parameter_checks.hpp"
#include "util/error.hpp"
#include "util/threads.hpp"
#include "util/worker_failure.hpp"

namespace api {
namespace {

using VioItem = std::shared_ptr<const quorvane::VioOutput>;
using MapperItem = std::shared_ptr<MapperOutputTask>;

int checkedCapacity(int capacity, const char* key) {
    odometry::checkAtLeast(key, capacity, 1);
    return capacity;
}

class OutputProcessorImpl : public OutputProcessor {
public:
    OutputProcessorImpl(int vioQueueSize, int mapperQueueSize, bool dropOldest, bool separateThreads, bool asynchronous,
        bool pollVioOutputs, std::function<void()> beforeAllOutputSleeps)
        : vioQueue_(checkedCapacity(vioQueueSize, "vioOutputQueueSize"), dropOldest),
          mapperQueue_(checkedCapacity(mapperQueueSize, "mapperOutputQueueSize"), dropOldest),
          separateThreads_(separateThreads),
          asynchronous_(asynchronous),
          pollVio_(pollVioOutputs),
          beforeAllOutputSleeps_(std::move(beforeAllOutputSleeps)) {
        // This runs last in the constructor, after every member the threads read has been
        // initialised.
        startThreads();
    }

    ~OutputProcessorImpl() override {
        // Outputs queued for a callback are delivered before the threads
        // end; polled ones not taken yet are released.
        if (asynchronous_) {
            // Polled outputs may never be taken, so waiting for them could block shutdown for
            // good.
            if (!pollVio_) vioQueue_.waitUntilEmpty();
            // Without a mapper callback nothing was ever queued, so this returns at once.
            mapperQueue_.waitUntilEmpty();
        }
        // The delivery loops stop on a null from popWait, which a closed, empty queue yields.
        vioQueue_.close();
        mapperQueue_.close();
        {
            // After the closes: the "allOutput" thread checks the queues
            // under this mutex, so it either sees them closed or gets this.
            std::lock_guard<std::mutex> lock(wakeMutex_);
            wakeCondition_.notify_all();
        }
        if (vioThread_.joinable()) vioThread_.join();
        if (mapperThread_.joinable()) mapperThread_.join();
    }

    void addMapperOutput(std::shared_ptr<MapperOutputTask> task) override {
        processingStarted_ = true;
        // Without a mapper callback, tasks are discarded, not queued.
        if (!mapperCallback_) return;
        if (!asynchronous_) {
            deliverMapper(task);
            return;
        }
        // push reports true when it had to drop an output to make room; the throttle limits how
        // often that is warned about.
        if (mapperQueue_.push(std::move(task)) && mapperDropWarning_.shouldPrint()) {
            util::warn("Discarding mapper output! You are not reading outputs fast enough.");
        }
        wakeAllOutputThread();
    }

    void addVioOutput(std::shared_ptr<const quorvane::VioOutput> output) override {
        processingStarted_ = true;
        // In polling mode, VIO outputs are queued whether or not a callback was set.
        if (pollVio_) {
            pushVio(std::move(output), "Discarding output! You are not reading outputs fast enough. (polling)");
            return;
        }
        if (!outputCallback_) return;
        if (!asynchronous_) {
            // In synchronous mode the callback runs on the producing thread, and an exception it
            // throws is captured rather than passed to the producer.
            deliverVio(output);
            return;
        }
        pushVio(std::move(output), "Discarding output! You are not reading outputs fast enough. (callback)");
        wakeAllOutputThread();
    }

    void setOutputCallback(const OutputCallback& callback) override {
        // The first add call sets processingStarted_ even when it discarded its output, so a
        // setter called after it throws.
        if (processingStarted_) util::throwError("Output callback must be set before any processing.");
        if (pollVio_)
            util::throwError(
                "Output callback not supported with `pollVioOutputs: true`: poll the outputs (api::PollingAPI) or set "
                "`pollVioOutputs: false`");
        outputCallback_ = callback;
    }

    void setMapperCallback(const MapperCallback& callback) override {
        if (processingStarted_) util::throwError("Mapper callback must be set before any processing.");
        mapperCallback_ = callback;
    }

    bool hasMapperCallback() const override { return static_cast<bool>(mapperCallback_); }

    void rethrowCallbackFailure() override { deliveryFailure_.rethrowOnce(); }

    void addOutputFailure(const std::string& message) override {
        std::lock_guard<std::mutex> lock(outputFailureMutex_);
        outputFailures_.push_back(message);
    }

    std::vector<std::string> takeOutputFailures() override {
        std::lock_guard<std::mutex> lock(outputFailureMutex_);
        // The collected messages are handed back and an empty list is left behind, so each message
        // is taken once.
        return std::exchange(outputFailures_, {});
    }

    // This is true for a closed queue as well, so a poller learns of shutdown instead of waiting
    // on.
    bool hasOutput() override { return vioQueue_.hasItemOrClosed(); }
    VioItem getOutput() override { return vioQueue_.tryPop(); }
    VioItem waitForOutput() override { return vioQueue_.popWait(); }
    int waitingPollers() override { return vioQueue_.waiting(); }

private:
    void startThreads() {
        if (!asynchronous_) return;
        // Only mapper outputs need a thread here; VIO outputs wait for getOutput or waitForOutput.
        if (pollVio_) {
            mapperThread_ = std::thread([this] { runMapperThread(); });
        } else if (separateThreads_) {
            mapperThread_ = std::thread([this] { runMapperThread(); });
            vioThread_ = std::thread([this] { runVioThread(); });
        } else {
            // The single "allOutput" thread is stored in vioThread_ and serves both queues.
            vioThread_ = std::thread([this] { runAllOutputThread(); });
        }
    }

    void pushVio(VioItem output, const char* warning) {
        // A queue of one always holds just the newest output: nothing to warn about.
        if (vioQueue_.push(std::move(output)) && vioQueue_.capacity() >= 2 && vioDropWarning_.shouldPrint()) {
            util::warn(warning);
        }
    }

    // Under the thread's wake-up lock, so that the notification cannot fall
    // between the thread's look at the queues and its sleep.
    void wakeAllOutputThread() {
        // Separate threads block inside popWait on their own queues and never wait on
        // wakeCondition_.
        if (separateThreads_) return;
        std::lock_guard<std::mutex> lock(wakeMutex_);
        wakeCondition_.notify_all();
    }

    // The "allOutput" thread's wake-up condition, checked under wakeMutex_.
    bool allOutputHasWork() {
        const bool work = vioQueue_.hasItemOrClosed() || mapperQueue_.hasItemOrClosed();
        // This test hook runs only when the thread is about to sleep, still under wakeMutex_.
        if (!work && beforeAllOutputSleeps_) beforeAllOutputSleeps_();
        return work;
    }

    // A callback's exception is kept for rethrowCallbackFailure, whatever
    // thread ran the callback; delivery goes on.
    template <typename Call>
    void deliverSafely(const Call& call) {
        try {
            call();
        } catch (...) {
            deliveryFailure_.captureCurrent();
        }
    }

    void deliverVio(const VioItem& output) {
        if (outputCallback_) deliverSafely([&] { outputCallback_(output); });
    }

    void deliverMapper(const MapperItem& task) {
        // A null task is passed to the callback as a null output instead of being dereferenced.
        if (mapperCallback_) deliverSafely([&] { mapperCallback_(task ? task->output : nullptr); });
    }

    void runVioThread() {
        util::setThreadName("vioOutput");
        while (VioItem output = vioQueue_.popWait()) deliverVio(output);
    }

    void runMapperThread() {
        util::setThreadName("mapperOutput");
        while (MapperItem task = mapperQueue_.popWait()) deliverMapper(task);
    }

    void runAllOutputThread() {
        util::setThreadName("allOutput");
        bool vioOpen = true;
        bool mapperOpen = true;
        // The loop ends once each queue has yielded a null. After the closes, one pass can end
        // both, or each on a separate wake-up.
        while (vioOpen || mapperOpen) {
            {
                std::unique_lock<std::mutex> lock(wakeMutex_);
                // The lock is released before delivering, so producers can notify while a callback
                // runs.
                wakeCondition_.wait(lock, [this] { return allOutputHasWork(); });
            }
            // Within one wake-up a VIO output goes before a mapper output.
            if (vioOpen && vioQueue_.hasItemOrClosed()) {
                // With an output waiting this returns it; a null means the queue is closed and
                // empty, which ends VIO delivery.
                VioItem output = vioQueue_.popWait();
                if (output) {
                    deliverVio(output);
                } else {
                    vioOpen = false;
                }
            }
            if (mapperOpen && mapperQueue_.hasItemOrClosed()) {
                MapperItem task = mapperQueue_.popWait();
                if (task) {
                    deliverMapper(task);
                } else {
                    mapperOpen = false;
                }
            }
        }
    }

    OutputQueue<VioItem> vioQueue_;
    OutputQueue<MapperItem> mapperQueue_;
    const bool separateThreads_;
    const bool asynchronous_;
    const bool pollVio_;
    const std::function<void()> beforeAllOutputSleeps_;
    // Written by the producing threads, read by the setters (which the
    // front door calls before feeding input).
    std::atomic<bool> processingStarted_{false};
    OutputCallback outputCallback_;
    MapperCallback mapperCallback_;
    util::WarningThrottle vioDropWarning_;
    util::WarningThrottle mapperDropWarning_;
    util::WorkerFailure deliveryFailure_;
    std::mutex outputFailureMutex_;
    std::vector<std::string> outputFailures_;
    // Used only for the "allOutput" thread's sleep and its wake-ups, never around a delivery.
    std::mutex wakeMutex_;
    std::condition_variable wakeCondition_;
    // vioThread_ runs either the "vioOutput" loop or the "allOutput" loop. The destructor joins
    // each thread that was started.
    std::thread vioThread_;
    std::thread mapperThread_;
};

}  // namespace

std::unique_ptr<OutputProcessor> buildOutputProcessor(int vioQueueSize, int mapperQueueSize, bool dropOldest,
    bool separateThreads, bool asynchronous, bool pollVioOutputs, std::function<void()> beforeAllOutputSleeps) {
    return std::make_unique<OutputProcessorImpl>(vioQueueSize, mapperQueueSize, dropOldest, separateThreads,
        asynchronous, pollVioOutputs, std::move(beforeAllOutputSleeps));
}

}  // namespace api
