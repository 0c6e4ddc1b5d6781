/*
 * Factory functions build link and constraint records with the kind set and only the matching
 * payload filled, leaving other fields at their defaults. Move assignments swap fields, so the
 * source ends up holding the target's old values. `MarginalizationPrior::factorize` turns the
 * information form into the square-root form in place.
 */
#include "slam/map/map_records.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

namespace slam {

KeyFrameLink& KeyFrameLink::operator=(KeyFrameLink&& other) noexcept {
    swap(other);
    return *this;
}

// Each field must be listed here; one left out would not move with the rest.
void KeyFrameLink::swap(KeyFrameLink& other) noexcept {
    using std::swap;
    swap(kind, other.kind);
    swap(relativePose, other.relativePose);
    swap(noise, other.noise);
    swap(imuSample, other.imuSample);
    swap(imuFactor, other.imuFactor);
    swap(vioFactor, other.vioFactor);
}

KeyFrameLink KeyFrameLink::makeRelativePose(const util::SE3& b_T_a, const PoseNoise& noise) {
    KeyFrameLink link;
    link.kind = RELATIVE_POSE;
    link.relativePose = b_T_a;
    link.noise = noise;
    return link;
}

KeyFrameLink KeyFrameLink::makeImuSample(const ImuSampleValues& sample) {
    KeyFrameLink link;
    link.kind = IMU_SAMPLE;
    link.imuSample = sample;
    return link;
}

KeyFrameLink KeyFrameLink::makeImuFactor(const aft::NonLinearRecoveredImuFactor& factor) {
    KeyFrameLink link;
    link.kind = IMU_FACTOR;
    link.imuFactor = factor;
    return link;
}

KeyFrameLink KeyFrameLink::makeVioFactor(const VioFactorPayload& factor) {
    KeyFrameLink link;
    link.kind = VIO_FACTOR;
    link.vioFactor = factor;
    return link;
}

KeyFrameConstraint& KeyFrameConstraint::operator=(KeyFrameConstraint&& other) noexcept {
    using std::swap;
    // Only `kind` and `absolutePose` are exchanged.
    swap(kind, other.kind);
    swap(absolutePose, other.absolutePose);
    return *this;
}

KeyFrameConstraint KeyFrameConstraint::makeAbsolutePose(const AbsolutePoseSample& sample) {
    KeyFrameConstraint constraint;
    constraint.kind = ABSOLUTE_POSE;
    constraint.absolutePose = sample;
    return constraint;
}

KeyFrameConstraint KeyFrameConstraint::makeFlaggedImuStatePrior() {
    KeyFrameConstraint constraint;
    constraint.kind = FLAGGED_IMU_STATE_PRIOR;
    return constraint;
}

KeyFrameConstraint KeyFrameConstraint::makePosePrior() {
    KeyFrameConstraint constraint;
    constraint.kind = POSE_PRIOR;
    return constraint;
}

KeyFrameConstraint KeyFrameConstraint::makeImuStatePrior() {
    KeyFrameConstraint constraint;
    constraint.kind = IMU_STATE_PRIOR;
    return constraint;
}

bool MarginalizationPrior::factorize() {
    Eigen::MatrixXd& H = matrix;
    const Eigen::Index n = H.rows();
    // Unpivoted Cholesky in the lower triangle, without a definiteness test:
    // a non-positive pivot leaves NaN (√ of a negative) or an infinity (division
    // by a zero pivot) behind, which the checks below catch.
    for (Eigen::Index j = 0; j < n; ++j) {
        // Only the diagonal and lower triangle of H are read. Example: H = [[4,2],[2,5]] gives L00
        // = 2, L10 = 2/2 = 1, L11 = √(5−1) = 2. With b = (2,1), L⁻¹b = (1,0), so vector = (−1,0)
        // and R = [[2,1],[0,2]].
        const double pivot = std::sqrt(H(j, j) - H.row(j).head(j).squaredNorm());
        H(j, j) = pivot;
        for (Eigen::Index i = j + 1; i < n; ++i) {
            H(i, j) = (H(i, j) - H.row(i).head(j).dot(H.row(j).head(j))) / pivot;
        }
    }
    // vector := −L⁻¹·b, the residual of the square-root form at δ = 0.
    H.triangularView<Eigen::Lower>().solveInPlace(vector);
    vector = -vector;
    // The upper triangle still holds the input's entries. Transposing moves Lᵀ up and those stale
    // entries down, where the next line zeroes them.
    H.transposeInPlace();
    H.triangularView<Eigen::StrictlyLower>().setZero();

    if (vector.hasNaN() || H.hasNaN()) return false;
    // A zero pivot leaves infinities, which hasNaN misses but this bound catches. The size guards
    // are there because maxCoeff needs a non-empty matrix, so a 0×0 prior succeeds.
    const double largest =
        std::max(n > 0 ? H.cwiseAbs().maxCoeff() : 0.0, vector.size() > 0 ? vector.cwiseAbs().maxCoeff() : 0.0);
    if (largest > 1e20) return false;
    status = SQUARE_ROOT;
    return true;
}

}  // namespace slam
