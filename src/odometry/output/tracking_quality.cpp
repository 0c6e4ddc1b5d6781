#include "odometry/output/tracking_quality.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <vector>

#include <Eigen/Dense>

#include "parameters/parameter_checks.hpp"
#include "util/error.hpp"
#include "util/rotation.hpp"

namespace odometry {
namespace {

constexpr std::size_t kRingCapacity = 1000;

// Fixed-capacity ring of floats; the count stops at the capacity.
class FloatRing {
public:
    explicit FloatRing(std::size_t capacity) : values_(capacity) {
        if (capacity == 0) util::throwCheckFailure(690);
    }

    void push(float v) {
        values_[index_] = v;
        index_ = (index_ + 1) % values_.size();
        if (count_ < values_.size()) ++count_;
    }
    void clear() {
        index_ = 0;
        count_ = 0;
    }
    std::size_t count() const { return count_; }
    // Mean of the newest n values (n <= count()).
    double meanOfNewest(std::size_t n) const {
        double sum = 0;
        std::size_t k = index_;
        for (std::size_t i = 0; i < n; ++i) {
            k = (k == 0 ? values_.size() : k) - 1;
            sum += values_[k];
        }
        return sum / static_cast<double>(n);
    }

private:
    std::vector<float> values_;
    std::size_t index_ = 0;
    std::size_t count_ = 0;
};

struct SnapshotEntry {
    std::int64_t frameNumber;
    Eigen::Vector3d position;
    Eigen::Vector4d orientation;
};

// A trail pose as it is now and as it was when it was the newest pose.
struct MatchedPair {
    Eigen::Vector3d currentPosition;
    Eigen::Vector3d snapshotPosition;
    Eigen::Vector4d currentOrientation;
    Eigen::Vector4d snapshotOrientation;
};

// The divergence rule (divergenceStep): frames with at least this many
// tracks offered to the visual update, at most 1/kDivergenceUsedFraction of
// them used, kDivergenceFrames of them in a row.
constexpr int kDivergenceMinTracks = 5;
constexpr int kDivergenceUsedFraction = 10;
constexpr int kDivergenceFrames = 2;
// The window's divergence rule (updateImuResidual): the largest squared
// whitened IMU-factor residual of a newest key frame that still counts as
// agreeing with the images.
constexpr double kWindowImuResidualLimit = 100;
// The saturation rule (saturationStep).
constexpr double kSaturatedAcceleration = 2 * 9.80665;  // m/s², the smallest common rail
constexpr int kSaturatedRepeats = 3;
constexpr double kSaturatedHoldSeconds = 0.5;

struct Timer {
    bool valid = false;
    double lastTime = 0;
};

class TrackingQualityEstimatorImpl : public TrackingQualityEstimator {
public:
    explicit TrackingQualityEstimatorImpl(const Parameters& parameters)
        : parameters_(parameters),
          outliers_(kRingCapacity),
          accelerometer_{FloatRing(kRingCapacity), FloatRing(kRingCapacity), FloatRing(kRingCapacity)} {
        const ParametersOdometry& p = parameters.odometry;
        // Frames a full trail spans: the dense part, the middle slots each
        // standing for cameraTrailTailInterval frames, less the tail and the
        // map-point slots.
        expectedTrailFrames_ = static_cast<std::int64_t>(p.cameraTrailTailInterval - 1) * p.cameraTrailMiddleSlots +
            p.cameraTrailLength - p.cameraTrailTailSlots - p.ekfMapPointCount;
        globalSigma2_ = p.globalPositionCheckSigma * p.globalPositionCheckSigma;
        pairs_.reserve(static_cast<std::size_t>(std::max(p.cameraTrailLength, 1)));
        snapshot_.reserve(pairs_.capacity() + 1);
        newSnapshot_.reserve(pairs_.capacity() + 1);
        components_.fill(1.0f);
    }

    TrackingStatus status() const override {
        switch (state_) {
            case INIT: return STATUS_NONE;
            case TRACKING:
            case DEGRADED: return STATUS_TRACKING;
            case LOST: return STATUS_LOST;
        }
        util::throwError("invalid state %d", static_cast<int>(state_));
    }

    State state() const override { return state_; }

    std::string statusName() const override {
        switch (state_) {
            case INIT: return "INIT";
            case TRACKING: return "";
            case DEGRADED: return "DEGRADED";
            case LOST: return "LOST";
        }
        util::throwError("invalid state %d", static_cast<int>(state_));
    }

    bool isTracking() const override { return state_ == TRACKING; }
    bool isTrackingOrDegraded() const override { return state_ == TRACKING || state_ == DEGRADED; }

    float quality() override {
        if (state_ == LOST) return 0.0f;
        return recomputeQuality();
    }

    float component(Component c) const override { return components_.at(static_cast<std::size_t>(c)); }

    void applyStartupPenalty() override {
        startupBadness_ = clamp(parameters_.odometry.trackingStatusStartupPenaltySeconds);
    }

    void updateOutliers(int tracksOffered, int tracksUsed, double t, double frameRate) override {
        const ParametersOdometry& p = parameters_.odometry;
        if (!hasOutlierReference_) {
            hasOutlierReference_ = true;
            outlierReferenceTime_ = t;
        }
        // The reference time stays where the first call put it, so once two
        // frame intervals have passed every step equals the limit.
        const double limit = frameRate > 0 ? 2.0 / frameRate : 1.0;
        const double step = std::min(limit, std::max(0.0, t - outlierReferenceTime_));

        if (p.trackingStatusOutlierComponent && !parameters_.slam.aftBackEndEnabled &&
            (state_ != INIT || outlierBadness_ != 0)) {
            outliers_.push(static_cast<float>(tracksOffered - tracksUsed));
            const double window = frameRate / p.keyframeInterval * p.trackingStatusOutlierWindowSeconds +
                p.trackingStatusOutlierWindowFrames;
            // Truncated to a whole number of frames, at least one (a rate that
            // is not a number gives one too).
            std::size_t w = 1;
            if (window >= 1) w = window < kRingCapacity + 1 ? static_cast<std::size_t>(window) : kRingCapacity + 1;
            if (outliers_.count() >= w) {
                const double mean = outliers_.meanOfNewest(w);
                const float threshold =
                    (1.0f - p.trackingStatusOutlierFraction) * static_cast<float>(p.maxSuccessfulVisualUpdates);
                if (mean > threshold || tracksUsed == 0) {
                    outlierBadness_ = clamp(outlierBadness_ + step * p.trackingStatusOutlierBadnessRate);
                } else {
                    outlierBadness_ = clamp(outlierBadness_ - step * 0.5);
                }
            }
        }
        timingStep(t, 1);
        startupBadness_ = clamp(startupBadness_ - step);
        // The window back end has no visual update: its offered and used
        // counts are features and output map points, empty while it initialises.
        if (!parameters_.slam.aftBackEndEnabled) divergenceStep(tracksOffered, tracksUsed, t);
    }

    // The window weighs its images against the IMU in one optimisation: where
    // they disagree (a frozen camera shows no motion while the IMU measures
    // some), what it settles on leaves a residual far beyond the IMU's noise
    // on the newest IMU factor, and the state is no longer to be trusted.
    void updateImuResidual(double residual, double t) override {
        if (residual < 0 || residual <= kWindowImuResidualLimit || state_ == LOST) return;
        if (imuResidualWarning_.shouldPrint()) {
            util::warnf(
                "Setting LOST tracking status: the window's images and IMU disagree about the motion (IMU "
                "residual %.3g, count %lld)",
                residual, imuResidualWarning_.count());
        }
        setLost(t);
    }

    void updateStatus(bool visuallyStationary, double t) override {
        const ParametersOdometry& p = parameters_.odometry;
        if (!warmedUp_) {
            warmedUp_ = true;
            earliestTrackingTime_ = t + p.trackingStatusWarmUpSeconds;
        }
        if (globalPositionLost_ || t < saturatedUntil_) {
            state_ = LOST;
            return;
        }
        stationary_ = visuallyStationary;
        if (stationary_) {
            emptyTrailLists();
            outlierBadness_ = 0;
            poseTrailBadness_ = 0;
            spanBadness_ = 0;
            attitudeBadness_ = 0;
            startupBadness_ = 0;
            outliers_.clear();
        }
        const float q = recomputeQuality();

        const State entry = state_;
        if (entry != TRACKING) {
            if (q >= p.trackingStatusTrackingThreshold && t > earliestTrackingTime_) {
                state_ = TRACKING;
            } else if (entry != DEGRADED) {
                return;
            }
        }
        if (q < p.trackingStatusLostThreshold) {
            state_ = LOST;
        } else if (q < p.trackingStatusDegradedThreshold) {
            state_ = (entry == TRACKING || entry == DEGRADED) ? DEGRADED : entry;
        } else {
            state_ = TRACKING;
        }
    }

    void setLost(double t) override {
        state_ = LOST;
        warmedUp_ = true;
        earliestTrackingTime_ =
            t + std::max(0.5, static_cast<double>(parameters_.odometry.trackingStatusWarmUpSeconds));
    }

    void checkGlobalPosition(const Eigen::Vector3d& world_p_global, const Eigen::Matrix3d& covariance,
        const Eigen::Vector3d& world_p_filter) override {
        const double minDistance = parameters_.odometry.globalPositionCheckDistance;
        const Eigen::Vector3d difference = world_p_filter - world_p_global;
        const double distance = difference.norm();
        if (minDistance > 0 && distance < minDistance) return;
        const Eigen::Vector2d d = difference.head<2>();
        const Eigen::Matrix2d horizontal = covariance.topLeftCorner<2, 2>();
        const double s2 = d.dot(horizontal.inverse() * d);
        // A degenerate covariance or position gives no verdict.
        if (std::isnan(s2) || s2 < globalSigma2_) return;
        if (lostWarning_.shouldPrint()) {
            util::warnf("Setting LOST tracking status due to distance of %.1f sigmas to global position (%.1fm).",
                std::sqrt(s2), distance);
        }
        globalPositionLost_ = true;
    }

    void updatePoseTrail(
        const PoseTrail& trail, double trackedSpan, double frameRate, const tracker::FrameSet* debugContext) override {
        (void)debugContext;  // only for the debug display of matched pairs
        const ParametersOdometry& p = parameters_.odometry;
        if (trail.empty()) return;
        const double t = trail.front().time;
        if (!hasLastFrameTime_) {
            hasLastFrameTime_ = true;
            lastFrameTime_ = t;
        }
        const double step = std::max(0.0, t - lastFrameTime_);
        lastFrameTime_ = t;

        if (p.trackingStatusPoseTrailComponent) comparePoseTrail(trail, step);

        if (p.trackingStatusTrackSpanComponent && trackedSpan > 0 && frameRate > 0) {
            largestSpan_ = std::max(largestSpan_, trackedSpan);
            const double expected = static_cast<double>(expectedTrailFrames_) / frameRate;
            if (trackedSpan <= std::min(largestSpan_, expected) * p.trackingStatusTrackSpanFraction) {
                spanBadness_ = clamp(spanBadness_ + step);
            } else {
                spanBadness_ = 0;
            }
        }

        if (p.trackingStatusAttitudeComponent) attitudeStep(trail.front().orientation, step);
    }

    void updateTime(double imuRate, const ImuSample& sample) override {
        const ParametersOdometry& p = parameters_.odometry;
        if (p.trackingStatusAttitudeComponent) {
            for (int i = 0; i < 3; ++i) accelerometer_[i].push(static_cast<float>(sample.accelerometer(i)));
            const double n = imuRate * p.trackingStatusAccAveragingSeconds;
            averagingCount_ = n >= 1 ? static_cast<std::uint64_t>(std::min(n, 1e18)) : 0;
        }
        // A pause in the IMU data longer than the propagation can bridge: one
        // step integrates a single reading over it, so the pose that comes
        // out is a guess. The session ends rather than keep it as tracked.
        if (hasImuTime_ && sample.time - lastImuTime_ > kUnbridgeableImuGapSeconds && isTrackingOrDegraded()) {
            if (gapWarning_.shouldPrint()) {
                util::warnf("Setting LOST tracking status: a gap of %.3f s in the IMU data (count %lld)",
                    sample.time - lastImuTime_, gapWarning_.count());
            }
            setLost(sample.time);
        }
        if (!hasImuTime_ || sample.time > lastImuTime_) lastImuTime_ = sample.time;
        hasImuTime_ = true;
        timingStep(sample.time, 0);
        saturationStep(sample);
    }

    void clearPoseTrail() override {
        emptyTrailLists();
        poseTrailBadness_ = 0;
    }

    void reset() override {
        const ParametersOdometry& p = parameters_.odometry;
        state_ = INIT;
        rejectedFrames_ = 0;
        warmedUp_ = false;
        globalPositionLost_ = false;
        lostWarning_ = util::WarningThrottle();
        stationary_ = false;
        hasOutlierReference_ = false;
        hasLastFrameTime_ = false;
        timers_[0] = Timer();
        timers_[1] = Timer();
        averagingCount_ = 0;
        outliers_.clear();
        for (FloatRing& ring : accelerometer_) ring.clear();
        snapshot_.clear();
        largestSpan_ = -std::numeric_limits<double>::infinity();
        const float cap =
            static_cast<float>((1.0f - p.trackingStatusDegradedThreshold) * p.trackingStatusAccumulatorMax) +
            p.trackingStatusResetLevel;
        poseTrailBadness_ = std::min(poseTrailBadness_, static_cast<double>(cap));
        spanBadness_ = std::min(spanBadness_, static_cast<double>(cap));
        attitudeBadness_ = std::min(attitudeBadness_, static_cast<double>(cap));
        outlierBadness_ = std::min(outlierBadness_, static_cast<double>(cap));
        timingQuality_ = std::max(timingQuality_, p.trackingStatusDegradedThreshold);
    }

    void setDebugPublisher(DebugPublisher* publisher) override { debugPublisher_ = publisher; }

private:
    double clamp(double badness) const {
        return std::min(std::max(badness, 0.0), parameters_.odometry.trackingStatusAccumulatorMax);
    }

    float recomputeQuality() {
        const ParametersOdometry& p = parameters_.odometry;
        const double max = p.trackingStatusAccumulatorMax;
        const auto fromBadness = [max](bool on, double badness) {
            return on ? static_cast<float>(1.0 - badness / max) : 1.0f;
        };
        components_[STARTUP] = fromBadness(true, startupBadness_);
        components_[OUTLIERS] = fromBadness(p.trackingStatusOutlierComponent, outlierBadness_);
        components_[POSE_TRAIL] = fromBadness(p.trackingStatusPoseTrailComponent, poseTrailBadness_);
        components_[TRACK_SPAN] = fromBadness(p.trackingStatusTrackSpanComponent, spanBadness_);
        components_[ATTITUDE] = fromBadness(p.trackingStatusAttitudeComponent, attitudeBadness_);
        components_[TIMING] = p.trackingStatusTimingComponent ? timingQuality_ : 1.0f;
        if (stationary_) return 1.0f;
        float q = 1.0f;
        for (float c : components_) q *= c;
        return q;
    }

    // Pauses lower the timing quality; steady input restores it slowly. A
    // pause seen by one stream (0: IMU, 1: frames) restarts the other's
    // timer so that it is not counted twice.
    void timingStep(double t, int stream) {
        const ParametersOdometry& p = parameters_.odometry;
        if (!p.trackingStatusTimingComponent) return;
        Timer& timer = timers_[stream];
        if (!timer.valid) {
            timer.valid = true;
            timer.lastTime = t;
        }
        const double gap = std::max(0.0, t - timer.lastTime);
        timer.lastTime = t;
        const float g = static_cast<float>(gap / p.trackingStatusTimingGapScale);
        if (g >= 0.3f) {
            timingQuality_ -= g;
            timers_[1 - stream] = Timer{true, t};
        } else {
            timingQuality_ += static_cast<float>(gap * 0.5 / p.trackingStatusTimingRecoverySeconds);
        }
        timingQuality_ = std::min(std::max(timingQuality_, 0.0f), 1.0f);
    }

    // Tilt of the mean specific force from the world vertical, against the
    // tolerance: v = R(q)ᵀ·g_imu is the mean accelerometer reading in world
    // coordinates, which points up when the device does not accelerate.
    void attitudeStep(const Eigen::Vector4d& imu_q_world, double step) {
        const ParametersOdometry& p = parameters_.odometry;
        const std::size_t n = std::min<std::uint64_t>(averagingCount_, accelerometer_[0].count());
        if (n == 0) return;
        const Eigen::Vector3d g(
            accelerometer_[0].meanOfNewest(n), accelerometer_[1].meanOfNewest(n), accelerometer_[2].meanOfNewest(n));
        const Eigen::Vector3d v = util::rotationMatrix(imu_q_world).transpose() * g;
        const double length = v.norm();
        const double cosine = length > 0 ? v.z() / length : v.z();
        const double angle = std::acos(std::min(1.0, std::max(-1.0, cosine))) * 180.0 / M_PI;
        const double e = angle - p.trackingStatusAttitudeToleranceDegrees;
        if (std::isfinite(e))
            attitudeBadness_ = clamp(attitudeBadness_ + e * p.trackingStatusAttitudeBadnessRate * step);
    }

    // An accelerometer at its rail repeats the rail value exactly, sample
    // after sample, whatever the motion: integrating it sends the filter
    // away. Such samples (kSaturatedRepeats in a row with one axis at the
    // same value of at least kSaturatedAcceleration) hold the status LOST
    // until kSaturatedHoldSeconds after the last of them.
    void saturationStep(const ImuSample& sample) {
        bool repeated = false;
        for (int i = 0; i < 3; ++i) {
            const double a = sample.accelerometer(i);
            repeated = repeated || (std::abs(a) >= kSaturatedAcceleration && a == previousAccelerometer_(i));
        }
        previousAccelerometer_ = sample.accelerometer;
        saturatedRepeats_ = repeated ? saturatedRepeats_ + 1 : 0;
        if (saturatedRepeats_ + 1 < kSaturatedRepeats) return;
        if (!(sample.time < saturatedUntil_) && saturationWarning_.shouldPrint()) {
            util::warnf("Setting LOST tracking status: the accelerometer is saturated (count %lld)",
                saturationWarning_.count());
        }
        saturatedUntil_ = sample.time + kSaturatedHoldSeconds;
        if (state_ != INIT) state_ = LOST;
    }

    // A filter that ran away from the truth (an IMU gap it integrated over,
    // readings at the sensor's rail) shows it at once in the visual update:
    // nearly every track fails the gates against the prediction. The
    // leaky outlier accumulator would take seconds to see it, so such
    // frames, kDivergenceFrames of them without a sound one between, end
    // the tracking. Frames with few tracks to try say nothing either way.
    void divergenceStep(int tracksOffered, int tracksUsed, double t) {
        if (tracksOffered < kDivergenceMinTracks) return;
        if (tracksUsed * kDivergenceUsedFraction > tracksOffered || !isTrackingOrDegraded()) {
            rejectedFrames_ = 0;
            return;
        }
        if (++rejectedFrames_ < kDivergenceFrames) return;
        rejectedFrames_ = 0;
        if (divergenceWarning_.shouldPrint()) {
            util::warnf(
                "Setting LOST tracking status: the visual update rejected %d of %d tracks on %d frames in a "
                "row (count %lld)",
                tracksOffered - tracksUsed, tracksOffered, kDivergenceFrames, divergenceWarning_.count());
        }
        setLost(t);
    }

    void emptyTrailLists() {
        pairs_.clear();
        newSnapshot_.clear();
        snapshot_.clear();
    }

    // How much the current trail has bent the path the frames had when each
    // was the newest pose, relative to the path length.
    void comparePoseTrail(const PoseTrail& trail, double step) {
        const ParametersOdometry& p = parameters_.odometry;
        if (trail.size() < 2) return;
        pairs_.clear();
        newSnapshot_.clear();

        // Oldest to newest; the snapshot is ordered by ascending frame number.
        const double newestTime = trail.front().time;
        std::size_t cursor = 0;
        for (std::size_t k = trail.size(); k-- > 0;) {
            const PoseTrailPose& pose = trail[k];
            if (newestTime - pose.time > p.trackingStatusPoseTrailWindowSeconds) continue;
            while (cursor < snapshot_.size() && snapshot_[cursor].frameNumber < pose.frameNumber) ++cursor;
            if (cursor == snapshot_.size()) break;
            const SnapshotEntry& entry = snapshot_[cursor];
            if (entry.frameNumber == pose.frameNumber) {
                pairs_.push_back({pose.position, entry.position, pose.orientation, entry.orientation});
                newSnapshot_.push_back(entry);
            }
        }
        const PoseTrailPose& newest = trail.front();
        newSnapshot_.push_back({newest.frameNumber, newest.position, newest.orientation});

        double pathLength = 0;
        for (std::size_t k = 1; k < pairs_.size(); ++k) {
            pathLength += (pairs_[k].currentPosition - pairs_[k - 1].currentPosition).norm();
        }
        const double normaliser = std::max(p.trackingStatusMinPathLength, pathLength);

        if (pairs_.size() >= 2) {
            const std::size_t n = pairs_.size();
            const double jump = (pairs_[n - 1].snapshotPosition - pairs_[n - 2].snapshotPosition).norm();
            if (jump / normaliser >= p.trackingStatusPoseTrailJumpFraction) clearPoseTrail();
        }
        if (pairs_.size() < 2 || normaliser < 0.001 || step <= 0) {
            snapshot_.swap(newSnapshot_);
            return;
        }

        // Compare the two paths with the yaw between their newest poses
        // removed: M = R(s)ᵀ·R(relativeYaw(c, s)) turns about the vertical.
        const MatchedPair& last = pairs_.back();
        const Eigen::Matrix3d M = util::rotationMatrix(last.snapshotOrientation).transpose() *
            util::rotationMatrix(util::relativeYawRotation(last.currentOrientation, last.snapshotOrientation));
        Eigen::Vector3d sum = Eigen::Vector3d::Zero();
        double largest = 0;
        for (std::size_t k = pairs_.size(); k-- > 0;) {
            const Eigen::Vector3d a = pairs_[k].snapshotPosition - last.snapshotPosition;
            const Eigen::Vector3d b = M * (pairs_[k].currentPosition - last.currentPosition);
            // e_k compares the step from pair k + 1 to pair k in both paths.
            const Eigen::Vector3d e = a - b - sum;
            sum += e;
            largest = std::max(largest, e.norm());
        }
        const double error = largest / normaliser;
        if (error > p.trackingStatusPoseTrailErrorThreshold) {
            poseTrailBadness_ = clamp(poseTrailBadness_ + step);
        } else {
            poseTrailBadness_ = clamp(poseTrailBadness_ - 0.1 * step);
        }
        snapshot_.swap(newSnapshot_);
    }

    const Parameters& parameters_;
    DebugPublisher* debugPublisher_ = nullptr;
    std::int64_t expectedTrailFrames_ = 0;
    FloatRing outliers_;
    std::array<FloatRing, 3> accelerometer_;
    State state_ = INIT;
    std::vector<SnapshotEntry> snapshot_;
    std::vector<SnapshotEntry> newSnapshot_;
    Timer timers_[2];
    std::uint64_t averagingCount_ = 0;
    bool warmedUp_ = false;
    double earliestTrackingTime_ = 0;
    bool stationary_ = false;
    float timingQuality_ = 1.0f;
    bool globalPositionLost_ = false;
    util::WarningThrottle lostWarning_;
    double globalSigma2_ = 0;
    double largestSpan_ = -std::numeric_limits<double>::infinity();
    bool hasOutlierReference_ = false;
    double outlierReferenceTime_ = 0;
    bool hasLastFrameTime_ = false;
    double lastFrameTime_ = 0;
    double outlierBadness_ = 0;
    double poseTrailBadness_ = 0;
    double spanBadness_ = 0;
    double attitudeBadness_ = 0;
    double startupBadness_ = 0;
    std::vector<MatchedPair> pairs_;
    std::array<float, 6> components_;
    Eigen::Vector3d previousAccelerometer_ = Eigen::Vector3d::Zero();
    int saturatedRepeats_ = 0;                                          // samples repeating a large value
    double saturatedUntil_ = -std::numeric_limits<double>::infinity();  // LOST before this time
    util::WarningThrottle saturationWarning_;
    bool hasImuTime_ = false;
    double lastImuTime_ = 0;  // the newest IMU sample's time
    util::WarningThrottle gapWarning_;
    int rejectedFrames_ = 0;  // frames in a row whose tracks nearly all failed
    util::WarningThrottle divergenceWarning_;
    util::WarningThrottle imuResidualWarning_;
};

}  // namespace

TrackingQualityEstimator::~TrackingQualityEstimator() = default;

std::unique_ptr<TrackingQualityEstimator> TrackingQualityEstimator::build(const Parameters& parameters) {
    checkTrackingQualityParameters(parameters);
    return std::make_unique<TrackingQualityEstimatorImpl>(parameters);
}

}  // namespace odometry
