#include "slam/async/async_slam.hpp"

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>
#include <thread>
#include <utility>

#include "estimation/random_number_generator.hpp"
#include "slam/mapping/slam_input.hpp"
#include "util/allocator.hpp"
#include "util/error.hpp"
#include "util/queue_bound.hpp"
#include "util/threads.hpp"

namespace slam {

namespace {

class AsyncSlam final : public Slam {
public:
    AsyncSlam(const odometry::Parameters& parameters, api::OutputProcessor* outputProcessor, SyncSlamFactory factory)
        : parameters_(parameters),
          outputProcessor_(outputProcessor),
          factory_(std::move(factory)),
          asyncResults_("SLAM async result store"),
          results_("SLAM result store"),
          bound_(util::QueueBound::growing(kAsyncSlamQueueCapacity)) {
        if (!factory_) throw std::invalid_argument("Quorvane error: no SLAM factory");
        util::checkCpuAffinity(parameters_.odometry.slamThreadCpuAffinity);
        if (parameters_.slam.slamThread) worker_ = std::thread([this] { run(); });
    }

    ~AsyncSlam() override {
        if (worker_.joinable()) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                stop_ = true;
            }
            wake_.notify_one();
            worker_.join();
        }
        // Inputs never processed are dropped. Their promises are replaced at
        // once, so a caller waiting on one of their futures gets a broken
        // promise instead of waiting for ever on a record it holds itself.
        for (Item& item : queue_) item.result->promise = std::promise<std::shared_ptr<Result>>();
        queue_.clear();
    }

    std::shared_ptr<AsyncResult> process(std::shared_ptr<Input> input) override {
        if (!worker_.joinable()) {
            std::shared_ptr<AsyncResult> out = handOut();
            processItem(Item{std::move(input), out});
            return out;
        }
        std::shared_ptr<AsyncResult> out;
        std::shared_ptr<AsyncResult> skipped;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            out = handOut();
            queue_.push_back(Item{std::move(input), out});
            if (bound_.exceeded(queue_.size())) {
                Item dropped = std::move(queue_.front());
                queue_.pop_front();
                skipped = std::move(dropped.result);
                // The SLAM must learn of a restart of the odometry: the
                // oldest input left carries the mark on.
                if (dropped.input->odometryRestarted) queue_.front().input->odometryRestarted = true;
                if (bound_.countDrop()) {
                    util::warnf("SLAM falls behind: skipped %llu key-frame inputs so far.",
                        static_cast<unsigned long long>(bound_.drops()));
                }
            }
        }
        wake_.notify_one();
        // An empty result: the input was skipped.
        if (skipped) skipped->promise.set_value(nullptr);
        return out;
    }

    void setDebugPublisher(DebugPublisher* publisher) override {
        std::lock_guard<std::mutex> lock(mutex_);
        debugPublisher_ = publisher;
    }

private:
    struct Item {
        std::shared_ptr<Input> input;
        std::shared_ptr<AsyncResult> result;
    };

    // A pooled record with a fresh promise (a future still attached to the
    // old one reports a broken promise).
    std::shared_ptr<AsyncResult> handOut() {
        std::shared_ptr<AsyncResult> out = asyncResults_.acquire();
        out->promise = std::promise<std::shared_ptr<Result>>();
        out->future = out->promise.get_future();
        return out;
    }

    // Runs one input; whatever fails reaches the caller through the future.
    // In the caller's thread the SLAM draws its robust estimators' random
    // numbers from an engine of its own, as on its worker: building it and
    // its steps would otherwise reseed and consume the engine the caller's
    // own estimators (the odometry's) draw from on that thread.
    void processItem(Item item) {
        std::optional<estimation::ThreadEngineSwap> ownRandom;
        if (!worker_.joinable()) ownRandom.emplace(randomEngine_);
        try {
            std::shared_ptr<Result> result = results_.acquire();
            if (!sync_) {
                DebugPublisher* publisher = nullptr;
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    publisher = debugPublisher_;
                }
                sync_ = factory_(parameters_, *item.input, outputProcessor_, publisher);
                if (!sync_) util::throwErrorMessage("the SLAM factory made no SLAM");
            }
            sync_->process(*item.input, *result);
            item.result->promise.set_value(std::move(result));
        } catch (...) {
            item.result->promise.set_exception(std::current_exception());
        }
    }

    void run() {
        pinWorker();
        std::unique_lock<std::mutex> lock(mutex_);
        while (true) {
            wake_.wait(lock, [this] { return stop_ || !queue_.empty(); });
            if (stop_) return;
            Item item = std::move(queue_.front());
            queue_.pop_front();
            lock.unlock();
            processItem(std::move(item));
            lock.lock();
        }
    }

    // The list was checked at construction; the system may still refuse it.
    void pinWorker() {
        try {
            util::setCpuAffinity(parameters_.odometry.slamThreadCpuAffinity);
        } catch (const std::exception& e) {
            util::warnf("SLAM thread runs unpinned: %s", e.what());
        }
    }

    const odometry::Parameters& parameters_;
    api::OutputProcessor* outputProcessor_;
    SyncSlamFactory factory_;
    std::unique_ptr<SyncSlam> sync_;
    util::Allocator<AsyncResult> asyncResults_;
    util::Allocator<Result> results_;
    DebugPublisher* debugPublisher_ = nullptr;
    bool stop_ = false;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Item> queue_;
    util::QueueBound bound_;
    std::mt19937 randomEngine_;  // the SLAM's in the caller's thread
    // Last member: the thread starts once everything it reads exists.
    std::thread worker_;
};

}  // namespace

std::unique_ptr<Slam> buildAsyncSlam(
    const odometry::Parameters& parameters, api::OutputProcessor* outputProcessor, SyncSlamFactory factory) {
    return std::make_unique<AsyncSlam>(parameters, outputProcessor, std::move(factory));
}

}  // namespace slam
