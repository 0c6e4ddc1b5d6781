#include "evaluation/fault_injection.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>

#include <opencv2/imgproc.hpp>

#include "evaluation/engine_run.hpp"
#include "evaluation/frame_set_builder.hpp"
#include "front_door/builder_data.hpp"
#include "front_door/output_processor_impl.hpp"
#include "odometry/control.hpp"
#include "odometry/output/odometry_output.hpp"
#include "tracker/frames/frame.hpp"

namespace evaluation {
namespace {

constexpr int kNonFiniteSamples = 6;
constexpr double kResentDelay = 1e-5;  // s
constexpr std::size_t kKeptErrors = 20;
// Two-thread input: the IMU thread waits for the frame thread before passing
// a frame time by more than this (s).
constexpr double kFrameThreadLag = 0.02;

bool within(double t, const Fault& fault) { return t >= fault.start && t < fault.end; }

bool allFinite(const odometry::Output& out) {
    return out.position().allFinite() && out.orientation().allFinite() && out.velocity().allFinite();
}

// The readings of sample `i` of the non-finite run: NaN and ±inf in turn,
// in the gyroscope, the accelerometer or both.
void spoil(int i, ImuReading& s) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const double values[] = {nan, inf, -inf};
    const double v = values[i % 3];
    if (i % 3 != 1) s.gyroscope[i % 3] = v;
    if (i % 3 != 0) s.accelerometer[(i + 1) % 3] = v;
}

// Collects the outputs (from the processing thread or the caller's) and
// lets the feeder wait for the last one.
class OutputLog {
public:
    explicit OutputLog(FaultRunResult& result) : result_(result) {}

    // `inputTime`: the newest IMU time handed over.
    void add(const odometry::Output& out, double inputTime) {
        std::lock_guard<std::mutex> lock(mutex_);
        ++result_.outputs;
        if (!allFinite(out)) ++result_.nonFiniteOutputs;
        FrameResult status;
        keepControlOutput(out, status);
        result_.deliveries.push_back({status.status, inputTime});
        if (out.tag >= 0 && static_cast<std::size_t>(out.tag) < result_.run.frames.size()) {
            FrameResult& frame = result_.run.frames[static_cast<std::size_t>(out.tag)];
            keepControlOutput(out, frame);
            lastTag_ = std::max(lastTag_, out.tag);
        }
        changed_.notify_all();
    }

    // Waits until an output of frame set `tag` or a later one came; `poll`
    // runs between waits and ends the wait when it returns false.
    bool waitFor(int tag, double seconds, const std::function<bool()>& poll) {
        return waitUntil([&] { return lastTag_ >= tag; }, seconds, poll);
    }

    // Waits until the newest output is not TRACKING (the LOST of frame sets
    // that stopped), as waitFor.
    bool waitForNotTracking(double seconds, const std::function<bool()>& poll) {
        return waitUntil(
            [&] {
                return !result_.deliveries.empty() &&
                    result_.deliveries.back().status != quorvane::TrackingStatus::TRACKING;
            },
            seconds, poll);
    }

    void end(double inputTime) {
        std::lock_guard<std::mutex> lock(mutex_);
        result_.inputEnd = inputTime;
    }

    void error(const std::exception& e) {
        std::lock_guard<std::mutex> lock(mutex_);
        ++result_.errorCount;
        if (result_.errors.size() < kKeptErrors) result_.errors.push_back(e.what());
    }

private:
    // `done` is read under the lock.
    bool waitUntil(const std::function<bool()>& done, double seconds, const std::function<bool()>& poll) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        std::unique_lock<std::mutex> lock(mutex_);
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            changed_.wait_for(lock, std::chrono::milliseconds(20));
            lock.unlock();
            if (!poll()) return false;
            lock.lock();
        }
        return true;
    }

    FaultRunResult& result_;
    std::mutex mutex_;
    std::condition_variable changed_;
    int lastTag_ = -1;
};

// Feeds one run: IMU samples on the calling thread, frame sets there too or,
// with TWO_THREAD_INPUT, from `start` on from a second thread.
class Feeder {
public:
    Feeder(const SequenceInput& input, const odometry::Parameters& parameters, const Fault& fault, double stopAt,
        FaultRunResult& result, api::OutputProcessor* mapperOutputs = nullptr)
        : input_(input),
          parameters_(parameters),
          fault_(fault),
          stopAt_(stopAt),
          log_(result),
          builder_(input.cameras(), parameters),
          mapperOutputs_(mapperOutputs) {
        control_ = build();
    }

    bool run(double waitSeconds) {
        const std::vector<double>& frameTimes = input_.frameTimes();
        std::thread frameThread;
        if (fault_.kind == FaultKind::TWO_THREAD_INPUT) frameThread = std::thread([this] { feedFramesFromThread(); });
        bool resent = false;
        const std::vector<ImuReading>& imu = input_.imu();
        for (std::size_t i = 0; i < imu.size(); ++i) {
            const ImuReading& original = imu[i];
            if (original.t >= stopAt_) break;
            if (fault_.kind == FaultKind::IMU_AHEAD_OF_FRAMES && !imuAhead_ && original.t >= fault_.start) {
                imuAhead_ = true;
                for (std::size_t k = i; k < imu.size() && within(imu[k].t, fault_) && imu[k].t < stopAt_; ++k) {
                    addImu(imu[k]);
                }
            }
            if (fault_.kind == FaultKind::TWO_THREAD_INPUT) {
                waitForFrameThread(original.t);
            } else {
                while (next_ < frameTimes.size() && frameTimes[next_] <= original.t && frameTimes[next_] < stopAt_) {
                    handOverFrame(next_++);
                }
            }
            ImuReading s = original;
            if (!spoilImu(s)) continue;
            addImu(s);
            if (resends() && !resent && s.t >= fault_.start) {
                resent = true;
                std::size_t k = i;
                while (k > 0 && imu[k - 1].t >= s.t - kClockJump) --k;
                for (; k < i; ++k) addImu(copyOf(imu[k]));
            }
            publishImuProgress(original.t);
        }
        if (frameThread.joinable()) {
            publishImuProgress(std::numeric_limits<double>::infinity());
            frameThread.join();
        }
        log_.end(inputTime_.load());
        return finish(waitSeconds);
    }

private:
    std::unique_ptr<odometry::Control> build() {
        return odometry::Control::build(
            parameters_, [this](const odometry::Output& out) { log_.add(out, inputTime_.load()); }, mapperOutputs_);
    }

    // False when the call threw.
    template <typename Call>
    bool call(const Call& c) {
        try {
            c();
            return true;
        } catch (const std::exception& e) {
            log_.error(e);
            return false;
        }
    }

    void addImu(const ImuReading& s) {
        if (s.t > inputTime_.load()) inputTime_.store(s.t);
        call([&] {
            control_->addGyro(s.t, s.gyroscope);
            control_->addAcc(s.t, s.accelerometer);
        });
    }

    bool resends() const {
        return fault_.kind == FaultKind::IMU_RESENT || fault_.kind == FaultKind::IMU_RESENT_LATER ||
            fault_.kind == FaultKind::IMU_RESENT_AS_FLOAT;
    }

    // A re-sent sample as the fault sends it again.
    ImuReading copyOf(const ImuReading& original) const {
        ImuReading copy = original;
        if (fault_.kind == FaultKind::IMU_RESENT_LATER) copy.t += kResentDelay;
        if (fault_.kind == FaultKind::IMU_RESENT_AS_FLOAT) {
            copy.gyroscope = copy.gyroscope.cast<float>().cast<double>();
            copy.accelerometer = copy.accelerometer.cast<float>().cast<double>();
        }
        return copy;
    }

    // False when the sample is left out.
    bool spoilImu(ImuReading& s) {
        switch (fault_.kind) {
            case FaultKind::NON_FINITE_IMU:
                if (s.t >= fault_.start && spoiled_ < kNonFiniteSamples) spoil(spoiled_++, s);
                return true;
            case FaultKind::IMU_TIME_BACK_ONCE:
            case FaultKind::IMU_TIME_BACK_TWICE:
                if (s.t >= fault_.start && spoiled_ < (fault_.kind == FaultKind::IMU_TIME_BACK_ONCE ? 1 : 2)) {
                    s.t -= kClockJump;
                    ++spoiled_;
                }
                return true;
            case FaultKind::IMU_TIME_AHEAD_ONCE:
                if (s.t >= fault_.start && spoiled_ == 0) {
                    s.t += kClockJump;
                    ++spoiled_;
                }
                return true;
            // Given at the fault's start already.
            case FaultKind::IMU_AHEAD_OF_FRAMES: return !within(s.t, fault_);
            // The last of every kSlowImuStep samples, so that the last frame
            // set before the input's end has IMU data after it.
            case FaultKind::IMU_SLOW_RATE: return s.t < fault_.start || ++spoiled_ % kSlowImuStep == 0;
            case FaultKind::IMU_CLOCK_BACK:
                if (s.t >= fault_.start) s.t -= kClockJump;
                return true;
            case FaultKind::IMU_CLOCK_AHEAD:
                if (s.t >= fault_.start) s.t += kClockJump;
                return true;
            case FaultKind::IMU_GAP: return !within(s.t, fault_);
            case FaultKind::ACCELEROMETER_RAIL:
                if (within(s.t, fault_)) {
                    for (int j = 0; j < 3; ++j)
                        s.accelerometer[j] = std::copysign(kAccelerometerRail, s.accelerometer[j]);
                }
                return true;
            default: return true;
        }
    }

    void images(std::size_t k, std::vector<cv::Mat>& out) const {
        const double t = input_.frameTimes()[k];
        input_.images(static_cast<int>(k), out);
        if (fault_.kind == FaultKind::FROZEN_CAMERA && within(t, fault_)) {
            input_.images(static_cast<int>(firstFrameFrom(fault_.start)), out);
        }
        if (fault_.kind == FaultKind::BLACK_THEN_WHITE && within(t, fault_)) {
            const bool black = t < 0.5 * (fault_.start + fault_.end);
            for (cv::Mat& image : out) image.setTo(black ? 0 : 255);
        }
        if (fault_.kind == FaultKind::WRONG_SIZE_IMAGE && within(t, fault_)) {
            cv::Mat half;
            cv::resize(out[0], half, cv::Size(out[0].cols / 2, out[0].rows / 2), 0, 0, cv::INTER_AREA);
            out[0] = half;
        }
    }

    // The first frame set at or after t.
    std::size_t firstFrameFrom(double t) const {
        const std::vector<double>& times = input_.frameTimes();
        return static_cast<std::size_t>(std::lower_bound(times.begin(), times.end(), t) - times.begin());
    }

    std::shared_ptr<tracker::FrameSet> frameSet(std::size_t k) {
        std::vector<cv::Mat> pictures;
        images(k, pictures);
        const double t = input_.frameTimes()[k];
        std::shared_ptr<tracker::FrameSet> set = builder_.build(pictures, stampOf(t), static_cast<int>(k));
        if (fault_.kind == FaultKind::MISSING_CAMERA_IMAGE && within(t, fault_)) {
            switch (missing_++ % 3) {
                case 0: set->frames[1]->bitmap.reset(); break;
                case 1: set->frames[1]->setValid(false); break;
                default: set->resize(1); break;
            }
        }
        return set;
    }

    // The time frame set at t is stamped with.
    double stampOf(double t) {
        if (t < fault_.start || stamped_) return t;
        if (fault_.kind == FaultKind::FRAME_TIME_FAR_AHEAD_ONCE) {
            stamped_ = true;
            return kFarAheadFrameTime;
        }
        if (fault_.kind == FaultKind::FRAME_TIME_AHEAD_ONCE) {
            stamped_ = true;
            return t + kFrameTimeAhead;
        }
        if (fault_.kind == FaultKind::FRAME_TIME_JUST_AHEAD_ONCE) {
            stamped_ = true;
            return t + kFrameTimeJustAhead;
        }
        return t;
    }

    void addFrameSet(std::size_t k) {
        std::shared_ptr<tracker::FrameSet> set;
        call([&] { set = frameSet(k); });
        if (!set) return;
        call([&] { control_->addFrameSet(set); });
        handedOver_ = static_cast<int>(k);
    }

    // Frame set k in the fault's order, as the IMU reaches its time.
    void handOverFrame(std::size_t k) {
        const double t = input_.frameTimes()[k];
        if (fault_.kind == FaultKind::NO_FRAMES && within(t, fault_)) return;
        if (fault_.kind == FaultKind::FRAMES_OUT_OF_ORDER && within(t, fault_)) {
            // The even ones of the window wait for their successor.
            if (swapped_ < 0) {
                swapped_ = static_cast<int>(k);
                return;
            }
            addFrameSet(k);
            addFrameSet(static_cast<std::size_t>(swapped_));
            swapped_ = -1;
            return;
        }
        if (swapped_ >= 0) {
            addFrameSet(static_cast<std::size_t>(swapped_));
            swapped_ = -1;
        }
        addFrameSet(k);
        if (fault_.kind == FaultKind::FRAMES_DUPLICATED && within(t, fault_)) addFrameSet(k);
        if (fault_.kind == FaultKind::DESTRUCTION_WITH_QUEUED_WORK && !destroyed_ && t >= fault_.start) {
            destroyed_ = true;
            call([&] { control_.reset(); });
            control_ = build();
        }
    }

    // Two-thread input: the frame thread hands frame set k over once the IMU
    // thread has fed every sample before its time; the IMU thread waits
    // before passing a frame time whose set has not been handed over yet.
    void publishImuProgress(double t) {
        if (fault_.kind != FaultKind::TWO_THREAD_INPUT) return;
        std::lock_guard<std::mutex> lock(progressMutex_);
        imuFed_ = t;
        progress_.notify_all();
    }

    void waitForFrameThread(double t) {
        const std::vector<double>& frameTimes = input_.frameTimes();
        std::unique_lock<std::mutex> lock(progressMutex_);
        // Before the fault the single-thread order; from it on, the frame
        // thread may lag by a few IMU samples.
        while (next_ < frameTimes.size() && frameTimes[next_] <= t && frameTimes[next_] < fault_.start) {
            lock.unlock();
            handOverFrame(next_++);
            lock.lock();
        }
        progress_.wait(lock, [&] {
            return framesFed_ >= frameTimes.size() || frameTimes[framesFed_] >= stopAt_ ||
                frameTimes[framesFed_] > t - kFrameThreadLag;
        });
    }

    void feedFramesFromThread() {
        const std::vector<double>& frameTimes = input_.frameTimes();
        std::size_t k = 0;
        while (k < frameTimes.size() && frameTimes[k] < fault_.start) ++k;
        {
            std::lock_guard<std::mutex> lock(progressMutex_);
            framesFed_ = k;
        }
        for (; k < frameTimes.size() && frameTimes[k] < stopAt_; ++k) {
            {
                std::unique_lock<std::mutex> lock(progressMutex_);
                progress_.wait(lock, [&] { return imuFed_ >= frameTimes[k] - 0.006; });
            }
            addFrameSet(k);
            std::lock_guard<std::mutex> lock(progressMutex_);
            framesFed_ = k + 1;
            progress_.notify_all();
        }
        std::lock_guard<std::mutex> lock(progressMutex_);
        framesFed_ = frameTimes.size();
        progress_.notify_all();
    }

    // With the worker: waits for the last frame set's output and, when the
    // IMU input went on past it for longer than the engine waits for a
    // frame output, for the LOST that must follow. False when the last frame
    // set's output did not come.
    bool finish(double waitSeconds) {
        bool finished = true;
        if (parameters_.odometry.vioThread && handedOver_ >= 0) {
            const auto poll = [this] { return call([&] { control_->drainOutputs(); }); };
            finished = log_.waitFor(handedOver_, waitSeconds, poll);
            const double limit = parameters_.odometry.maxFrameOutputGapSeconds;
            const double lastFrame = input_.frameTimes()[static_cast<std::size_t>(handedOver_)];
            if (finished && limit > 0 && inputTime_.load() > lastFrame + limit) {
                log_.waitForNotTracking(waitSeconds, poll);
            }
        }
        call([&] { control_.reset(); });
        return finished;
    }

    const SequenceInput& input_;
    const odometry::Parameters& parameters_;
    const Fault fault_;
    const double stopAt_;
    OutputLog log_;
    FrameSetBuilder builder_;
    api::OutputProcessor* mapperOutputs_;
    std::unique_ptr<odometry::Control> control_;
    // The newest IMU time handed over (written by the IMU thread).
    std::atomic<double> inputTime_{-std::numeric_limits<double>::infinity()};
    std::size_t next_ = 0;  // the next frame set in the single-thread order
    int swapped_ = -1;      // a frame set waiting for its successor
    int missing_ = 0;
    int handedOver_ = -1;  // the latest frame set handed over
    bool destroyed_ = false;
    int spoiled_ = 0;        // IMU samples the fault changed or counted
    bool imuAhead_ = false;  // the IMU samples of the fault were given
    bool stamped_ = false;   // the frame set of the fault was stamped

    std::mutex progressMutex_;
    std::condition_variable progress_;
    double imuFed_ = -std::numeric_limits<double>::infinity();
    std::size_t framesFed_ = 0;
};

}  // namespace

std::string faultName(FaultKind kind) {
    switch (kind) {
        case FaultKind::NONE: return "none";
        case FaultKind::NON_FINITE_IMU: return "non-finite IMU";
        case FaultKind::IMU_TIME_BACK_ONCE: return "IMU time back once";
        case FaultKind::IMU_TIME_BACK_TWICE: return "IMU time back twice";
        case FaultKind::IMU_RESENT: return "IMU samples re-sent";
        case FaultKind::IMU_RESENT_LATER: return "IMU samples re-sent 10 us later";
        case FaultKind::IMU_RESENT_AS_FLOAT: return "IMU samples re-sent as float";
        case FaultKind::IMU_TIME_AHEAD_ONCE: return "IMU time ahead once";
        case FaultKind::IMU_CLOCK_BACK: return "IMU clock back for good";
        case FaultKind::IMU_CLOCK_AHEAD: return "IMU clock ahead for good";
        case FaultKind::IMU_GAP: return "IMU gap";
        case FaultKind::ACCELEROMETER_RAIL: return "accelerometer rail";
        case FaultKind::IMU_AHEAD_OF_FRAMES: return "IMU ahead of the frames";
        case FaultKind::IMU_SLOW_RATE: return "IMU at a tenth of its rate";
        case FaultKind::FRAMES_OUT_OF_ORDER: return "frame sets out of order";
        case FaultKind::FRAMES_DUPLICATED: return "frame sets duplicated";
        case FaultKind::BLACK_THEN_WHITE: return "black then white images";
        case FaultKind::MISSING_CAMERA_IMAGE: return "missing camera image";
        case FaultKind::WRONG_SIZE_IMAGE: return "wrong-size image";
        case FaultKind::NO_FRAMES: return "no frame sets";
        case FaultKind::FROZEN_CAMERA: return "frozen camera";
        case FaultKind::FRAME_TIME_FAR_AHEAD_ONCE: return "frame set stamped 1e12 s";
        case FaultKind::FRAME_TIME_AHEAD_ONCE: return "frame set stamped 10 s ahead";
        case FaultKind::FRAME_TIME_JUST_AHEAD_ONCE: return "frame set stamped 1.02 s ahead";
        case FaultKind::TWO_THREAD_INPUT: return "two-thread input";
        case FaultKind::DESTRUCTION_WITH_QUEUED_WORK: return "destruction with queued work";
    }
    return "?";
}

double FaultRunResult::longestTrackingStand() const {
    double longest = 0;
    for (std::size_t i = 0; i < deliveries.size(); ++i) {
        if (deliveries[i].status != quorvane::TrackingStatus::TRACKING) continue;
        const double next = i + 1 < deliveries.size() ? deliveries[i + 1].inputTime : inputEnd;
        longest = std::max(longest, next - deliveries[i].inputTime);
    }
    return longest;
}

int FaultRunResult::mapKeyFramesAt(double t) const {
    int count = 0;
    for (const auto& [time, keyFrames] : mapGrowth) {
        if (time <= t) count = keyFrames;
    }
    return count;
}

FaultRunResult runWithFault(const SequenceInput& input, const odometry::Parameters& parameters, const Fault& fault,
    double stopAt, double waitSeconds) {
    const OpenCvThreads singleThreaded(1);
    FaultRunResult result;
    const std::vector<double>& frameTimes = input.frameTimes();
    result.run.frames.resize(frameTimes.size());
    for (std::size_t k = 0; k < frameTimes.size(); ++k) result.run.frames[k].time = frameTimes[k];
    Feeder feeder(input, parameters, fault, stopAt, result);
    result.finished = feeder.run(waitSeconds);
    return result;
}

FaultRunResult runWithFaultAndMapper(const SequenceInput& input, const odometry::Parameters& parameters,
    const Fault& fault, double stopAt, double waitSeconds) {
    const OpenCvThreads singleThreaded(1);
    odometry::Parameters withMapper = parameters;
    api::applyMapperCallbackSettings(withMapper);
    FaultRunResult result;
    const std::vector<double>& frameTimes = input.frameTimes();
    result.run.frames.resize(frameTimes.size());
    for (std::size_t k = 0; k < frameTimes.size(); ++k) result.run.frames[k].time = frameTimes[k];
    // Mapper outputs are delivered on the thread that makes them.
    std::unique_ptr<api::OutputProcessor> outputs = api::buildOutputProcessor(1, 1, false, false, false, false);
    outputs->setMapperCallback([&result](std::shared_ptr<const quorvane::mapping::MapperOutput> out) {
        ++result.mapperOutputs;
        const auto& keyFrames = out->map->keyFrames;
        if (keyFrames.empty()) return;
        const auto& newest = keyFrames.rbegin()->second;
        const double t = newest->frameSet && newest->frameSet->primaryFrame
            ? newest->frameSet->primaryFrame->cameraPose.pose.time
            : (result.mapGrowth.empty() ? 0 : result.mapGrowth.back().first);
        result.mapGrowth.push_back({t, static_cast<int>(keyFrames.size())});
    });
    {
        Feeder feeder(input, withMapper, fault, stopAt, result, outputs.get());
        result.finished = feeder.run(waitSeconds);
    }
    outputs.reset();
    return result;
}

}  // namespace evaluation
