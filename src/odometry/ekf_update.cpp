// Kalman update, chi-squared gates and the single-sensor updates of the
// filter.
//
// Every update works on a Jacobian H of k ≤ n columns (the state values
// from k on have implicit zero columns) and R in the covariance's scaled
// units (times s = noiseScale²):
//   HP = H·P[0:k, :],  S = H·P[0:k, 0:k]·Hᵀ + R = HP[:, 0:k]·Hᵀ + R,
//   W = S⁻¹·HP (LDLᵀ with pivoting; a pivot |d| ≤ DBL_MIN gives a zero
//   solution component), gain K = Wᵀ = P·Hᵀ·S⁻¹,
//   x ← x + K·y,  P ← P − K·HP  or (Joseph)  (I − K·H)·P·(I − K·H)ᵀ + K·R·Kᵀ.
// The short form is evaluated as a symmetric update of P's lower triangle
// (K·HP = HPᵀ·S⁻¹·HP), so its result is exactly symmetric.
#include <algorithm>
#include <array>
#include <cmath>
#include <stdexcept>

#include "odometry/ekf_implementation.hpp"
#include "odometry/parameters/parameters.hpp"
#include "util/chi_squared.hpp"
#include "util/error.hpp"
#include "util/rotation.hpp"

namespace odometry {

// ---- Kalman update core ----

double EKFImplementation::chiSquaredThreshold(Eigen::Index m) {
    if (m < 0 || static_cast<size_t>(m) >= util::chiSquared95.size())
        throw std::out_of_range("invalid vector subscript");
    return util::chiSquared95[static_cast<size_t>(m)];
}

void EKFImplementation::factorInnovationCovariance(
    const MatrixRef& H, const MatrixRef& R, Eigen::Index measurementSize) {
    const Eigen::Index m = H.rows(), k = H.cols();
    if (k > stateSize_ || R.rows() != m || R.cols() != m || measurementSize != m)
        util::throwError("EKF update: H is %d x %d, R %d x %d, the measurement has %d values (state size %d).",
            static_cast<int>(m), static_cast<int>(k), static_cast<int>(R.rows()), static_cast<int>(R.cols()),
            static_cast<int>(measurementSize), stateSize_);
    hpWork_.resize(m, stateSize_);
    hpWork_.noalias() = H * covarianceMatrix_.topRows(k);
    sWork_.resize(m, m);
    sWork_ = R;
    sWork_.noalias() += hpWork_.leftCols(k) * H.transpose();
    ldlt_.compute(sWork_);
}

void EKFImplementation::applyGain(
    const MatrixRef& H, const MatrixRef& R, const Eigen::VectorXd& innovation, bool joseph) {
    const Eigen::Index m = H.rows(), k = H.cols(), n = stateSize_;
    if (m == 0) return;
    Eigen::MatrixXd& P = covarianceMatrix_;
    // gainWork_ holds W = S⁻¹·HP (m x n), the transposed gain.
    gainWork_.resize(m, n);
    gainWork_ = ldlt_.solve(hpWork_);
    mean_.noalias() += gainWork_.transpose() * innovation;
    if (!joseph) {
        // K·HP = HPᵀ·S⁻¹·HP is symmetric: only its lower triangle is formed
        // and subtracted, half the work of the general product, then mirrored.
        P.triangularView<Eigen::Lower>() -= hpWork_.transpose() * gainWork_;
        for (Eigen::Index j = 1; j < n; ++j) P.col(j).head(j) = P.row(j).head(j).transpose();
        return;
    }
    // A = I − K·H̃ with H̃ = [H 0]: A·P = P − K·HP, then
    // (A·P)·Aᵀ = A·P − (A·P·H̃ᵀ)·Kᵀ with A·P·H̃ᵀ = (A·P)[:, 0:k]·Hᵀ; all
    // O(n²·m) instead of dense n x n products.
    workB_.resize(n, n);
    workB_ = P;
    workB_.noalias() -= gainWork_.transpose() * hpWork_;
    workA_.resize(n, m);
    workA_.noalias() = workB_.leftCols(k) * H.transpose();
    P = workB_;
    P.noalias() -= workA_ * gainWork_;
    sWork_.resize(m, n);
    sWork_.noalias() = R * gainWork_;
    P.noalias() += gainWork_.transpose() * sWork_;
}

int EKFImplementation::gate(const Eigen::VectorXd& residual) {
    solveWork_.resize(residual.size());
    solveWork_ = ldlt_.solve(residual);
    const double d2 = residual.size() == 0 ? 0.0 : noiseScaleSquared_ * residual.dot(solveWork_);
    // A NaN distance must not pass.
    if (!std::isfinite(d2)) return 3;
    return d2 > chiSquaredThreshold(residual.size()) ? 3 : 0;
}

namespace {
void normalizeQuaternion(Eigen::Ref<Eigen::Vector4d> q) {
    const double s = q.squaredNorm();
    if (s > 0) q /= std::sqrt(s);
}
}  // namespace

int EKFImplementation::chiSquaredTest(const VectorRef& residual, const MatrixRef& H, const MatrixRef& R) {
    chiSquaredThreshold(H.rows());  // refuses more rows than the table before any work
    factorInnovationCovariance(H, R, residual.size());
    innovationWork_ = residual;
    return gate(innovationWork_);
}

void EKFImplementation::update(const VectorRef& z, const MatrixRef& H, const MatrixRef& R) {
    factorInnovationCovariance(H, R, z.size());
    innovationWork_ = z;
    innovationWork_.noalias() -= H * mean_.head(H.cols());
    applyGain(H, R, innovationWork_, parameters_.odometry.useJosephForm);
    normalizeQuaternion(mean_.segment<4>(stateIndex_.blockStart[ORI]));
}

void EKFImplementation::updateWithResidual(const VectorRef& residual, const MatrixRef& H, const MatrixRef& R) {
    factorInnovationCovariance(H, R, residual.size());
    innovationWork_ = residual;
    applyGain(H, R, innovationWork_, parameters_.odometry.useJosephForm);
    normalizeQuaternion(mean_.segment<4>(stateIndex_.blockStart[ORI]));
}

int EKFImplementation::isotropicChiSquaredTest(
    const MatrixRef& H, const VectorRef& predicted, const VectorRef& measured, double sigma, double maxRms) {
    const Eigen::Index m = H.rows();
    if (predicted.size() != m || measured.size() != m)
        util::throwError("EKF isotropic test: H has %d rows, the measurements %d and %d values.", static_cast<int>(m),
            static_cast<int>(predicted.size()), static_cast<int>(measured.size()));
    innovationWork_ = measured - predicted;
    if (maxRms >= 0) {
        const double rms = m == 0 ? 0.0 : std::sqrt(innovationWork_.squaredNorm() / static_cast<double>(m));
        if (!(rms <= maxRms)) return 2;  // NaN residuals fail the RMS gate too
    }
    if (sigma < 0) return 0;
    chiSquaredThreshold(m);  // refuses more rows than the table before any work
    rWork_.setZero(m, m);
    rWork_.diagonal().setConstant(sigma * sigma * noiseScaleSquared_);
    factorInnovationCovariance(H, rWork_, m);
    return gate(innovationWork_);
}

void EKFImplementation::isotropicUpdate(
    const MatrixRef& H, const VectorRef& predicted, const VectorRef& measured, double sigma) {
    const Eigen::Index m = H.rows();
    rWork_.setZero(m, m);
    rWork_.diagonal().setConstant(sigma * sigma * noiseScaleSquared_);
    factorInnovationCovariance(H, rWork_, measured.size());
    if (predicted.size() != m)
        util::throwError("EKF isotropic update: H has %d rows, the prediction %d values.", static_cast<int>(m),
            static_cast<int>(predicted.size()));
    innovationWork_ = measured - predicted;
    applyGain(H, rWork_, innovationWork_, parameters_.odometry.useJosephForm);
    normalizeOrientation(false);
}

// ---- Single-sensor updates ----

void EKFImplementation::selectionUpdate(
    Eigen::Index m, Eigen::Index k, int firstColumn, const VectorRef& z, bool symmetrize) {
    hWork_.setZero(m, k);
    for (Eigen::Index r = 0; r < m; ++r) hWork_(r, firstColumn + r) = 1.0;
    update(z, hWork_, rWork_);
    if (symmetrize) symmetrizeCovariance();
}

void EKFImplementation::velocityUpdate(const Eigen::Vector3d& velocity, const Eigen::Matrix3d& covariance) {
    const int vel = stateIndex_.blockStart[VEL];
    rWork_ = noiseScaleSquared_ * covariance;
    selectionUpdate(3, vel + 3, vel, velocity, false);
}

void EKFImplementation::zeroVelocityUpdate(double variance) {
    zeroVelocityApplied_ = true;
    velocityUpdate(Eigen::Vector3d::Zero(), variance * Eigen::Matrix3d::Identity());
}

void EKFImplementation::startupZeroVelocityUpdate() {
    const ParametersOdometry& p = parameters_.odometry;
    if (zeroVelocityApplied_) return;
    const double t = elapsedTime_;
    if (t > p.startupZeroVelocityDuration) return;
    if (p.startupZeroVelocityInterval > t - lastStartupZuptTime_) return;
    lastStartupZuptTime_ = t;
    // A weak prior that fades: its standard deviation grows e-fold every time constant.
    const double variance = p.startupZeroVelocityVariance * std::exp(2 * t / p.startupZeroVelocityTimeConstant);
    const int vel = stateIndex_.blockStart[VEL];
    rWork_ = (noiseScaleSquared_ * variance) * Eigen::Matrix3d::Identity();
    selectionUpdate(3, vel + 3, vel, Eigen::Vector3d::Zero(), false);
}

void EKFImplementation::gyroBiasUpdate(const Eigen::Vector3d& bias, double variance) {
    const int bga = stateIndex_.blockStart[BGA];
    rWork_ = (noiseScaleSquared_ * variance) * Eigen::Matrix3d::Identity();
    selectionUpdate(3, bga + 3, bga, bias, false);
}

void EKFImplementation::positionUpdate(
    const Eigen::Vector3d& position, const Eigen::Matrix3d& covariance, int trailIndex) {
    checkPoseIndex(trailIndex);
    const int p = stateIndex_.positionIndex(trailIndex);
    rWork_ = noiseScaleSquared_ * covariance;
    selectionUpdate(3, p + 3, p, position, true);
}

void EKFImplementation::positionUpdateIsotropic(const Eigen::Vector3d& position, double variance, int trailIndex) {
    positionUpdate(position, variance * Eigen::Matrix3d::Identity(), trailIndex);
}

void EKFImplementation::horizontalPositionUpdate(
    const Eigen::Vector2d& position, const Eigen::Matrix2d& covariance, int trailIndex) {
    checkPoseIndex(trailIndex);
    const int p = stateIndex_.positionIndex(trailIndex);
    rWork_ = noiseScaleSquared_ * covariance;
    selectionUpdate(2, p + 2, p, position, true);
}

void EKFImplementation::altitudeUpdate(float altitude, double standardDeviation, int trailIndex) {
    checkPoseIndex(trailIndex);
    const int p = stateIndex_.positionIndex(trailIndex);
    rWork_.setConstant(1, 1, noiseScaleSquared_ * standardDeviation * standardDeviation);
    const Eigen::Matrix<double, 1, 1> z(static_cast<double>(altitude));
    selectionUpdate(1, p + 3, p + 2, z, true);
}

void EKFImplementation::verticalVelocityUpdate(float verticalVelocity, double standardDeviation) {
    const int vel = stateIndex_.blockStart[VEL];
    rWork_.setConstant(1, 1, noiseScaleSquared_ * standardDeviation * standardDeviation);
    const Eigen::Matrix<double, 1, 1> z(static_cast<double>(verticalVelocity));
    selectionUpdate(1, vel + 3, vel + 2, z, true);
}

// Scalar update of a speed measured as the norm of the first c velocity
// values u: h = |u|, ∂h/∂u = uᵀ/|u|, S = H·P·Hᵀ + s·variance.
void EKFImplementation::normUpdate(int c, double speed, double variance) {
    const int vel = stateIndex_.blockStart[VEL];
    const Eigen::Index k = vel + c;
    hWork_.setZero(1, k);
    const double norm = mean_.segment(vel, c).norm();
    if (norm <= 1e-7) return;  // the direction of a zero velocity is undefined
    hWork_.block(0, vel, 1, c) = mean_.segment(vel, c).transpose() / norm;
    hpWork_.resize(1, stateSize_);
    hpWork_.noalias() = hWork_ * covarianceMatrix_.topRows(k);
    const double S = hpWork_.row(0).head(k).dot(hWork_.row(0)) + noiseScaleSquared_ * variance;
    // K = HPᵀ/S; the short covariance form whatever useJosephForm says.
    mean_.noalias() += hpWork_.transpose() * ((speed - norm) / S);
    covarianceMatrix_.noalias() -= (hpWork_.transpose() / S) * hpWork_;
    normalizeQuaternion(mean_.segment<4>(stateIndex_.blockStart[ORI]));
}

void EKFImplementation::speedUpdate(double speed, double variance) { normUpdate(3, speed, variance); }

void EKFImplementation::horizontalSpeedUpdate(double speed, double variance) { normUpdate(2, speed, variance); }

// ---- Orientation, heading and magnetometer updates ----

bool horizontalDirectionWithJacobian(
    const Eigen::Vector3d& v, const Eigen::Vector4d& q, Eigen::Vector2d& n, int o, Eigen::MatrixXd* H, int b) {
    std::array<Eigen::Matrix3d, 4> dR_dq;
    const Eigen::Matrix3d R = util::rotationMatrixWithDerivatives(q, dR_dq);
    // u = the world x and y of R(q)ᵀ·v: (c₀·v, c₁·v) with c₀, c₁ R's first columns.
    const Eigen::Vector2d u = R.leftCols<2>().transpose() * v;
    const double h = u.norm();
    if (!(h >= 0.01)) return false;
    n = u / h;
    if (H == nullptr) return true;
    // ∂n/∂u = (I − n·nᵀ)/h.
    const Eigen::Matrix2d dn_du = (Eigen::Matrix2d::Identity() - n * n.transpose()) / h;
    H->setZero(2, std::max(o + 4, b + 3));
    for (int j = 0; j < 4; ++j) H->col(o + j) = dn_du * (dR_dq[static_cast<size_t>(j)].leftCols<2>().transpose() * v);
    // ∂u/∂bias = −(rows c₀ᵀ, c₁ᵀ) for a bias subtracted from v.
    if (b >= 0) H->block(0, b, 2, 3) = -dn_du * R.leftCols<2>().transpose();
    return true;
}

Eigen::Vector4d nearestQuaternionSign(const Eigen::Vector4d& estimate, const Eigen::Vector4d& measured) {
    return (estimate + measured).squaredNorm() > (estimate - measured).squaredNorm() ? measured
                                                                                     : Eigen::Vector4d(-measured);
}

void EKFImplementation::headingUpdate(double headingDegrees, const Eigen::Vector3d& direction, double variance,
    int trailIndex, double chiSquaredNoiseScale, bool withMagnetometerBias) {
    const Eigen::Vector4d q = trailOrientation(trailIndex);  // checks the index
    const int o = stateIndex_.orientationIndex(trailIndex);
    const int b = withMagnetometerBias ? stateIndex_.blockStart[BMA] : -1;
    Eigen::Vector2d n;
    if (!horizontalDirectionWithJacobian(direction, q, n, o, &hWork_, b)) return;

    const double theta = util::headingToYaw(headingDegrees);
    const Eigen::Vector2d z(std::cos(theta), std::sin(theta));
    const Eigen::Vector2d across(-std::sin(theta), std::cos(theta));
    if (z.dot(n) < 0) return;  // more than 90° from the prediction
    // The residual along z carries no practical weight; across z it is the
    // angle error (radians, for small errors) with the given variance.
    rWork_ = noiseScaleSquared_ * (1e5 * z * z.transpose() + variance * across * across.transpose());
    const Eigen::Vector2d r = z - n;
    if (chiSquaredNoiseScale > 0) {
        const Eigen::Matrix2d gateNoise = chiSquaredNoiseScale * rWork_;
        if (chiSquaredTest(r, hWork_, gateNoise) == 3) return;
    }
    updateWithResidual(r, hWork_, rWork_);
}

void EKFImplementation::magnetometerUpdate(
    const Eigen::Vector3d& magneticField, double headingDegrees, double variance, int trailIndex) {
    const bool hasBias = stateIndex_.blockStart[BMA] >= 0;
    headingUpdate(headingDegrees, magneticField - magnetometerBias(), variance, trailIndex, -1.0, hasBias);
}

void EKFImplementation::headingUpdateAtPose(float headingDegrees, double variance, int trailIndex) {
    headingUpdate(static_cast<double>(headingDegrees), parameters_.imuForward, variance, trailIndex, -1.0, false);
}

void EKFImplementation::orientationUpdate(const Eigen::Vector4d& orientation, double variance, int trailIndex) {
    const Eigen::Vector4d estimate = trailOrientation(trailIndex);  // checks the index
    const int o = stateIndex_.orientationIndex(trailIndex);
    const Eigen::Vector4d z = nearestQuaternionSign(estimate, orientation);
    rWork_ = (noiseScaleSquared_ * variance) * Eigen::Matrix4d::Identity();
    hWork_.setZero(4, o + 4);
    hWork_.block<4, 4>(0, o).setIdentity();
    update(z, hWork_, rWork_);
    normalizeOrientation(false);
    symmetrizeCovariance();
}

}  // namespace odometry
