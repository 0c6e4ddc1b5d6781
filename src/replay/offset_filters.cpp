/*
 * Shifts recorded global poses and external velocities by constant offsets as samples pass through
 * from an upstream filter. FilterPoseOffsetImpl parses its groups once, in the constructor, into a
 * flag and a value per kind. On each pose it applies the heading turn first, then the ENU position
 * offset, then the quaternion. The first global pose fixes both the converter's ENU origin and the
 * altitude that relative position factors scale. FilterVelocityOffsetImpl resolves its relative
 * factors from the first sample that carries a velocity, and from then on adds one fixed vector.
 */
#include "replay/offset_filters.hpp"

#include <cmath>
#include <stdexcept>
#include <vector>

#include <Eigen/Core>
#include <Eigen/Geometry>

#include "replay/option_numbers.hpp"
#include "util/error.hpp"
#include "util/gnss_converter.hpp"
#include "util/rotation.hpp"
#include "util/strings.hpp"

namespace odometry {
namespace {

bool endsWithPercent(const std::string& token) { return !token.empty() && token.back() == '%'; }

// Three axis values, each an absolute offset or (with '%') a relative
// factor. False on a wrong count or an empty token; non-numbers throw.
bool parseAxes(
    const std::vector<std::string>& tokens, const char* option, Eigen::Vector3d& offset, Eigen::Vector3d& factors) {
    // Each axis fills exactly one of the two vectors and the other stays zero, so absolute and
    // relative values mix per axis: "1,5%,0" gives offset (1,0,0) and factors (0,0.05,0).
    offset.setZero();
    factors.setZero();
    if (tokens.size() != 3) return false;
    for (int axis = 0; axis < 3; ++axis) {
        const std::string& token = tokens[static_cast<std::size_t>(axis)];
        if (token.empty()) return false;
        if (endsWithPercent(token)) {
            // The '%' is stripped and the value scaled to a fraction, so "50%" stores 0.5.
            factors[axis] = optionFloat(token.substr(0, token.size() - 1), option) * 0.01;
        } else {
            offset[axis] = optionFloat(token, option);
        }
    }
    return true;
}

// The engine's Matrix3d is indexed [row][col], so both conversions copy it element by element in
// that order.
Eigen::Matrix3d toEigen(const Matrix3d& m) {
    Eigen::Matrix3d out;
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) out(r, c) = m[r][c];
    }
    return out;
}

void fromEigen(const Eigen::Matrix3d& m, Matrix3d& out) {
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) out[r][c] = m(r, c);
    }
}

class FilterPoseOffsetImpl : public FilterPoseOffset {
public:
    FilterPoseOffsetImpl(std::shared_ptr<InputFilter> upstream, const std::string& text)
        : upstream_(std::move(upstream)) {
        // Groups apply in order, so a later group of the same kind overwrites the earlier group's
        // flag and values.
        for (const std::string& group : util::splitString(text, ':')) parseGroup(group);
    }

    bool next(InputSample& sample) final {
        if (!upstream_->next(sample)) return false;
        if (sample.globalPose) offsetPose(*sample.globalPose);
        // Velocities only get the heading turn here; no position or quaternion offset touches
        // them.
        if (sample.velocity && headingOn_) {
            const quorvane::Vector3d& v = sample.velocity->velocity;
            const Eigen::Vector3d turned = heading_ * Eigen::Vector3d(v.x, v.y, v.z);
            sample.velocity->velocity = {turned.x(), turned.y(), turned.z()};
            const Eigen::Matrix3d covariance = toEigen(sample.velocity->covariance);
            // The covariance is rotated as R·C·Rᵀ so that its variances follow the turned axes.
            fromEigen(heading_ * covariance * heading_.transpose(), sample.velocity->covariance);
        }
        return true;
    }

private:
    void parseGroup(const std::string& group) {
        std::vector<std::string> tokens = util::splitString(group, ',');
        // This throws rather than calling front() on an empty vector.
        if (tokens.empty()) throw std::out_of_range("invalid vector subscript");
        const std::string kind = tokens.front();
        tokens.erase(tokens.begin());
        if (kind == "gnss-pos") {
            // parseAxes zeroes position_ and relativeFactors_ before parsing, so a failed group
            // also clears the values of an earlier position group.
            positionOn_ = parseAxes(tokens, "poseOffset", position_, relativeFactors_);
            if (!positionOn_) {
                util::warnf("Failed parsing position for sensor kind `%s` in -poseOffset (skipping).", kind.c_str());
            }
        } else if (kind == "gnss-ori") {
            // Exactly four values W,X,Y,Z are required; they are stored as given, without
            // normalising.
            orientationOn_ = tokens.size() == 4;
            if (!orientationOn_) {
                util::warnf("Failed parsing orientation for sensor kind `%s` in -poseOffset (skipping).", kind.c_str());
                return;
            }
            for (int k = 0; k < 4; ++k)
                orientation_[k] = optionFloat(tokens[static_cast<std::size_t>(k)], "poseOffset");
        } else if (kind == "gnss-heading") {
            if (tokens.size() != 1) {
                util::warnf("Failed parsing heading for sensor kind `%s` in -poseOffset (skipping).", kind.c_str());
                return;
            }
            // Degrees become radians. For 90 the matrix maps east (1,0,0) to north (0,1,0).
            const double a = static_cast<double>(optionFloat(tokens[0], "poseOffset")) * M_PI / 180.0;
            heading_ << std::cos(a), -std::sin(a), 0, std::sin(a), std::cos(a), 0, 0, 0, 1;
            headingOn_ = true;
        } else {
            util::warnf("Failed to parse -poseOffset sensor kind `%s`.", kind.c_str());
        }
    }

    void offsetPose(quorvane::InputGlobalPose& pose) {
        // Every later pose is offset in this same local frame, anchored at the first pose seen.
        if (!originSet_) {
            converter_ = util::GnssConverter(pose.coordinates);
            originSet_ = true;
        }
        quorvane::Quaternion& q = pose.enuOrientation;
        // An all-zero quaternion marks a pose without orientation, and such a pose keeps it
        // untouched.
        const bool hasOrientation = q.x != 0 || q.y != 0 || q.z != 0 || q.w != 0;
        if (headingOn_) {
            if (hasOrientation) {
                // The stored order x,y,z,w is reordered to w,x,y,z and normalised before it
                // becomes a rotation matrix.
                const Eigen::Vector4d unit = Eigen::Vector4d(q.w, q.x, q.y, q.z).normalized();
                const Eigen::Quaterniond turned(Eigen::Matrix3d(heading_ * util::rotationMatrix(unit)));
                const Eigen::Quaterniond n = turned.normalized();
                q = {n.x(), n.y(), n.z(), n.w()};
            }
            // The position is turned about the origin: WGS to ENU, then rotated, then back to WGS.
            pose.coordinates = converter_.enuToWgs(Eigen::Vector3d(heading_ * converter_.wgsToEnu(pose.coordinates)));
            const Eigen::Matrix3d covariance = toEigen(pose.enuPositionCovariance);
            fromEigen(heading_ * covariance * heading_.transpose(), pose.enuPositionCovariance);
        }
        if (positionOn_) {
            // Relative factors are folded in once, from the first pose that reaches this point.
            // With factors (0,0,0.1) and an altitude of 50, position_ grows by (0,0,5) for this
            // pose and every later one.
            if (relativePending_) {
                position_ += pose.coordinates.altitude * relativeFactors_;
                relativePending_ = false;
            }
            pose.coordinates = converter_.enuToWgs(Eigen::Vector3d(converter_.wgsToEnu(pose.coordinates) + position_));
        }
        if (orientationOn_ && hasOrientation) {
            // The configured quaternion multiplies from the left (world frame); the product comes
            // back as w,x,y,z and is stored as x,y,z,w.
            const Eigen::Vector4d product = util::quaternionProduct(orientation_, Eigen::Vector4d(q.w, q.x, q.y, q.z));
            q = {product[1], product[2], product[3], product[0]};
        }
    }

    std::shared_ptr<InputFilter> upstream_;
    bool positionOn_ = false;
    Eigen::Vector3d position_ = Eigen::Vector3d::Zero();  // east, north, up (m)
    // Stays true until the first pose with a position offset folds relativeFactors_ into
    // position_.
    bool relativePending_ = true;
    Eigen::Vector3d relativeFactors_ = Eigen::Vector3d::Zero();  // fractions of the first altitude
    bool orientationOn_ = false;
    Eigen::Vector4d orientation_ = Eigen::Vector4d(1, 0, 0, 0);  // w, x, y, z
    bool headingOn_ = false;
    Eigen::Matrix3d heading_ = Eigen::Matrix3d::Identity();
    bool originSet_ = false;
    // Meaningful only once originSet_ is true.
    util::GnssConverter converter_;
};

class FilterVelocityOffsetImpl : public FilterVelocityOffset {
public:
    FilterVelocityOffsetImpl(std::shared_ptr<InputFilter> upstream, const std::string& text)
        : upstream_(std::move(upstream)) {
        std::vector<std::string> tokens = util::splitString(text, ',');
        // A single token covers all three axes, so "10%" becomes "10%,10%,10%".
        if (tokens.size() == 1) tokens = {tokens[0], tokens[0], tokens[0]};
        // The flag also records whether parsing succeeded; when no token has a '%', the factors
        // are zero and folding them in adds nothing.
        relativePending_ = parseAxes(tokens, "velocityOffset", offset_, relativeFactors_);
        // Both vectors are reset because a failure on a later token leaves earlier axes already
        // filled.
        if (!relativePending_) {
            offset_.setZero();
            relativeFactors_.setZero();
            util::warn("Failed parsing -velocityOffset (skipping).");
        }
    }

    bool next(InputSample& sample) final {
        if (!upstream_->next(sample)) return false;
        // Samples without a velocity pass unchanged and do not use up the pending relative
        // factors.
        if (!sample.velocity) return true;
        quorvane::Vector3d& v = sample.velocity->velocity;
        if (relativePending_) {
            // The product is component-wise. Factors (0.1,0,0) and a first velocity of (2,3,4) add
            // (0.2,0,0) to every velocity from then on.
            offset_ += relativeFactors_.cwiseProduct(Eigen::Vector3d(v.x, v.y, v.z));
            relativePending_ = false;
        }
        v.x += offset_.x();
        v.y += offset_.y();
        v.z += offset_.z();
        return true;
    }

private:
    std::shared_ptr<InputFilter> upstream_;
    Eigen::Vector3d offset_ = Eigen::Vector3d::Zero();  // m/s
    // False either after the factors have been resolved or after a failed parse.
    bool relativePending_ = false;
    Eigen::Vector3d relativeFactors_ = Eigen::Vector3d::Zero();  // fractions of the first velocity
};

}  // namespace

std::unique_ptr<InputFilter> FilterPoseOffset::build(std::shared_ptr<InputFilter> upstream, const std::string& text) {
    return std::make_unique<FilterPoseOffsetImpl>(std::move(upstream), text);
}

std::unique_ptr<InputFilter> FilterVelocityOffset::build(
    std::shared_ptr<InputFilter> upstream, const std::string& text) {
    return std::make_unique<FilterVelocityOffsetImpl>(std::move(upstream), text);
}

}  // namespace odometry
