/*
 * Implements TakeOffInit as a ring of per-frame history entries fed by two IMU averaging windows.
 * addImu integrates bias-corrected readings into motion_ between frames, the absolute-sample
 * methods park pose, position, heading and magnetometer data in next_, and process turns all of
 * this into one entry per frame. After each frame the oldest entry sets the global orientation and
 * position, the biases and the rest pose. rebuildTrail then dead-reckons through every entry to
 * form trail_, which result() extends by the IMU motion since the last frame. A TrackerControl
 * built on a copy of the parameters decides which frames count as moving.
 */
#include "odometry/init/take_off_init.hpp"

#include <optional>
#include <vector>

#include "odometry/debug/debug_publisher.hpp"
#include "odometry/init/initial_orientation.hpp"
#include "odometry/init/take_off_dead_reckoning.hpp"
#include "odometry/init/take_off_trail_adapter.hpp"
#include "odometry/output/vio_adapters.hpp"
#include "odometry/tracking/tracker_control.hpp"
#include "parameters/parameter_checks.hpp"
#include "util/rotation.hpp"

namespace odometry {

namespace {

// A fixed-capacity ring of IMU readings and their mean.
class ReadingWindow {
public:
    // The capacity is at least 1 (buildWith checks takeOffImuWindow), so the modulo in add never
    // divides by zero.
    explicit ReadingWindow(int capacity) : values_(static_cast<std::size_t>(capacity), Eigen::Vector3d::Zero()) {}

    void add(const Eigen::Vector3d& v) {
        values_[next_] = v;
        next_ = (next_ + 1) % values_.size();
        // count_ stops at the capacity; after that, each new reading overwrites the oldest slot.
        if (count_ < values_.size()) ++count_;
    }

    bool empty() const { return count_ == 0; }

    Eigen::Vector3d mean() const {
        Eigen::Vector3d sum = Eigen::Vector3d::Zero();
        // Slots fill from 0 upward before the ring wraps, so the first count_ slots hold the
        // stored readings whether or not the ring is full.
        for (std::size_t i = 0; i < count_; ++i) sum += values_[i];
        // An empty window would divide by zero, so process checks empty() first.
        return sum / static_cast<double>(count_);
    }

private:
    std::vector<Eigen::Vector3d> values_;
    std::size_t next_ = 0;
    std::size_t count_ = 0;
};

// What the initialiser keeps of one frame.
struct HistoryEntry {
    double time = 0;
    int frameNumber = 0;
    Eigen::Vector3d meanAccelerometer = Eigen::Vector3d::Zero();
    Eigen::Vector3d meanGyroscope = Eigen::Vector3d::Zero();
    // The IMU motion from the previous frame to this one.
    TakeOffIntegration motion;
    Eigen::Vector4d orientation = Eigen::Vector4d(1, 0, 0, 0);  // imu_q_world
    // yawKnown means the orientation came from a pose sample or had a yaw applied; hasPosition
    // means a position sample arrived before this frame.
    bool yawKnown = false;
    bool hasPosition = false;
    Eigen::Vector3d position = Eigen::Vector3d::Zero();
    // Taken from the tracker control's motion test for this frame and counted by updateReadiness.
    bool moving = false;
};

// The absolute samples recorded for the next frame.
struct NextFrameSamples {
    std::optional<CalibratedMagnetometerSample> magnetometer;
    std::optional<HeadingSample> heading;
    std::optional<Eigen::Vector4d> orientation;
    std::optional<Eigen::Vector3d> position;
};

// The tracker-control parameters replaced by the take-off ones.
Parameters takeOffParameters(const Parameters& parameters) {
    // Only the two visual-stationarity settings change; every other setting keeps the caller's
    // value.
    Parameters copy = parameters;
    copy.tracker.visualStationarityAngleDegrees = parameters.odometry.takeOffAngleThreshold;
    copy.tracker.visualStationarityStillFraction = static_cast<float>(parameters.odometry.takeOffStillFraction);
    return copy;
}

class TakeOffInitImpl : public TakeOffInit {
public:
    // Member order matters here: parameters_ is declared before trackerControl_, which is built
    // from it, and trail_ before trailAdapter_, which keeps a reference to it.
    TakeOffInitImpl(const Parameters& parameters, bool globalPoseRequired, const TrackerControlFactory& factory)
        : parameters_(takeOffParameters(parameters)),
          gravity_(parameters.odometry.gravityMagnitude),
          globalPoseRequired_(globalPoseRequired),
          positionRequired_(parameters.odometry.takeOffMode && parameters.odometry.takeOffRequirePosition),
          trackerControl_(factory ? factory(parameters_) : TrackerControl::build(parameters_)),
          predictor_(buildDisabledOpticalFlowPredictor()),
          accelerometer_(parameters.odometry.takeOffImuWindow),
          gyroscope_(parameters.odometry.takeOffImuWindow),
          history_(static_cast<std::size_t>(parameters.odometry.takeOffHistoryFrames)),
          trailAdapter_(buildTakeOffTrailAdapter(trail_)) {
        // The trail never holds more poses than there are history entries, so rebuilding it each
        // frame does not reallocate.
        trail_.reserve(history_.size());
    }

    bool isReady() const override { return ready_; }
    bool hasOrientation() const override { return globalOrientation_.has_value(); }
    bool hasPosition() const override { return globalPosition_.has_value(); }

    void addImu(double t, const Eigen::Vector3d& accelerometer, const Eigen::Vector3d& gyroscope) override {
        accelerometer_.add(accelerometer);
        gyroscope_.add(gyroscope);
        // Before the first frame only the windows and the timestamp move, so integration starts at
        // the last IMU time seen before that frame.
        if (historyCount_ == 0) {
            lastImuTime_ = t;
            return;
        }
        // Written so that a NaN time integrates nothing.
        const double dt = t - lastImuTime_;
        // Zero, negative and NaN differences all fail dt > 0. lastImuTime_ is then kept, so a late
        // sample does not move the clock back.
        if (!(dt > 0)) return;
        // The biases are those taken from the oldest entry at the last processed frame.
        motion_.step(dt, accelerometer - accelerometerBias_, gyroscope - gyroscopeBias_);
        lastImuTime_ = t;
    }

    void process(double t, std::shared_ptr<tracker::FrameSet> frameSet) override {
        // Without accelerometer readings there is no gravity, so the frame leaves no entry, no
        // readiness update and no published trail.
        if (accelerometer_.empty()) return;
        const Eigen::Vector3d meanAccelerometer = accelerometer_.mean();
        // A mean without a direction (free fall) gives no gravity to start from.
        if (!(meanAccelerometer.squaredNorm() > 0) || !meanAccelerometer.allFinite()) return;

        // Publishes the trail as it was rebuilt at the previous frame.
        if (visualizer_) visualizer_->publishFrame(t, *trailAdapter_, *frameSet);
        const bool moving = hasMovingFeatures(frameSet);
        // Runs before the new entry is stored, so readiness depends only on earlier frames.
        updateReadiness();

        // Once the ring is full, this slot is the oldest one and is overwritten.
        HistoryEntry& entry = history_[historyNext_];
        entry.time = t;
        entry.frameNumber = frameSet->frameNumber;
        entry.meanAccelerometer = meanAccelerometer;
        entry.meanGyroscope = gyroscope_.mean();
        // motion_ holds the IMU motion integrated since the previous frame; at the first frame it
        // is still the rest value.
        entry.motion = motion_;
        entry.yawKnown = frameOrientation(meanAccelerometer, entry.orientation);
        entry.hasPosition = next_.position.has_value();
        // The position is the sample parked since the last frame, or zero when there is none.
        entry.position = next_.position.value_or(Eigen::Vector3d::Zero());
        entry.moving = moving;
        historyNext_ = (historyNext_ + 1) % history_.size();
        if (historyCount_ < history_.size()) ++historyCount_;
        // Each sample serves one frame only; a frame without new samples gets none.
        next_ = NextFrameSamples();

        // Read after the insertion. With capacity 1 the oldest entry is the one just written;
        // until the ring fills it is slot 0, the first frame.
        const HistoryEntry& oldest = history_[oldestIndex()];
        // Each frame replaces the global orientation and position with those of the oldest entry
        // when it has them, so they follow the frame assumed to be at rest.
        if (oldest.yawKnown) globalOrientation_ = oldest.orientation;
        if (oldest.hasPosition) globalPosition_ = oldest.position;
        // At rest the accelerometer reads R(q)·(0, 0, g) plus its bias.
        accelerometerBias_ = oldest.meanAccelerometer + util::rotationMatrix(oldest.orientation) * gravityVector();
        gyroscopeBias_ = oldest.meanGyroscope;
        // Integration restarts at this frame with the new biases; result() adds whatever arrives
        // before the next frame.
        motion_.reset();
        rebuildTrail(oldest);
    }

    void addPose(double, const Eigen::Vector3d& position, const Eigen::Vector4d& imu_q_world,
        const Eigen::Matrix3d& covariance) override {
        recordPosition(position, covariance);
        next_.orientation = imu_q_world;
        // Only the first pose sets the global orientation here; process later replaces it with the
        // oldest entry's orientation.
        if (!globalOrientation_) globalOrientation_ = imu_q_world;
    }

    void addPosition(double, const Eigen::Vector3d& position, const Eigen::Matrix3d& covariance) override {
        recordPosition(position, covariance);
    }

    void addHeading(const HeadingSample& sample) override { next_.heading = sample; }

    void addMagnetometer(double t, const Eigen::Vector3d& field, double declinationDegrees) override {
        CalibratedMagnetometerSample sample;
        sample.time = t;
        sample.magneticField = field;
        sample.declinationDegrees = declinationDegrees;
        next_.magnetometer = sample;
    }

    Result result() const override {
        Result result;
        // Before readiness, or with an empty trail, the default invalid Result is returned.
        if (!ready_ || trail_.empty()) return result;
        // Only position, orientation and velocity are read from the pose, so the time and frame
        // stamps are passed as zeros.
        const TakeOffPose now = composeTakeOffPose(trail_.back(), motion_, gravity_, 0.0, 0);
        result.valid = true;
        result.position = now.position;
        result.orientation = now.orientation;
        result.velocity = now.velocity;
        result.yawKnown = hasOrientation();
        result.positionKnown = hasPosition();
        result.accelerometerBias = accelerometerBias_;
        result.gyroscopeBias = gyroscopeBias_;
        return result;
    }

    bool initializingPose(
        Eigen::Vector3d& position, Eigen::Vector4d& orientation, Eigen::Matrix3d& covariance) const override {
        // Outputs without a known value are left as the caller passed them.
        if (globalPosition_) {
            position = *globalPosition_;
            covariance = globalPositionCovariance_;
        }
        if (globalOrientation_) orientation = *globalOrientation_;
        return globalPosition_ && globalOrientation_;
    }

    void setVisualizer(DebugPublisher* visualizer) override { visualizer_ = visualizer; }

private:
    Eigen::Vector3d gravityVector() const { return Eigen::Vector3d(0, 0, -gravity_); }

    std::size_t oldestIndex() const {
        return historyCount_ < history_.size() ? 0 : historyNext_;  // a full ring's oldest is overwritten next
    }

    // The motion test of the own tracker control: 2 is "features moved".
    bool hasMovingFeatures(const std::shared_ptr<tracker::FrameSet>& frameSet) {
        // vioFrames_, trackerInput_ and trackerOutput_ are members reused on every frame.
        frameSet->getVioFrames(vioFrames_);
        trackerControl_->apply(*predictor_, frameSet, vioFrames_, trackerInput_, trackerOutput_);
        return trackerOutput_.visualStationarity == 2;
    }

    // From the history before the current frame.
    void updateReadiness() {
        int moving = 0;
        for (std::size_t i = 0; i < historyCount_; ++i) moving += history_[i].moving ? 1 : 0;
        // The denominator is the capacity, not the filled count. With 10 slots, 4 moving entries
        // give 0.4 even when only 5 slots are filled, so an early history needs as many moving
        // frames as a full one.
        const float fraction = static_cast<float>(moving) / static_cast<float>(history_.size());
        const bool positionOk = globalPosition_ || !positionRequired_;
        const bool globalPoseOk = (globalPosition_ && globalOrientation_) || !globalPoseRequired_;
        // ready_ is never cleared, so once these conditions hold the initialiser stays ready even
        // if later frames are still.
        if (fraction >= parameters_.odometry.takeOffMovingFraction && positionOk && globalPoseOk) ready_ = true;
    }

    // The frame's orientation: the pose sample's when one came since the last
    // frame; otherwise the tilt of the mean specific force turned to the yaw
    // of a magnetometer or heading sample or the yaw offset. Returns whether a
    // yaw is known.
    bool frameOrientation(const Eigen::Vector3d& meanAccelerometer, Eigen::Vector4d& orientation) const {
        // A pose sample takes precedence over the magnetometer and the heading.
        if (next_.orientation) {
            orientation = *next_.orientation;
            return true;
        }
        const Eigen::Vector4d tilt = gravityOrientation(meanAccelerometer);
        YawSources sources;
        if (next_.magnetometer) sources.magnetometer = &*next_.magnetometer;
        // The heading is tested against the tilt of this frame's mean specific force.
        if (next_.heading && headingUsable(tilt, parameters_.imuForward)) sources.heading = &*next_.heading;
        return applyInitialYaw(parameters_, tilt, sources, orientation);
    }

    void recordPosition(const Eigen::Vector3d& position, const Eigen::Matrix3d& covariance) {
        next_.position = position;
        // next_ always gets the newest sample; the global position gets only the first one.
        // process may later replace that position from the oldest entry, but the covariance stays
        // the first sample's.
        if (globalPosition_) return;
        globalPosition_ = position;
        globalPositionCovariance_ = covariance;
    }

    // The dead reckoning from rest at the oldest entry through every entry.
    void rebuildTrail(const HistoryEntry& oldest) {
        TakeOffPose pose;
        // With a global orientation, the rest pose uses util::relativeYawRotation of it and the
        // oldest entry's orientation; otherwise it uses the oldest entry's own orientation.
        pose.orientation = globalOrientation_
            ? util::relativeYawRotation(*globalOrientation_, oldest.orientation).normalized()
            : oldest.orientation;
        pose.position = globalPosition_.value_or(Eigen::Vector3d::Zero());
        // Zero velocity, because the oldest frame is taken to be at rest.
        pose.velocity = Eigen::Vector3d::Zero();
        trail_.clear();
        const std::size_t first = oldestIndex();
        // The stored motion of every entry, the oldest's included, is composed in order from
        // oldest to newest, each pose stamped with its entry's time and frame number. The last
        // pose is that of the current frame.
        for (std::size_t k = 0; k < historyCount_; ++k) {
            const HistoryEntry& entry = history_[(first + k) % history_.size()];
            pose = composeTakeOffPose(pose, entry.motion, gravity_, entry.time, entry.frameNumber);
            trail_.push_back(pose);
        }
    }

    // The take-off copy of the parameters; the factory and TrackerControl::build receive a
    // reference to it.
    const Parameters parameters_;
    const double gravity_;
    bool ready_ = false;
    const bool globalPoseRequired_;
    const bool positionRequired_;
    std::unique_ptr<TrackerControl> trackerControl_;
    std::unique_ptr<OpticalFlowPredictorCallbacks> predictor_;
    ReadingWindow accelerometer_;
    ReadingWindow gyroscope_;
    std::vector<HistoryEntry> history_;
    std::size_t historyNext_ = 0;
    std::size_t historyCount_ = 0;
    Eigen::Vector3d accelerometerBias_ = Eigen::Vector3d::Zero();
    Eigen::Vector3d gyroscopeBias_ = Eigen::Vector3d::Zero();
    // Read only after the first frame, and process needs an accelerometer reading first, so addImu
    // has set it by then.
    double lastImuTime_ = -1;
    NextFrameSamples next_;
    std::optional<Eigen::Vector3d> globalPosition_;
    Eigen::Matrix3d globalPositionCovariance_ = Eigen::Matrix3d::Zero();
    std::optional<Eigen::Vector4d> globalOrientation_;
    DebugPublisher* visualizer_ = nullptr;
    TakeOffIntegration motion_;
    TrackerControl::Input trackerInput_;
    TrackerControl::Output trackerOutput_;
    tracker::FrameSet::FrameList vioFrames_;
    std::vector<TakeOffPose> trail_;
    std::unique_ptr<VioAdapter> trailAdapter_;
};

}  // namespace

TakeOffInit::~TakeOffInit() = default;

std::unique_ptr<TakeOffInit> TakeOffInit::build(const Parameters& parameters, bool globalPoseRequired) {
    return buildWith(parameters, globalPoseRequired, nullptr);
}

std::unique_ptr<TakeOffInit> TakeOffInit::buildWith(
    const Parameters& parameters, bool globalPoseRequired, const TrackerControlFactory& trackerControl) {
    // Checked before construction, since both values size rings that are indexed with modulo and
    // used as divisors of means.
    checkAtLeast("takeOffHistoryFrames", parameters.odometry.takeOffHistoryFrames, 1);
    checkAtLeast("takeOffImuWindow", parameters.odometry.takeOffImuWindow, 1);
    return std::make_unique<TakeOffInitImpl>(parameters, globalPoseRequired, trackerControl);
}

}  // namespace odometry
