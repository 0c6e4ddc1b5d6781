// The odometry as the engine's front door sees it: the input side (IMU
// anomaly filters, gyroscope/accelerometer pairing, the sample synchroniser,
// the optional output and trigger queue, barometer and magnetometer states)
// and one back end.
#ifndef QUORVANE_ODOMETRY_CONTROL_HPP
#define QUORVANE_ODOMETRY_CONTROL_HPP

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include <Eigen/Core>

#include "odometry/input/synced_sample.hpp"
#include "odometry/input/vps_sample.hpp"
#include "odometry/session/back_end.hpp"
#include "parameters/parameters.hpp"
#include "slam/records/pose_sample.hpp"
#include "tracker/frames/frame_set.hpp"
#include "util/lidar_sample.hpp"

namespace api {
class OutputProcessor;
}

namespace odometry {

class Barometer;
class Output;

// How Control makes and re-makes its back end. The default chooses from the
// parameters; tests substitute their own.
struct BackEndFactory {
    // A new back end; null for none (samples are then synchronised but never
    // processed).
    std::function<std::unique_ptr<BackEnd>(const Parameters&, api::OutputProcessor*, Barometer*)> build;
    // A new back end that takes over what `old` keeps across a reset; `old`
    // is destroyed.
    std::function<std::unique_ptr<BackEnd>(std::unique_ptr<BackEnd> old, Barometer*, bool keepPose)> rebuild;

    // The optimiser back end when `slam.aftBackEndEnabled` is set, else the EKF
    // session when `useEkf` is set, else none.
    static BackEndFactory fromParameters();
};

// Threads. The input operations run on the callers' threads and may be called
// from several threads at once. Synced samples are processed on the
// synchroniser's worker "vio" (`vioThread`) or, without it, inside the input
// call that completes them; the back end is only ever entered under Control's
// one mutex, one sample at a time. The output callback receives frame outputs
// on the processing thread (while that mutex is held: it must not call back
// into Control) or, with the output queue (`lowLatencyOutput`), on the thread
// that calls drainOutputs; trigger outputs come from the processing thread.
//
// Failures: bad input is refused (frame sets) or dropped (IMU values) by the
// input call itself, so it never stops the worker. An exception of the back
// end or the synchroniser on the worker (an internal failure) stops
// processing and is raised by the following input calls and drainOutputs
// (see SampleSync); without the worker it leaves the input call that ran
// the processing.
//
// Destruction waits for a sample being processed, then stops the worker;
// samples still queued are discarded without reaching the back end.
class Control : public BackEndBase {
public:
    using OutputCallback = std::function<void(const Output&)>;

    // The parameters must outlive Control; the output processor is not used
    // here but handed to the back end (not owned, may be null). Throws
    // std::runtime_error "Quorvane error: `useAhrs` requires build with VPS
    // support." (likewise for `useAerialVioInit` and a non-empty
    // `vpsMapPath`) and the back end's construction errors.
    static std::unique_ptr<Control> build(
        const Parameters& parameters, OutputCallback outputCallback, api::OutputProcessor* outputProcessor);
    static std::unique_ptr<Control> build(
        const Parameters&&, OutputCallback outputCallback, api::OutputProcessor* outputProcessor) = delete;
    static std::unique_ptr<Control> build(const Parameters& parameters, OutputCallback outputCallback,
        api::OutputProcessor* outputProcessor, const BackEndFactory& backEnds);
    static std::unique_ptr<Control> build(const Parameters&&, OutputCallback outputCallback,
        api::OutputProcessor* outputProcessor, const BackEndFactory& backEnds) = delete;

    ~Control() override;

    // Re-creates the back end (keeping the pose when asked); nothing before
    // the first synced sample. The output state (last status, last output,
    // WGS-84 anchor) stays.
    virtual void resetSession(bool keepPose) = 0;

    // Gyroscope (rad/s) and accelerometer (m/s²) samples. A sample with a
    // non-finite or absurdly large value (util::isUsableInput) is dropped
    // with a warning that counts them ("Quorvane WARN: Dropped N gyroscope
    // samples with a non-finite or absurdly large value", at counts 1, 10,
    // 100, ... per stream). Each stream's clock is checked
    // (ImuClockCheck): re-sent samples and lone times more than 0.1 s
    // before or after the stream's newest are dropped; a clock that jumped
    // back, or ahead of the frames' clock, and keeps the offset for 0.2 s of
    // samples has its times moved by the jump until samples on the original
    // clock come again for as long.
    virtual void addGyro(double t, const Eigen::Vector3d& gyroscope) = 0;
    virtual void addAcc(double t, const Eigen::Vector3d& accelerometer) = 0;
    virtual void addBarometer(double t, double pressureHectopascals, Optional<double> temperatureKelvins) = 0;
    virtual void addMagnetometer(double t, const Eigen::Vector3d& magneticField) = 0;
    virtual void setWorldMagneticField(double t, const Eigen::Vector3d& field) = 0;
    virtual void addVelocity(double t, const Eigen::Vector3d& velocity, const Eigen::Matrix3d& covariance) = 0;
    virtual void addSpeed(double t, double speed, double variance) = 0;
    virtual void addLidar(std::shared_ptr<util::LidarSample> sample) = 0;
    // The altitude offset parameter is added to the altitude.
    virtual void addAltitude(double t, float altitude) = 0;
    // Degrees clockwise from north.
    virtual void addHeading(double t, float heading) = 0;
    // Always throws "Quorvane error: VPS integration is not supported in this
    // build".
    virtual void addVps(const VpsSample& sample) = 0;
    virtual void addPose(const slam::PoseSampleMaybeWgs& pose) = 0;
    // Hands the outputs waiting in the output queue to the output callback,
    // on this thread.
    virtual void drainOutputs() = 0;
    // The set is checked first, on this thread (odometry::checkFrameSet: one
    // valid 8-bit grey image of the calibrated size per camera); a bad set is
    // refused with its error and goes no further. The frame set is handed
    // over, not copied: the synchroniser writes its
    // `frameNumber` and `time` (see SampleSync::addFrame) and the back end
    // its tracking records, so the caller must not touch it afterwards.
    // The odometry keeps the set after this returns (in the sample
    // synchroniser until the IMU reaches its time, then as the tracker's
    // and the duplicate check's previous set) and reads its pixels then,
    // building image pyramids on demand. A set whose
    // frames view caller memory (tracker::FrameSet::setFromInputFrameSet)
    // therefore needs that memory alive and unchanged until this Control has
    // let go of the set: at the latest until the Control is destroyed.
    virtual void addFrameSet(std::shared_ptr<tracker::FrameSet> frameSet) = 0;
    // An output at time t with the tag.
    virtual void addTrigger(double t, std::int32_t tag) = 0;
};

}  // namespace odometry

#endif
