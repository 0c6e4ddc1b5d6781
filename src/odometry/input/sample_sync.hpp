// The sample synchroniser: the meeting point of all odometry inputs.
#ifndef QUORVANE_ODOMETRY_INPUT_SAMPLE_SYNC_HPP
#define QUORVANE_ODOMETRY_INPUT_SAMPLE_SYNC_HPP

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include <Eigen/Core>

#include "odometry/input/synced_sample.hpp"
#include "parameters/parameters.hpp"
#include "slam/records/pose_sample.hpp"
#include "tracker/frames/frame_set.hpp"
#include "util/lidar_sample.hpp"

namespace odometry {

// Queues paired IMU samples, frame sets and every auxiliary sample, and
// processes the IMU stream one sample at a time, earliest first: for each it
// builds a SyncedSample with the frame set and the auxiliary samples of that
// moment, releases the pose samples and triggers that fall due, and calls the
// callback. Processing runs on a worker thread "vio" when `vioThread` is set,
// otherwise on the thread that calls addImu or runInSyncThread; with several
// such threads, one sample is taken and its callback run at a time.
//
// The oldest IMU sample is ready once another one is queued and, unless
// `processImuBeforeFirstFrame` applies, it is `sampleSyncLatencySeconds`
// older than the newest and (with `useFrames`) the IMU data has reached the
// oldest queued frame or `sampleQueueSize` IMU samples wait. A frame set is
// attached to the IMU sample nearest its time; one whose time lies more than
// 0.25 s before the IMU sample being processed (a gap in the IMU data, or a
// set that came after the IMU had passed it) is dropped with a warning
// counting them, never fused against IMU data of another moment.
//
// IMU samples that fill the buffer (`sampleQueueSize`) while no frame set
// reaches them are processed without waiting; frame sets of their time that
// come later are dropped, and the warnings name the IMU input given ahead of
// the frames as the cause.
//
// Every queue is bounded and drops its oldest entry when full (see
// util::QueueBound; a limit of 0 means the fixed cap of an "unlimited" queue).
// Out-of-order and duplicate times are warned about and queued; NaN or
// infinite times are discarded (they would break the queues' order).
//
// The frame-output watch: after an output of a tracking odometry the owner
// arms a deadline, `maxFrameOutputGapSeconds` of IMU time after the IMU
// sample of the output, or after the IMU input at which the last frame set
// that came after the IMU data of its time arrived (frame sets trailing the
// IMU input still come). Once the IMU data received passes it while no frame
// set of its time or earlier waits (the frame sets stopped, or come stamped
// later), the overdue callback runs, once, on the processing thread: the
// samples held for frame sets keep waiting, whatever `sampleQueueSize` is,
// and processing before them never delays it.
//
// Worker failures: an exception escaping the callback or a posted task on the
// worker stops processing; the first one is kept and raised again, with its
// type and text, by every later public call (and by rethrowWorkerFailure).
// Without a worker, such an exception reaches the caller of addImu or
// runInSyncThread directly.
class SampleSync {
public:
    // A request for an output at a time.
    struct Trigger {
        double time = 0;       // on the odometry's clock
        double inputTime = 0;  // as the caller gave it
        std::int32_t tag = -1;
    };

    using PoseList = slam::PoseSampleList;
    // Receives each synced sample (to complete and pass to the back end) with
    // the pose samples and triggers released for it; returns true once the
    // back end has produced output. Triggers are released only after the
    // first true result.
    using Callback = std::function<bool(SyncedSample&, const PoseList&, const std::vector<Trigger>&)>;
    // Monotonic wall clock in seconds, read by the input-rate check.
    using Clock = std::function<double()>;
    // Receives the newest IMU time received when the frame-output deadline
    // is overdue; runs where the callback runs, never at the same time.
    using OverdueCallback = std::function<void(double newestImuTime)>;

    // The parameter record must outlive the synchroniser; the callbacks are
    // copied. Parameter values and the worker's CPU list are checked here
    // (std::invalid_argument naming the key), as is an empty callback, so
    // the worker never meets them. An empty clock means std::steady_clock;
    // without an overdue callback the deadline is never armed.
    static std::unique_ptr<SampleSync> build(const Parameters& parameters, const Callback& callback,
        const Clock& monotonicClock = {}, const OverdueCallback& overdue = {});
    static std::unique_ptr<SampleSync> build(const Parameters&&, const Callback& callback,
        const Clock& monotonicClock = {}, const OverdueCallback& overdue = {}) = delete;

    // Stops and joins the worker after the step in progress; queued samples
    // are discarded. Never throws.
    virtual ~SampleSync();

    // Frame admission: holds a set stamped more than 1 s ahead of both the
    // IMU data and the sets before it (a step of the frames' clock, held as
    // the IMU clock check holds its samples, see HeldClockStep): dropped with
    // a warning as a lone bad time when the next set is back on the clock,
    // admitted when the sets go on from it for 0.2 s or the IMU data reaches
    // its time (less the frame time shift). Discards a set whose received time does not
    // increase, thins a full queue (or, with `blockingReplay` and a worker,
    // waits for room), numbers the accepted sets and optionally limits the
    // frame rate. Never runs processing steps itself.
    //
    // The set is shared, not copied, and the synchroniser writes two of its
    // fields: `frameNumber` (the count of sets accepted before it) here, and
    // `time` (receivedTime − the frame time shift) when the set is attached
    // to a synced sample, possibly on the worker. The caller hands the set
    // over: it must not read or write it afterwards.
    virtual void addFrame(std::shared_ptr<tracker::FrameSet> frameSet) = 0;
    virtual void addImu(const ImuSample& sample) = 0;
    virtual void addBarometer(double time, double pressureHectopascals, Optional<double> temperatureKelvins) = 0;
    virtual void addMagnetometer(double time, const Eigen::Vector3d& magneticField) = 0;
    // For the magnetometer samples queued afterwards; the time is not kept.
    virtual void setWorldMagneticField(double time, const Eigen::Vector3d& field) = 0;
    virtual void addLidar(const std::shared_ptr<util::LidarSample>& sample) = 0;
    virtual void addAltitude(double time, float altitude) = 0;
    virtual void addHeading(double time, float headingDegrees) = 0;
    virtual void addTrigger(double time, std::int32_t tag) = 0;
    // std::invalid_argument for a kind other than 0 (GNSS) or 1 (external pose).
    virtual void addPose(const slam::PoseSampleMaybeWgs& sample) = 0;
    virtual void addVelocity(const VelocitySample& sample) = 0;
    virtual void addSpeed(const SpeedSample& sample) = 0;
    // Subtracted from frame times when frames are matched to IMU samples;
    // may be called from the callback.
    virtual void setFrameTimeShift(double shift) = 0;
    // Posts `task` to run at the start of the next processing step, under the
    // synchroniser's lock (so it must not call the synchroniser), after any
    // task posted before. Without a worker the step runs here. With `wait`,
    // returns once the task has run.
    virtual void runInSyncThread(const std::function<void()>& task, bool wait = false) = 0;
    // Raises the worker's failure, if any; for the owner's poll and close.
    virtual void rethrowWorkerFailure() = 0;
    // Arms the frame-output deadline (see the class comment) and returns it;
    // +inf, nothing armed, when the watch is off (`maxFrameOutputGapSeconds`
    // 0, `useFrames` off, no overdue callback). An armed deadline replaces
    // the one before. May be called from the callbacks.
    virtual double armFrameOutputDeadline() = 0;
    virtual void clearFrameOutputDeadline() = 0;
};

}  // namespace odometry

#endif
