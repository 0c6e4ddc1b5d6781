// Construction, state access, covariance hygiene, initialisation and the
// prediction driver of the filter.
#include <algorithm>
#include <cmath>
#include <iomanip>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>

#include <Eigen/Eigenvalues>

#include "odometry/ekf_implementation.hpp"
#include "odometry/parameters/parameters.hpp"
#include "util/error.hpp"

namespace odometry {
namespace {

// A parameter vector sets a 3-vector only when it holds exactly 3 values.
bool readVector3(const std::vector<double>& values, Eigen::Vector3d& out) {
    // Any other length, empty included, leaves out untouched and returns false. The caller then
    // keeps its default, so a parameter takes effect only when it holds exactly three values.
    if (values.size() != 3) return false;
    out = Eigen::Vector3d(values[0], values[1], values[2]);
    return true;
}

// Refuses parameter values with which the filter would fail later in a run.
void checkParameters(const ParametersOdometry& p) {
    // Negative counts are refused here, before any vector or matrix is sized from them.
    if (p.cameraTrailLength < 0)
        throw std::invalid_argument(
            "cameraTrailLength = " + std::to_string(p.cameraTrailLength) + ", violated constraint: >= 0");
    if (p.ekfMapPointCount < 0)
        throw std::invalid_argument(
            "ekfMapPointCount = " + std::to_string(p.ekfMapPointCount) + ", violated constraint: >= 0");
    // Averaging while stationary relies on the frozen mean; the combination
    // would otherwise fail at the first stationary prediction.
    if (p.stationaryImuAveraging && !p.freezeWhenStationary)
        throw std::invalid_argument(
            "stationaryImuAveraging = true, violated constraint: requires freezeWhenStationary = true");
}

}  // namespace

EKF::~EKF() = default;

// The parameters are checked before the filter allocates its n x n matrices, so a bad value
// surfaces here as std::invalid_argument.
std::unique_ptr<EKF> EKF::build(const Parameters& parameters) {
    checkParameters(parameters.odometry);
    return std::make_unique<EKFImplementation>(parameters);
}

// Each trail slot is taken as 7 values from blockStart[CAM]: 3 of position, then 4 of orientation.
// Every row gets exactly one entry: cam identity rows, 7 rows for the current pose, 7k shifted
// rows and identity rows after that. This makes n triplets, matching the reservation. Example k =
// 2: rows cam+7..cam+20 read columns cam..cam+13, so slots 0 and 1 move to 1 and 2. Old slot 2,
// columns cam+14..cam+20, is read by no row and is lost.
Eigen::SparseMatrix<double> buildTrailShiftMatrix(const EKFStateIndex& index, int k) {
    const int n = index.size();
    const int cam = index.blockStart[CAM];
    std::vector<Eigen::Triplet<double>> entries;
    entries.reserve(static_cast<size_t>(n));
    for (int r = 0; r < cam; ++r) entries.emplace_back(r, r, 1.0);
    // The current pose is copied into slot 0; its own rows stay under the identity above, so it is
    // also kept where it was.
    for (int c = 0; c < 3; ++c) entries.emplace_back(cam + c, index.blockStart[POS] + c, 1.0);
    for (int c = 0; c < 4; ++c) entries.emplace_back(cam + 3 + c, index.blockStart[ORI] + c, 1.0);
    for (int r = cam; r < cam + 7 * k; ++r) entries.emplace_back(r + 7, r, 1.0);
    for (int r = cam + 7 * k + 7; r < n; ++r) entries.emplace_back(r, r, 1.0);
    Eigen::SparseMatrix<double> S(n, n);
    S.setFromTriplets(entries.begin(), entries.end());
    S.makeCompressed();
    return S;
}

// For a trail of m slots, the rows of slots 0..m−2 read the following slot. The last slot's 7 rows
// get no entry and become zero, so n − 7 triplets are set. Example m = 3: slot 0 ← slot 1, slot 1
// ← slot 2, slot 2 ← 0.
Eigen::SparseMatrix<double> buildDropShiftMatrix(const EKFStateIndex& index) {
    const int n = index.size();
    const int cam = index.blockStart[CAM];
    // Map points take the last 3·mapPointCount values, so the trail ends where they begin.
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

EKFImplementation::EKFImplementation(const Parameters& parameters)
    : noiseScaleSquared_(parameters.odometry.noiseScale * parameters.odometry.noiseScale),
      parameters_(parameters),
      stateIndex_(parameters),
      camPoseCount_(parameters.odometry.cameraTrailLength),
      pointValueCount_(3 * parameters.odometry.ekfMapPointCount),
      stateSize_(stateIndex_.size()) {
    const ParametersOdometry& p = parameters.odometry;
    const int n = stateSize_;
    const int N = stateIndex_.blockStart[CAM];
    const int pos = stateIndex_.blockStart[POS], vel = stateIndex_.blockStart[VEL], ori = stateIndex_.blockStart[ORI];
    const int bga = stateIndex_.blockStart[BGA], baa = stateIndex_.blockStart[BAA];
    const int bma = stateIndex_.blockStart[BMA], bat = stateIndex_.blockStart[BAT], sft = stateIndex_.blockStart[SFT];

    mean_ = Eigen::VectorXd::Zero(n);
    covarianceMatrix_ = Eigen::MatrixXd::Zero(n, n);
    // The work buffers start at n x n; each update later resizes the ones it uses to that call's
    // shapes.
    for (Eigen::MatrixXd* work : {&hWork_, &hpWork_, &gainWork_, &workB_, &workA_, &sWork_, &rWork_})
        *work = Eigen::MatrixXd::Zero(n, n);
    ldlt_ = Eigen::LDLT<Eigen::MatrixXd>(n);

    // Mean.
    mean_.segment<4>(ori) = Eigen::Vector4d(1, 0, 0, 0);
    // Trail orientations start as the unit quaternion, like the current one; normalizeQuaternion
    // would leave a zero quaternion as it is.
    for (int j = 0; j < camPoseCount_; ++j)
        mean_.segment<4>(stateIndex_.orientationIndex(j)) = Eigen::Vector4d(1, 0, 0, 0);
    Eigen::Vector3d v;
    // initialPositionOverride is read second, so it wins when both hold three values.
    if (readVector3(p.initialPosition, v)) mean_.segment<3>(pos) = v;
    if (readVector3(p.initialPositionOverride, v)) mean_.segment<3>(pos) = v;
    // Bias defaults come from the top-level parameters. The odometry 3-vectors are read after them
    // and replace them when given.
    mean_.segment<3>(baa) = parameters.accelerometerAdditiveBias;
    mean_.segment<3>(bga) = parameters.gyroscopeAdditiveBias;
    if (readVector3(p.initialGyroBias, v)) mean_.segment<3>(bga) = v;
    if (readVector3(p.initialAccBias, v)) mean_.segment<3>(baa) = v;
    // The value is also kept outside the state; magnetometerBias() returns it when the state has
    // no BMA block.
    if (readVector3(p.magnetometerBias, v)) {
        if (bma >= 0) mean_.segment<3>(bma) = v;
        magnetometerBiasFallback_ = v;
    }

    // Covariance, then scaled as a whole.
    Eigen::MatrixXd& P = covarianceMatrix_;
    // Only the block's diagonal is set; off-diagonal entries stay zero, so all initial blocks are
    // uncorrelated.
    auto setDiagonal = [&P](int start, int size, double variance) {
        P.block(start, start, size, size).diagonal().setConstant(variance);
    };
    if (bat >= 0) {
        // The transform starts at ones, the same value accTransform() reports when the state has
        // no such block.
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
    // Scaling last puts every initial variance in P's units, noiseScale² times the configured
    // value. Example: noiseScale 10 turns a std of 0.1 (variance 0.01) into 1.
    P *= noiseScaleSquared_;

    // Trail moves.
    trailShiftMatrices_.reserve(static_cast<size_t>(camPoseCount_));
    // Index k holds S_k, so there are camPoseCount_ matrices. The last one, k = camPoseCount_ − 1,
    // drops the oldest slot.
    for (int k = 0; k < camPoseCount_; ++k) trailShiftMatrices_.push_back(buildTrailShiftMatrix(stateIndex_, k));
    dropShiftMatrix_ = buildDropShiftMatrix(stateIndex_);
    std::vector<Eigen::Triplet<double>> noise;
    // A tiny noise goes on the diagonal of the first 7 values from blockStart[CAM], slot 0. The r
    // < n bound keeps the indices inside the state.
    for (int r = N; r < N + 7 && r < n; ++r) noise.emplace_back(r, r, 1e-12 * noiseScaleSquared_);
    trailAugmentNoise_.resize(n, n);
    trailAugmentNoise_.setFromTriplets(noise.begin(), noise.end());
    trailAugmentNoise_.makeCompressed();

    // Built last, from the finished, scaled covariance; it is given N, the number of values before
    // the trail.
    inertial_ = EKFInertial::build(N, parameters, covarianceMatrix_);
}

EKFImplementation::~EKFImplementation() = default;

// ---- State access ----

Eigen::Vector3d EKFImplementation::position() const { return mean_.segment<3>(stateIndex_.blockStart[POS]); }
Eigen::Vector3d EKFImplementation::velocity() const { return mean_.segment<3>(stateIndex_.blockStart[VEL]); }
Eigen::Vector4d EKFImplementation::orientation() const { return mean_.segment<4>(stateIndex_.blockStart[ORI]); }
Eigen::Vector3d EKFImplementation::gyroBias() const { return mean_.segment<3>(stateIndex_.blockStart[BGA]); }
Eigen::Vector3d EKFImplementation::accBias() const { return mean_.segment<3>(stateIndex_.blockStart[BAA]); }

// Without a BMA block, this returns the configured magnetometerBias parameter, or zero when that
// parameter was not three values.
Eigen::Vector3d EKFImplementation::magnetometerBias() const {
    const int bma = stateIndex_.blockStart[BMA];
    return bma >= 0 ? Eigen::Vector3d(mean_.segment<3>(bma)) : magnetometerBiasFallback_;
}

Eigen::Vector3d EKFImplementation::accTransform() const {
    const int bat = stateIndex_.blockStart[BAT];
    return bat >= 0 ? Eigen::Vector3d(mean_.segment<3>(bat)) : Eigen::Vector3d::Ones();
}

namespace {
// A negative start marks a block the state lacks, and its variance reads as zero. Otherwise this
// is P's diagonal as stored, still in noiseScale² units.
Eigen::Vector3d blockVariance(const Eigen::MatrixXd& P, int start) {
    if (start < 0) return Eigen::Vector3d::Zero();
    return P.block<3, 3>(start, start).diagonal();
}
}  // namespace

Eigen::Vector3d EKFImplementation::gyroBiasVariance() const {
    return blockVariance(covarianceMatrix_, stateIndex_.blockStart[BGA]);
}
Eigen::Vector3d EKFImplementation::accBiasVariance() const {
    return blockVariance(covarianceMatrix_, stateIndex_.blockStart[BAA]);
}
Eigen::Vector3d EKFImplementation::magnetometerBiasVariance() const {
    return blockVariance(covarianceMatrix_, stateIndex_.blockStart[BMA]);
}
Eigen::Vector3d EKFImplementation::accTransformVariance() const {
    return blockVariance(covarianceMatrix_, stateIndex_.blockStart[BAT]);
}

// Returned in P's scaled units, noiseScale² times the physical covariance.
Eigen::Matrix3d EKFImplementation::positionCovariance() const {
    const int pos = stateIndex_.blockStart[POS];
    return covarianceMatrix_.block<3, 3>(pos, pos);
}

Eigen::Matrix3d EKFImplementation::velocityCovariance() const {
    const int vel = stateIndex_.blockStart[VEL];
    return covarianceMatrix_.block<3, 3>(vel, vel);
}

int EKFImplementation::camPoseCount() const { return camPoseCount_; }

Eigen::Vector3d EKFImplementation::trailPosition(int i) const { return mean_.segment<3>(stateIndex_.positionIndex(i)); }

Eigen::Vector4d EKFImplementation::trailOrientation(int i) const {
    return mean_.segment<4>(stateIndex_.orientationIndex(i));
}

// Index −1 means the current time and throws a check failure before the clock starts. Other
// indices read the stored stamps, newest first, and at() throws std::out_of_range past their end.
double EKFImplementation::trailTime(int i) const {
    if (i == -1) {
        double t;
        if (!currentTime(t)) util::throwCheckFailure(881);
        return t;
    }
    return trailTimeStamps_.at(static_cast<size_t>(i));
}

double EKFImplementation::speed() const { return velocity().norm(); }

double EKFImplementation::horizontalSpeed() const { return velocity().head<2>().norm(); }

// Copies out the mean and covariance of the first N = blockStart[CAM] values, everything before
// the trail.
void EKFImplementation::inertialState(Eigen::VectorXd& mean, Eigen::MatrixXd& covariance) const {
    const int N = stateIndex_.blockStart[CAM];
    mean = mean_.head(N);
    covariance = covarianceMatrix_.topLeftCorner(N, N);
}

// Without a time-shift block, the shift reads as zero.
double EKFImplementation::timeShift() const {
    const int sft = stateIndex_.blockStart[SFT];
    return sft >= 0 ? mean_[sft] : 0.0;
}

Eigen::Vector3d EKFImplementation::point(int k) const { return mean_.segment<3>(pointIndex(k)); }

// Points fill the end of the state, three values each. Example: n = 100 with 10 points gives
// pointValueCount_ = 30, and k = 2 maps to 100 − 30 + 6 = 76. An index of −1 stays −1.
int EKFImplementation::pointIndex(int k) const { return k == -1 ? -1 : stateSize_ - pointValueCount_ + 3 * k; }

// t is the last accepted prediction time, startTime_ + elapsedTime_. Before the clock starts, t is
// set to −1 and false is returned.
bool EKFImplementation::currentTime(double& t) const {
    if (timeUnset_) {
        t = -1.0;
        return false;
    }
    t = startTime_ + elapsedTime_;
    return true;
}

int EKFImplementation::trailTimeStampCount() const { return static_cast<int>(trailTimeStamps_.size()) + 1; }
const Eigen::VectorXd& EKFImplementation::state() const { return mean_; }
Eigen::MatrixXd EKFImplementation::covarianceCopy() const { return covarianceMatrix_; }
const Eigen::MatrixXd& EKFImplementation::covariance() const { return covarianceMatrix_; }

// Dense copy of the shift that drops the oldest slot. With camPoseCount_ = 0 the index wraps to
// the largest size_t, and at() throws std::out_of_range.
Eigen::MatrixXd EKFImplementation::trailShiftMatrix() const {
    return Eigen::MatrixXd(trailShiftMatrices_.at(static_cast<size_t>(camPoseCount_ - 1)));
}

Eigen::MatrixXd EKFImplementation::inertialTransitionMatrix() const { return inertial_->lastTransitionMatrix(); }
int EKFImplementation::stateSize() const { return stateSize_; }
// Only stored here; predict() hands it to the inertial propagation.
void EKFImplementation::setStationary(bool stationary) { stationary_ = stationary; }
bool EKFImplementation::isStationary() const { return stationary_; }
const EKFStateIndex& EKFImplementation::stateIndex() const { return stateIndex_; }

// ---- Covariance hygiene and overwrites ----

void EKFImplementation::resetPoint(int k, const Eigen::Vector3d& position) {
    // Zeroing the point's rows and columns removes every correlation it had with the rest of the
    // state before the new variance is set.
    const int j = pointIndex(k);
    const double pointStd = parameters_.odometry.initialPointStd;
    Eigen::MatrixXd& P = covarianceMatrix_;
    P.middleRows<3>(j).setZero();
    P.middleCols<3>(j).setZero();
    // initialPointStd² times noiseScale², in the same units as the rest of P.
    P.block<3, 3>(j, j).diagonal().setConstant(pointStd * pointStd * noiseScaleSquared_);
    mean_.segment<3>(j) = position;
}

void EKFImplementation::clearBiasCovariance() {
    // BMA is not cleared. With zero rows and columns these values get a zero gain row, so later
    // Kalman updates, short or Joseph form, leave them unchanged.
    for (EkfVariable block : {BGA, BAA, BAT}) {
        const int start = stateIndex_.blockStart[block];
        if (start < 0) continue;
        covarianceMatrix_.middleRows<3>(start).setZero();
        covarianceMatrix_.middleCols<3>(start).setZero();
    }
}

namespace {
// Divides q by its norm when its squared norm is positive (a zero or NaN norm
// leaves it as it is).
void normalizeQuaternion(Eigen::Ref<Eigen::Vector4d> q) {
    const double s = q.squaredNorm();
    if (s > 0) q /= std::sqrt(s);
}
}  // namespace

// currentOnly limits this to the current orientation; otherwise every trail orientation is
// normalised too.
void EKFImplementation::normalizeOrientation(bool currentOnly) {
    normalizeQuaternion(mean_.segment<4>(stateIndex_.blockStart[ORI]));
    if (currentOnly) return;
    for (int j = 0; j < camPoseCount_; ++j) normalizeQuaternion(mean_.segment<4>(stateIndex_.orientationIndex(j)));
}

bool EKFImplementation::isPositiveSemiDefinite() const {
    // Computes eigenvalues only, on the whole covariance. Any negative eigenvalue, even a tiny one
    // from rounding, gives false.
    const Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> solver(covarianceMatrix_, Eigen::EigenvaluesOnly);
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
    // Averaging with the transpose removes asymmetry left by rounding. swap exchanges the buffers,
    // so the old covariance lands in workA_ and no copy back is needed.
    workA_.resize(covarianceMatrix_.rows(), covarianceMatrix_.cols());
    workA_ = (covarianceMatrix_ + covarianceMatrix_.transpose()) / 2;
    covarianceMatrix_.swap(workA_);
}

// Only the inertial mean and its covariance block change; covariances between it and the trail or
// points keep their old values. Clearing the stamps leaves trailTime() only index −1, the current
// time.
void EKFImplementation::setInertialState(const Eigen::VectorXd& mean, const Eigen::MatrixXd& covariance) {
    const int N = stateIndex_.blockStart[CAM];
    mean_.head(N) = mean.head(N);
    covarianceMatrix_.topLeftCorner(N, N) = covariance.topLeftCorner(N, N);
    trailTimeStamps_.clear();
}

void EKFImplementation::setState(const Eigen::VectorXd& state) { mean_ = state; }
void EKFImplementation::setCovariance(const Eigen::MatrixXd& covariance) { covarianceMatrix_ = covariance; }

// Writes one entry per present block: its mean at 3 significant digits, a marker if any of its
// variances is negative, and the square root of its largest variance (scaled units) at 2 digits. A
// line break follows ORI.
std::string EKFImplementation::debugString() const {
    std::ostringstream out;
    for (EkfVariable block : {POS, VEL, ORI, BGA, BAA, BMA, BAT, SFT}) {
        const int start = stateIndex_.blockStart[block];
        if (start < 0) continue;
        const int size = block == ORI ? 4 : block == SFT ? 1 : 3;
        out << kEkfVariableNames[block] << " " << std::setprecision(3);
        bool negative = false;
        double largest = -std::numeric_limits<double>::infinity();
        for (int i = start; i < start + size; ++i) {
            out << mean_[i] << " ";
            const double variance = covarianceMatrix_(i, i);
            if (variance < 0) negative = true;
            largest = std::max(largest, variance);
        }
        if (negative) out << " [NEGATIVE VARIANCE] ";
        out << " [" << std::setprecision(2) << std::sqrt(largest) << "], ";
        if (block == ORI) out << "\n ";
    }
    // Elapsed time is written in fixed notation with three decimals, followed by a marker when the
    // stationary flag is set.
    out << std::fixed << std::setprecision(3) << "t " << elapsedTime_;
    if (stationary_) out << " [stat.]";
    return out.str();
}

// ---- Time, initialisation and prediction ----

void EKFImplementation::setTime(double t) {
    // Starts the clock. Because lastPredictTime_ = t, the next predict() must come strictly later
    // to propagate.
    startTime_ = t;
    lastPredictTime_ = t;
    elapsedTime_ = 0;
    timeUnset_ = false;
}

void EKFImplementation::predict(double t, const Eigen::Vector3d& gyroscope, const Eigen::Vector3d& accelerometer) {
    if (!std::isfinite(t)) return;  // a non-finite time would stop the clock for good
    // The first finite sample only starts the clock; its gyroscope and accelerometer values are
    // not propagated.
    if (timeUnset_) {
        setTime(t);
        return;
    }
    // Time never runs backwards: a sample at or before the last prediction
    // changes nothing (neither the state nor the clock).
    const double dt = t - lastPredictTime_;
    if (!(dt > 0)) return;
    lastPredictTime_ = t;
    // Example: start 100.00, last prediction 100.00, t = 100.01 gives dt = 0.01 and elapsedTime_ =
    // 0.01.
    elapsedTime_ = t - startTime_;
    // The mean and covariance are updated in place, together with the stationary flag, using the
    // state index's layout.
    inertial_->propagate(dt, gyroscope, accelerometer, stationary_, mean_, covarianceMatrix_, stateIndex_);
}

}  // namespace odometry
