/*
 * Decides from IMU, pose, velocity, heading and magnetometer input when the filter may start and
 * with what initial pose. The factory checks the parameters and makes the one implementation,
 * whose constructor fixes a global-initialisation level and keeps or drops the prior pose. The add
 * methods store the latest sample of each source and forward it to a take-off initialiser when one
 * exists. process, called per synced sample, feeds the smoother and tries take-off, then an
 * oriented pose sample, then gravity with the stored sources. A produced result sets the
 * initialised flag until reset.
 */
#include "odometry/init/vio_init.hpp"

#include <cmath>
#include <stdexcept>
#include <utility>

#include <Eigen/Geometry>

#include "odometry/init/initial_orientation.hpp"
#include "parameters/parameter_checks.hpp"
#include "util/error.hpp"
#include "util/rotation.hpp"

namespace odometry {

const char* toString(VioInitStep step) {
    switch (step) {
        case VIO_INIT_WAITING: return "WAITING";
        case VIO_INIT_PARTIAL: return "PARTIAL";
        case VIO_INIT_COMPLETE: return "COMPLETE";
        case VIO_INIT_WITH_VELOCITY: return "WITH_VELOCITY";
    }
    return "?";
}

namespace {

// Vector parameters take effect only with exactly three values.
std::optional<Eigen::Vector3d> threeValues(const std::vector<double>& values) {
    if (values.size() != 3) return std::nullopt;
    return Eigen::Vector3d(values[0], values[1], values[2]);
}

// Normalised after the conversion so that callers get a unit quaternion.
Eigen::Vector4d quaternionOf(const Eigen::Matrix3d& R) { return util::quaternionFromRotationMatrix(R).normalized(); }

Eigen::Matrix3d rotationAboutZ(double angle) {
    return Eigen::AngleAxisd(angle, Eigen::Vector3d::UnitZ()).toRotationMatrix();
}

class VioInitImplementation : public VioInit {
public:
    VioInitImplementation(const Parameters& parameters, const std::optional<Eigen::Vector3d>& priorPosition,
        const std::optional<Eigen::Vector4d>& priorOrientation, bool takeOffAllowed, bool priorPoseIsGlobal,
        const TakeOffFactory& takeOff)
        : parameters_(parameters),
          smoother_(parameters.odometry.initSmootherWindowSeconds, parameters.odometry.initSmootherMinSpanSeconds,
              threeValues(parameters.odometry.initPoseAcceleration)),
          priorPoseIsGlobal_(priorPoseIsGlobal) {
        // The level only tightens: 2 for pose and velocity, 1 for pose. For example,
        // initWaitForGlobalPose with initIgnorePriorPose false gives 1, but with
        // initIgnorePriorPose true it stays 0 unless initRequireGlobalPose is set.
        const ParametersOdometry& p = parameters.odometry;
        if (p.initRequireGlobalPoseAndVelocity) {
            level_ = 2;
        } else if (p.initRequireGlobalPose || (p.initWaitForGlobalPose && !p.initIgnorePriorPose)) {
            level_ = 1;
        }
        // A complete prior is stored only at level 0. In take-off mode, or when prior poses are
        // ignored, having one instead raises the level to 2; at levels 1 and 2 it is dropped.
        if (priorPosition && priorOrientation) {
            if (p.takeOffMode || p.initIgnorePriorPose) {
                level_ = 2;
            } else if (level_ == 0) {
                priorPosition_ = priorPosition;
                priorOrientation_ = priorOrientation;
            }
        }
        // The factory's flag tells the take-off initialiser whether a global pose is required,
        // that is, whether the level is above 0.
        if (p.takeOffMode && takeOffAllowed) takeOff_ = takeOff(parameters, level_ != 0);
    }

    // The level, the prior pose and the stored pose, magnetometer and heading samples survive, so
    // a later gravity initialisation reuses them; a new take-off initialiser is not made.
    void reset() override {
        takeOff_.reset();
        velocity_.reset();
        smoother_.reset();
        done_ = false;
    }

    bool isInitialized() const override { return done_; }

    void addPoseSample(const slam::PoseSample& sample) override {
        const bool hasOrientation = sample.hasOrientation();
        // An orientation-bearing sample is dropped whole, position included, when orientations are
        // not accepted.
        if (hasOrientation && !parameters_.odometry.initAcceptPoseOrientation) return;
        pose_ = sample;
        if (!takeOff_) return;
        if (hasOrientation) {
            // Take-off gets imu_q_world, the conjugate of the sample's orientation.
            takeOff_->addPose(
                sample.time, sample.position, util::conjugate(sample.orientation), sample.positionCovariance);
        } else {
            takeOff_->addPosition(sample.time, sample.position, sample.positionCovariance);
        }
    }

    void addMagnetometer(const CalibratedMagnetometerSample& sample) override {
        const ParametersOdometry& p = parameters_.odometry;
        if (!p.useMagnetometer || !p.useMagnetometerForInitialHeading) return;
        magnetometer_ = sample;
        if (takeOff_) takeOff_->addMagnetometer(sample.time, sample.magneticField, sample.declinationDegrees);
    }

    void addHeading(const HeadingSample& sample) override {
        if (!parameters_.odometry.useHeading) return;
        heading_ = sample;
        if (takeOff_) takeOff_->addHeading(sample);
    }

    void addVelocity(const VelocitySample& sample) override {
        if (!parameters_.odometry.useVelocity) return;
        velocity_ = sample;
    }

    void setInitialPoseGiven(bool given) override { initialPoseGiven_ = given; }

    VioInitStep process(const SyncedSample& sample, Result& result) override {
        const ParametersOdometry& p = parameters_.odometry;
        const double t = sample.imu.time;
        result.valid = false;
        if (p.useVelocity && sample.velocity) velocity_ = *sample.velocity;
        if (!takeOff_) smoother_.add(t, sample.imu.accelerometer);
        // With a frame set and no take-off, a stored velocity more than initVelocityMaxAgeSeconds
        // away from the IMU time is discarded. For example, a max age of 0.5, a velocity at 9.2
        // and an IMU time of 10.0 drop it.
        if (sample.frameSet && !takeOff_ && velocity_ && std::abs(velocity_->time - t) > p.initVelocityMaxAgeSeconds) {
            velocity_.reset();
        }

        // Sources are tried in order: take-off, whose own result decides; otherwise nothing
        // between frame sets; then an oriented pose sample; then gravity. Each success first
        // overwrites result with a fresh Result.
        bool positionKnown = false;
        if (takeOff_) {
            takeOff_->addImu(t, sample.imu.accelerometer, sample.imu.gyroscope);
            if (sample.frameSet) takeOff_->process(t, sample.frameSet);
            const TakeOffInit::Result takeOff = takeOff_->result();
            if (!takeOff.valid) return VIO_INIT_WAITING;
            result = Result();
            result.position = takeOff.position;
            result.orientation = takeOff.orientation;
            result.velocity = takeOff.velocity;
            result.hasVelocity = true;
            result.yawKnown = takeOff.yawKnown;
            positionKnown = takeOff.positionKnown;
        } else if (!sample.frameSet) {
            return VIO_INIT_WAITING;
        } else if (pose_ && pose_->hasOrientation() && !(level_ == 2 && p.useVelocity && !velocity_)) {
            result = Result();
            result.position = pose_->position;
            result.orientation = util::conjugate(pose_->orientation);
            result.yawKnown = true;
            positionKnown = true;
        } else if (!fromGravity(t, result, positionKnown)) {
            return VIO_INIT_WAITING;
        }

        // Take-off results already have a velocity. The others take the stored sample, else a
        // three-value initialVelocity, and only when the yaw is known.
        if (!result.hasVelocity && result.yawKnown) {
            const std::optional<Eigen::Vector3d> fixedVelocity = threeValues(p.initialVelocity);
            if (velocity_) {
                result.velocity = velocity_->velocity;
                result.hasVelocity = true;
            } else if (fixedVelocity) {
                result.velocity = *fixedVelocity;
                result.hasVelocity = true;
            }
        }
        result.initialPoseGiven = initialPoseGiven_;
        // positionStd stays -1 unless the caller said the initial pose was given.
        if (initialPoseGiven_) result.positionStd = p.initialUserPosePositionStd;
        result.valid = true;
        done_ = true;
        // The smoother is emptied once a result exists; isInitialized stays true until reset.
        smoother_.reset();
        // Example: gravity only at level 0, with no pose, prior or initialPosition, leaves
        // positionKnown false and returns PARTIAL even with a known yaw.
        if (!result.yawKnown || !positionKnown) return VIO_INIT_PARTIAL;
        return result.hasVelocity ? VIO_INIT_WITH_VELOCITY : VIO_INIT_COMPLETE;
    }

    bool initializingPose(
        Eigen::Vector3d& position, Eigen::Vector4d& orientation, Eigen::Matrix3d& covariance) const override {
        if (!takeOff_) return false;
        return takeOff_->initializingPose(position, orientation, covariance);
    }

    void setVisualizer(DebugPublisher* visualizer) override {
        visualizer_ = visualizer;
        if (takeOff_) takeOff_->setVisualizer(visualizer);
    }

private:
    // The state from the direction of gravity and the other sources; false
    // while a source the level asks for is missing.
    bool fromGravity(double t, Result& result, bool& positionKnown) {
        const ParametersOdometry& p = parameters_.odometry;
        // Computed before the readiness check. fixedAllowed is true, so a configured
        // initPoseAcceleration replaces the buffer sum here.
        const Eigen::Vector3d g = smoother_.smoothedAcceleration(t, true);
        const Eigen::Vector4d q = gravityOrientation(g);
        const Eigen::Matrix3d R = util::rotationMatrix(q);
        const bool usableHeading = heading_ && headingUsable(q, parameters_.imuForward);

        if (!smoother_.isReady(t)) return false;
        // A zero sum (free fall, or readings that cancel) gives no direction.
        if (!(g.squaredNorm() > 0) || !g.allFinite()) return false;
        // A velocity-derived heading needs a pose and a velocity of norm at least 1.0; a norm of
        // 0.8 keeps waiting.
        if (p.headingFromVelocity && (!pose_ || !velocity_ || velocity_->velocity.norm() < 1.0)) return false;
        if (level_ != 0 && p.positionRequiredForInitialization && !pose_) return false;
        if (level_ == 2 && p.useVelocity && !velocity_) return false;
        // With a nonzero initialYawOffsetDegrees, no level requires a yaw source.
        if (level_ != 0 && p.initialYawOffsetDegrees == 0) {
            const bool yawSource = (p.useHeading && usableHeading) ||
                (p.useMagnetometer && p.useMagnetometerForInitialHeading && magnetometer_) ||
                (p.useVelocity && p.headingFromVelocity && velocity_) || priorOrientation_;
            if (!yawSource) return false;
        }

        result = Result();
        if (!p.headingFromVelocity) {
            YawSources sources;
            if (magnetometer_) sources.magnetometer = &*magnetometer_;
            if (usableHeading) sources.heading = &*heading_;
            result.yawKnown = applyInitialYaw(parameters_, q, sources, result.orientation);
        } else {
            // Turn the world about the vertical by psi so that the forward
            // axis points along the velocity.
            Eigen::Vector3d v = velocity_->velocity;
            if (v.squaredNorm() > 0) v.normalize();
            const Eigen::Vector2d f = horizontalInWorld(R, parameters_.imuForward);
            // Example: a velocity pointing north, (0, 1, 0), gives atan2 = pi/2. An IMU forward
            // whose horizontal world direction is east gives 0. So psi = pi/2, a quarter turn
            // about z.
            const double psi = std::atan2(v.y(), v.x()) - std::atan2(f.y(), f.x());
            const Eigen::Vector4d Q = quaternionOf(rotationAboutZ(psi).transpose());
            result.orientation = util::relativeYawRotation(Q, q).normalized();
            result.yawKnown = true;
            result.position = pose_->position;
        }

        // Position priority: the pose sample, else the prior (known only when global); a
        // three-value initialPosition overrides both.
        if (pose_) {
            result.position = pose_->position;
            positionKnown = true;
        } else if (priorPosition_) {
            result.position = *priorPosition_;
            positionKnown = priorPoseIsGlobal_;
        }
        // The fixed initial position, as the filter starts from it.
        if (const std::optional<Eigen::Vector3d> position = threeValues(p.initialPosition)) {
            result.position = *position;
            positionKnown = true;
        }

        // A prior yaw counts as known only when the prior is global. Otherwise the orientation is
        // still used, but the step reports PARTIAL.
        if (priorOrientation_) {
            // Keep the measured tilt, take the prior's yaw.
            result.orientation = util::relativeYawRotation(*priorOrientation_, result.orientation).normalized();
            result.yawKnown = priorPoseIsGlobal_;
        }
        return true;
    }

    const Parameters& parameters_;
    AccelerometerSmoother smoother_;
    std::unique_ptr<TakeOffInit> takeOff_;
    std::optional<slam::PoseSample> pose_;
    std::optional<VelocitySample> velocity_;
    std::optional<CalibratedMagnetometerSample> magnetometer_;
    std::optional<HeadingSample> heading_;
    bool done_ = false;
    std::optional<Eigen::Vector3d> priorPosition_;
    std::optional<Eigen::Vector4d> priorOrientation_;
    bool priorPoseIsGlobal_ = false;
    int level_ = 0;
    bool initialPoseGiven_ = false;
    DebugPublisher* visualizer_ = nullptr;
};

}  // namespace

AccelerometerSmoother::AccelerometerSmoother(
    double windowSeconds, double minSpanSeconds, const std::optional<Eigen::Vector3d>& fixedAcceleration)
    : window_(windowSeconds), minSpan_(minSpanSeconds), fixed_(fixedAcceleration) {}

void AccelerometerSmoother::reset() { std::deque<Entry>().swap(buffer_); }

// Example: with minSpan 0.5 and the oldest reading at 3.0, it is ready from t = 3.5 on.
bool AccelerometerSmoother::isReady(double t) const { return !buffer_.empty() && t - buffer_.front().time >= minSpan_; }

// Linear scan from the oldest entry, returning the index of the first reading less than window_
// before t, or size() when none is. With window 1 and t 10, it skips readings at 8.5 and 9.0 and
// stops at 9.2.
std::size_t AccelerometerSmoother::firstWithinWindow(double t) const {
    for (std::size_t i = 0; i < buffer_.size(); ++i) {
        if (t - buffer_[i].time < window_) return i;
    }
    return buffer_.size();
}

void AccelerometerSmoother::add(double t, const Eigen::Vector3d& accelerometer) {
    buffer_.push_back({t, accelerometer});
    // Trimming starts only past 2000 entries, and it removes nothing when every reading is older
    // than the window, so in that case the buffer keeps growing.
    if (buffer_.size() <= 2000) return;
    const std::size_t first = firstWithinWindow(t);
    if (first < buffer_.size()) buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(first));
}

Eigen::Vector3d AccelerometerSmoother::smoothedAcceleration(double t, bool fixedAllowed) {
    if (fixed_ && fixedAllowed) {
        if (fixedWarning_.shouldPrint()) {
            util::warnf(
                "%s: -initPoseAcceleration=[%.2f, %.2f, %.2f]", "VIO init", fixed_->x(), fixed_->y(), fixed_->z());
        }
        return *fixed_;
    }
    std::size_t first = firstWithinWindow(t);
    // With no reading inside the window, every buffered reading is summed; an empty buffer gives
    // the zero vector.
    if (first == buffer_.size()) first = 0;
    Eigen::Vector3d sum = Eigen::Vector3d::Zero();
    for (std::size_t i = first; i < buffer_.size(); ++i) sum += buffer_[i].accelerometer;
    return sum;
}

VioInit::~VioInit() = default;

std::unique_ptr<VioInit> VioInit::build(const Parameters& parameters,
    const std::optional<Eigen::Vector3d>& priorPosition, const std::optional<Eigen::Vector4d>& priorOrientation,
    bool takeOffAllowed, bool priorPoseIsGlobal, const TakeOffFactory& takeOff) {
    const ParametersOdometry& p = parameters.odometry;
    checkInitializationParameters(parameters);
    // imuForward counts as unset when every component is within 1e-12 of zero.
    if (p.headingFromVelocity && parameters.imuForward.cwiseAbs().maxCoeff() <= 1e-12) {
        util::throwError(
            "`headingFromVelocity: true` requires `imuForward` in `calibration.json`.\n"
            "See the user manual on how to set it.");
    }
    return std::make_unique<VioInitImplementation>(
        parameters, priorPosition, priorOrientation, takeOffAllowed, priorPoseIsGlobal, takeOff);
}

}  // namespace odometry
