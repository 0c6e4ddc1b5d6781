// Tracking quality and status of an odometry back end.
//
// Six measures of badness are kept as leaky accumulators in seconds, each
// clamped to [0, trackingStatusAccumulatorMax]: the start-up penalty, visual
// outliers, pose-trail shape changes, short track spans, attitude against the
// accelerometer, plus a timing quality in [0, 1] that drops on pauses in the
// input. A component is 1 − accumulator / maximum (the timing quality itself
// for timing); the quality is their product, or 1 while the tracker reports
// visual stationarity, or 0 in LOST. The status follows the quality through
// the thresholds with hysteresis:
//   INIT, LOST  -> TRACKING   q >= max(tracking entry, degraded threshold)
//                             and t later than the earliest TRACKING time
//   TRACKING, DEGRADED -> DEGRADED  lost <= q < degraded
//   TRACKING, DEGRADED -> TRACKING  q >= degraded
//   TRACKING, DEGRADED -> LOST      q < lost
//   any -> LOST   setLost, or updateStatus after checkGlobalPosition latched
//   TRACKING, DEGRADED -> LOST  updateOutliers on the second key frame in a
//                 row (frames with fewer than 5 tracks offered not counted)
//                 whose visual update used at most a tenth of at least 5
//                 tracks offered: the filter diverged from what the cameras
//                 see (as setLost; warned about at counts 1, 10, 100, ...)
//   any but INIT -> LOST  updateTime on the third IMU sample in a row whose
//                 accelerometer repeats, on some axis, the same value of at
//                 least 2 g (a sensor at its rail); updateStatus keeps LOST
//                 until 0.5 s after the last such sample
//   TRACKING, DEGRADED -> LOST  updateTime on an IMU sample more than 0.25 s
//                 after the newest one before it (a gap the propagation
//                 cannot bridge; as setLost)
//   INIT, TRACKING, DEGRADED -> LOST  updateImuResidual (the window back
//                 end) with a residual above 100 or not a number: the
//                 window's images and IMU disagree about the motion, as a
//                 frozen camera makes them (as setLost; warned about at
//                 counts 1, 10, 100, ...)
//   any -> INIT   reset
//
// Single-threaded: runs on the thread that processes synchronised samples
// and takes no locks.
#ifndef QUORVANE_ODOMETRY_OUTPUT_TRACKING_QUALITY_HPP
#define QUORVANE_ODOMETRY_OUTPUT_TRACKING_QUALITY_HPP

#include <memory>
#include <string>

#include <Eigen/Core>

#include "odometry/input/synced_sample.hpp"
#include "odometry/output/pose_trail_pose.hpp"
#include "odometry/output/tracking_status.hpp"
#include "parameters/parameters.hpp"

namespace tracker {
class FrameSet;
}

namespace odometry {

class DebugPublisher;

class TrackingQualityEstimator {
public:
    // Internal states.
    enum State : int { INIT = 0, TRACKING = 1, DEGRADED = 2, LOST = 3 };

    // The six quality components, in the order they are kept.
    enum Component : int { STARTUP = 0, OUTLIERS = 1, POSE_TRAIL = 2, TRACK_SPAN = 3, ATTITUDE = 4, TIMING = 5 };

    virtual ~TrackingQualityEstimator();

    // The output status: NONE in INIT, TRACKING in TRACKING and DEGRADED,
    // LOST in LOST.
    virtual TrackingStatus status() const = 0;
    virtual State state() const = 0;
    virtual bool isTracking() const = 0;
    virtual bool isTrackingOrDegraded() const = 0;
    // Recomputes the components; 0 in LOST, 1 while stationary, else their
    // product.
    virtual float quality() = 0;
    // The components as last recomputed (by quality or updateStatus).
    virtual float component(Component c) const = 0;

    // Start-up accumulator = trackingStatusStartupPenaltySeconds: after the
    // filter was initialised from a pose the user gave, TRACKING waits until
    // the penalty has decayed.
    virtual void applyStartupPenalty() = 0;
    // After each visual update: tracks offered and tracks used, the frame
    // time (s) and the frame rate (Hz; <= 0 limits the step to 1 s).
    virtual void updateOutliers(int tracksOffered, int tracksUsed, double t, double frameRate) = 0;
    // The window back end, after each frame (its divergence rule in place of
    // updateOutliers'): the squared whitened residual its optimisation left
    // on the IMU factor into the newest key frame, negative for none. On
    // clean input it stays below 1 once the device moves (about 25 where the
    // tracker still reports stillness as the motion starts); a camera that
    // repeats its image while the device moves at 1 m/s gives hundreds
    // within 0.3 s.
    virtual void updateImuResidual(double residual, double t) = 0;
    // Once per frame, with the tracker control's visual-stationarity flag.
    virtual void updateStatus(bool visuallyStationary, double t) = 0;
    // LOST now; TRACKING again no earlier than t + max(0.5 s, warm-up).
    virtual void setLost(double t) = 0;
    // Latches LOST (until reset) when the filter position lies at least
    // globalPositionCheckSigma horizontal standard deviations from an
    // absolute position. A distance that is not a number latches nothing.
    virtual void checkGlobalPosition(const Eigen::Vector3d& world_p_global, const Eigen::Matrix3d& covariance,
        const Eigen::Vector3d& world_p_filter) = 0;
    // Once per frame: the output pose trail (newest first), the track store's
    // tracked time span (s) and the frame rate (Hz). `debugContext` is the
    // current frame set, for debug display only; may be null.
    virtual void updatePoseTrail(
        const PoseTrail& trail, double trackedSpan, double frameRate, const tracker::FrameSet* debugContext) = 0;
    // For every IMU sample, with the IMU sample rate (Hz).
    virtual void updateTime(double imuRate, const ImuSample& sample) = 0;
    // Forget the pose-trail comparison (after the filter's pose was moved).
    virtual void clearPoseTrail() = 0;
    // "INIT", "" (TRACKING), "DEGRADED" or "LOST".
    virtual std::string statusName() const = 0;
    // Back to INIT when the back end is re-created; the accumulators are
    // limited so that the components restart at 1 − 1.6 / 7 or better (with
    // the defaults) and the start-up accumulator is kept.
    virtual void reset() = 0;
    // Not owned; null disconnects.
    virtual void setDebugPublisher(DebugPublisher* publisher) = 0;

    // A new estimator in INIT. Keeps a reference to `parameters`, which must
    // outlive it. Throws std::invalid_argument, naming the key, for a
    // keyframeInterval below 1 or an accumulator maximum that is not
    // positive.
    static std::unique_ptr<TrackingQualityEstimator> build(const Parameters& parameters);
    static std::unique_ptr<TrackingQualityEstimator> build(const Parameters&&) = delete;
};

}  // namespace odometry

#endif
