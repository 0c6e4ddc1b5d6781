// The one implementation of quorvane::Replay and api::InternalReplay:
// construction (configuration, calibration, videos, engine, filter chain)
// and the driver (reading, the queue "replayQueue", pacing, ending).
//
// Threads. The reading thread (the caller of replayOneLine / runReplay, or
// replayThread_) owns the filter chain and the ending of the replay. The
// queue worker runs the sample tasks: pacing, the dispatch into the engine
// and the sample callbacks. Outputs arrive on the queue worker or on the
// engine's output thread. Shared between them: the atomic flags, the first
// task failure and the replay thread's error (failureMutex_) and the replay
// thread (threadMutex_, never held while joining).
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "replay/input_chain.hpp"
#include "replay/input_jsonl.hpp"
#include "replay/replay_video_setup.hpp"
#include "replay/toggled_filters.hpp"
#include "replay_driver/auxiliary_camera.hpp"
#include "replay_driver/internal_replay.hpp"
#include "replay_driver/latency_tracker.hpp"
#include "replay_driver/replay_builder_data.hpp"
#include "replay_driver/replay_configuration.hpp"
#include "replay_driver/replay_outputs.hpp"
#include "replay_driver/replay_pacer.hpp"
#include "replay_driver/sample_dispatch.hpp"
#include "util/bounded_processing_queue.hpp"
#include "util/error.hpp"
#include "util/threads.hpp"
#include "util/timing_stats.hpp"

namespace api {
namespace {

// Passed to util::throwCheckFailure when the built engine does not implement InternalAPI.
constexpr int kCheckEngineKind = 4204;

// The replay whose thread, task or output callback runs on this thread.
thread_local const void* ownReplay = nullptr;

// Marks the current thread as belonging to a replay for one scope, and restores the previous mark
// when the scope ends. Nested scopes therefore unwind correctly, for example an output callback
// delivered inside a sample task. close() reads the mark to refuse calls from the replay's own
// threads. Copying is deleted because a copy would restore the mark twice.
class OwnThread {
public:
    explicit OwnThread(const void* replay) : previous_(ownReplay) { ownReplay = replay; }
    ~OwnThread() { ownReplay = previous_; }
    OwnThread(const OwnThread&) = delete;
    OwnThread& operator=(const OwnThread&) = delete;

private:
    const void* previous_;
};

// Rejects negative sizes and passes zero and positive sizes through unchanged. For example, -1
// throws "replayQueueSize = -1: must not be negative".
std::size_t queueCapacity(int size) {
    if (size < 0) {
        throw std::invalid_argument("replayQueueSize = " + std::to_string(size) + ": must not be negative");
    }
    return static_cast<std::size_t>(size);
}

void checkAffinity(const std::string& cpus) {
    try {
        util::checkCpuAffinity(cpus);
    } catch (const std::exception& error) {
        throw std::invalid_argument(
            "replayCpuAffinity = \"" + cpus + "\": not a usable CPU list (" + std::string(error.what()) + ")");
    }
}

// The constructor fills the members in dependency order: parameters, queue, timing tables,
// calibration, input, videos, engine, input chain, then pacer.
class InternalReplayImpl : public InternalReplay {
public:
    explicit InternalReplayImpl(ReplayBuilderData& data);
    ~InternalReplayImpl() override;

    void startReplay() override;
    void runReplay() override;
    bool replayOneLine() override;
    void setPlaybackSpeed(double speed) override;
    // The flag is read when a sample is enqueued, not when its task runs. A change therefore
    // applies only to samples read after it.
    void setDryRun(bool dryRun) override { vioInputEnabled_ = !dryRun; }
    void setOutputCallback(OutputCallback callback) override;
    void setExtendedOutputCallback(ExtendedOutputCallback callback) override;
    void close() override;
    // The counter is shared out of the engine, so it stays readable after endReplay has released
    // vio_. It reads 0 before the engine exists.
    std::uint64_t droppedOutputs() const override { return droppedOutputs_ ? droppedOutputs_->load() : 0; }

    void setRawSampleCallback(RawSampleCallback callback) override { rawSampleCallback_ = std::move(callback); }
    void setTimedSampleCallback(TimedSampleCallback callback) override { timedSampleCallback_ = std::move(callback); }
    // This is a no-op once endReplay has cleared internal_.
    void setVisualizationEnabled(bool enabled) override {
        if (internal_) internal_->setVisualizationEnabled(enabled);
    }
    void connectDebugAPI(odometry::DebugAPI& debugApi) override {
        if (internal_) internal_->connectDebugAPI(debugApi);
    }
    void toggleInputFilter(int kind) override;
    std::shared_ptr<CommandLineParameters> parameters() override { return parameters_; }
    quorvane::Vio* vioApi() override { return vio_.get(); }

private:
    void enqueueSample(std::shared_ptr<const odometry::InputSample> sample, bool feed);
    void runTask(const odometry::InputSample& sample, bool feed);
    void rethrowTaskFailure();
    // Every queued sample reaches the engine, which is then shut down.
    // Shuts the engine down; what its close() threw (an output file not
    // written), null when nothing.
    std::exception_ptr endReplay();
    // A failure that another one overrides, on standard error.
    static void reportAside(const std::exception_ptr& failure);
    void setOutputCallbacks();
    void buildEngine(ReplayBuilderData& data, odometry::ReplayVideoInputs& videos, const std::string& calibration);

    std::shared_ptr<CommandLineParameters> parameters_;
    std::atomic<bool> vioInputEnabled_{true};
    // Guards replayThread_ only. threadError_ is guarded by failureMutex_.
    std::mutex threadMutex_;
    std::unique_ptr<std::thread> replayThread_;
    std::exception_ptr threadError_;
    std::unique_ptr<util::BoundedProcessingQueue> replayQueue_;
    std::atomic<double> playbackSpeed_{1.0};
    // stopRequested_ is set by close() and makes the next replayOneLine end the replay. finished_
    // is set by endReplay and makes every later replayOneLine return false at once.
    std::atomic<bool> started_{false}, stopRequested_{false}, finished_{false};
    RawSampleCallback rawSampleCallback_;
    TimedSampleCallback timedSampleCallback_;
    std::unique_ptr<odometry::VideoInput> rgbVideoInput_;
    AuxiliaryCamera auxiliaryCamera_;
    std::shared_ptr<LatencyTracker> latencyTracker_;
    std::unique_ptr<ReplayOutputs> outputs_;
    std::unique_ptr<quorvane::Vio> vio_;
    // The same object as vio_, seen as InternalAPI. It is cleared together with vio_ in endReplay.
    InternalAPI* internal_ = nullptr;
    std::shared_ptr<const std::atomic<std::uint64_t>> droppedOutputs_;
    std::shared_ptr<odometry::InputJSONL> inputJsonl_;
    std::shared_ptr<odometry::InputFilter> inputChain_;
    std::shared_ptr<odometry::InputFilterGnssPause> gnssPauseFilter_;
    std::shared_ptr<odometry::InputFilterSimulatedOcclusion> simulatedOcclusionFilter_;
    // Shared by the dispatch and the input chain, so both see the same camera order.
    std::shared_ptr<std::vector<int>> cameraIndices_;
    std::shared_ptr<util::TimingStats> replayTiming_;
    std::unique_ptr<ReplayPacer> pacer_;
    std::unique_ptr<SampleDispatch> dispatch_;
    std::mutex failureMutex_;
    std::exception_ptr taskFailure_;
    // Lets runTask and rethrowTaskFailure test for a failure without taking failureMutex_. It
    // stays true after the failure has been rethrown.
    std::atomic<bool> taskFailed_{false};
};

InternalReplayImpl::InternalReplayImpl(ReplayBuilderData& data) {
    parameters_ = loadReplayParameters(data);
    const odometry::Parameters& p = parameters_->parameters;
    replayQueue_ =
        std::make_unique<util::BoundedProcessingQueue>(queueCapacity(p.odometry.replayQueueSize), "replayQueue");
    // Without timingStats, replayTiming_ and latencyTracker_ stay null and are passed on as null
    // to the outputs and the dispatch.
    if (p.odometry.timingStats) {
        // Tables that a running engine writes to are shared, never replaced.
        util::ensureGlobalTimingStats(p.odometry.perFrameTiming);
        replayTiming_ = std::make_shared<util::TimingStats>("Replay", p.odometry.perFrameTiming);
        latencyTracker_ = std::make_shared<LatencyTracker>(p.odometry.perFrameTiming);
    }
    const std::string calibration = replayCalibration(data, *parameters_);
    inputJsonl_ = odometry::InputJSONL::build(data.dataFolder, *parameters_, parameters_->recordingInitSeconds >= 0);
    odometry::ReplayVideoInputs videos =
        odometry::setupVideoInputs(data.ffmpeg, *parameters_, *inputJsonl_, data.dataFolder, calibration);
    cameraIndices_ = std::make_shared<std::vector<int>>(videos.cameraIndices);
    rgbVideoInput_ = std::move(videos.rgbVideoInput);
    buildEngine(data, videos, calibration);
    inputChain_ =
        odometry::buildInputChain(inputJsonl_, cameraIndices_, std::move(videos.setup), *parameters_, data.dataFolder);
    pacer_ = std::make_unique<ReplayPacer>(data.clock);
    const std::string& cpus = p.odometry.replayCpuAffinity;
    if (!cpus.empty()) {
        checkAffinity(cpus);
        // Queued before any sample, so the affinity is applied on the queue worker before the
        // first sample task runs there.
        replayQueue_->enqueue([cpus] { util::setCpuAffinity(cpus); }, true);
    }
}

// Configures the engine builder with the calibration and one scale and output width per entry of
// cameraSizes, in that order. It then builds the engine, checks it implements InternalAPI, and
// creates the outputs and the dispatch around it.
void InternalReplayImpl::buildEngine(
    ReplayBuilderData& data, odometry::ReplayVideoInputs& videos, const std::string& calibration) {
    data.vioBuilder.setCalibrationJSON(calibration);
    BuilderData& engine = engineBuilderData(data);
    // Clearing first keeps earlier contents of the shared engine builder data from being appended
    // to.
    engine.cameraScales.clear();
    engine.cameraWidths.clear();
    for (const auto& entry : videos.setup->cameraSizes) {
        engine.cameraScales.push_back(entry.second.scale);
        engine.cameraWidths.push_back(entry.second.outputWidth);
    }
    // The auxiliary camera is read from the calibration only when an RGB video exists.
    if (rgbVideoInput_) auxiliaryCamera_ = readCalibrationCameras(calibration);
    // The builder data's engineFactory is used when set, otherwise the builder's own build().
    vio_ = data.engineFactory ? data.engineFactory(data.vioBuilder) : data.vioBuilder.build();
    internal_ = dynamic_cast<InternalAPI*>(vio_.get());
    if (internal_ == nullptr) util::throwCheckFailure(kCheckEngineKind);
    droppedOutputs_ = internal_->droppedOutputCount();
    outputs_ = std::make_unique<ReplayOutputs>(latencyTracker_);
    dispatch_ = std::make_unique<SampleDispatch>(
        *internal_, parameters_->parameters, cameraIndices_, rgbVideoInput_ != nullptr, latencyTracker_, replayTiming_);
}

// Errors from close() are printed rather than thrown, since this is a destructor. If no replay was
// started or ended, the engine is shut down only by the reset below.
InternalReplayImpl::~InternalReplayImpl() {
    try {
        close();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "Quorvane ERROR: %s\n", error.what());
    }
    // The engine before the queue and the dispatch: its shutdown may still
    // deliver outputs.
    vio_.reset();
    dispatch_.reset();
    replayQueue_.reset();
}

// A second call while a thread exists only warns. The thread stores the first exception it ends
// with in threadError_, and close() rethrows it after joining.
void InternalReplayImpl::startReplay() {
    std::lock_guard<std::mutex> lock(threadMutex_);
    if (replayThread_) {
        util::warn("Replay thread already exists!");
        return;
    }
    replayThread_ = std::make_unique<std::thread>([this] {
        OwnThread own(this);
        try {
            runReplay();
        } catch (...) {
            std::lock_guard<std::mutex> lock(failureMutex_);
            if (!threadError_) threadError_ = std::current_exception();
        }
    });
}

// Exceptions from replayOneLine propagate after it has already ended the replay.
void InternalReplayImpl::runReplay() {
    while (replayOneLine()) {
    }
}

// Reads and enqueues one sample per call, and returns false once the input or a stop request ends
// it. On any error it ends the replay, prints the engine's close failure and rethrows. Example:
// the input ends, the last queued task threw X and the engine's close threw Y; then X is rethrown
// and Y printed.
bool InternalReplayImpl::replayOneLine() {
    if (finished_) return false;
    started_ = true;
    try {
        rethrowTaskFailure();
        // A fresh sample each time, because the queued task keeps its own by shared pointer.
        auto sample = std::make_shared<odometry::InputSample>();
        if (!stopRequested_ && inputChain_->next(*sample)) {
            enqueueSample(std::move(sample), vioInputEnabled_);
            return true;
        }
    } catch (...) {
        reportAside(endReplay());
        throw;
    }
    const std::exception_ptr closeFailure = endReplay();
    // The error that ended the replay comes first; an output file the engine
    // could not write is raised when nothing else is.
    try {
        rethrowTaskFailure();
    } catch (...) {
        reportAside(closeFailure);
        throw;
    }
    if (closeFailure) std::rethrow_exception(closeFailure);
    return false;
}

// Exceptions not derived from std::exception are swallowed without output.
void InternalReplayImpl::reportAside(const std::exception_ptr& failure) {
    if (!failure) return;
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Quorvane ERROR: %s\n", e.what());
    } catch (...) {
    }
}

void InternalReplayImpl::enqueueSample(std::shared_ptr<const odometry::InputSample> sample, bool feed) {
    // The lambda owns the sample through the shared pointer, so the sample lives until its task
    // has run.
    replayQueue_->enqueue([this, sample = std::move(sample), feed] { runTask(*sample, feed); }, false);
}

// Runs the raw callback before pacing and the dispatch after it. The timed callback then receives
// the wait the pacer returned. Any exception is stored instead of thrown, which lets the queue
// worker keep going.
void InternalReplayImpl::runTask(const odometry::InputSample& sample, bool feed) {
    OwnThread own(this);
    // After a failure the remaining queued samples are dropped.
    if (taskFailed_) return;
    try {
        if (rawSampleCallback_) rawSampleCallback_(sample);
        // Whether the sample carries frames is passed to the pacer, together with the speed read
        // at this moment, so speed changes apply to the next task.
        const double wait = pacer_->pace(sample.time, static_cast<bool>(sample.frames), playbackSpeed_);
        if (feed) dispatch_->dispatch(sample);
        if (timedSampleCallback_) timedSampleCallback_(sample, wait);
    } catch (...) {
        std::lock_guard<std::mutex> lock(failureMutex_);
        taskFailure_ = std::current_exception();
        taskFailed_ = true;
    }
}

// The stored failure is exchanged for null, so each failure is raised once. taskFailed_ stays set,
// so queued tasks keep being skipped and later calls return without throwing.
void InternalReplayImpl::rethrowTaskFailure() {
    if (!taskFailed_) return;
    std::exception_ptr failure;
    {
        std::lock_guard<std::mutex> lock(failureMutex_);
        failure = std::exchange(taskFailure_, nullptr);
    }
    if (failure) std::rethrow_exception(failure);
}

// Finish sets finished_ on every exit, including an exception, so only the first call does the
// work and later calls return null.
std::exception_ptr InternalReplayImpl::endReplay() {
    struct Finish {
        std::atomic<bool>& finished;
        ~Finish() { finished = true; }
    } finish{finished_};
    if (finished_) return nullptr;
    // Tasks keep their failures to themselves, so this barrier cannot throw.
    replayQueue_->enqueue({}, true);
    // The dispatch stays (unused from now on): outputs of the engine's
    // shutdown still read its depth flags. An output file the engine could
    // not write ends the replay with its error, after the shutdown.
    std::exception_ptr closeFailure;
    try {
        vio_->close();
    } catch (...) {
        closeFailure = std::current_exception();
    }
    // From here on internal_ is null, so setVisualizationEnabled, connectDebugAPI and the
    // frame-set callback setup do nothing.
    vio_.reset();
    internal_ = nullptr;
    const std::uint64_t dropped = droppedOutputs();
    if (dropped > 0) {
        util::warnf(
            "%llu outputs dropped: the engine found every one of its pooled outputs held elsewhere (keep "
            "copies of what you need from an output, not the outputs).",
            static_cast<unsigned long long>(dropped));
    }
    return closeFailure;
}

// Refused on the replay's own threads, because the join and the queue barrier below would then
// wait for the calling thread itself. Calling it again is harmless: the thread and its error have
// been moved out.
void InternalReplayImpl::close() {
    if (ownReplay == this) {
        util::throwError(
            "Replay::close() called from the replay's own thread (its replay thread, a sample callback or an "
            "output callback); close the replay from another thread.");
    }
    // The barrier comes before the stop flag, so samples already queued finish. The reading thread
    // then stops at its next replayOneLine.
    replayQueue_->enqueue({}, true);
    stopRequested_ = true;
    // Joined without the lock: the thread takes the failure lock on its way out.
    std::unique_ptr<std::thread> thread;
    {
        std::lock_guard<std::mutex> lock(threadMutex_);
        thread = std::move(replayThread_);
    }
    if (thread && thread->joinable()) thread->join();
    std::exception_ptr error;
    {
        std::lock_guard<std::mutex> lock(failureMutex_);
        error = std::exchange(threadError_, nullptr);
    }
    if (error) std::rethrow_exception(error);
}

// A negative speed with liveReplay only warns; the value is stored either way.
void InternalReplayImpl::setPlaybackSpeed(double speed) {
    if (parameters_->parameters.odometry.liveReplay && speed < 0) {
        util::warn("Should use positive playback speed with liveReplay.");
    }
    playbackSpeed_ = speed;
}

// The engine's callback is installed again each time. Once endReplay has released vio_, nothing is
// installed.
void InternalReplayImpl::setOutputCallback(OutputCallback callback) {
    outputs_->setOutputCallback(std::move(callback));
    setOutputCallbacks();
}

void InternalReplayImpl::setExtendedOutputCallback(ExtendedOutputCallback callback) {
    outputs_->setExtendedOutputCallback(std::move(callback));
    setOutputCallbacks();
    if (internal_) {
        internal_->setFrameSetCallback(
            [this](const std::shared_ptr<tracker::FrameSet>& frameSet) { outputs_->keepFrameSet(frameSet); });
    }
}

// The depth flags are read at each output. A null dispatch counts as neither first-frame depth nor
// aligned.
void InternalReplayImpl::setOutputCallbacks() {
    if (!vio_) return;
    vio_->setOutputCallback([this](std::shared_ptr<const quorvane::VioOutput> output) {
        OwnThread own(this);
        const SampleDispatch* dispatch = dispatch_.get();
        outputs_->deliver(output, dispatch && dispatch->firstFrameIsDepth(), dispatch && dispatch->depthAligned());
    });
}

// 0 toggles the GNSS pause and 1 the simulated occlusion; other values are ignored. The first
// toggle of a kind wraps the current chain head, so filters stack in the order first toggled, and
// later toggles only flip them.
void InternalReplayImpl::toggleInputFilter(int kind) {
    if (kind == 0) {
        if (!gnssPauseFilter_) {
            gnssPauseFilter_ = odometry::InputFilterGnssPause::build(inputChain_);
            inputChain_ = gnssPauseFilter_;
        }
        gnssPauseFilter_->toggle();
    } else if (kind == 1) {
        if (!simulatedOcclusionFilter_) {
            simulatedOcclusionFilter_ =
                odometry::InputFilterSimulatedOcclusion::build(inputChain_, parameters_->parameters.tracker);
            inputChain_ = simulatedOcclusionFilter_;
        }
        simulatedOcclusionFilter_->toggle();
    }
}

}  // namespace

// The only place an InternalReplayImpl is made.
std::unique_ptr<InternalReplay> buildInternalReplay(ReplayBuilderData& data) {
    return std::make_unique<InternalReplayImpl>(data);
}

}  // namespace api
