#include "odometry/input/sample_sync.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "odometry/input/held_clock_step.hpp"
#include "odometry/input/imu_clock_check.hpp"
#include "parameters/parameter_checks.hpp"
#include "util/error.hpp"
#include "util/queue_bound.hpp"
#include "util/sample_rate.hpp"
#include "util/threads.hpp"
#include "util/worker_failure.hpp"

namespace odometry {

namespace {

// Lidar samples further than this before the IMU sample that carries their
// frame are discarded.
constexpr double kLidarMaxAgeSeconds = 3.0;
// Steps backwards in time larger than this print the monotonicity warning.
constexpr double kLargeBackwardJumpSeconds = 100.0;
// A forward step between IMU samples larger than this is reported as a gap.
constexpr double kImuGapSeconds = 0.1;
// A frame set taken this long before the IMU sample it would be fused with
// has no IMU data of its own time: it is dropped.
constexpr double kUncoveredFrameSeconds = 0.25;
// Frames ahead of the IMU data (or, without a worker, behind it) by more
// than this name that as the likely cause of a frame drop.
constexpr double kFramesAheadSeconds = 0.05;
// A frame set stamped more than this after both the newest IMU data and the
// newest frame set is a step of the frames' clock: held until the frames
// show whether it lasts (frames continue from it over the IMU clock check's
// window, or the IMU data reaches its time), dropped as a lone bad time when
// the next set is back on the clock. Admitted before the IMU data reached it,
// a lone bad time would become the newest set and discard every set after
// it up to its time. Generous, so that frames after a pause of the camera,
// with the IMU lagging, are held at most briefly.
constexpr double kFrameStepSeconds = 1.0;
constexpr std::size_t kFrameRateRing = 15;
// An unarmed frame-output deadline.
constexpr double kNoDeadline = std::numeric_limits<double>::infinity();

// Heap order: the entry with the smallest time on top.
struct Later {
    template <typename T>
    bool operator()(const T& a, const T& b) const {
        return a.time > b.time;
    }
};

template <typename T, typename A>
void pushHeap(std::vector<T, A>& heap, const T& entry) {
    heap.push_back(entry);
    std::push_heap(heap.begin(), heap.end(), Later());
}

template <typename T, typename A>
void popHeap(std::vector<T, A>& heap) {
    std::pop_heap(heap.begin(), heap.end(), Later());
    heap.pop_back();
}

double steadySeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

class SampleSyncImplementation : public SampleSync {
public:
    SampleSyncImplementation(
        const Parameters& parameters, const Callback& callback, const Clock& clock, const OverdueCallback& overdue)
        : p_(parameters.odometry),
          threaded_(p_.vioThread),
          callback_(callback),
          overdue_(overdue),
          clock_(clock ? clock : Clock(steadySeconds)),
          lidarBound_(p_.lidarQueueSize),
          poseBound_(p_.externalSampleQueueSize),
          barometerBound_(p_.sampleQueueSize),
          magnetometerBound_(p_.sampleQueueSize),
          altitudeBound_(p_.sampleQueueSize),
          headingBound_(p_.sampleQueueSize),
          speedBound_(p_.externalSampleQueueSize),
          triggerBound_(p_.triggerQueueSize),
          velocityBound_(p_.externalSampleQueueSize),
          // Far above what the readiness rule lets pile up; reached only when
          // processing stalls or never starts (no frames, no frame limit).
          imuBound_(util::QueueBound::growing(
              std::max<std::size_t>(util::QueueBound::kUnlimitedCapacity, 2 * std::size_t(p_.sampleQueueSize)))),
          aheadFrames_(kFrameStepSeconds, ImuClockCheck::kJumpWindowSeconds,
              std::max<std::size_t>(1, static_cast<std::size_t>(p_.frameQueueSize)),
              util::format("frame sets stamped more than %.1f s ahead of the IMU data and the frame sets before them "
                           "(lone bad times)",
                  kFrameStepSeconds)),
          inputFrameTimes_(kFrameRateRing),
          processedFrameTimes_(kFrameRateRing) {
        if (threaded_) worker_ = std::thread([this] { workerThread(); });
    }

    ~SampleSyncImplementation() override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopRequested_ = true;
        }
        changed_.notify_all();
        if (worker_.joinable()) worker_.join();
    }

    void addImu(const ImuSample& sample) final {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            failure_.rethrowIfFailed();
            const double t = sample.time;
            if (!finiteTime(t, "IMU sample")) return;
            if (imuReceived_) {
                if (t == newestImuTime_ && duplicateImu_.shouldPrint()) {
                    util::warnf("Duplicate IMU timestamps, count %zu", std::size_t(duplicateImu_.count()));
                }
                if (t < newestImuTime_ - kLargeBackwardJumpSeconds && !timestampWarned_) {
                    util::warnf("IMU timestamps should increase monotonically, but %fs was followed by %fs.",
                        newestImuTime_, t);
                    timestampWarned_ = true;
                }
            }
            if (imuSamples_.empty()) {
                imuReceived_ = true;
                newestImuTime_ = t;
            } else {
                if (t - newestImuTime_ > kImuGapSeconds && framesAccepted_ > 0) {
                    util::warnf("Large time gap between IMU samples: %.4fs", t - newestImuTime_);
                    util::warn("  Gaps in IMU data may cause frame drops and degrade VIO accuracy.");
                }
                newestImuTime_ = std::max(newestImuTime_, t);
            }
            // Frame sets held for a step ahead whose time the IMU data has
            // reached were early, not wrong.
            if (!aheadFrames_.empty() && aheadFrames_.entries().front().time - frameTimeShift_ <= newestImuTime_) {
                admitHeldFrames();
            }
            pushHeap(imuSamples_, sample);
            if (imuBound_.exceeded(imuSamples_.size())) {
                if (imuBound_.countDrop()) util::warn("dropping imuSamples");
                popHeap(imuSamples_);
            }
        }
        changed_.notify_all();
        if (!threaded_) drain();
    }

    void addBarometer(double time, double pressureHectopascals, Optional<double> temperatureKelvins) final {
        std::lock_guard<std::mutex> lock(mutex_);
        failure_.rethrowIfFailed();
        if (!finiteTime(time, "barometer sample")) return;
        BarometerSample sample;
        sample.time = time;
        sample.pressureHectopascals = pressureHectopascals;
        sample.temperatureKelvins = temperatureKelvins;
        pushFifo(barometerSamples_, sample, barometerBound_, "dropping barometerSamples");
    }

    void addMagnetometer(double time, const Eigen::Vector3d& magneticField) final {
        std::lock_guard<std::mutex> lock(mutex_);
        failure_.rethrowIfFailed();
        // A non-finite time would also hold every later sample back.
        if (!finiteTime(time, "magnetometer sample")) return;
        MagnetometerSample sample;
        sample.time = time;
        sample.magneticField = magneticField;
        sample.worldMagneticField = worldMagneticField_;
        pushFifo(magnetometerSamples_, sample, magnetometerBound_, "dropping magnetometerSamples");
    }

    void setWorldMagneticField(double, const Eigen::Vector3d& field) final {
        std::lock_guard<std::mutex> lock(mutex_);
        failure_.rethrowIfFailed();
        worldMagneticField_ = field;
    }

    void addLidar(const std::shared_ptr<util::LidarSample>& sample) final {
        if (!sample) throw std::invalid_argument("SampleSync::addLidar: no lidar sample");
        std::lock_guard<std::mutex> lock(mutex_);
        failure_.rethrowIfFailed();
        if (!finiteTime(sample->time, "lidar sample")) return;
        pushFifo(lidarSamples_, sample, lidarBound_, "dropping lidarSamples");
    }

    void addAltitude(double time, float altitude) final {
        std::lock_guard<std::mutex> lock(mutex_);
        failure_.rethrowIfFailed();
        if (!finiteTime(time, "altitude sample")) return;
        AltitudeSample sample;
        sample.time = time;
        sample.altitude = altitude;
        sample.variance = 0.0;
        pushFifo(altitudeSamples_, sample, altitudeBound_, "dropping altitudeSamples");
    }

    void addHeading(double time, float headingDegrees) final {
        std::lock_guard<std::mutex> lock(mutex_);
        failure_.rethrowIfFailed();
        if (!finiteTime(time, "heading sample")) return;
        HeadingSample sample;
        sample.time = time;
        sample.heading = headingDegrees;
        pushFifo(headingSamples_, sample, headingBound_, "dropping headingSamples");
    }

    void addTrigger(double time, std::int32_t tag) final {
        std::lock_guard<std::mutex> lock(mutex_);
        failure_.rethrowIfFailed();
        if (!finiteTime(time, "trigger")) return;
        Trigger trigger;
        trigger.time = time;
        trigger.inputTime = time;
        trigger.tag = tag;
        pushBoundedHeap(triggers_, trigger, triggerBound_, "dropping triggers");
    }

    void addPose(const slam::PoseSampleMaybeWgs& sample) final {
        if (sample.kind != slam::PoseSample::GNSS && sample.kind != slam::PoseSample::EXTERNAL_POSE) {
            throw std::invalid_argument(
                "Pose sample kind " + std::to_string(sample.kind) + " is neither 0 (GNSS) nor 1 (external pose)");
        }
        std::lock_guard<std::mutex> lock(mutex_);
        failure_.rethrowIfFailed();
        if (!finiteTime(sample.time, "pose sample")) return;
        pushBoundedHeap(poseSamples_, sample, poseBound_, "dropping poseSamples");
    }

    void addVelocity(const VelocitySample& sample) final {
        std::lock_guard<std::mutex> lock(mutex_);
        failure_.rethrowIfFailed();
        if (!finiteTime(sample.time, "velocity sample")) return;
        pushFifo(velocitySamples_, sample, velocityBound_, "dropping velocitySamples");
    }

    void addSpeed(const SpeedSample& sample) final {
        std::lock_guard<std::mutex> lock(mutex_);
        failure_.rethrowIfFailed();
        if (!finiteTime(sample.time, "speed sample")) return;
        pushFifo(speedSamples_, sample, speedBound_, "dropping speedSamples");
    }

    void setFrameTimeShift(double shift) final {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            failure_.rethrowIfFailed();
            frameTimeShift_ = shift;
        }
        changed_.notify_all();
    }

    void runInSyncThread(const std::function<void()>& task, bool wait) final {
        {
            std::unique_lock<std::mutex> lock(mutex_);
            changed_.wait(lock, [this] { return !pendingTask_ || failure_.failed() || stopRequested_; });
            failure_.rethrowIfFailed();
            pendingTask_ = task;
        }
        changed_.notify_all();
        if (!threaded_) drain();
        if (wait) {
            std::unique_lock<std::mutex> lock(mutex_);
            changed_.wait(lock, [this] { return !pendingTask_ || failure_.failed() || stopRequested_; });
            failure_.rethrowIfFailed();
        }
    }

    void rethrowWorkerFailure() final { failure_.rethrowIfFailed(); }

    double armFrameOutputDeadline() final {
        std::lock_guard<std::mutex> lock(mutex_);
        failure_.rethrowIfFailed();
        const double limit = p_.maxFrameOutputGapSeconds;
        // Outputs come from processed IMU samples: one has been taken.
        if (!(limit > 0) || !p_.useFrames || !overdue_ || !imuReceived_) return kNoDeadline;
        frameOutputDeadline_ = std::max(takenImuTime_, lateFrameImuTime_) + limit;
        return frameOutputDeadline_;
    }

    void clearFrameOutputDeadline() final {
        std::lock_guard<std::mutex> lock(mutex_);
        failure_.rethrowIfFailed();
        frameOutputDeadline_ = kNoDeadline;
    }

    void addFrame(std::shared_ptr<tracker::FrameSet> frameSet) final;

private:
    // Members of the readiness rule and of one step; the mutex is held.
    bool isReady() const;
    bool takeSample(SyncedSample& out, bool& startedSnapshot);
    // The frame-output deadline has passed with no frame set before it;
    // takeOverdue disarms it and gives the newest IMU time.
    bool isOverdue() const;
    bool takeOverdue(double& newestImuTime);
    // The stages of takeSample: the task handed to the sync thread; the
    // frame set nearer to this IMU sample than to the next, with the lidar
    // samples up to it; the magnetometer rule; the pose samples and
    // triggers up to the sample's time.
    void runPendingTask();
    void warnImuOverflow();
    void attachFrameSet(SyncedSample& out, double t, double nextImuTime);
    void applyMagnetometerRule(SyncedSample& out, double t, double nextImuTime);
    void releasePosesAndTriggers(double t);
    // The stages of addFrame: waiting for room (blocking replay), the
    // frames' clock against the IMU's (false: held), the admission of a set:
    // the received-time check (false: discarded), the halving of a full
    // queue, the input-rate warning and the frame-rate limiter.
    void waitForFrameRoom(std::unique_lock<std::mutex>& lock);
    bool checkFrameClock(std::shared_ptr<tracker::FrameSet>& frameSet);
    void admitHeldFrames();
    void admitFrame(std::shared_ptr<tracker::FrameSet> frameSet);
    bool admitFrameTime(double t);
    void thinFrameQueue();
    void checkInputRate(double t);
    void limitFrameRate(std::int32_t frameNumber, double t);

    // One step: take a sample under the lock, run the callback outside it.
    bool step();
    // Steps until none is ready, one thread at a time (no worker).
    void drain();
    void workerThread();

    // False, with a rate-limited warning, for a NaN or infinite time.
    bool finiteTime(double time, const char* what) {
        if (std::isfinite(time)) return true;
        if (nonFiniteTimes_.shouldPrint()) {
            util::warnf("Discarded %s with a non-finite time, count %lld", what, nonFiniteTimes_.count());
        }
        return false;
    }

    template <typename T>
    static void pushFifo(std::deque<T>& queue, const T& entry, util::QueueBound& bound, const char* message) {
        queue.push_back(entry);
        if (!bound.exceeded(queue.size())) return;
        if (bound.countDrop()) util::warn(message);
        queue.pop_front();
    }

    template <typename T, typename A>
    static void pushBoundedHeap(std::vector<T, A>& heap, const T& entry, util::QueueBound& bound, const char* message) {
        pushHeap(heap, entry);
        if (!bound.exceeded(heap.size())) return;
        if (bound.countDrop()) util::warn(message);
        popHeap(heap);
    }

    const ParametersOdometry& p_;
    const bool threaded_;
    Callback callback_;
    OverdueCallback overdue_;
    Clock clock_;

    bool stopRequested_ = false;
    bool started_ = false;
    std::function<void()> pendingTask_;
    double frameTimeShift_ = 0.0;
    std::uint64_t framesAccepted_ = 0;
    bool imuReceived_ = false;
    double newestImuTime_ = 0.0;
    bool inputRateWarned_ = false;
    bool timestampWarned_ = false;
    std::uint64_t frameDropEvents_ = 0;
    double firstFrameTime_ = -1.0;
    double firstFrameWallTime_ = -1.0;
    double lastFrameTime_ = -std::numeric_limits<double>::infinity();
    double frameOutputDeadline_ = kNoDeadline;
    // The IMU sample taken last, and the newest IMU sample received when the
    // last frame set that came after the IMU data of its time was admitted.
    double takenImuTime_ = -std::numeric_limits<double>::infinity();
    double lateFrameImuTime_ = -std::numeric_limits<double>::infinity();

    util::QueueBound lidarBound_, poseBound_, barometerBound_, magnetometerBound_, altitudeBound_, headingBound_,
        speedBound_, triggerBound_, velocityBound_, imuBound_;
    std::int32_t imuBufferFullCount_ = 0;
    // The newest IMU sample processed because the IMU buffer was full, not
    // because frames had reached it (-inf: none).
    double overflowImuTime_ = -std::numeric_limits<double>::infinity();
    util::WarningThrottle duplicateFrames_{10};
    util::WarningThrottle duplicateImu_{50};
    util::WarningThrottle magnetometerDiscards_{10};
    util::WarningThrottle lidarDiscards_{10};
    util::WarningThrottle uncoveredFrames_{10};
    util::WarningThrottle overtakenFrames_{10};
    util::WarningThrottle nonFiniteTimes_{10};

    std::deque<BarometerSample> barometerSamples_;
    std::deque<MagnetometerSample> magnetometerSamples_;
    std::deque<std::shared_ptr<util::LidarSample>> lidarSamples_;
    std::deque<AltitudeSample> altitudeSamples_;
    std::deque<HeadingSample> headingSamples_;
    std::deque<SpeedSample> speedSamples_;
    std::deque<VelocitySample> velocitySamples_;
    std::deque<std::shared_ptr<tracker::FrameSet>> frames_;
    HeldClockStep<std::shared_ptr<tracker::FrameSet>> aheadFrames_;
    Eigen::Vector3d worldMagneticField_ = Eigen::Vector3d::Zero();
    std::vector<ImuSample> imuSamples_;
    std::vector<Trigger> triggers_;
    PoseList poseSamples_;

    std::mutex mutex_;
    // Signalled on every change a waiter may wait for: new input, a taken
    // sample, a finished task, a failure, the stop request.
    std::condition_variable changed_;
    util::RingBuffer inputFrameTimes_;
    util::RingBuffer processedFrameTimes_;
    // Written by takeSample under the mutex, read by the callback outside it;
    // only one thread takes samples at a time (the worker, or the holder of
    // processMutex_).
    PoseList releasedPoses_;
    std::vector<Trigger> releasedTriggers_;

    // Without a worker: serialises taking a sample and running its callback
    // across input threads, so the back end sees IMU samples in order.
    // Recursive, as the callback may feed the synchroniser again.
    std::recursive_mutex processMutex_;
    util::WorkerFailure failure_;
    std::thread worker_;
};

bool SampleSyncImplementation::isOverdue() const {
    // A set queued at or before the deadline is reached by processing, which
    // gives its output or judges the gap on the processed IMU data.
    return imuReceived_ && newestImuTime_ > frameOutputDeadline_ &&
        (frames_.empty() || frames_.front()->receivedTime - frameTimeShift_ > frameOutputDeadline_);
}

bool SampleSyncImplementation::takeOverdue(double& newestImuTime) {
    if (!isOverdue()) return false;
    frameOutputDeadline_ = kNoDeadline;
    newestImuTime = newestImuTime_;
    return true;
}

bool SampleSyncImplementation::isReady() const {
    if (imuSamples_.size() < 2) return false;
    if (p_.processImuBeforeFirstFrame && framesAccepted_ == 0) return true;
    if (imuSamples_.front().time > newestImuTime_ - static_cast<double>(p_.sampleSyncLatencySeconds)) return false;
    if (!p_.useFrames) return true;
    if (p_.sampleQueueSize != 0 && imuSamples_.size() >= static_cast<std::size_t>(p_.sampleQueueSize)) return true;
    return !frames_.empty() && newestImuTime_ >= frames_.front()->receivedTime - frameTimeShift_;
}

namespace {

// Copies the newest-queued entry whose time lies in [t − window, t] into
// `out`. When one matched, removes every entry at or before t (what is
// newer belongs to a later IMU sample); otherwise leaves the queue as it is.
template <typename T>
void applyWindowRule(std::deque<T>& queue, Optional<T>& out, double t, double window) {
    bool matched = false;
    for (const T& entry : queue) {
        if (entry.time <= t && t <= entry.time + window) {
            out = entry;
            matched = true;
        }
    }
    if (!matched) return;
    queue.erase(
        std::remove_if(queue.begin(), queue.end(), [t](const T& entry) { return entry.time <= t; }), queue.end());
}

}  // namespace

bool SampleSyncImplementation::takeSample(SyncedSample& out, bool& startedSnapshot) {
    releasedPoses_.clear();
    releasedTriggers_.clear();
    startedSnapshot = started_;
    runPendingTask();
    if (!isReady()) return false;

    const bool overflow = p_.sampleQueueSize != 0 && imuSamples_.size() >= static_cast<std::size_t>(p_.sampleQueueSize);
    if (overflow) warnImuOverflow();

    out.imu = imuSamples_.front();
    popHeap(imuSamples_);
    const double t = out.imu.time;
    takenImuTime_ = std::max(takenImuTime_, t);  // an unordered sample never moves it back
    if (overflow) overflowImuTime_ = t;
    const double nextImuTime = imuSamples_.front().time;
    const double window = p_.sampleSyncWindowSeconds;

    applyWindowRule(altitudeSamples_, out.altitude, t, window);
    applyWindowRule(headingSamples_, out.heading, t, window);
    applyWindowRule(speedSamples_, out.speed, t, window);
    applyWindowRule(barometerSamples_, out.barometer, t, window);
    applyMagnetometerRule(out, t, nextImuTime);
    attachFrameSet(out, t, nextImuTime);
    applyWindowRule(velocitySamples_, out.velocity, t, window);
    releasePosesAndTriggers(t);

    if (p_.limitFrameRate && out.frameSet) processedFrameTimes_.push(t);
    changed_.notify_all();
    return true;
}

void SampleSyncImplementation::runPendingTask() {
    if (!pendingTask_) return;
    try {
        pendingTask_();
    } catch (...) {
        // Kept before the waiters wake, so runInSyncThread(task, true) raises
        // it rather than returning as if the task had succeeded.
        if (threaded_) failure_.captureCurrent();
        pendingTask_ = nullptr;
        changed_.notify_all();
        throw;
    }
    pendingTask_ = nullptr;
    changed_.notify_all();
}

void SampleSyncImplementation::warnImuOverflow() {
    if (imuBufferFullCount_++ % p_.sampleQueueSize != 0) return;
    if (framesAccepted_ == 0) {
        util::warn("IMU buffer max size exceeded, not waiting for more frames");
        return;
    }
    // Frames came before: the IMU input has run ahead of them.
    util::warnf(
        "IMU buffer max size exceeded, not waiting for more frames: the IMU input is %.2f s ahead of the newest "
        "frame set, more than the IMU buffer holds (`sampleQueueSize` %d samples). IMU samples are processed "
        "without the frame sets of their time, which are dropped when they come",
        newestImuTime_ - lastFrameTime_, static_cast<int>(p_.sampleQueueSize));
}

void SampleSyncImplementation::attachFrameSet(SyncedSample& out, double t, double nextImuTime) {
    // A set taken before this IMU sample by more than a gap in the IMU data
    // has no IMU data of its own time (the IMU stream skipped it, or the set
    // came after the IMU had passed it): fused here, it would be matched to
    // a pose of another moment.
    while (!frames_.empty() && frames_.front()->time - frameTimeShift_ < t - kUncoveredFrameSeconds) {
        const bool overtaken = frames_.front()->time - frameTimeShift_ <= overflowImuTime_;
        frames_.pop_front();
        if (overtaken) {
            // The IMU buffer was full before this set came: its IMU samples
            // went on without it.
            if (overtakenFrames_.shouldPrint()) {
                util::warnf(
                    "Dropped %lld frame sets whose IMU samples had been processed before they came (the IMU input "
                    "ran ahead of the frames by more than the IMU buffer, `sampleQueueSize`, holds)",
                    overtakenFrames_.count());
            }
        } else if (uncoveredFrames_.shouldPrint()) {
            util::warnf(
                "Dropped %lld frame sets without IMU data of their time (more than %g s before the IMU "
                "sample they would be fused with)",
                uncoveredFrames_.count(), kUncoveredFrameSeconds);
        }
    }
    if (!frames_.empty()) {
        const std::shared_ptr<tracker::FrameSet>& frame = frames_.front();
        const double s = frame->time - frameTimeShift_;
        // Strictly nearer to this IMU sample than to the next; on a tie the
        // frame waits for the next one.
        if (std::abs(s - nextImuTime) > std::abs(s - t)) {
            out.frameSet = frame;
            out.frameSet->time = s;
            frames_.pop_front();
        }
    }
    if (!out.frameSet) return;
    // The lidar samples up to the frame, the ones too old discarded.
    for (auto it = lidarSamples_.begin(); it != lidarSamples_.end();) {
        const double lidarTime = (*it)->time;
        if (lidarTime > t) {
            ++it;
            continue;
        }
        if (t <= lidarTime + kLidarMaxAgeSeconds) {
            out.lidar.push_back(*it);
        } else if (lidarDiscards_.shouldPrint()) {
            util::warnf("discarding lidar sample at %f", lidarTime);
        }
        it = lidarSamples_.erase(it);
    }
}

void SampleSyncImplementation::releasePosesAndTriggers(double t) {
    const double window = p_.sampleSyncWindowSeconds;
    while (!poseSamples_.empty() && poseSamples_.front().time <= t) {
        if (poseSamples_.front().time >= t - window) releasedPoses_.push_back(poseSamples_.front());
        popHeap(poseSamples_);
    }
    if (!started_) return;
    while (!triggers_.empty() && triggers_.front().time <= t) {
        if (triggers_.front().time >= t - window) releasedTriggers_.push_back(triggers_.front());
        popHeap(triggers_);
    }
}

void SampleSyncImplementation::applyMagnetometerRule(SyncedSample& out, double t, double nextImuTime) {
    const double window = p_.sampleSyncWindowSeconds;
    while (magnetometerSamples_.size() >= 2) {
        const MagnetometerSample& a = magnetometerSamples_[0];
        const MagnetometerSample& b = magnetometerSamples_[1];
        if (!(a.time < t && std::abs(a.time - t) >= std::abs(b.time - t))) break;
        if (t - a.time > window && magnetometerDiscards_.shouldPrint()) {
            util::warnf("Discarded magnetometer sample count is %zu. Magnetometer is lagging over %.2fs behind IMU.",
                std::size_t(magnetometerDiscards_.count()), window);
        }
        magnetometerSamples_.pop_front();
    }
    if (magnetometerSamples_.empty()) return;
    const MagnetometerSample& a = magnetometerSamples_.front();
    if (!(std::abs(a.time - t) < window)) return;
    if (std::abs(a.time - t) > std::abs(a.time - nextImuTime)) return;
    out.magnetometer = a;
    magnetometerSamples_.pop_front();
}

bool SampleSyncImplementation::step() {
    SyncedSample sample;
    bool startedSnapshot = false;
    bool overdue = false;
    double newestImuTime = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Samples ready go first: they may carry the output that is due.
        if (!takeSample(sample, startedSnapshot)) {
            if (!takeOverdue(newestImuTime)) return false;
            overdue = true;
        }
    }
    if (overdue) {
        overdue_(newestImuTime);
        return true;
    }
    if (!callback_) throw std::bad_function_call();
    const bool hasOutput = callback_(sample, releasedPoses_, releasedTriggers_);
    if (hasOutput && !startedSnapshot) {
        std::lock_guard<std::mutex> lock(mutex_);
        started_ = true;
    }
    return true;
}

void SampleSyncImplementation::drain() {
    std::lock_guard<std::recursive_mutex> processing(processMutex_);
    while (step()) {
    }
}

void SampleSyncImplementation::workerThread() {
    try {
        util::setThreadName("vio");
        if (!p_.vioThreadCpuAffinity.empty()) util::setCpuAffinity(p_.vioThreadCpuAffinity);
        while (true) {
            {
                std::unique_lock<std::mutex> lock(mutex_);
                changed_.wait(lock, [this] { return stopRequested_ || pendingTask_ || isReady() || isOverdue(); });
                if (stopRequested_) return;
            }
            step();
        }
    } catch (...) {
        failure_.captureCurrent();
        {
            // Wakes the callers waiting for this worker, so they raise it.
            std::lock_guard<std::mutex> lock(mutex_);
        }
        changed_.notify_all();
    }
}

void SampleSyncImplementation::addFrame(std::shared_ptr<tracker::FrameSet> frameSet) {
    if (!frameSet) throw std::invalid_argument("SampleSync::addFrame: no frame set");
    {
        std::unique_lock<std::mutex> lock(mutex_);
        failure_.rethrowIfFailed();
        // Blocking replay: wait for room instead of thinning the queue, unless
        // the worker cannot make progress.
        if (p_.blockingReplay && threaded_) waitForFrameRoom(lock);
        if (!finiteTime(frameSet->receivedTime, "frame set")) return;
        if (!checkFrameClock(frameSet)) return;
        admitFrame(std::move(frameSet));
    }
    changed_.notify_all();
}

bool SampleSyncImplementation::checkFrameClock(std::shared_ptr<tracker::FrameSet>& frameSet) {
    const double t = frameSet->receivedTime;
    if (aheadFrames_.continues(t)) {
        aheadFrames_.add(t, std::move(frameSet));
        if (aheadFrames_.lasting()) {
            const double lead = t - std::max(lastFrameTime_, newestImuTime_);
            util::warnf(
                "The frames' clock jumped ahead of the IMU's by %.3f s and stayed there for %.3f s: the frame sets "
                "wait for IMU data of their time",
                lead, aheadFrames_.span());
            admitHeldFrames();
        }
        return false;
    }
    // With no IMU data yet there is no clock to be ahead of.
    if (imuReceived_ && t > std::max(lastFrameTime_, newestImuTime_) + kFrameStepSeconds) {
        aheadFrames_.start(t, std::move(frameSet), true);
        return false;
    }
    aheadFrames_.drop();
    return true;
}

void SampleSyncImplementation::admitHeldFrames() {
    for (auto& entry : aheadFrames_.take()) admitFrame(std::move(entry.value));
}

void SampleSyncImplementation::admitFrame(std::shared_ptr<tracker::FrameSet> frameSet) {
    const double t = frameSet->receivedTime;
    if (!admitFrameTime(t)) return;
    if (frames_.size() >= static_cast<std::size_t>(p_.frameQueueSize)) thinFrameQueue();
    checkInputRate(t);
    // Frame sets that trail the IMU input start the frame-output wait anew.
    if (imuReceived_ && t - frameTimeShift_ <= newestImuTime_) lateFrameImuTime_ = newestImuTime_;
    frameSet->frameNumber = static_cast<std::int32_t>(static_cast<std::uint32_t>(framesAccepted_));
    ++framesAccepted_;
    if (p_.limitFrameRate) limitFrameRate(frameSet->frameNumber, t);
    frames_.push_back(std::move(frameSet));
}

void SampleSyncImplementation::waitForFrameRoom(std::unique_lock<std::mutex>& lock) {
    while (!stopRequested_) {
        failure_.rethrowIfFailed();
        if (frames_.size() < static_cast<std::size_t>(p_.frameQueueSize)) break;
        if (!isReady()) {
            util::warn("dropping frame instead of blocking to avoid deadlock");
            frames_.pop_front();
            continue;
        }
        changed_.wait(lock);
    }
}

bool SampleSyncImplementation::admitFrameTime(double t) {
    if (t < lastFrameTime_ - kLargeBackwardJumpSeconds && !timestampWarned_) {
        util::warnf("Frame timestamps should increase monotonically, but %fs was followed by %fs.", lastFrameTime_, t);
        timestampWarned_ = true;
    }
    if (t <= lastFrameTime_) {
        if (duplicateFrames_.shouldPrint()) {
            util::warnf("Duplicate or unordered frame timestamps, discarded frame count %zu",
                std::size_t(duplicateFrames_.count()));
        }
        return false;
    }
    lastFrameTime_ = t;
    return true;
}

void SampleSyncImplementation::thinFrameQueue() {
    const double s = frames_.front()->receivedTime - frameTimeShift_;
    // Keep the sets at even positions (first, third, ...).
    std::size_t kept = 0;
    for (std::size_t i = 0; i < frames_.size(); i += 2) frames_[kept++] = frames_[i];
    const std::size_t dropped = frames_.size() - kept;
    frames_.resize(kept);
    std::string cause;
    if (!imuReceived_) {
        cause = "Cause: No IMU input";
    } else if (s - newestImuTime_ > kFramesAheadSeconds) {
        cause = util::format("Likely cause: Frames are ahead of IMU by %.4fs", s - newestImuTime_);
    } else if (!threaded_ && newestImuTime_ - s > kFramesAheadSeconds) {
        // Without a worker the IMU input calls process the frames: these
        // came after the IMU samples of their time, and no more came since.
        cause = util::format(
            "Likely cause: IMU samples were given %.4fs ahead of the frame sets (without a worker, `vioThread: "
            "false`, frames are processed inside the IMU input calls: give IMU samples and frames in time order, "
            "from one thread)",
            newestImuTime_ - s);
    } else if (!threaded_) {
        // Without a worker nothing runs but the IMU input calls: frames pile
        // up only when they come faster than the IMU samples that process them.
        cause =
            "Likely cause: Frames come faster than the IMU samples that process them (without a worker, "
            "`vioThread: false`, frames are processed inside the IMU input calls: give IMU samples and frames in "
            "time order, from one thread)";
    } else {
        cause =
            "Likely cause: VIO is running too slow (To check CPU use, set parameter "
            "systemMetricsRecordIntervalSeconds: 10)";
    }
    util::warnf("Dropping %d frames! %s", static_cast<int>(dropped), cause.c_str());
    ++frameDropEvents_;
}

void SampleSyncImplementation::checkInputRate(double t) {
    if (framesAccepted_ == 0) {
        firstFrameTime_ = t;
        firstFrameWallTime_ = clock_();
    }
    if (frameDropEvents_ == 0 || inputRateWarned_ || framesAccepted_ % 5 != 0 || !(t - firstFrameTime_ >= 10.0)) return;
    const double wall = clock_() - firstFrameWallTime_;
    if (wall > 0 && (t - firstFrameTime_) / wall > 2.0) {
        util::warnf("Data is likely being input too fast to VIO (ratio %.2f), causing frames to be dropped.",
            (t - firstFrameTime_) / wall);
        if (threaded_) {
            util::warn(
                "  If you are playing back data from the disk, please add delay between inputs, or set the "
                "parameter `blockingReplay: True` or `vioThread: False` to make VIO API calls blocking.");
        } else {
            // The calls block already: the frames outran the IMU samples,
            // which only a caller feeding them apart (another thread, a
            // burst of frames) does.
            util::warn(
                "  Without a worker (`vioThread: false`) every input call blocks and frames are processed inside the "
                "IMU input calls: frames were given ahead of the IMU samples of their time (from another thread, or "
                "in a burst). Give IMU samples and frames in time order, from one thread.");
        }
        inputRateWarned_ = true;
    }
}

void SampleSyncImplementation::limitFrameRate(std::int32_t frameNumber, double t) {
    inputFrameTimes_.push(t);
    if (frames_.size() <= 2) return;
    const float a = util::sampleRate(inputFrameTimes_);
    const float b = util::sampleRate(processedFrameTimes_);
    if (!(a > 0 && b > 0)) return;
    const float e = 1.1f * (1.0f - b / a);
    if (!(e > 0)) return;
    const auto k = static_cast<std::int32_t>(std::ceil(1.0f / e));
    if (frameNumber % k == 0) {
        frames_.pop_front();
        util::warn(
            "Dropping frames! VIO is running too slow or data is being input too fast. "
            "(warning from frame rate limiter)");
    }
}

SampleSync::~SampleSync() = default;

std::unique_ptr<SampleSync> SampleSync::build(const Parameters& parameters, const Callback& callback,
    const Clock& monotonicClock, const OverdueCallback& overdue) {
    checkSampleInputParameters(parameters);
    if (!callback) throw std::invalid_argument("SampleSync: the synced-sample callback is empty");
    const std::string& cpus = parameters.odometry.vioThreadCpuAffinity;
    if (parameters.odometry.vioThread && !cpus.empty()) {
        try {
            util::checkCpuAffinity(cpus);
        } catch (const std::exception& error) {
            refuseParameter("vioThreadCpuAffinity", cpus, std::string("not a usable CPU list (") + error.what() + ")");
        }
    }
    return std::make_unique<SampleSyncImplementation>(parameters, callback, monotonicClock, overdue);
}

}  // namespace odometry
