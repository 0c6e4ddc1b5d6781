// Pose trail management, pose-trail updates and frame transforms of the
// filter.
#include <cmath>
#include <stdexcept>

#include <Eigen/LU>

#include "odometry/filter/ekf_implementation.hpp"
#include "parameters/parameters.hpp"
#include "util/error.hpp"
#include "util/rotation.hpp"

namespace odometry {

// ---- Trail management ----

void EKFImplementation::applyShift(const std::vector<int>& source) {
    const int n = stateSize_;
    meanWork_.resize(n);
    for (int r = 0; r < n; ++r)
        meanWork_[r] = source[static_cast<size_t>(r)] >= 0 ? mean_[source[static_cast<size_t>(r)]] : 0.0;
    mean_.swap(meanWork_);
    // (S·P·Sᵀ)(r, c) = P(source[r], source[c]), or 0 on a zero row or column.
    const Eigen::MatrixXd& P = covariance_.get();
    workA_.resize(n, n);
    for (int c = 0; c < n; ++c) {
        const int sc = source[static_cast<size_t>(c)];
        if (sc < 0) {
            workA_.col(c).setZero();
            continue;
        }
        for (int r = 0; r < n; ++r) {
            const int sr = source[static_cast<size_t>(r)];
            workA_(r, c) = sr >= 0 ? P(sr, sc) : 0.0;
        }
    }
    covariance_.modify().swap(workA_);
}

void EKFImplementation::augmentPoseTrail(int slot) {
    if (slot == -1) slot = camPoseCount_ - 1;
    if (slot < 0 || slot >= camPoseCount_) throw std::out_of_range("invalid vector subscript");
    // The time is read before anything changes, so a failed call leaves the
    // filter as it was.
    double t;
    if (!currentTime(t)) util::throwCheckFailure(1376);

    applyShift(trailShiftSources_[static_cast<size_t>(slot)]);
    Eigen::MatrixXd& P = covariance_.modify();
    for (int column = 0; column < trailAugmentNoise_.outerSize(); ++column)
        for (Eigen::SparseMatrix<double>::InnerIterator it(trailAugmentNoise_, column); it; ++it)
            P(it.row(), it.col()) += it.value();

    if (static_cast<size_t>(slot) < trailTimeStamps_.size()) trailTimeStamps_.erase(trailTimeStamps_.begin() + slot);
    trailTimeStamps_.insert(trailTimeStamps_.begin(), t);
}

void EKFImplementation::dropLastTrailPose() {
    // With no trail pose there is nothing to drop.
    if (trailTimeStamps_.empty()) return;
    applyShift(dropShiftSources_);
    trailTimeStamps_.erase(trailTimeStamps_.begin());
}

void EKFImplementation::conditionOnLastPose() {
    if (static_cast<int>(trailTimeStamps_.size()) < camPoseCount_) {
        if (trailNotFullWarning_.shouldPrint()) {
            util::warn("trailTimeStamps.size() < camPoseCount, skipping conditionOnLastPose");
        }
        return;
    }
    if (camPoseCount_ == 0) return;  // no trail pose to condition on
    trailTimeStamps_.pop_back();

    // Schur complement on the oldest slot L (7 values from b):
    // Pxx ← Pxx − PxL·PLL⁻¹·PLx, then L is released with a large,
    // uncorrelated variance. The map points after the slot are not touched.
    const int b = stateSize_ - pointValueCount_ - 7;
    Eigen::MatrixXd& P = covariance_.modify();
    const Eigen::Matrix<double, 7, 7> PLL = P.block<7, 7>(b, b);
    const Eigen::PartialPivLU<Eigen::Matrix<double, 7, 7>> lu(PLL);
    workB_.resize(7, b);
    workB_ = lu.solve(P.block(b, 0, 7, b));  // PLL⁻¹·PLx
    P.topLeftCorner(b, b).noalias() -= P.block(0, b, b, 7) * workB_;
    P.block(0, b, b, 7).setZero();
    P.block(b, 0, 7, b).setZero();
    const double releasedStd = parameters_.odometry.conditionOnLastPoseStd;
    P.block<7, 7>(b, b) = (releasedStd * releasedStd * noiseScaleSquared_) * Eigen::Matrix<double, 7, 7>::Identity();
}

// ---- Pose-trail updates ----

void EKFImplementation::poseTrailUpdate(
    const std::vector<TrailPoseMeasurement>& poses, double variance, bool useOrientation) {
    if (poses.empty()) return;
    for (const TrailPoseMeasurement& pose : poses) checkPoseIndex(pose.trailIndex);
    const Eigen::Index rows = 7 * static_cast<Eigen::Index>(poses.size());
    Eigen::Map<Eigen::MatrixXd> H = hWork_.setZero(rows, stateSize_);
    Eigen::Map<Eigen::MatrixXd> R = rWork_.setZero(rows, rows);
    R.diagonal().setConstant(variance * noiseScaleSquared_);
    meanWork_.setZero(rows);  // z
    for (size_t j = 0; j < poses.size(); ++j) {
        const TrailPoseMeasurement& pose = poses[j];
        const Eigen::Index row = 7 * static_cast<Eigen::Index>(j);
        const int p = stateIndex_.positionIndex(pose.trailIndex);
        H.block<3, 3>(row, p).setIdentity();
        meanWork_.segment<3>(row) = pose.position;
        if (useOrientation) {
            const int o = stateIndex_.orientationIndex(pose.trailIndex);
            H.block<4, 4>(row + 3, o).setIdentity();
            meanWork_.segment<4>(row + 3) = nearestQuaternionSign(trailOrientation(pose.trailIndex), pose.orientation);
        }
    }
    update(meanWork_, H, R);
    normalizeOrientation(false);
    symmetrizeCovariance();
}

void EKFImplementation::relativePoseTrailUpdate(
    const std::vector<TrailPoseMeasurement>& poses, double variance, bool useOrientation) {
    if (poses.size() < 2) return;
    for (const TrailPoseMeasurement& pose : poses) checkPoseIndex(pose.trailIndex);
    const Eigen::Index rows = 7 * static_cast<Eigen::Index>(poses.size() - 1);
    Eigen::Map<Eigen::MatrixXd> H = hWork_.setZero(rows, stateSize_);
    Eigen::Map<Eigen::MatrixXd> R = rWork_.setZero(rows, rows);
    R.diagonal().setConstant(variance * noiseScaleSquared_);
    meanWork_.setZero(rows);  // z
    for (size_t j = 1; j < poses.size(); ++j) {
        const Eigen::Index row = 7 * static_cast<Eigen::Index>(j - 1);
        // Record j minus record j − 1; the blocks are assigned, so a record
        // measuring the same slot as its predecessor overrides it.
        for (const auto& [pose, w] : {std::make_pair(&poses[j - 1], -1.0), std::make_pair(&poses[j], 1.0)}) {
            const int p = stateIndex_.positionIndex(pose->trailIndex);
            H.block<3, 3>(row, p) = w * Eigen::Matrix3d::Identity();
            meanWork_.segment<3>(row) += w * pose->position;
            if (useOrientation) {
                const int o = stateIndex_.orientationIndex(pose->trailIndex);
                H.block<4, 4>(row + 3, o) = w * Eigen::Matrix4d::Identity();
                meanWork_.segment<4>(row + 3) +=
                    w * nearestQuaternionSign(trailOrientation(pose->trailIndex), pose->orientation);
            }
        }
    }
    update(meanWork_, H, R);
    normalizeOrientation(false);
    symmetrizeCovariance();
}

// ---- Frame transforms ----

void EKFImplementation::translateTo(const Eigen::Vector3d& position) {
    const Eigen::Vector3d d = position - this->position();
    mean_.segment<3>(stateIndex_.blockStart[POS]) += d;
    for (int j = 0; j < camPoseCount_; ++j) mean_.segment<3>(stateIndex_.positionIndex(j)) += d;
}

template <int Size>
void EKFImplementation::rotateBlock(int start, const Eigen::Matrix<double, Size, Size>& block) {
    mean_.segment<Size>(start) = block * mean_.segment<Size>(start).eval();
    Eigen::MatrixXd& P = covariance_.modify();
    transformWork_.resize(Size, stateSize_);
    transformWork_.noalias() = block * P.middleRows<Size>(start);
    P.middleRows<Size>(start) = transformWork_;
    transformWork_.resize(stateSize_, Size);
    transformWork_.noalias() = P.middleCols<Size>(start) * block.transpose();
    P.middleCols<Size>(start) = transformWork_;
}

void EKFImplementation::transformToPose(
    const Eigen::Vector3d& position, const Eigen::Vector4d& orientation, int trailIndex) {
    const Eigen::Vector4d q_a = trailOrientation(trailIndex);  // checks the index
    const Eigen::Vector3d p_a = trailPosition(trailIndex);
    // r = q_a* ⊗ q_t turns pose a's orientation into q_t (q ⊗ r for every
    // pose); the world frame turns by B = R(r)ᵀ.
    const Eigen::Vector4d r = util::quaternionProduct(util::conjugate(q_a), orientation);
    const double rw = r[0], rx = r[1], ry = r[2], rz = r[3];
    Eigen::Matrix4d M;       // M·q = q ⊗ r
    M << rw, -rx, -ry, -rz,  //
        rx, rw, rz, -ry,     //
        ry, -rz, rw, rx,     //
        rz, ry, -rx, rw;
    Eigen::Matrix3d Rr;  // unit-quaternion rotation matrix of r
    Rr << 1 - 2 * (ry * ry + rz * rz), 2 * (rx * ry - rw * rz), 2 * (rx * rz + rw * ry),  //
        2 * (rx * ry + rw * rz), 1 - 2 * (rx * rx + rz * rz), 2 * (ry * rz - rw * rx),    //
        2 * (rx * rz - rw * ry), 2 * (ry * rz + rw * rx), 1 - 2 * (rx * rx + ry * ry);
    const Eigen::Matrix3d B = Rr.transpose();

    // x ← T·x and P ← T·P·Tᵀ, T block diagonal: B at every position and the
    // velocity, M at every quaternion, identity elsewhere.
    rotateBlock<3>(stateIndex_.blockStart[POS], B);
    rotateBlock<3>(stateIndex_.blockStart[VEL], B);
    rotateBlock<4>(stateIndex_.blockStart[ORI], M);
    for (int j = 0; j < camPoseCount_; ++j) {
        rotateBlock<3>(stateIndex_.positionIndex(j), B);
        rotateBlock<4>(stateIndex_.orientationIndex(j), M);
    }
    // Every position then moves by p_t − B·p_a.
    translateTo(position - B * p_a + this->position());
}

}  // namespace odometry
