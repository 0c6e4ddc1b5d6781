/*
 * Turns absolute pose samples into a Result that asks the back end to place the pose, turn it
 * about the vertical, or measure. initialized_ records that a placement was asked for and enabled_
 * that measurements may flow. addPose can set both at once, while addPosition places on its first
 * sample and, with yaw alignment, enables only once the external track has moved far enough.
 * Position and orientation noise come from one EkfUpdateUncertainty per sample kind, altitude
 * noise from a single one.
 */
#include "odometry/sensors/external_pose_state.hpp"

#include <array>
#include <cmath>
#include <deque>
#include <stdexcept>
#include <string>

#include "odometry/filter/ekf_update_uncertainty.hpp"
#include "util/rotation.hpp"

namespace odometry {

namespace {

constexpr std::size_t kMaxKeptSamples = 30;
// A position measurement counts as recent for this long (s).
constexpr double kRecentSeconds = 5.0;

class ExternalPoseStateImplementation : public ExternalPoseState {
public:
    // Index 0 of each array serves GNSS samples and index 1 external poses, the two kinds
    // checkKind lets through; each uncertainty has interval 1 s and the squared noise scale as its
    // value, so a scale of 2 gives 4.
    ExternalPoseStateImplementation(const Parameters& parameters, bool active)
        : parameters_(parameters), initialized_(active), enabled_(active) {
        const ParametersOdometry& p = parameters.odometry;
        orientationUncertainty_[0] = EkfUpdateUncertainty::build(1.0, square(p.gnssOrientationNoiseScale));
        orientationUncertainty_[1] = EkfUpdateUncertainty::build(1.0, square(p.externalPoseOrientationNoiseScale));
        positionUncertainty_[0] = EkfUpdateUncertainty::build(1.0, square(p.gnssPositionNoiseScale));
        positionUncertainty_[1] = EkfUpdateUncertainty::build(1.0, square(p.externalPosePositionNoiseScale));
        altitudeUncertainty_ = EkfUpdateUncertainty::build(1.0, square(p.externalAltitudeNoiseScale));
    }

    Result addPose(const slam::PoseSample& sample, const VioAdapter& adapter) final {
        checkKind(sample);
        const ParametersOdometry& p = parameters_.odometry;
        Result result;
        result.time = sample.time;
        if (!finiteSample(sample) || !sample.orientation.allFinite()) return result;
        // A sample with no trail pose at its time gives an empty result and is not queued.
        const auto [found, trailIndex] = adapter.nearestTrailPose(sample.time, 0.0);
        if (!found) return result;
        // Queued ahead of the fusing check, so with fuseExternalPoses off the sample is still kept
        // for popUntil.
        queue(sample);
        if (!p.fuseExternalPoses) return result;

        // The sample rotates IMU vectors into the world: conjugate it into
        // the filter's world-to-IMU convention.
        const Eigen::Vector4d q = util::conjugate(sample.orientation);
        // Measure when active; otherwise, or when every pose must reset, place the position and
        // yaw instead, which also makes the state active.
        if (initialized_ && enabled_ && !p.resetPoseOnEveryExternalPose) {
            // Scales the sample's own covariance, e.g. a = 4 turns 0.25 m² into 1 m²; the flag
            // false asks for a full three-axis measurement.
            const double a = positionUncertainty_[sample.kind]->uncertainty(sample.time);
            result.positionMeasurement = PositionMeasurement{sample.position, a * sample.positionCovariance, false};
            recentUpdate_ = true;
            lastUpdateTime_ = sample.time;
            if (p.useExternalPoseOrientation) {
                const double e = orientationUncertainty_[sample.kind]->uncertainty(sample.time);
                result.orientationMeasurement =
                    OrientationMeasurement{q, sample.orientationVariance > 0 ? e * sample.orientationVariance : e};
            }
        } else {
            // Keep the filter's roll and pitch, take the sample's yaw.
            const Eigen::Vector4d r = adapter.trailOrientation(trailIndex);
            setReset(result, sample);
            result.resetOrientation = util::relativeYawRotation(q, r);
            initialized_ = enabled_ = true;
        }
        return result;
    }

    Result addPosition(const slam::PoseSample& sample, const VioAdapter& adapter) final {
        checkKind(sample);
        const ParametersOdometry& p = parameters_.odometry;
        Result result;
        result.time = sample.time;
        if (!p.fuseExternalPoses || !finiteSample(sample)) return result;
        if (!adapter.nearestTrailPose(sample.time, 0.0).first) return result;

        // Only the first usable sample places the filter, and this does not enable measurements:
        // until enabled or yaw-aligned, later samples give no position measurement.
        if (!initialized_) {
            setReset(result, sample);
            initialized_ = true;
        }

        // Runs until one alignment succeeds; yawAligned_ then skips it until reset.
        if (p.alignYawFromExternalPositions && !yawAligned_) {
            // The filter position the next results will see: after the reset
            // this result asks for, when it asks for one, so both anchors lie
            // in the frames the later displacements are measured in.
            Eigen::Vector3d p_vio = adapter.currentPoseMatrix().block<3, 1>(0, 3);
            if (result.resetPosition) p_vio = *result.resetPosition;
            if (result.resetHorizontalPosition) p_vio.head<2>() = *result.resetHorizontalPosition;

            // The first sample here fixes both anchors, the external and the filter position,
            // together.
            if (!anchorExternalPosition_) {
                anchorExternalPosition_ = sample.position;
                anchorVioPosition_ = p_vio;
            } else {
                const Eigen::Vector2d d_external = sample.position.head<2>() - anchorExternalPosition_->head<2>();
                // Distances are horizontal. Example: an external track from (0,0) to (10,0) has
                // angle 0 and a VIO track from (0,0) to (0,10) has π/2, so the correction is π/2.
                if (d_external.norm() >= p.yawAlignmentMinDistance) {
                    const Eigen::Vector2d d_vio = p_vio.head<2>() - anchorVioPosition_->head<2>();
                    result.yawCorrection =
                        std::atan2(d_vio.y(), d_vio.x()) - std::atan2(d_external.y(), d_external.x());
                    // A new placement rides along, and enabling here lets the block below add the
                    // first position measurement to this same result.
                    setReset(result, sample);
                    enabled_ = yawAligned_ = true;
                    anchorExternalPosition_.reset();
                    anchorVioPosition_.reset();
                }
            }
            // Altitude only while not yet enabled, so the aligning result carries none. Example:
            // scale value 1 and z variance 4 m² give std 2 m.
            if (!p.ignoreGlobalPoseAltitude && !enabled_) {
                const double c_zz = sample.positionCovariance(2, 2);
                const double std = std::sqrt(altitudeUncertainty_->uncertainty(sample.time) * c_zz);
                // A negative z variance gives no standard deviation.
                if (std::isfinite(std)) result.altitudeMeasurement = AltitudeMeasurement{sample.position.z(), std};
            }
        }

        // initialized_ is always true here, so enabled_ alone decides; the flag true marks the
        // measurement horizontal only.
        if (initialized_ && enabled_) {
            const double a = positionUncertainty_[sample.kind]->uncertainty(sample.time);
            result.positionMeasurement = PositionMeasurement{sample.position, a * sample.positionCovariance, true};
            recentUpdate_ = true;
            lastUpdateTime_ = sample.time;
        }
        queue(sample);
        return result;
    }

    bool isActive() const final { return initialized_ && enabled_; }
    void enable() final { initialized_ = enabled_ = true; }

    // The uncertainty objects and lastUpdateTime_ stay; with recentUpdate_ cleared, isRecent is
    // false until the next measurement.
    void reset() final {
        initialized_ = enabled_ = yawAligned_ = recentUpdate_ = false;
        anchorExternalPosition_.reset();
        anchorVioPosition_.reset();
        samples_.clear();
    }

    // Drops from the front while times are at or before t; the result is the last one dropped,
    // empty when none was.
    Optional<slam::PoseSample> popUntil(double t) final {
        Optional<slam::PoseSample> result;
        while (!samples_.empty() && samples_.front().time <= t) {
            result = samples_.front();
            samples_.pop_front();
        }
        return result;
    }

    // Example: last measurement at 10.0 s; t = 14.9 gives true, t = 15.0 false.
    bool isRecent(double t) const final { return recentUpdate_ && t - lastUpdateTime_ < kRecentSeconds; }

private:
    static double square(double x) { return x * x; }

    // The back end applies resets and measurements to the filter ungated, so
    // a non-finite position or covariance must not reach them.
    static bool finiteSample(const slam::PoseSample& sample) {
        return std::isfinite(sample.time) && sample.position.allFinite() && sample.positionCovariance.allFinite();
    }

    // Must run first in both add methods, since the kind indexes the two-element uncertainty
    // arrays.
    static void checkKind(const slam::PoseSample& sample) {
        if (sample.kind != slam::PoseSample::GNSS && sample.kind != slam::PoseSample::EXTERNAL_POSE) {
            throw std::invalid_argument(
                "Pose sample kind " + std::to_string(sample.kind) + " is neither 0 (GNSS) nor 1 (external pose)");
        }
    }

    // Place the pose at the sample: x, y only when altitudes are ignored.
    void setReset(Result& result, const slam::PoseSample& sample) const {
        if (parameters_.odometry.ignoreGlobalPoseAltitude) {
            result.resetHorizontalPosition = Eigen::Vector2d(sample.position.head<2>());
        } else {
            result.resetPosition = sample.position;
        }
    }

    void queue(const slam::PoseSample& sample) {
        samples_.push_back(sample);
        while (samples_.size() > kMaxKeptSamples) samples_.pop_front();
    }

    const Parameters& parameters_;
    std::deque<slam::PoseSample, Eigen::aligned_allocator<slam::PoseSample>> samples_;
    // initialized_: a placement has been asked for; enabled_: position measurements may be
    // produced. Both start as the `active` argument.
    bool initialized_;
    bool enabled_;
    bool yawAligned_ = false;
    bool recentUpdate_ = false;
    double lastUpdateTime_ = 0;
    std::array<std::unique_ptr<EkfUpdateUncertainty>, 2> orientationUncertainty_;
    std::array<std::unique_ptr<EkfUpdateUncertainty>, 2> positionUncertainty_;
    std::unique_ptr<EkfUpdateUncertainty> altitudeUncertainty_;
    Optional<Eigen::Vector3d> anchorExternalPosition_;
    Optional<Eigen::Vector3d> anchorVioPosition_;
};

}  // namespace

ExternalPoseState::~ExternalPoseState() = default;

std::unique_ptr<ExternalPoseState> ExternalPoseState::build(const Parameters& parameters, bool active) {
    return std::make_unique<ExternalPoseStateImplementation>(parameters, active);
}

}  // namespace odometry
