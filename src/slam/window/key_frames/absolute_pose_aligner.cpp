/*
 * Ties absolute pose samples to the window's key frames and estimates a heading-and-offset
 * transform from window coordinates into the absolute frame. attachAbsolutePoseSample uses
 * interpolateKeyFramePose to find the key-frame pair that brackets a sample's time, then stores
 * the sample under the newer key frame. The aligner reads the map's ABSOLUTE_POSE constraints and
 * moves from NOTHING_SEEN through COLLECTING to ALIGNED, after which its transform stays fixed.
 */
#include "slam/window/key_frames/absolute_pose_aligner.hpp"

#include <cmath>
#include <complex>
#include <limits>
#include <vector>

namespace slam {
namespace {

// The weights default to (1 − f, f), and the sine weights replace them unless the quaternions are
// nearly parallel, where sin θ would be near zero. A negative dot product flips b, which is the
// same rotation, so the shorter arc is taken.
Eigen::Quaterniond slerp(const Eigen::Quaterniond& a, const Eigen::Quaterniond& b, double f) {
    const double c = a.coeffs().dot(b.coeffs());
    double wa = 1 - f;
    double wb = f;
    if (std::abs(c) < 0.9999999999999998) {
        const double theta = std::acos(std::abs(c));
        const double s = std::sin(theta);
        wa = std::sin((1 - f) * theta) / s;
        wb = std::sin(f * theta) / s;
    }
    if (c < 0) wb = -wb;
    Eigen::Quaterniond out;
    out.coeffs() = wa * a.coeffs() + wb * b.coeffs();
    return out;
}

}  // namespace

// Walks from newest to oldest and remembers the previous (newer) key frame, so the newest
// bracketing pair wins. Example: older at 1.0 s, newer at 1.2 s and t = 1.15 s give f = 0.75. A t
// after the newest key frame, or at or before the oldest, finds no pair.
bool interpolateKeyFramePose(const Map& map, double t, double& newerTime, int& newerKeyFrameId, util::SE3* relative) {
    const KeyFrame* newer = nullptr;
    for (const KeyFrame& older : map.keyFramesReversed()) {
        if (newer && older.time < t && t <= newer->time) {
            newerKeyFrameId = newer->id;
            newerTime = newer->time;
            if (relative) {
                const double f = older.time < newer->time ? (t - older.time) / (newer->time - older.time) : 0;
                const Eigen::Vector3d p =
                    older.mapPose.translation + (newer->mapPose.translation - older.mapPose.translation) * f;
                // The relative pose below is the interpolated pose seen from the newer key frame.
                const util::SE3 interpolated(p, slerp(older.mapPose.rotation, newer->mapPose.rotation, f));
                *relative = newer->mapPose.inverse() * interpolated;
            }
            return true;
        }
        newer = &older;
    }
    return false;
}

}  // namespace slam

namespace aft {

void attachAbsolutePoseSample(const slam::Map& map, const slam::WindowFrameInput& input, PendingAbsolutePoses& pending,
    const odometry::Parameters& parameters) {
    if (!input.hasAbsolutePose || !parameters.slam.useAbsolutePosePrior) return;
    const slam::WindowAbsolutePose& sample = input.absolutePose;
    // isZero(0) tests for exactly zero, which marks a sample without orientation. The relative
    // pose is computed only when it is needed.
    const bool withOrientation = parameters.slam.useSampleOrientation && !sample.orientation.isZero(0);
    double newerTime = 0;
    int newerId = -1;
    util::SE3 relative;
    if (!slam::interpolateKeyFramePose(map, sample.time, newerTime, newerId, withOrientation ? &relative : nullptr)) {
        return;
    }
    slam::AbsolutePoseSample entry;
    const double a = parameters.globalPoseNoiseA(sample.kind);
    entry.positionCovariance = a * a * sample.positionCovariance;
    if (withOrientation) {
        const Eigen::Vector4d& q = sample.orientation;  // w, x, y, z
        const util::SE3 measured(sample.position, Eigen::Quaterniond(q(0), q(1), q(2), q(3)));
        // measured · inverse(relative) = measured · inverse(interpolated) · newer pose, so the
        // odometry motion from t to the key frame carries the measurement onto the key frame's
        // time.
        const util::SE3 atKeyFrame = measured * relative.inverse();
        entry.position = atKeyFrame.translation;
        entry.orientation = atKeyFrame.rotation;
        const double b = parameters.globalPoseNoiseB(sample.kind);
        entry.orientationCovariance = Eigen::Matrix3d::Identity() * (b * b * sample.orientationVariance);
        entry.hasOrientation = true;
    } else {
        // Without orientation, the position is not moved to the key frame's time, and the infinite
        // covariance marks the identity orientation as unknown.
        entry.position = sample.position;
        entry.orientation = Eigen::Quaterniond::Identity();
        entry.orientationCovariance.setZero();
        entry.orientationCovariance.diagonal().setConstant(std::numeric_limits<double>::infinity());
        entry.hasOrientation = false;
    }
    entry.time = newerTime;
    // A later sample bracketed by the same pair overwrites this one.
    pending[newerId] = entry;
}

namespace {

Eigen::Matrix3d yawOnly(const Eigen::Matrix3d& r) {
    // For a pure rotation by ψ about z, r10 − r01 = 2 sin ψ and r00 + r11 = 2 cos ψ. For example,
    // ψ = 90° gives atan2(2, 0) = 90°.
    const double yaw = std::atan2(r(1, 0) - r(0, 1), r(0, 0) + r(1, 1));
    return Eigen::AngleAxisd(yaw, Eigen::Vector3d::UnitZ()).toRotationMatrix();
}

// a / w for complex numbers, scaled by the larger component of w so that
// neither the product nor the squared modulus overflows.
std::complex<double> scaledQuotient(const std::complex<double>& a, const std::complex<double>& w) {
    const double s = std::max(std::abs(w.real()), std::abs(w.imag()));
    // A zero or NaN w yields NaN, which positionMode's finiteness check then skips.
    if (!(s > 0)) return {std::numeric_limits<double>::quiet_NaN(), 0};
    const std::complex<double> as = a / s;
    const std::complex<double> ws = w / s;
    return as * std::conj(ws) / std::norm(ws);
}

class AbsolutePoseAlignerImpl : public AbsolutePoseAligner {
public:
    explicit AbsolutePoseAlignerImpl(const odometry::Parameters& parameters) : parameters_(parameters) {}

    int update(const slam::Map& map) final {
        if (state_ == ALIGNED) return state_;
        // Orientation mode is tried until a constraint without orientation turns it off for good.
        if (orientationMode_ && parameters_.slam.useSampleOrientation) return orientationMode(map);
        return positionMode(map);
    }

    util::SE3 transform() const final { return transform_; }

private:
    int orientationMode(const slam::Map& map) {
        for (const slam::KeyFrame& k : map.keyFrames()) {
            for (const slam::KeyFrameConstraint& c : map.constraintsOfKeyFrame(k.id)) {
                if (c.kind != slam::KeyFrameConstraint::ABSOLUTE_POSE) continue;
                if (!c.absolutePose.hasOrientation) {
                    // The first absolute constraint decides. The state is left unchanged and
                    // position mode takes over from the next call.
                    orientationMode_ = false;
                    return state_;
                }
                const util::SE3 sample(c.absolutePose.position, c.absolutePose.orientation);
                // t maps this key frame's window pose onto the sample pose. Only its heading is
                // kept, together with its translation.
                const util::SE3 t = sample * k.mapPose.inverse();
                const Eigen::Matrix3d yaw = yawOnly(t.rotation.toRotationMatrix());
                transform_ = util::SE3(t.translation, Eigen::Quaterniond(yaw));
                state_ = ALIGNED;
                return state_;
            }
        }
        return state_;
    }

    int positionMode(const slam::Map& map) {
        // The lists are rebuilt from the map's current constraints on each call, so samples of key
        // frames no longer in the map stop counting. absolute_ and window_ stay index-aligned.
        absolute_.clear();
        window_.clear();
        for (const slam::KeyFrame& k : map.keyFrames()) {
            for (const slam::KeyFrameConstraint& c : map.constraintsOfKeyFrame(k.id)) {
                if (c.kind != slam::KeyFrameConstraint::ABSOLUTE_POSE) continue;
                absolute_.push_back(c.absolutePose.position);
                window_.push_back(k.mapPose.translation);
            }
        }
        if (absolute_.empty()) return state_;
        state_ = COLLECTING;
        const double d = parameters_.slam.absoluteAlignmentDistance;
        bool spread = false;
        for (std::size_t i = 1; i < absolute_.size() && !spread; ++i) {
            // Squared distances avoid a root. With d = 10, a sample at (6, 8, 0) from the first is
            // exactly 10 away, which is not enough.
            spread = (absolute_[i] - absolute_[0]).squaredNorm() > d * d;
        }
        if (!spread) return state_;
        const Eigen::Vector3d absoluteMean = mean(absolute_);
        const Eigen::Vector3d windowMean = mean(window_);
        std::complex<double> sum(0, 0);
        int counted = 0;
        for (std::size_t i = 0; i < absolute_.size(); ++i) {
            const Eigen::Vector3d a = absolute_[i] - absoluteMean;
            const Eigen::Vector3d w = window_[i] - windowMean;
            // The quotient's argument is the heading that turns the centred window xy onto the
            // centred absolute xy, and its modulus, the length ratio, weights the pair in the sum.
            // A zero centred xy on either side makes the unit non-finite, and the pair is skipped.
            const std::complex<double> q = scaledQuotient({a.x(), a.y()}, {w.x(), w.y()});
            const std::complex<double> unit = q / std::abs(q);
            if (!std::isfinite(unit.real()) || !std::isfinite(unit.imag())) continue;
            sum += q;
            ++counted;
        }
        if (counted == 0) return state_;
        // Dividing both parts by counted leaves the angle unchanged.
        const double yaw = std::atan2(sum.imag() / counted, sum.real() / counted);
        const Eigen::Quaterniond r(Eigen::AngleAxisd(yaw, Eigen::Vector3d::UnitZ()));
        // The translation takes the window centroid onto the absolute centroid, height included.
        transform_ = util::SE3(absoluteMean - r * windowMean, r);
        state_ = ALIGNED;
        return state_;
    }

    static Eigen::Vector3d mean(const std::vector<Eigen::Vector3d>& points) {
        Eigen::Vector3d sum = Eigen::Vector3d::Zero();
        for (const Eigen::Vector3d& p : points) sum += p;
        return sum / static_cast<double>(points.size());
    }

    const odometry::Parameters& parameters_;
    int state_ = NOTHING_SEEN;
    bool orientationMode_ = true;
    util::SE3 transform_;
    std::vector<Eigen::Vector3d> absolute_;
    std::vector<Eigen::Vector3d> window_;
};

}  // namespace

std::unique_ptr<AbsolutePoseAligner> AbsolutePoseAligner::build(const odometry::Parameters& parameters) {
    return std::make_unique<AbsolutePoseAlignerImpl>(parameters);
}

}  // namespace aft
