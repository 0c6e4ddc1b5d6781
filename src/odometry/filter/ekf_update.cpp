// Kalman update, chi-squared gates and the single-sensor updates of the
// filter.
//
// Every update works on a Jacobian H of k ≤ n columns (the state values
// from k on have implicit zero columns) and R in the covariance's scaled
// units (times s = noiseScale²):
//   HP = H·P[0:k, :],  S = H·P[0:k, 0:k]·Hᵀ + R = HP[:, 0:k]·Hᵀ + R,
//   S = Πᵀ·L·D·Lᵀ·Π (LDLᵀ with symmetric pivoting as Eigen::LDLT orders it;
//   a pivot |d| ≤ DBL_MIN gives a zero solution component), gain
//   K = P·Hᵀ·S⁻¹,
//   x ← x + K·y,  P ← P − K·HP  or (Joseph)  (I − K·H)·P·(I − K·H)ᵀ + K·R·Kᵀ.
//
// Only the columns J of H that hold a non-zero enter the products: a visual
// row touches the observing poses and the time shift, a single-sensor row a
// few values. With G = L⁻¹·Π·HP (m x n) the short form is
//   K·HP = Gᵀ·D⁻¹·G,  K·y = Gᵀ·D⁻¹·L⁻¹·Π·y,
// a symmetric update of P's lower triangle, mirrored tile by tile, so the
// result is exactly symmetric. The gates keep HP and H·P·Hᵀ; an update on the same H
// with P unchanged (the track update's test and update) reuses them, and
// the factorisation too when R is the same, with identical results. Each
// gate's rows of HP are also kept while P stands, so an update stacking
// gated blocks (a batch of tracks) copies those rows instead of recomputing
// them.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "odometry/filter/ekf_implementation.hpp"
#include "odometry/filter/ekf_kernels.hpp"
#include "parameters/parameters.hpp"
#include "util/chi_squared.hpp"
#include "util/error.hpp"
#include "util/rotation.hpp"

namespace odometry {
namespace {

using Index = Eigen::Index;

// Eigen::LDLT's rule: a pivot at or below the smallest normal double adds
// nothing to the solution.
bool usablePivot(double d) { return std::abs(d) > std::numeric_limits<double>::min(); }

// v ← Π·v: the transpositions applied in order.
void permute(double* v, const Index* transpositions, Index m) {
    for (Index k = 0; k < m; ++k) std::swap(v[k], v[transpositions[k]]);
}

// v ← L⁻¹·v for the unit lower triangular L (leading dimension m).
void forwardSubstitute(double* v, const double* L, Index m) {
    for (Index t = 0; t < m; ++t) {
        const double vt = v[t];
        if (vt == 0) continue;
        const double* column = L + t * m;
        for (Index i = t + 1; i < m; ++i) v[i] -= column[i] * vt;
    }
}

}  // namespace

// ---- Kalman update core ----

double EKFImplementation::chiSquaredThreshold(Index m) {
    if (m < 0 || static_cast<size_t>(m) >= util::chiSquared95.size())
        throw std::out_of_range("invalid vector subscript");
    return util::chiSquared95[static_cast<size_t>(m)];
}

void EKFImplementation::checkShapes(const MatrixRef& H, Index rRows, Index rCols, Index measurementSize) const {
    const Index m = H.rows(), k = H.cols();
    if (k > stateSize_ || rRows != m || rCols != m || measurementSize != m)
        util::throwError("EKF update: H is %d x %d, R %d x %d, the measurement has %d values (state size %d).",
            static_cast<int>(m), static_cast<int>(k), static_cast<int>(rRows), static_cast<int>(rCols),
            static_cast<int>(measurementSize), stateSize_);
}

double* EKFImplementation::innovationBuffer(Index m) { return room(core_.innovation, m); }

Index EKFImplementation::reuseGatedRows(const MatrixRef& H, Index r0, size_t& nextBlock) {
    const UpdateCore& u = core_;
    const Index m = H.rows(), k = H.cols();
    const size_t count = u.gated.size();
    // Batches stack gated blocks in gate order: the search starts after the
    // block matched last.
    for (size_t step = 0; step < count; ++step) {
        const size_t b = (nextBlock + step) % count;
        const UpdateCore::GatedBlock& block = u.gated[b];
        if (block.rows > m - r0) continue;
        const Index* columns = u.gatedColumns.data() + block.columnsAt;
        const double* values = u.gatedJacobian.data() + block.jacobianAt;
        if (block.columnCount > 0 && columns[block.columnCount - 1] >= k) continue;
        // H[r0 : r0 + rows, :] must be the block's H bit for bit: its values
        // in the block's columns, zeros elsewhere.
        bool same = true;
        Index q = 0;
        for (Index j = 0; j < k && same; ++j) {
            const double* column = H.data() + j * H.outerStride() + r0;
            if (q < block.columnCount && columns[q] == j) {
                same =
                    std::memcmp(column, values + q * block.rows, static_cast<size_t>(block.rows) * sizeof(double)) == 0;
                ++q;
            } else {
                same = std::all_of(column, column + block.rows, [](double v) { return v == 0.0; });
            }
        }
        if (!same) continue;
        const Index n = stateSize_;
        const double* hp = u.gatedHp.data() + block.hpAt;
        double* target = core_.hp.data() + r0;
        for (Index j = 0; j < n; ++j) std::copy(hp + j * block.rows, hp + (j + 1) * block.rows, target + j * m);
        nextBlock = (b + 1) % count;
        return block.rows;
    }
    return 0;
}

void EKFImplementation::keepGatedRows() {
    UpdateCore& u = core_;
    const Index m = u.rows, c = u.columnCount, n = stateSize_;
    u.gatePending = false;
    // Up to a bound on the rows kept.
    if (u.gatedRows + m > 4 * n) return;
    UpdateCore::GatedBlock block{m, c, 0, 0, 0};
    if (!u.gated.empty()) {
        const UpdateCore::GatedBlock& last = u.gated.back();
        block.columnsAt = last.columnsAt + static_cast<size_t>(last.columnCount);
        block.jacobianAt = last.jacobianAt + static_cast<size_t>(last.rows * last.columnCount);
        block.hpAt = last.hpAt + static_cast<size_t>(last.rows * n);
    }
    std::copy(u.columns.data(), u.columns.data() + c,
        room(u.gatedColumns, static_cast<Index>(block.columnsAt) + c) + block.columnsAt);
    std::copy(u.jacobian.data(), u.jacobian.data() + m * c,
        room(u.gatedJacobian, static_cast<Index>(block.jacobianAt) + m * c) + block.jacobianAt);
    std::copy(u.hp.data(), u.hp.data() + m * n, room(u.gatedHp, static_cast<Index>(block.hpAt) + m * n) + block.hpAt);
    u.gated.push_back(block);
    u.gatedRows += m;
}

void EKFImplementation::formProducts(const MatrixRef& H, bool gate) {
    UpdateCore& u = core_;
    const Index m = H.rows(), k = H.cols();
    const Index c = gatherUsedColumns(H);
    // The products of the last call stand while P and H (bit for bit) are
    // the same.
    if (u.productsValid && u.covarianceVersion == covariance_.version() && u.rows == m && u.width == k &&
        u.columnCount == c && std::equal(u.nextColumns.data(), u.nextColumns.data() + c, u.columns.data()) &&
        (m * c == 0 ||
            std::memcmp(u.nextJacobian.data(), u.jacobian.data(), static_cast<size_t>(m * c) * sizeof(double)) == 0))
        return;
    if (u.gatedVersion != covariance_.version()) {
        u.gated.clear();
        u.gatedRows = 0;
        u.gatedVersion = covariance_.version();
    }
    // The gate whose products are about to be replaced keeps its rows.
    if (u.gatePending && u.productsValid && u.covarianceVersion == covariance_.version()) keepGatedRows();
    u.gatePending = gate && m > 0;
    std::swap(u.columns, u.nextColumns);
    std::swap(u.jacobian, u.nextJacobian);
    u.rows = m;
    u.width = k;
    u.columnCount = c;
    u.covarianceVersion = covariance_.version();
    u.productsValid = true;
    u.factorValid = false;
    if (gate && factors_ != nullptr && factors_->rows() == m) {
        formFactoredProducts();
        return;
    }
    formHp(H, gate);
    formHph();
}

void EKFImplementation::formFactoredProducts() {
    UpdateCore& u = core_;
    const Index m = u.rows, n = stateSize_;
    factoredProducts(*factors_, covariance_.get().data(), n, room(u.hp, m * n), room(u.hph, m * m), factoredWork_);
}

Index EKFImplementation::gatherUsedColumns(const MatrixRef& H) {
    UpdateCore& u = core_;
    const Index m = H.rows(), k = H.cols();
    // J and H[:, J]; a NaN counts as non-zero.
    Index* columns = room(u.nextColumns, k);
    double* jacobian = room(u.nextJacobian, m * k);
    Index c = 0;
    for (Index j = 0; j < k; ++j) {
        const double* column = H.data() + j * H.outerStride();
        const bool used = std::any_of(column, column + m, [](double v) { return v != 0.0; });
        if (!used) continue;
        columns[c] = j;
        std::copy(column, column + m, jacobian + c * m);
        ++c;
    }
    return c;
}

void EKFImplementation::formHp(const MatrixRef& H, bool gate) {
    UpdateCore& u = core_;
    const Index m = u.rows, n = stateSize_;
    // HP = H[:, J]·P[J, :]: B(j, t) = P(J[t], j). Rows of gated blocks are
    // copied; each run of other rows is one product.
    const Eigen::MatrixXd& P = covariance_.get();
    GatherProduct hp;
    hp.c = room(u.hp, m * n);
    hp.ldc = m;
    hp.cols = n;
    hp.lda = m;
    hp.b = P.data();
    hp.bOffset = u.columns.data();
    hp.bStride = n;
    hp.depth = u.columnCount;
    hp.accumulate = false;
    auto computeRows = [&](Index begin, Index end) {
        hp.c = u.hp.data() + begin;
        hp.a = u.jacobian.data() + begin;
        hp.rows = end - begin;
        gatherProduct(hp);
    };
    if (gate || u.gated.empty()) {
        computeRows(0, m);
        return;
    }
    size_t nextBlock = 0;
    Index pending = 0;  // first row not yet computed or copied
    for (Index r = 0; r < m;) {
        const Index matched = reuseGatedRows(H, r, nextBlock);
        if (matched == 0) {
            ++r;
            continue;
        }
        if (pending < r) computeRows(pending, r);
        r += matched;
        pending = r;
    }
    if (pending < m) computeRows(pending, m);
}

void EKFImplementation::formHph() {
    UpdateCore& u = core_;
    const Index m = u.rows, c = u.columnCount;
    // H·P·Hᵀ = H[:, J]·HP[:, J]ᵀ, lower triangle: B(l, t) = HP(l, J[t]).
    Index* hpOffsets = room(u.hpOffsets, c);
    for (Index t = 0; t < c; ++t) hpOffsets[t] = u.columns[static_cast<size_t>(t)] * m;
    GatherProduct hph =
        GatherProduct::of(room(u.hph, m * m), m, m, m, u.jacobian.data(), m, u.hp.data(), hpOffsets, 1, c);
    hph.accumulate = false;
    hph.lower = true;
    gatherProduct(hph);
}

void EKFImplementation::factorInnovation(const Noise& noise) {
    UpdateCore& u = core_;
    const Index m = u.rows;
    double* recorded = room(u.noise, m * m);
    // The factorisation of the last call stands for the same R (its lower
    // triangle, the part S is formed from).
    bool same = u.factorValid;
    if (noise.dense) {
        const MatrixRef& R = *noise.dense;
        same = same && !u.noiseIsotropic;
        for (Index j = 0; j < m; ++j) {
            const double* column = R.data() + j * R.outerStride() + j;
            double* copy = recorded + j * m + j;
            if (same && std::memcmp(copy, column, static_cast<size_t>(m - j) * sizeof(double)) != 0) same = false;
            std::copy(column, column + (m - j), copy);
        }
        u.noiseIsotropic = false;
    } else {
        same = same && u.noiseIsotropic && std::memcmp(&u.noiseVariance, &noise.variance, sizeof(double)) == 0;
        u.noiseIsotropic = true;
        u.noiseVariance = noise.variance;
    }
    if (same) return;

    double* S = room(u.factor, m * m);
    for (Index j = 0; j < m; ++j) {
        const double* hph = u.hph.data() + j * m;
        double* column = S + j * m;
        if (noise.dense) {
            const double* r = recorded + j * m;
            for (Index i = j; i < m; ++i) column[i] = r[i] + hph[i];
        } else {
            std::copy(hph + j, hph + m, column + j);
            column[j] = noise.variance + hph[j];
        }
    }
    factorLdlt(S, m, m, room(u.transpositions, m), room(u.pivots, m), room(u.ldltWork, m * m), room(u.offsets, m));
    u.factorValid = true;
}

GateResult EKFImplementation::gate() {
    const UpdateCore& u = core_;
    const Index m = u.rows;
    // rᵀ·S⁻¹·r = zᵀ·D⁻¹·z with z = L⁻¹·Π·r.
    double* z = room(core_.solve, m);
    std::copy(u.innovation.data(), u.innovation.data() + m, z);
    permute(z, u.transpositions.data(), m);
    forwardSubstitute(z, u.factor.data(), m);
    double q = 0;
    for (Index k = 0; k < m; ++k)
        if (usablePivot(u.pivots[static_cast<size_t>(k)])) q += z[k] * (z[k] / u.pivots[static_cast<size_t>(k)]);
    const double d2 = m == 0 ? 0.0 : noiseScaleSquared_ * q;
    // A NaN distance must not pass.
    if (!std::isfinite(d2)) return GATE_CHI2_REJECTED;
    return d2 > chiSquaredThreshold(m) ? GATE_CHI2_REJECTED : GATE_ACCEPTED;
}

void EKFImplementation::applyGain(const MatrixRef& H, const Noise& noise, bool joseph) {
    if (core_.rows == 0) return;
    formGain();
    correctMean();
    scaleGain();
    if (joseph) {
        josephCovarianceUpdate(H, noise);
        return;
    }
    // P −= Gᵀ·D⁻¹·G on the lower triangle, then mirrored.
    UpdateCore& u = core_;
    const Index m = u.rows, n = stateSize_;
    Index* offsets = room(u.offsets, m);
    for (Index t = 0; t < m; ++t) offsets[t] = t * n;
    GatherProduct update =
        GatherProduct::of(covariance_.modify().data(), n, n, n, u.gain.data(), n, u.scaled.data(), offsets, 1, m);
    update.subtract = true;
    update.lower = true;
    update.mirror = true;
    gatherProduct(update);
    symmetricVersion_ = covariance_.version();
}

void EKFImplementation::formGain() {
    UpdateCore& u = core_;
    const Index m = u.rows, n = stateSize_;
    const Index* transpositions = u.transpositions.data();
    // Gᵀ (n x m): column r is row r of Π·HP, then solved against L.
    double* gain = room(u.gain, n * m);
    Index* order = room(u.order, m);
    for (Index r = 0; r < m; ++r) order[r] = r;
    for (Index k = 0; k < m; ++k) std::swap(order[k], order[transpositions[k]]);
    // Transposed in column blocks, so that the block's columns of HP stay in
    // cache while every row is written.
    constexpr Index kBlock = 16;
    for (Index j0 = 0; j0 < n; j0 += kBlock) {
        const Index j1 = std::min(n, j0 + kBlock);
        for (Index r = 0; r < m; ++r) {
            const double* hp = u.hp.data() + order[r];
            double* g = gain + r * n;
            for (Index j = j0; j < j1; ++j) g[j] = hp[j * m];
        }
    }
    solveUnitLowerTransposed(gain, n, n, u.factor.data(), m, m, room(u.offsets, m));
}

void EKFImplementation::correctMean() {
    UpdateCore& u = core_;
    const Index m = u.rows, n = stateSize_;
    const double* pivots = u.pivots.data();
    // x += Gᵀ·D⁻¹·L⁻¹·Π·y.
    double* w = room(u.solve, m);
    std::copy(u.innovation.data(), u.innovation.data() + m, w);
    permute(w, u.transpositions.data(), m);
    forwardSubstitute(w, u.factor.data(), m);
    for (Index k = 0; k < m; ++k) w[k] = usablePivot(pivots[k]) ? w[k] / pivots[k] : 0.0;
    Index* offsets = room(u.offsets, m);
    for (Index t = 0; t < m; ++t) offsets[t] = t;
    gatherProduct(GatherProduct::of(mean_.data(), n, n, 1, u.gain.data(), n, w, offsets, 1, m));
}

void EKFImplementation::scaleGain() {
    UpdateCore& u = core_;
    const Index m = u.rows, n = stateSize_;
    const double* pivots = u.pivots.data();
    // Gᵀ·D⁻¹, divided as the LDLᵀ solve divides.
    double* scaled = room(u.scaled, n * m);
    for (Index k = 0; k < m; ++k) {
        const double* g = u.gain.data() + k * n;
        double* f = scaled + k * n;
        if (usablePivot(pivots[k])) {
            const double d = pivots[k];
            for (Index j = 0; j < n; ++j) f[j] = g[j] / d;
        } else {
            std::fill(f, f + n, 0.0);
        }
    }
}

void EKFImplementation::josephCovarianceUpdate(const MatrixRef& H, const Noise& noise) {
    UpdateCore& u = core_;
    const Index m = u.rows, n = stateSize_;
    const Index* transpositions = u.transpositions.data();
    // W = S⁻¹·HP = Πᵀ·L⁻ᵀ·D⁻¹·G, the transposed gain. A = I − K·H̃ with
    // H̃ = [H 0]: A·P = P − K·HP, then (A·P)·Aᵀ = A·P − (A·P·H̃ᵀ)·Kᵀ with
    // A·P·H̃ᵀ = (A·P)[:, 0:k]·Hᵀ; all O(n²·m) instead of dense n x n
    // products.
    const Index k = H.cols();
    const Eigen::Map<const Eigen::MatrixXd> L(u.factor.data(), m, m);
    const Eigen::Map<const Eigen::MatrixXd> HP(u.hp.data(), m, n);
    Eigen::Map<Eigen::MatrixXd> W = u.josephGain.view(m, n);
    W = Eigen::Map<const Eigen::MatrixXd>(u.scaled.data(), n, m).transpose();
    L.triangularView<Eigen::UnitLower>().transpose().solveInPlace(W);
    for (Index i = m - 1; i >= 0; --i) W.row(i).swap(W.row(transpositions[i]));
    Eigen::MatrixXd& P = covariance_.modify();
    Eigen::Map<Eigen::MatrixXd> AP = u.josephAP.view(n, n);
    AP = P;
    AP.noalias() -= W.transpose() * HP;
    Eigen::Map<Eigen::MatrixXd> APH = u.josephAPH.view(n, m);
    APH.noalias() = AP.leftCols(k) * H.transpose();
    P = AP;
    P.noalias() -= APH * W;
    Eigen::Map<Eigen::MatrixXd> RW = u.josephRW.view(m, n);
    if (noise.dense) {
        RW.noalias() = *noise.dense * W;
    } else {
        RW = noise.variance * W;
    }
    P.noalias() += W.transpose() * RW;
}

void EKFImplementation::kalmanUpdate(const MatrixRef& H, const Noise& noise, bool joseph) {
    formProducts(H, false);
    factorInnovation(noise);
    applyGain(H, noise, joseph);
}

GateResult EKFImplementation::chiSquaredTest(const VectorRef& residual, const MatrixRef& H, const MatrixRef& R) {
    chiSquaredThreshold(H.rows());  // refuses more rows than the table before any work
    checkShapes(H, R.rows(), R.cols(), residual.size());
    Eigen::Map<Eigen::VectorXd>(innovationBuffer(residual.size()), residual.size()) = residual;
    formProducts(H, true);
    factorInnovation(Noise{&R, 0.0});
    return gate();
}

void EKFImplementation::update(const VectorRef& z, const MatrixRef& H, const MatrixRef& R) {
    checkShapes(H, R.rows(), R.cols(), z.size());
    Eigen::Map<Eigen::VectorXd> y(innovationBuffer(z.size()), z.size());
    y = z;
    y.noalias() -= H * mean_.head(H.cols());
    kalmanUpdate(H, Noise{&R, 0.0}, parameters_.odometry.useJosephForm);
    util::normalizeQuaternion(mean_.segment<4>(stateIndex_.blockStart[ORI]));
}

void EKFImplementation::updateWithResidual(const VectorRef& residual, const MatrixRef& H, const MatrixRef& R) {
    checkShapes(H, R.rows(), R.cols(), residual.size());
    Eigen::Map<Eigen::VectorXd>(innovationBuffer(residual.size()), residual.size()) = residual;
    kalmanUpdate(H, Noise{&R, 0.0}, parameters_.odometry.useJosephForm);
    util::normalizeQuaternion(mean_.segment<4>(stateIndex_.blockStart[ORI]));
}

GateResult EKFImplementation::isotropicChiSquaredTest(
    const MatrixRef& H, const VectorRef& predicted, const VectorRef& measured, double sigma, double maxRms) {
    const Index m = H.rows();
    if (predicted.size() != m || measured.size() != m)
        util::throwError("EKF isotropic test: H has %d rows, the measurements %d and %d values.", static_cast<int>(m),
            static_cast<int>(predicted.size()), static_cast<int>(measured.size()));
    Eigen::Map<Eigen::VectorXd> y(innovationBuffer(m), m);
    y = measured - predicted;
    if (maxRms >= 0) {
        const double rms = m == 0 ? 0.0 : std::sqrt(y.squaredNorm() / static_cast<double>(m));
        if (!(rms <= maxRms)) return GATE_RMS_REJECTED;  // NaN residuals fail the RMS gate too
    }
    if (sigma < 0) return GATE_ACCEPTED;
    chiSquaredThreshold(m);  // refuses more rows than the table before any work
    checkShapes(H, m, m, m);
    formProducts(H, true);
    factorInnovation(Noise{nullptr, sigma * sigma * noiseScaleSquared_});
    return gate();
}

GateResult EKFImplementation::factoredChiSquaredTest(const MatrixRef& H, const FactoredJacobian& factors,
    const VectorRef& predicted, const VectorRef& measured, double sigma, double maxRms) {
    factors_ = &factors;
    GateResult result = GATE_ACCEPTED;
    try {
        result = isotropicChiSquaredTest(H, predicted, measured, sigma, maxRms);
    } catch (...) {
        factors_ = nullptr;
        throw;
    }
    factors_ = nullptr;
    return result;
}

void EKFImplementation::isotropicUpdate(
    const MatrixRef& H, const VectorRef& predicted, const VectorRef& measured, double sigma) {
    const Index m = H.rows();
    checkShapes(H, m, m, measured.size());
    if (predicted.size() != m)
        util::throwError("EKF isotropic update: H has %d rows, the prediction %d values.", static_cast<int>(m),
            static_cast<int>(predicted.size()));
    Eigen::Map<Eigen::VectorXd>(innovationBuffer(m), m) = measured - predicted;
    const Noise noise{nullptr, sigma * sigma * noiseScaleSquared_};
    const bool joseph = parameters_.odometry.useJosephForm;
    if (!joseph) {
        kalmanUpdate(H, noise, false);
    } else {
        // The Joseph form multiplies by R: a dense copy.
        Eigen::Map<Eigen::MatrixXd> R = rWork_.setZero(m, m);
        R.diagonal().setConstant(noise.variance);
        const MatrixRef rRef(R);
        kalmanUpdate(H, Noise{&rRef, 0.0}, true);
    }
    normalizeOrientation(false);
}

// ---- Single-sensor updates ----

void EKFImplementation::selectionUpdate(
    Index m, Index k, int firstColumn, const VectorRef& z, const MatrixRef& R, bool symmetrize) {
    Eigen::Map<Eigen::MatrixXd> H = hWork_.setZero(m, k);
    for (Index r = 0; r < m; ++r) H(r, firstColumn + r) = 1.0;
    update(z, H, R);
    if (symmetrize) symmetrizeCovariance();
}

void EKFImplementation::velocityUpdate(const Eigen::Vector3d& velocity, const Eigen::Matrix3d& covariance) {
    const int vel = stateIndex_.blockStart[VEL];
    const Eigen::Matrix3d R = noiseScaleSquared_ * covariance;
    selectionUpdate(3, vel + 3, vel, velocity, R, false);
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
    const Eigen::Matrix3d R = (noiseScaleSquared_ * variance) * Eigen::Matrix3d::Identity();
    selectionUpdate(3, vel + 3, vel, Eigen::Vector3d::Zero(), R, false);
}

void EKFImplementation::gyroBiasUpdate(const Eigen::Vector3d& bias, double variance) {
    const int bga = stateIndex_.blockStart[BGA];
    const Eigen::Matrix3d R = (noiseScaleSquared_ * variance) * Eigen::Matrix3d::Identity();
    selectionUpdate(3, bga + 3, bga, bias, R, false);
}

void EKFImplementation::positionUpdate(
    const Eigen::Vector3d& position, const Eigen::Matrix3d& covariance, int trailIndex) {
    checkPoseIndex(trailIndex);
    const int p = stateIndex_.positionIndex(trailIndex);
    const Eigen::Matrix3d R = noiseScaleSquared_ * covariance;
    selectionUpdate(3, p + 3, p, position, R, true);
}

void EKFImplementation::positionUpdateIsotropic(const Eigen::Vector3d& position, double variance, int trailIndex) {
    positionUpdate(position, variance * Eigen::Matrix3d::Identity(), trailIndex);
}

void EKFImplementation::horizontalPositionUpdate(
    const Eigen::Vector2d& position, const Eigen::Matrix2d& covariance, int trailIndex) {
    checkPoseIndex(trailIndex);
    const int p = stateIndex_.positionIndex(trailIndex);
    const Eigen::Matrix2d R = noiseScaleSquared_ * covariance;
    selectionUpdate(2, p + 2, p, position, R, true);
}

void EKFImplementation::altitudeUpdate(float altitude, double standardDeviation, int trailIndex) {
    checkPoseIndex(trailIndex);
    const int p = stateIndex_.positionIndex(trailIndex);
    const Eigen::Matrix<double, 1, 1> R(noiseScaleSquared_ * standardDeviation * standardDeviation);
    const Eigen::Matrix<double, 1, 1> z(static_cast<double>(altitude));
    selectionUpdate(1, p + 3, p + 2, z, R, true);
}

void EKFImplementation::verticalVelocityUpdate(float verticalVelocity, double standardDeviation) {
    const int vel = stateIndex_.blockStart[VEL];
    const Eigen::Matrix<double, 1, 1> R(noiseScaleSquared_ * standardDeviation * standardDeviation);
    const Eigen::Matrix<double, 1, 1> z(static_cast<double>(verticalVelocity));
    selectionUpdate(1, vel + 3, vel + 2, z, R, true);
}

// Scalar update of a speed measured as the norm of the first c velocity
// values u: h = |u|, ∂h/∂u = uᵀ/|u|, S = H·P·Hᵀ + s·variance.
void EKFImplementation::normUpdate(int c, double speed, double variance) {
    const int vel = stateIndex_.blockStart[VEL];
    const Index n = stateSize_;
    const double norm = mean_.segment(vel, c).norm();
    if (norm <= 1e-7) return;  // the direction of a zero velocity is undefined
    double h[3];
    Index offsets[3];
    for (int q = 0; q < c; ++q) {
        h[q] = mean_[vel + q] / norm;
        offsets[q] = q;
    }
    // HP = h·P[vel .. vel + c − 1, :].
    const Eigen::MatrixXd& P = covariance_.get();
    double* hp = room(core_.gain, 2 * n);
    GatherProduct row = GatherProduct::of(hp, 1, 1, n, h, 1, P.data() + vel, offsets, n, c);
    row.accumulate = false;
    gatherProduct(row);
    double S = noiseScaleSquared_ * variance;
    double hph = 0;
    for (int q = 0; q < c; ++q) hph += hp[vel + q] * h[q];
    S += hph;
    // K = HPᵀ/S; the short covariance form whatever useJosephForm says.
    const double step = (speed - norm) / S;
    double* gain = hp + n;
    for (Index j = 0; j < n; ++j) {
        mean_[j] += hp[j] * step;
        gain[j] = hp[j] / S;
    }
    // P −= K·HP.
    GatherProduct update = GatherProduct::of(covariance_.modify().data(), n, n, n, gain, n, hp, offsets, 1, 1);
    update.subtract = true;
    gatherProduct(update);
    util::normalizeQuaternion(mean_.segment<4>(stateIndex_.blockStart[ORI]));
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
    if (!horizontalDirectionWithJacobian(direction, q, n, o, &headingJacobian_, b)) return;

    const double theta = util::headingToYaw(headingDegrees);
    const Eigen::Vector2d z(std::cos(theta), std::sin(theta));
    const Eigen::Vector2d across(-std::sin(theta), std::cos(theta));
    if (z.dot(n) < 0) return;  // more than 90° from the prediction
    // The residual along z carries no practical weight; across z it is the
    // angle error (radians, for small errors) with the given variance.
    const Eigen::Matrix2d R = noiseScaleSquared_ * (1e5 * z * z.transpose() + variance * across * across.transpose());
    const Eigen::Vector2d r = z - n;
    if (chiSquaredNoiseScale > 0) {
        const Eigen::Matrix2d gateNoise = chiSquaredNoiseScale * R;
        if (chiSquaredTest(r, headingJacobian_, gateNoise) == GATE_CHI2_REJECTED) return;
    }
    updateWithResidual(r, headingJacobian_, R);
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
    const Eigen::Matrix4d R = (noiseScaleSquared_ * variance) * Eigen::Matrix4d::Identity();
    Eigen::Map<Eigen::MatrixXd> H = hWork_.setZero(4, o + 4);
    H.block<4, 4>(0, o).setIdentity();
    update(z, H, R);
    normalizeOrientation(false);
    symmetrizeCovariance();
}

}  // namespace odometry
