/*
 * Implements FrontEnd as one object behind two locks. Back-end outputs wait in a pending deque
 * until the IMU time has passed them by the configured delay, then become the base that the
 * OutputPropagator dead-reckons from. Triggers sit in a heap with the earliest at the front, and
 * are served in time order once prediction, the IMU data and the base's deadline reach them. Each
 * served trigger becomes a copy of the base pushed to the ready deque. Input-side state is guarded
 * by inputMutex_, and every input entry point ends in process(). The ready deque and the last
 * queued output sit under outputMutex_, so popOutput only contends with pushes.
 */
#include "odometry/output/front_end.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <deque>
#include <limits>
#include <mutex>
#include <vector>

#include "odometry/input/sample_sync.hpp"
#include "odometry/output/output_propagator.hpp"
#include "parameters/parameter_checks.hpp"
#include "util/error.hpp"
#include "util/queue_bound.hpp"

namespace odometry {

namespace {

// Sentinel for a time not yet seen; being negative, it also keeps smoothing off until a trigger at
// a non-negative time has been served.
constexpr double kNever = -1e100;
// Bounds for the pending and ready deques; the trigger heap's bound comes from triggerQueueSize
// instead.
constexpr std::size_t kMaxPendingOutputs = 100;
constexpr std::size_t kMaxReadyOutputs = 1000;

using Trigger = SampleSync::Trigger;

// A back-end output together with the latest trigger time it may serve, held until the IMU data
// has passed it.
struct PendingOutput {
    Output output;
    double servedUntil = 0;
};

// The inverted comparison makes the std heap functions keep the earliest trigger at front().
struct Later {
    bool operator()(const Trigger& a, const Trigger& b) const { return a.time > b.time; }
};

class FrontEndImpl : public FrontEnd {
public:
    explicit FrontEndImpl(const Parameters& parameters)
        : parameters_(parameters),
          p_(parameters_.odometry),
          propagator_(parameters_),
          triggerBound_(util::QueueBound::growing(
              p_.triggerQueueSize > 0 ? std::size_t(p_.triggerQueueSize) : util::QueueBound::kUnlimitedCapacity)),
          pendingBound_(util::QueueBound::growing(kMaxPendingOutputs)),
          readyBound_(util::QueueBound::growing(kMaxReadyOutputs)) {}

    void addImu(const ImuSample& sample) final {
        std::lock_guard<std::mutex> lock(inputMutex_);
        // The IMU time only moves forward: an older sample does not pull back the time that gates
        // pending outputs and triggers.
        newestImuTime_ = std::max(newestImuTime_, sample.time);
        propagator_.addImu(sample);
        process();
    }

    void addOutput(const Output& output, double servedUntil) final {
        std::lock_guard<std::mutex> lock(inputMutex_);
        pendingOutputs_.push_back({output, servedUntil});
        // Pushed first, so when the bound is hit it is the oldest pending output that goes, not
        // this one.
        if (pendingBound_.exceeded(pendingOutputs_.size())) {
            if (pendingBound_.countDrop()) util::warn("dropping pending back-end outputs");
            pendingOutputs_.pop_front();
        }
        process();
    }

    void repeatLastAsLost() final {
        std::lock_guard<std::mutex> inputLock(inputMutex_);
        if (!hasQueuedOutput_) return;
        // With no base, process() stops serving and queueTrigger rejects triggers; the next taken
        // output then sees no previous base and drops every queued trigger older than itself.
        hasBackEndOutput_ = false;
        Output lost = lastQueuedOutput_;
        lost.status = STATUS_LOST;
        // The outputs the consumer has not popped yet stay ahead of it.
        std::lock_guard<std::mutex> outputLock(outputMutex_);
        pushReady(std::move(lost));
    }

    void setTimeOffset(double offset) final { timeOffset_.store(offset); }

    // The heap orders frame triggers on the time moved by the offset, while the output keeps the
    // caller's time; addTrigger uses one time for both.
    void addFrameTrigger(double time, std::int32_t tag) final { queueTrigger(time - timeOffset_.load(), time, tag); }
    void addTrigger(double time, std::int32_t tag) final { queueTrigger(time, time, tag); }

    bool popOutput(Output& out) final {
        std::lock_guard<std::mutex> lock(outputMutex_);
        if (readyOutputs_.empty()) return false;
        out = std::move(readyOutputs_.front());
        readyOutputs_.pop_front();
        return true;
    }

private:
    void queueTrigger(double time, double inputTime, std::int32_t tag) {
        std::lock_guard<std::mutex> lock(inputMutex_);
        // A time that is not finite breaks the heap's order and would be
        // served at once, stamped with that time.
        if (!std::isfinite(time) || !std::isfinite(inputTime)) return;
        // No output could ever be made for it.
        if (!hasBackEndOutput_) return;
        // Recorded before the trigger can be dropped, so process() with an empty heap still
        // integrates up to it.
        latestTriggerTime_ = std::max(latestTriggerTime_, time);
        Trigger trigger;
        trigger.time = time;
        trigger.inputTime = inputTime;
        trigger.tag = tag;
        triggers_.push_back(trigger);
        std::push_heap(triggers_.begin(), triggers_.end(), Later());
        // The bound is checked after the push, so the dropped entry is the earliest trigger, which
        // may be the one just added.
        if (triggerBound_.exceeded(triggers_.size())) {
            if (triggerBound_.countDrop()) util::warn("dropping output triggers");
            popTrigger();
        }
        process();
    }

    void popTrigger() {
        std::pop_heap(triggers_.begin(), triggers_.end(), Later());
        triggers_.pop_back();
    }

    // Caller holds inputMutex_.
    void process() {
        // Example: with outputQueueDelaySeconds 0.1 and newest IMU time 5.25, an output at 5.1 is
        // taken (5.15 > 5.1) and one at 5.2 waits.
        while (!pendingOutputs_.empty() &&
            newestImuTime_ - p_.outputQueueDelaySeconds > pendingOutputs_.front().output.time) {
            processOutput(pendingOutputs_.front());
            pendingOutputs_.pop_front();
        }
        // Without a base nothing is served; queued triggers stay until a base is taken.
        if (!hasBackEndOutput_) return;
        if (triggers_.empty()) {
            // Only advances the integration.
            propagator_.predict(latestTriggerTime_);
            return;
        }
        // Every trigger the data reaches: those that waited for this output
        // too, not one per later input.
        while (!triggers_.empty() && serveTrigger()) {
        }
    }

    void processOutput(const PendingOutput& pending) {
        const Output& output = pending.output;
        // With no previous base (first output, or after a lost one) the new output's own time is
        // the cut-off, so every older trigger goes.
        const double reference = hasBackEndOutput_ ? lastBackEndOutput_.time : output.time;
        // Triggers older than the previous base can no longer be served.
        std::vector<Trigger> kept;
        for (const Trigger& trigger : triggers_) {
            if (!(trigger.time < reference)) kept.push_back(trigger);
        }
        // Filtering breaks the heap layout, hence make_heap, done only when something was removed.
        if (kept.size() != triggers_.size()) {
            triggers_ = std::move(kept);
            std::make_heap(triggers_.begin(), triggers_.end(), Later());
        }

        const double lastTriggerTimeBefore = lastTriggerTime_;
        // These triggers fall before the new base, so they are served from the old base before
        // applyOutput replaces it; one that still cannot be served is dropped, since only newer
        // bases follow.
        while (!triggers_.empty() && triggers_.front().time < output.time) {
            const Trigger trigger = triggers_.front();
            // A trigger earlier than one already served would put outputs out of time order.
            if (trigger.time < lastTriggerTime_) {
                util::warn("unexpected trigger time, discarding");
                popTrigger();
            } else if (!serveTrigger()) {
                util::warnf("discarding trigger %.6f", trigger.time);
                popTrigger();
            }
        }

        double d = 0;
        // Example: bases at 9.9 and 10.0 with outputSmoothingRate 10 give d = 0.01.
        if (p_.smoothOutputCorrections && lastTriggerTimeBefore >= 0) {
            d = (output.time - lastBackEndOutput_.time) / static_cast<double>(p_.outputSmoothingRate);
        }
        propagator_.applyOutput(output, d, p_.outputSmoothingMaxJump);
        lastBackEndOutput_ = output;
        servedUntil_ = pending.servedUntil;
        hasBackEndOutput_ = true;
        // Forces a fresh pixel-cleared copy for the new base even if its point-cloud pointer
        // equals the previous one's.
        pixelClearedPointCloud_.reset();
    }

    // Serves the earliest trigger; false (the trigger stays queued) when the
    // propagation cannot reach it yet.
    bool serveTrigger() {
        const Trigger trigger = triggers_.front();
        // Predicted before the checks, so the integration advances even when the trigger must
        // wait.
        const MotionState s = propagator_.predict(trigger.time);
        if (!s.usable() || trigger.time > newestImuTime_ || trigger.time > servedUntil_) return false;

        // Everything not overwritten below, such as status, covariances, biases and the lists,
        // comes from the base.
        Output o = lastBackEndOutput_;
        o.setPosition(s.position);
        o.setOrientation(s.orientation);
        o.setVelocity(s.velocity);
        o.angularVelocity = s.angularVelocity.cast<float>();
        o.acceleration = s.acceleration.cast<float>();
        o.tag = trigger.tag;
        o.time = trigger.inputTime;
        lastTriggerTime_ = trigger.time;

        if (p_.outputOnImuSamples && o.poseTrailSize() >= 1) {
            // Example: output time 2.0 with offset −0.05 gives t0 = 1.95; with trail entry 1 at
            // 1.97, t0 becomes 1.97, so entry 0 is never older than entry 1.
            double t0 = o.time + timeOffset_.load();
            if (o.poseTrailSize() >= 2) t0 = std::max(o.poseTrailTime(1), t0);
            // On a copy: the back-end output's trail is shared with outputs
            // handed out before.
            o.setPoseTrail(std::make_shared<Output::PoseTrail>(*o.poseTrailData()));
            o.setPoseTrailPose(0, t0, o.position(), o.orientation());
        }
        if (o.pointCloud) o.pointCloud = pixelClearedPointCloud(o.pointCloud);

        // Popped while holding inputMutex_ alone; outputMutex_ is taken afterwards, keeping the
        // input-then-output order.
        popTrigger();
        std::lock_guard<std::mutex> lock(outputMutex_);
        // Kept so repeatLastAsLost repeats what the consumer last received, not the base.
        lastQueuedOutput_ = o;
        hasQueuedOutput_ = true;
        pushReady(std::move(o));
        return true;
    }

    // One copy per back-end output with every pixel at (−1, −1), shared by its
    // trigger outputs.
    std::shared_ptr<Output::PointList> pixelClearedPointCloud(const std::shared_ptr<Output::PointList>& points) {
        // Compared by pointer, so all trigger outputs of one base share a single copy and the
        // source list is never modified.
        if (!pixelClearedPointCloud_ || pixelClearedSource_ != points) {
            auto cleared = std::make_shared<Output::PointList>(*points);
            for (PointFeature& point : *cleared) point.pixelX = point.pixelY = -1;
            pixelClearedPointCloud_ = cleared;
            pixelClearedSource_ = points;
        }
        return pixelClearedPointCloud_;
    }

    // Caller holds outputMutex_.
    void pushReady(Output&& output) {
        readyOutputs_.push_back(std::move(output));
        // A consumer that stops popping loses its oldest outputs first.
        if (readyBound_.exceeded(readyOutputs_.size())) {
            if (readyBound_.countDrop()) util::warn("dropping ready outputs");
            readyOutputs_.pop_front();
        }
    }

    // Declared before p_ and propagator_, which are built from it, so member order initialises it
    // first.
    const Parameters parameters_;
    const ParametersOdometry& p_;
    OutputPropagator propagator_;
    std::vector<Trigger> triggers_;
    util::QueueBound triggerBound_;
    double newestImuTime_ = kNever;
    double latestTriggerTime_ = kNever;
    // Newest served trigger time, for the ordering check and the start of smoothing.
    double lastTriggerTime_ = kNever;
    // Atomic because setTimeOffset runs on the processing thread without taking inputMutex_.
    std::atomic<double> timeOffset_{0.0};
    Output lastBackEndOutput_;
    double servedUntil_ = std::numeric_limits<double>::infinity();  // of lastBackEndOutput_
    bool hasBackEndOutput_ = false;
    std::deque<PendingOutput> pendingOutputs_;
    util::QueueBound pendingBound_;
    std::deque<Output> readyOutputs_;
    util::QueueBound readyBound_;
    Output lastQueuedOutput_;
    bool hasQueuedOutput_ = false;
    std::shared_ptr<Output::PointList> pixelClearedPointCloud_;
    std::shared_ptr<Output::PointList> pixelClearedSource_;
    // Always taken in this order; popOutput takes outputMutex_ alone.
    std::mutex inputMutex_;
    std::mutex outputMutex_;
};

}  // namespace

FrontEnd::~FrontEnd() = default;

std::unique_ptr<FrontEnd> FrontEnd::build(const Parameters& parameters) {
    checkOutputQueueParameters(parameters);
    return std::make_unique<FrontEndImpl>(parameters);
}

}  // namespace odometry
