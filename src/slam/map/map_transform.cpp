/*
 * Applies rigid motions to a map. A transform T left-multiplies key-frame map poses, rotates IMU
 * velocities and moves map point positions; moveWorld and transformMapPart also move odometry
 * poses. transformMapPart moves only the chosen key frames, the pending one included, and moves a
 * map point only when all of its observers are in the part. movePrior rewrites a stored
 * marginalisation prior for such a motion. alignMapToGravity derives a tilt correction from
 * key-frame orientations and applies it through transformMap.
 */
#include "slam/map/map_transform.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include <Eigen/Geometry>
#include <Eigen/LU>

#include "util/rotation.hpp"

namespace slam {
namespace {

// The quaternion of odometry_R_map at the newest key frame.
Eigen::Quaterniond newestKeyFrameCorrection(const Map& map) {
    // Requires at least one key frame; alignMapToGravity checks this before calling.
    const KeyFrame& newest = *map.keyFramesReversed().begin();
    const Eigen::Matrix3d R = newest.odometryPose.rotationMatrix() * newest.mapPose.rotationMatrix().inverse();
    return util::quaternionFromMatrix(R);
}

// The shortest arc from the odometry's mean downward direction in the map to
// (0, 0, -1); false when that direction vanishes.
bool meanDownCorrection(const Map& map, Eigen::Quaterniond& out) {
    Eigen::Vector3d s = Eigen::Vector3d::Zero();
    const Eigen::Vector3d down(0, 0, -1);
    for (const KeyFrame& k : map.keyFrames()) {
        // Each term is the odometry's down direction expressed in the map through that key frame's
        // two orientations.
        s += k.mapPose.rotationMatrix() * k.odometryPose.rotationMatrix().transpose() * down;
    }
    // A near-zero sum, for example from directions that cancel, leaves no direction to align.
    if (s.squaredNorm() < 1e-6) return false;
    s /= s.cwiseAbs().maxCoeff();
    s.normalize();
    out.setFromTwoVectors(s, down);
    return true;
}

void transformKeyFrame(Map& map, KeyFrame& k, const util::SE3& T) {
    // Left-multiplying re-expresses the pose in the moved world frame; odometryPose is untouched
    // here.
    k.mapPose = T * k.mapPose;
    if (map.hasImuState(k.id)) {
        KeyFrameImuState& state = map.imuState(k.id);
        // Velocity is a direction, so only T's rotation applies to it.
        const util::SE3 rotation(Eigen::Vector3d::Zero(), T.rotation);
        state.velocity = rotation.transformPoint(state.velocity);
    }
}

// The optimiser's blocks of a prior key frame: position (3), orientation
// (4 values, 3 tangent) and IMU state (velocity first, then the biases; 9).
constexpr int kPoseTangent = 6, kPoseAmbient = 7, kImuSize = 9;

// A block of the prior that turns with the world: a position or a velocity.
struct TurningBlock {
    // Offsets of the block in the tangent layout (indices of J) and in the ambient layout (the
    // linearisation point).
    int tangent = 0, ambient = 0;
    bool position = false;
};

// The prior's positions and velocities; false when the sizes disagree with
// the prior.
bool turningBlocks(const Map& map, const MarginalizationPrior& prior, std::vector<TurningBlock>& out) {
    int t = 0, a = 0;
    // Offsets accumulate in prior-variable order: each key frame adds a pose block and, when it
    // has an IMU state, a 9-value block. Example: with two key frames and only the first having an
    // IMU state, the blocks are pose (0,0), IMU (6,7) and pose (15,16), giving totals t 21 and a
    // 23.
    for (const VariableId& v : map.priorVariables()) {
        // A non-key-frame variable, or a key frame absent from the map, makes the layout unusable.
        if (v.kind != VariableId::KEY_FRAME || !map.findKeyFrame(v.id, true)) return false;
        out.push_back({t, a, true});
        t += kPoseTangent;
        a += kPoseAmbient;
        if (!map.hasImuState(v.id)) continue;
        out.push_back({t, a, false});
        t += kImuSize;
        a += kImuSize;
    }
    return prior.matrix.cols() == t && prior.matrix.rows() == prior.vector.size() &&
        prior.linearizationPoint.size() == a;
}

}  // namespace

bool movePrior(Map& map, const util::SE3& T) {
    // With no prior there is nothing to move, and the call reports success.
    if (!map.hasMarginalizationPrior()) return true;
    MarginalizationPrior prior = map.marginalizationPrior();
    std::vector<TurningBlock> blocks;
    if (!turningBlocks(map, prior, blocks)) {
        // A mismatched layout clears the prior's variables and reports failure.
        map.clearPriorVariables();
        return false;
    }
    // The orientations' right-side tangents are the same after the move;
    // positions and velocities turn: δ_before = J·δ_after with Rᵀ on their
    // rows, so the information form becomes (JᵀHJ, Jᵀb) and the square-root
    // form (M·J, r).
    const Eigen::Matrix3d R = T.rotationMatrix();
    const Eigen::Quaterniond q(R);
    Eigen::MatrixXd J = Eigen::MatrixXd::Identity(prior.matrix.cols(), prior.matrix.cols());
    Eigen::VectorXd& x = prior.linearizationPoint;
    for (const TurningBlock& b : blocks) {
        // For a pose block only the first three tangent rows, the position, turn; the orientation
        // tangent rows stay identity.
        J.block<3, 3>(b.tangent, b.tangent) = R.transpose();
        if (!b.position) {
            // Velocities turn without translation.
            x.segment<3>(b.ambient) = R * x.segment<3>(b.ambient);
            continue;
        }
        // Positions take the full rigid move. The quaternion stored after them is left-multiplied
        // in place through an Eigen::Map over its four values.
        x.segment<3>(b.ambient) = T.transformPoint(x.segment<3>(b.ambient));
        Eigen::Map<Eigen::Quaterniond> orientation(x.data() + b.ambient + 3);
        orientation = q * orientation;
    }
    if (prior.status == MarginalizationPrior::SQUARE_ROOT) {
        // In the square-root form the residual vector stays unchanged.
        prior.matrix = prior.matrix * J;
    } else {
        prior.matrix = J.transpose() * prior.matrix * J;
        prior.vector = J.transpose() * prior.vector;
    }
    // The variable list is copied before clearing so that it can be passed again with the new
    // prior.
    const std::vector<VariableId> variables = map.priorVariables();
    map.clearPriorVariables();
    map.setMarginalizationPrior(prior, variables);
    return true;
}

void transformMap(Map& map, const util::SE3& T) {
    // The pending key frame and odometry poses are not moved.
    for (KeyFrame& k : map.keyFrames()) transformKeyFrame(map, k, T);
    for (MapPoint& p : map.mapPoints()) p.position = T.transformPoint(p.position);
}

void moveWorld(Map& map, const util::SE3& T) {
    transformMap(map, T);
    for (KeyFrame& k : map.keyFrames()) k.odometryPose = T * k.odometryPose;
}

void transformMapPart(Map& map, int firstKeyFrameId, const util::SE3& T) {
    // The part is every key frame whose id is at least firstKeyFrameId.
    transformMapPart(
        map, [firstKeyFrameId](int id) { return id >= firstKeyFrameId; }, T);
}

void transformMapPart(Map& map, const std::function<bool(int keyFrameId)>& inPart, const util::SE3& T) {
    const auto moveKeyFrame = [&](KeyFrame& k) {
        transformKeyFrame(map, k, T);
        k.odometryPose = T * k.odometryPose;
    };
    for (KeyFrame& k : map.keyFrames()) {
        if (inPart(k.id)) moveKeyFrame(k);
    }
    KeyFrame* pending = map.pendingKeyFrame();
    if (pending && inPart(pending->id)) moveKeyFrame(*pending);
    for (MapPoint& p : map.mapPoints()) {
        const std::vector<int>& observers = map.sortedObservers(p.id);
        // A point with no observers never moves, and one also seen by a key frame outside the part
        // stays where it is.
        if (!observers.empty() && std::all_of(observers.begin(), observers.end(), inPart)) {
            p.position = T.transformPoint(p.position);
        }
    }
}

util::SE3 levelMove(const util::SE3& from, const util::SE3& to) {
    // Only the yaw of the relative rotation is kept. The translation maps from's position onto
    // to's: yaw·from.t + (to.t − yaw·from.t) = to.t.
    const Eigen::Matrix3d yaw = util::yawRotation(to.rotationMatrix() * from.rotationMatrix().transpose());
    return util::SE3(to.translation - yaw * from.translation, Eigen::Quaterniond(yaw));
}

bool alignMapToGravity(Map& map, bool useNewestKeyFrame, double minAngleDegrees) {
    // With no key frames there is nothing to align, so the call returns false.
    if (map.keyFrameCount() == 0) return false;
    Eigen::Quaterniond delta;
    if (useNewestKeyFrame) {
        delta = newestKeyFrameCorrection(map);
    } else if (!meanDownCorrection(map, delta)) {
        return false;
    }
    // Zeroing z leaves a quaternion whose rotation axis lies in the x-y plane.
    delta.z() = 0;
    const double n2 = delta.x() * delta.x() + delta.y() * delta.y() + delta.w() * delta.w();
    // If x, y and w are all near zero, the correction was almost entirely about z, and nothing is
    // applied.
    if (n2 < 1e-6) return false;
    delta.coeffs() /= std::sqrt(n2);
    // Clamping keeps acos defined despite rounding.
    const double cosine = std::clamp((delta.toRotationMatrix().trace() - 1) / 2, -1.0, 1.0);
    const double angle = std::acos(cosine) * 180.0 / M_PI;
    // Example: minAngleDegrees 0.5 with a 0.3 degree tilt returns false without moving anything.
    if (minAngleDegrees > angle) return false;
    // Applied through transformMap, so odometry poses and the pending key frame stay as they were.
    transformMap(map, util::SE3(Eigen::Vector3d::Zero(), delta));
    return true;
}

}  // namespace slam
