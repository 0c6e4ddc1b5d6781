// Construction, state access, covariance hygiene, initialisation and the
// prediction driver of the filter.
#include <algorithm>
#include <array>
#include <cmath>
#include <iomanip>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>

#include <Eigen/Eigenvalues>

#include "odometry/filter/ekf_implementation.hpp"
#include "parameters/parameter_checks.hpp"
#include "parameters/parameters.hpp"
#include "util/error.hpp"
#include "util/rotation.hpp"

namespace odometry {
namespace {

// A parameter vector sets a 3-vector only when it holds exactly 3 values.
bool readVector3(const std::vector<double>& values, Eigen::Vector3d& out) {
    // When the vector does not hold exactly 3 values, out is left as it was and false is returned,
    // so callers keep whatever default they had already set.
    if (values.size() != 3) return false;
    out = Eigen::Vector3d(values[0], values[1], values[2]);
    return true;
}

// Refuses parameter values with which the filter would fail later in a run.
void checkParameters(const ParametersOdometry& p) {
    checkAtLeast("cameraTrailLength", p.cameraTrailLength, 0);
    checkAtLeast("ekfMapPointCount", p.ekfMapPointCount, 0);
    // Averaging while stationary relies on the frozen mean; the combination
    // would otherwise fail at the first stationary prediction.
    if (p.stationaryImuAveraging && !p.freezeWhenStationary) {
        // Refused here at build time, and checked again in predict() because the parameters can
        // change after construction.
        refuseParameter("stationaryImuAveraging", "true", "requires `freezeWhenStationary` = true");
    }
    // The start-up zero-velocity variance grows as exp(2t / constant).
    checkFinitePositive("startupZeroVelocityTimeConstant", p.startupZeroVelocityTimeConstant);
}

// Row r of a shift matrix (at most one entry per row) reads x[source[r]];
// −1 marks a zero row.
std::vector<int> rowSources(const Eigen::SparseMatrix<double>& S) {
    // Every row starts at −1; a row that no stored entry reaches stays −1. Because the matrix is
    // visited column by column, a row with two entries would keep the later column. For example,
    // in the k = 0 trail shift, row blockStart[CAM] gets the column blockStart[POS].
    std::vector<int> source(static_cast<size_t>(S.rows()), -1);
    for (int column = 0; column < S.outerSize(); ++column)
        for (Eigen::SparseMatrix<double>::InnerIterator it(S, column); it; ++it)
            source[static_cast<size_t>(it.row())] = column;
    return source;
}

}  // namespace

EKF::~EKF() = default;

std::unique_ptr<EKF> EKF::build(const Parameters& parameters) {
    // Validation runs before the implementation is constructed, so a refused parameter set throws
    // before any state is allocated.
    checkParameters(parameters.odometry);
    return std::make_unique<EKFImplementation>(parameters);
}

// Row map for pushing the current pose into trail slot k, with each slot holding 7 values (3
// position, then 4 orientation) from blockStart[CAM]. For k = 2, the old slots 0 and 1 move to
// slots 1 and 2, the old slot 2 is discarded, and slots 3 onward and the map points keep their
// rows. For k = 0, only slot 0 is replaced.
Eigen::SparseMatrix<double> buildTrailShiftMatrix(const EKFStateIndex& index, int k) {
    const int n = index.size();
    const int cam = index.blockStart[CAM];
    std::vector<Eigen::Triplet<double>> entries;
    entries.reserve(static_cast<size_t>(n));
    for (int r = 0; r < cam; ++r) entries.emplace_back(r, r, 1.0);
    for (int c = 0; c < 3; ++c) entries.emplace_back(cam + c, index.blockStart[POS] + c, 1.0);
    for (int c = 0; c < 4; ++c) entries.emplace_back(cam + 3 + c, index.blockStart[ORI] + c, 1.0);
    // Row r + 7 reads row r, which moves each of the first k slots one slot back.
    for (int r = cam; r < cam + 7 * k; ++r) entries.emplace_back(r + 7, r, 1.0);
    // Rows after slot k, including the map points at the end of the state, map to themselves.
    for (int r = cam + 7 * k + 7; r < n; ++r) entries.emplace_back(r, r, 1.0);
    Eigen::SparseMatrix<double> S(n, n);
    S.setFromTriplets(entries.begin(), entries.end());
    S.makeCompressed();
    return S;
}

// Removes trail slot 0 and moves each later slot one slot forward. The last slot's 7 rows get no
// entry, so they become zero. For 3 poses starting at N, rows N..N+13 read N+7..N+20 and rows
// N+14..N+20 are zero. The 3·mapPointCount point rows at the end map to themselves.
Eigen::SparseMatrix<double> buildDropShiftMatrix(const EKFStateIndex& index) {
    const int n = index.size();
    const int cam = index.blockStart[CAM];
    const int trailEnd = n - 3 * static_cast<int>(index.mapPointCount);
    std::vector<Eigen::Triplet<double>> entries;
    entries.reserve(static_cast<size_t>(n));
    for (int r = 0; r < cam; ++r) entries.emplace_back(r, r, 1.0);
    for (int r = cam; r < trailEnd - 7; ++r) entries.emplace_back(r, r + 7, 1.0);
    for (int r = trailEnd; r < n; ++r) entries.emplace_back(r, r, 1.0);
    Eigen::SparseMatrix<double> D(n, n);
    D.setFromTriplets(entries.begin(), entries.end());
    D.makeCompressed();
    return D;
}

// stateSize_ is read from stateIndex_ in the initializer list. C++ initialises members in
// declaration order, so stateIndex_ must be declared before stateSize_.
EKFImplementation::EKFImplementation(const Parameters& parameters)
    : noiseScaleSquared_(parameters.odometry.noiseScale * parameters.odometry.noiseScale),
      parameters_(parameters),
      stateIndex_(parameters),
      camPoseCount_(parameters.odometry.cameraTrailLength),
      pointValueCount_(3 * parameters.odometry.ekfMapPointCount),
      stateSize_(stateIndex_.size()) {
    const ParametersOdometry& p = parameters.odometry;
    const int n = stateSize_;
    // N is the start of the camera trail, and therefore the count of inertial values in front of
    // it.
    const int N = stateIndex_.blockStart[CAM];
    const int pos = stateIndex_.blockStart[POS], vel = stateIndex_.blockStart[VEL], ori = stateIndex_.blockStart[ORI];
    const int bga = stateIndex_.blockStart[BGA], baa = stateIndex_.blockStart[BAA];
    const int bma = stateIndex_.blockStart[BMA], bat = stateIndex_.blockStart[BAT], sft = stateIndex_.blockStart[SFT];

    mean_ = Eigen::VectorXd::Zero(n);
    covariance_.modify() = Eigen::MatrixXd::Zero(n, n);
    workA_ = Eigen::MatrixXd::Zero(n, n);

    // Mean.
    mean_.segment<4>(ori) = Eigen::Vector4d(1, 0, 0, 0);
    for (int j = 0; j < camPoseCount_; ++j)
        mean_.segment<4>(stateIndex_.orientationIndex(j)) = Eigen::Vector4d(1, 0, 0, 0);
    Eigen::Vector3d v;
    if (readVector3(p.initialPosition, v)) mean_.segment<3>(pos) = v;
    // The defaults from the top-level parameters go in first. The odometry vectors below override
    // them only when they hold 3 values.
    mean_.segment<3>(baa) = parameters.accelerometerAdditiveBias;
    mean_.segment<3>(bga) = parameters.gyroscopeAdditiveBias;
    if (readVector3(p.initialGyroBias, v)) mean_.segment<3>(bga) = v;
    if (readVector3(p.initialAccBias, v)) mean_.segment<3>(baa) = v;
    if (readVector3(p.magnetometerBias, v)) {
        if (bma >= 0) mean_.segment<3>(bma) = v;
        // The fallback is kept even when the state has no BMA block, so that magnetometerBias()
        // can still return the configured value.
        magnetometerBiasFallback_ = v;
    }

    // Covariance, then scaled as a whole.
    Eigen::MatrixXd& P = covariance_.modify();
    auto setDiagonal = [&P](int start, int size, double variance) {
        P.block(start, start, size, size).diagonal().setConstant(variance);
    };
    if (bat >= 0) {
        // The accelerometer transform is a per-axis scale that starts at 1 (no scaling) unless a
        // 3-value vector is given.
        mean_.segment<3>(bat) = Eigen::Vector3d::Ones();
        if (readVector3(p.initialAccTransform, v)) mean_.segment<3>(bat) = v;
        setDiagonal(bat, 3, p.initialAccTransformStd * p.initialAccTransformStd);
    }
    if (sft >= 0) setDiagonal(sft, 1, p.initialTimeShiftStd * p.initialTimeShiftStd);
    setDiagonal(pos, 3, p.initialPositionStd * p.initialPositionStd);
    setDiagonal(vel, 3, p.initialVelocityStd * p.initialVelocityStd);
    setDiagonal(ori, 4, 1.0);  // replaced when the filter is initialised
    setDiagonal(bga, 3, p.initialGyroBiasStd * p.initialGyroBiasStd);
    setDiagonal(baa, 3, p.initialAccBiasStd * p.initialAccBiasStd);
    if (bma >= 0) setDiagonal(bma, 3, p.initialMagnetometerBiasStd * p.initialMagnetometerBiasStd);
    for (int j = 0; j < camPoseCount_; ++j) {
        setDiagonal(stateIndex_.positionIndex(j), 3, p.initialTrailPositionStd * p.initialTrailPositionStd);
        setDiagonal(stateIndex_.orientationIndex(j), 4, p.initialTrailOrientationStd * p.initialTrailOrientationStd);
    }
    // Every variance set above is scaled at once, including the orientation placeholder. With
    // noiseScale 2, each variance becomes 4 times its parameter value.
    P *= noiseScaleSquared_;

    // Trail moves.
    trailShiftMatrices_.reserve(static_cast<size_t>(camPoseCount_));
    // One shift matrix is built per trail slot, so trailShiftMatrices_[k] serves insertion at slot
    // k.
    for (int k = 0; k < camPoseCount_; ++k) trailShiftMatrices_.push_back(buildTrailShiftMatrix(stateIndex_, k));
    dropShiftMatrix_ = buildDropShiftMatrix(stateIndex_);
    std::vector<Eigen::Triplet<double>> noise;
    // A tiny variance, 1e-12 times noiseScale², on the 7 rows of trail slot 0. The r < n bound
    // stops the loop when the state ends at N.
    for (int r = N; r < N + 7 && r < n; ++r) noise.emplace_back(r, r, 1e-12 * noiseScaleSquared_);
    trailAugmentNoise_.resize(n, n);
    trailAugmentNoise_.setFromTriplets(noise.begin(), noise.end());
    trailAugmentNoise_.makeCompressed();
    // The row sources are computed once here, so later trail moves can copy values by index
    // instead of multiplying by the sparse matrices.
    for (const Eigen::SparseMatrix<double>& S : trailShiftMatrices_) trailShiftSources_.push_back(rowSources(S));
    dropShiftSources_ = rowSources(dropShiftMatrix_);
    trailTimeStamps_.reserve(static_cast<size_t>(camPoseCount_) + 1);

    // The inertial part is built last, after the covariance holds its initial values, so it is
    // given the filled matrix.
    inertial_ = EKFInertial::build(N, parameters, covariance_.get());
}

EKFImplementation::~EKFImplementation() = default;

// ---- State access ----

Eigen::Vector3d EKFImplementation::position() const { return mean_.segment<3>(stateIndex_.blockStart[POS]); }
Eigen::Vector3d EKFImplementation::velocity() const { return mean_.segment<3>(stateIndex_.blockStart[VEL]); }
Eigen::Vector4d EKFImplementation::orientation() const { return mean_.segment<4>(stateIndex_.blockStart[ORI]); }
Eigen::Vector3d EKFImplementation::gyroBias() const { return mean_.segment<3>(stateIndex_.blockStart[BGA]); }
Eigen::Vector3d EKFImplementation::accBias() const { return mean_.segment<3>(stateIndex_.blockStart[BAA]); }

Eigen::Vector3d EKFImplementation::magnetometerBias() const {
    const int bma = stateIndex_.blockStart[BMA];
    // Without a BMA block in the state, the configured bias (or a zero vector if none was
    // configured) is returned.
    return bma >= 0 ? Eigen::Vector3d(mean_.segment<3>(bma)) : magnetometerBiasFallback_;
}

Eigen::Vector3d EKFImplementation::accTransform() const {
    const int bat = stateIndex_.blockStart[BAT];
    return bat >= 0 ? Eigen::Vector3d(mean_.segment<3>(bat)) : Eigen::Vector3d::Ones();
}

namespace {
Eigen::Vector3d blockVariance(const Eigen::MatrixXd& P, int start) {
    // A start of −1 marks a block absent from the state; zero variances are returned for it.
    if (start < 0) return Eigen::Vector3d::Zero();
    return P.block<3, 3>(start, start).diagonal();
}
}  // namespace

Eigen::Vector3d EKFImplementation::gyroBiasVariance() const {
    return blockVariance(covariance_.get(), stateIndex_.blockStart[BGA]);
}
Eigen::Vector3d EKFImplementation::accBiasVariance() const {
    return blockVariance(covariance_.get(), stateIndex_.blockStart[BAA]);
}
Eigen::Vector3d EKFImplementation::magnetometerBiasVariance() const {
    return blockVariance(covariance_.get(), stateIndex_.blockStart[BMA]);
}
Eigen::Vector3d EKFImplementation::accTransformVariance() const {
    return blockVariance(covariance_.get(), stateIndex_.blockStart[BAT]);
}

Eigen::Matrix3d EKFImplementation::positionCovariance() const {
    const int pos = stateIndex_.blockStart[POS];
    return covariance_.get().block<3, 3>(pos, pos);
}

Eigen::Matrix3d EKFImplementation::velocityCovariance() const {
    const int vel = stateIndex_.blockStart[VEL];
    return covariance_.get().block<3, 3>(vel, vel);
}

int EKFImplementation::camPoseCount() const { return camPoseCount_; }

void EKFImplementation::checkPoseIndex(int i) const {
    // Index −1 stands for the current pose. With camPoseCount_ 3, the valid indices are −1, 0, 1
    // and 2; with no trail, only −1 is valid.
    if (i < -1 || i >= camPoseCount_)
        throw std::out_of_range(util::format("EKF: pose index %d outside -1..%d", i, camPoseCount_ - 1));
}

void EKFImplementation::checkPointIndex(int k) const {
    // Points are counted in values, 3 per point. With no map points, every k is refused.
    if (k < 0 || 3 * k >= pointValueCount_)
        throw std::out_of_range(util::format("EKF: map point %d outside 0..%d", k, pointValueCount_ / 3 - 1));
}

Eigen::Vector3d EKFImplementation::trailPosition(int i) const {
    checkPoseIndex(i);
    return mean_.segment<3>(stateIndex_.positionIndex(i));
}

Eigen::Vector4d EKFImplementation::trailOrientation(int i) const {
    checkPoseIndex(i);
    return mean_.segment<4>(stateIndex_.orientationIndex(i));
}

double EKFImplementation::trailTime(int i) const {
    if (i == -1) {
        double t;
        // The current pose has a time only after setTime() or the first finite predict().
        if (!currentTime(t)) util::throwCheckFailure(881);
        return t;
    }
    // .at() throws std::out_of_range for a slot with no stored stamp.
    return trailTimeStamps_.at(static_cast<size_t>(i));
}

double EKFImplementation::speed() const { return velocity().norm(); }

double EKFImplementation::horizontalSpeed() const { return velocity().head<2>().norm(); }

void EKFImplementation::inertialState(Eigen::VectorXd& mean, Eigen::MatrixXd& covariance) const {
    const int N = stateIndex_.blockStart[CAM];
    mean = mean_.head(N);
    covariance = covariance_.get().topLeftCorner(N, N);
}

double EKFImplementation::timeShift() const {
    const int sft = stateIndex_.blockStart[SFT];
    return sft >= 0 ? mean_[sft] : 0.0;
}

Eigen::Vector3d EKFImplementation::point(int k) const {
    checkPointIndex(k);
    return mean_.segment<3>(pointIndex(k));
}

// Map points sit at the end of the state. With stateSize_ 100 and 10 points, point 0 starts at 70
// and point 2 at 76; −1 passes through as −1.
int EKFImplementation::pointIndex(int k) const { return k == -1 ? -1 : stateSize_ - pointValueCount_ + 3 * k; }

bool EKFImplementation::currentTime(double& t) const {
    if (timeUnset_) {
        // Sets −1 and returns false until a time has been set.
        t = -1.0;
        return false;
    }
    t = startTime_ + elapsedTime_;
    return true;
}

// The +1 counts the current pose, whose time comes from currentTime() rather than from the stored
// list.
int EKFImplementation::trailTimeStampCount() const { return static_cast<int>(trailTimeStamps_.size()) + 1; }
const Eigen::VectorXd& EKFImplementation::state() const { return mean_; }
Eigen::MatrixXd EKFImplementation::covarianceCopy() const { return covariance_.get(); }
const Eigen::MatrixXd& EKFImplementation::covariance() const { return covariance_.get(); }

Eigen::MatrixXd EKFImplementation::trailShiftMatrix() const {
    // Returns the shift for the last slot, which moves every trail pose. With no trail, the index
    // −1 converts to the largest size_t, and .at() throws.
    return Eigen::MatrixXd(trailShiftMatrices_.at(static_cast<size_t>(camPoseCount_ - 1)));
}

Eigen::MatrixXd EKFImplementation::inertialTransitionMatrix() const { return inertial_->lastTransitionMatrix(); }
int EKFImplementation::stateSize() const { return stateSize_; }
void EKFImplementation::setStationary(bool stationary) { stationary_ = stationary; }
bool EKFImplementation::isStationary() const { return stationary_; }
const EKFStateIndex& EKFImplementation::stateIndex() const { return stateIndex_; }

// ---- Covariance hygiene and overwrites ----

void EKFImplementation::resetPoint(int k, const Eigen::Vector3d& position) {
    checkPointIndex(k);
    const int j = pointIndex(k);
    const double pointStd = parameters_.odometry.initialPointStd;
    Eigen::MatrixXd& P = covariance_.modify();
    // Zeroing the whole rows and columns removes every correlation between the point and the rest
    // of the state. The point's own variance is set right after.
    P.middleRows<3>(j).setZero();
    P.middleCols<3>(j).setZero();
    P.block<3, 3>(j, j).diagonal().setConstant(pointStd * pointStd * noiseScaleSquared_);
    mean_.segment<3>(j) = position;
}

void EKFImplementation::clearBiasCovariance() {
    // The magnetometer bias is not in this list. Blocks absent from the state are skipped.
    for (EkfVariable block : {BGA, BAA, BAT}) {
        const int start = stateIndex_.blockStart[block];
        if (start < 0) continue;
        Eigen::MatrixXd& P = covariance_.modify();
        P.middleRows<3>(start).setZero();
        P.middleCols<3>(start).setZero();
    }
}

void EKFImplementation::normalizeOrientation(bool currentOnly) {
    util::normalizeQuaternion(mean_.segment<4>(stateIndex_.blockStart[ORI]));
    // With currentOnly set, the trail quaternions are left as they are.
    if (currentOnly) return;
    for (int j = 0; j < camPoseCount_; ++j)
        util::normalizeQuaternion(mean_.segment<4>(stateIndex_.orientationIndex(j)));
}

bool EKFImplementation::isPositiveSemiDefinite() const {
    // Only eigenvalues are computed. A failed solve is reported as not semidefinite.
    const Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> solver(covariance_.get(), Eigen::EigenvaluesOnly);
    if (solver.info() != Eigen::Success) {
        util::warn("isPositiveSemiDefinite(): EigenSolver failed.");
        return false;
    }
    // A NaN eigenvalue is no evidence of a semidefinite matrix.
    for (Eigen::Index i = 0; i < solver.eigenvalues().size(); ++i)
        if (!(solver.eigenvalues()[i] >= 0)) return false;
    return true;
}

void EKFImplementation::symmetrizeCovariance() {
    // (P + Pᵀ)/2 changes nothing on an exactly symmetric P.
    if (covariance_.version() == symmetricVersion_) return;
    // In place, pair by pair: (a + b)/2 is the same value on both sides. Tiles
    // keep the transposed reads in cache.
    Eigen::MatrixXd& P = covariance_.modify();
    const Eigen::Index n = P.rows();
    double* p = P.data();
    constexpr Eigen::Index kBlock = 16;
    for (Eigen::Index j0 = 0; j0 < n; j0 += kBlock) {
        const Eigen::Index j1 = std::min(n, j0 + kBlock);
        // Only tiles on or below the diagonal are visited (i0 starts at j0). With n = 40, the tile
        // starts are 0, 16 and 32.
        for (Eigen::Index i0 = j0; i0 < n; i0 += kBlock) {
            const Eigen::Index i1 = std::min(n, i0 + kBlock);
            for (Eigen::Index j = j0; j < j1; ++j) {
                // Starting at max(i0, j) visits each pair with i ≥ j exactly once. The storage is
                // column-major, so p[j*n+i] is P(i, j). On the diagonal, v equals the old value.
                for (Eigen::Index i = std::max(i0, j); i < i1; ++i) {
                    const double v = (p[j * n + i] + p[i * n + j]) / 2;
                    p[j * n + i] = v;
                    p[i * n + j] = v;
                }
            }
        }
    }
    // The version is read after this call's own modify(), so the matrix just symmetrized is
    // recorded as symmetric.
    symmetricVersion_ = covariance_.version();
}

void EKFImplementation::setInertialState(const Eigen::VectorXd& mean, const Eigen::MatrixXd& covariance) {
    const int N = stateIndex_.blockStart[CAM];
    mean_.head(N) = mean.head(N);
    // Only the inertial block is replaced. Cross-covariances with the trail and points keep their
    // values.
    covariance_.modify().topLeftCorner(N, N) = covariance.topLeftCorner(N, N);
    // The trail stamps are dropped, so trailTimeStampCount() falls back to 1 (the current pose
    // only).
    trailTimeStamps_.clear();
}

void EKFImplementation::setState(const Eigen::VectorXd& state) { mean_ = state; }
void EKFImplementation::setCovariance(const Eigen::MatrixXd& covariance) { covariance_.modify() = covariance; }

std::string EKFImplementation::debugString() const {
    std::ostringstream out;
    for (EkfVariable block : {POS, VEL, ORI, BGA, BAA, BMA, BAT, SFT}) {
        const int start = stateIndex_.blockStart[block];
        if (start < 0) continue;
        // ORI holds 4 values, SFT holds 1, and every other listed block holds 3.
        const int size = block == ORI ? 4 : block == SFT ? 1 : 3;
        out << kEkfVariableNames[block] << " " << std::setprecision(3);
        bool negative = false;
        double largest = -std::numeric_limits<double>::infinity();
        for (int i = start; i < start + size; ++i) {
            out << mean_[i] << " ";
            const double variance = covariance_.get()(i, i);
            if (variance < 0) negative = true;
            largest = std::max(largest, variance);
        }
        if (negative) out << " [NEGATIVE VARIANCE] ";
        // Shows the square root of the largest variance in the block, at 2 significant digits. The
        // means were printed at 3.
        out << " [" << std::setprecision(2) << std::sqrt(largest) << "], ";
        if (block == ORI) out << "\n ";
    }
    // std::fixed applies only to the elapsed time, because it is the last value written.
    out << std::fixed << std::setprecision(3) << "t " << elapsedTime_;
    if (stationary_) out << " [stat.]";
    return out.str();
}

// ---- Time, initialisation and prediction ----

void EKFImplementation::setTime(double t) {
    startTime_ = t;
    // lastPredictTime_ starts at t, so the first interval integrated by predict() ends at the next
    // sample.
    lastPredictTime_ = t;
    elapsedTime_ = 0;
    timeUnset_ = false;
}

void EKFImplementation::initialize(const Eigen::Vector3d& position, const Eigen::Vector4d& orientation,
    const Eigen::Vector3d& velocity, bool uniformOrientationVariance, double velocityStd) {
    const ParametersOdometry& p = parameters_.odometry;
    const int ori = stateIndex_.blockStart[ORI], vel = stateIndex_.blockStart[VEL];
    mean_.segment<4>(ori) = orientation;
    // The current pose and every trail slot get the same orientation.
    for (int j = 0; j < camPoseCount_; ++j) mean_.segment<4>(stateIndex_.orientationIndex(j)) = orientation;

    // Covariance of the perturbation q ⊗ δ: L(q)·D·L(q)ᵀ, L(q) being left
    // multiplication by q; D leaves the heading part (and the norm) nearly
    // fixed unless the variance is uniform.
    const double w = orientation[0], x = orientation[1], y = orientation[2], z = orientation[3];
    // L(q) is the matrix of left multiplication by q = (w, x, y, z), so q ⊗ δ = L·δ.
    Eigen::Matrix4d L;
    L << w, -x, -y, -z,  //
        x, w, -z, y,     //
        y, z, w, -x,     //
        z, -y, x, w;
    const Eigen::Vector4d d = uniformOrientationVariance ? Eigen::Vector4d(1, 1, 1, 1)
                                                         : Eigen::Vector4d(1e-6, 1, 1, p.initialHeadingVarianceScale);
    covariance_.modify().block<4, 4>(ori, ori) =
        (p.initialOrientationStd * p.initialOrientationStd * noiseScaleSquared_) * L * d.asDiagonal() * L.transpose();

    transformToPose(position, orientation, -1);
    mean_.segment<3>(vel) = velocity;
    // Stored as given, without noiseScale².
    if (velocityStd > 0)
        covariance_.modify().block<3, 3>(vel, vel) = velocityStd * velocityStd * Eigen::Matrix3d::Identity();
}

void EKFImplementation::initializePose(
    const Eigen::Vector3d& position, const Eigen::Vector4d& orientation, bool uniformOrientationVariance) {
    initialize(position, orientation, Eigen::Vector3d::Zero(), uniformOrientationVariance, -1.0);
}

void EKFImplementation::predict(double t, const Eigen::Vector3d& gyroscope, const Eigen::Vector3d& accelerometer) {
    const ParametersOdometry& p = parameters_.odometry;
    // NaN and infinite times are ignored before any state changes.
    if (!std::isfinite(t)) return;  // a non-finite time would stop the clock for good
    if (timeUnset_) {
        // The first finite sample only starts the clock. Nothing is integrated, because there is
        // no interval yet.
        setTime(t);
        return;
    }
    // Time never runs backwards: a sample at or before the last prediction
    // changes nothing (neither the state nor the clock), so no interval is
    // integrated twice.
    const double dt = t - lastPredictTime_;
    // !(dt > 0) rejects zero, negative and NaN intervals.
    if (!(dt > 0)) return;
    lastPredictTime_ = t;
    elapsedTime_ = t - startTime_;

    if (stationary_) {
        // The zero-velocity and gyro-bias updates run once, on the first sample of a stationary
        // period, and not on every sample.
        const bool begins = !wasStationary_;
        if (begins) {
            zeroVelocityUpdate(p.zeroVelocityVariance);
            if (p.stationaryGyroBiasVariance > 0) gyroBiasUpdate(gyroscope, p.stationaryGyroBiasVariance);
            normalizeOrientation(false);
        }
        if (p.stationaryImuAveraging) {
            // build() refuses this combination; the parameters may change later.
            if (!p.freezeWhenStationary) util::throwCheckFailure(686);
            if (begins) {
                // The sums restart at the start of each stationary period, so readings from
                // earlier periods do not leak in.
                stationaryWeight_ = 0;
                stationaryGyroSum_.setZero();
                stationaryAccSum_.setZero();
            }
            // Time-weighted sums that forget old readings at the bias decay rate.
            stationaryWeight_ += dt;
            stationaryGyroSum_ += dt * gyroscope;
            stationaryAccSum_ += dt * accelerometer;
            // Each reading is added and then decayed together with the older ones. A reading of
            // age a therefore weighs exp(−a·gyroBiasDecay) in sum/weight, and the newest sample's
            // own decay cancels in that ratio.
            const double decay = std::exp(-dt * p.gyroBiasDecay);
            stationaryWeight_ *= decay;
            stationaryGyroSum_ *= decay;
            stationaryAccSum_ *= decay;
        }
    } else if (wasStationary_ && stationaryWeight_ > 0 && p.stationaryImuAveraging) {
        stationaryGravityUpdate(stationaryAccSum_ / stationaryWeight_);
        if (p.stationaryGyroBiasVariance > 0)
            gyroBiasUpdate(stationaryGyroSum_ / stationaryWeight_, p.stationaryGyroBiasVariance);
        zeroVelocityUpdate(p.zeroVelocityVariance);
        normalizeOrientation(false);
    }
    // Updated before propagation, so the next sample can tell whether the stationary period began
    // or ended.
    wasStationary_ = stationary_;

    inertial_->propagate(dt, gyroscope, accelerometer, stationary_, mean_, covariance_.modify(), stateIndex_);
}

void EKFImplementation::stationaryGravityUpdate(const Eigen::Vector3d& meanAccelerometer) {
    const ParametersOdometry& p = parameters_.odometry;
    const int baa = stateIndex_.blockStart[BAA], bat = stateIndex_.blockStart[BAT], ori = stateIndex_.blockStart[ORI];
    // H is built with m columns, enough to reach the later of the BAA and BAT blocks; with no BAT
    // block, m = baa + 3.
    const int m = std::max(baa, bat) + 3;
    const double G = p.gravityMagnitude;

    // Predicted value h(x) = b − T∘ā − R(q)·g with g = (0, 0, −G), measured 0.
    std::array<Eigen::Matrix3d, 4> dR_dq;
    const Eigen::Matrix3d R = util::rotationMatrixWithDerivatives(mean_.segment<4>(ori), dR_dq);
    const Eigen::Vector3d g(0, 0, -G);
    const Eigen::Vector3d y =
        bat >= 0 ? Eigen::Vector3d(mean_.segment<3>(bat).cwiseProduct(meanAccelerometer)) : meanAccelerometer;
    // The residual is 0 − h(x). For example, with the identity orientation (R = I), zero bias, T =
    // 1 and a mean reading of (0, 0, G), y − b + R·g = (0, 0, G) + (0, 0, −G) = 0.
    const Eigen::Vector3d residual = y - mean_.segment<3>(baa) + R * g;

    Eigen::Map<Eigen::MatrixXd> H = hWork_.setZero(3, m);
    // H is ∂h/∂x: the identity for b, −diag(ā) for T, and −(∂R/∂q_j)·g for each quaternion
    // component.
    H.block<3, 3>(0, baa).setIdentity();
    if (bat >= 0) H.block<3, 3>(0, bat) = -Eigen::Matrix3d(meanAccelerometer.asDiagonal());
    for (int j = 0; j < 4; ++j) H.col(ori + j) = -dR_dq[static_cast<size_t>(j)] * g;
    // Uses the zero-velocity variance, scaled by noiseScale², as isotropic noise on each axis of
    // the residual.
    const Eigen::Matrix3d noise = (p.zeroVelocityVariance * noiseScaleSquared_) * Eigen::Matrix3d::Identity();

    const MatrixRef hRef(H), rRef(noise);
    checkShapes(hRef, 3, 3, 3);
    // The residual is written into the innovation buffer before kalmanUpdate() is called.
    Eigen::Map<Eigen::Vector3d>(innovationBuffer(3)) = residual;
    kalmanUpdate(hRef, Noise{&rRef, 0.0}, false);
}

}  // namespace odometry
