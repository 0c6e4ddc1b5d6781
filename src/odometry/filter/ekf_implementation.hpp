// The one implementation of odometry::EKF (internal: include only from the
// filter's sources and tests). Its operations are spread over ekf.cpp
// (construction, access, initialisation, prediction, covariance hygiene),
// ekf_update.cpp (Kalman update, gates, single-sensor updates) and
// ekf_trail.cpp (pose trail and frame transforms); the inertial propagation
// is EKFInertial (ekf_inertial.cpp).
#ifndef QUORVANE_ODOMETRY_FILTER_EKF_IMPLEMENTATION_HPP
#define QUORVANE_ODOMETRY_FILTER_EKF_IMPLEMENTATION_HPP

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <Eigen/Dense>
#include <Eigen/Sparse>

#include "odometry/filter/ekf.hpp"
#include "odometry/filter/ekf_inertial.hpp"
#include "odometry/filter/factored_jacobian.hpp"
#include "util/error.hpp"

namespace odometry {

// Sparse n x n shift matrices of the pose trail (every row holds at most one
// entry, 1.0). Built once per filter.
// S_k: inertial part unchanged, the current pose (POS, ORI) enters slot 0,
// slots 0..k−1 move one slot back, slot k is dropped, later slots and the
// map points unchanged.
Eigen::SparseMatrix<double> buildTrailShiftMatrix(const EKFStateIndex& index, int k);
// Slot j + 1 moves to slot j, the last slot becomes zero; inertial part and
// points unchanged.
Eigen::SparseMatrix<double> buildDropShiftMatrix(const EKFStateIndex& index);

// Horizontal world direction n = u/|u| of the IMU-frame vector v at the
// orientation q, u being the x and y of R(q)ᵀ·v. False (n untouched) when
// |u| < 0.01. When H is given it becomes 2 x max(o + 4, b + 3), zero except
// the derivative of n with respect to the quaternion at columns o..o+3 and,
// for b ≥ 0, with respect to a bias subtracted from v at columns b..b+2.
bool horizontalDirectionWithJacobian(
    const Eigen::Vector3d& v, const Eigen::Vector4d& q, Eigen::Vector2d& n, int o, Eigen::MatrixXd* H, int b);

// The sign of the measured quaternion nearer to the estimate: q_m when
// |q̂ + q_m|² > |q̂ − q_m|², else −q_m (a tie gives −q_m).
Eigen::Vector4d nearestQuaternionSign(const Eigen::Vector4d& estimate, const Eigen::Vector4d& measured);

// Storage that only grows: a matrix view of any shape up to the largest seen
// so far, so work matrices of alternating shapes never reallocate.
class WorkMatrix {
public:
    // Contents unspecified.
    Eigen::Map<Eigen::MatrixXd> view(Eigen::Index rows, Eigen::Index cols) {
        const size_t size = static_cast<size_t>(rows * cols);
        if (storage_.size() < size) storage_.resize(size);
        return Eigen::Map<Eigen::MatrixXd>(storage_.data(), rows, cols);
    }
    Eigen::Map<Eigen::MatrixXd> setZero(Eigen::Index rows, Eigen::Index cols) {
        Eigen::Map<Eigen::MatrixXd> m = view(rows, cols);
        m.setZero();
        return m;
    }

private:
    std::vector<double> storage_;
};

// The covariance with a count of the accesses that may change it: products
// the update core keeps from a gate are reused only while the count stands.
class VersionedCovariance {
public:
    const Eigen::MatrixXd& get() const { return matrix_; }
    Eigen::MatrixXd& modify() {
        ++version_;
        return matrix_;
    }
    std::uint64_t version() const { return version_; }

private:
    Eigen::MatrixXd matrix_;
    std::uint64_t version_ = 0;
};

class EKFImplementation final : public EKF {
public:
    // Keeps a reference to `parameters`, which must outlive the filter.
    explicit EKFImplementation(const Parameters& parameters);
    explicit EKFImplementation(const Parameters&&) = delete;
    ~EKFImplementation() override;

    void initialize(const Eigen::Vector3d& position, const Eigen::Vector4d& orientation,
        const Eigen::Vector3d& velocity, bool uniformOrientationVariance, double velocityStd) override;
    void initializePose(
        const Eigen::Vector3d& position, const Eigen::Vector4d& orientation, bool uniformOrientationVariance) override;
    void predict(double t, const Eigen::Vector3d& gyroscope, const Eigen::Vector3d& accelerometer) override;

    Eigen::Vector3d position() const override;
    Eigen::Vector3d velocity() const override;
    Eigen::Vector4d orientation() const override;
    Eigen::Vector3d gyroBias() const override;
    Eigen::Vector3d accBias() const override;
    Eigen::Vector3d magnetometerBias() const override;
    Eigen::Vector3d accTransform() const override;
    Eigen::Vector3d gyroBiasVariance() const override;
    Eigen::Vector3d accBiasVariance() const override;
    Eigen::Vector3d magnetometerBiasVariance() const override;
    Eigen::Vector3d accTransformVariance() const override;
    Eigen::Matrix3d positionCovariance() const override;
    Eigen::Matrix3d velocityCovariance() const override;

    int camPoseCount() const override;
    Eigen::Vector3d trailPosition(int i) const override;
    Eigen::Vector4d trailOrientation(int i) const override;
    double trailTime(int i) const override;
    double speed() const override;
    double horizontalSpeed() const override;

    GateResult chiSquaredTest(const VectorRef& residual, const MatrixRef& H, const MatrixRef& R) override;
    void update(const VectorRef& z, const MatrixRef& H, const MatrixRef& R) override;
    void updateWithResidual(const VectorRef& residual, const MatrixRef& H, const MatrixRef& R) override;

    void magnetometerUpdate(
        const Eigen::Vector3d& magneticField, double headingDegrees, double variance, int trailIndex) override;
    void headingUpdateAtPose(float headingDegrees, double variance, int trailIndex) override;
    void headingUpdate(double headingDegrees, const Eigen::Vector3d& direction, double variance, int trailIndex,
        double chiSquaredNoiseScale, bool withMagnetometerBias) override;

    void velocityUpdate(const Eigen::Vector3d& velocity, const Eigen::Matrix3d& covariance) override;
    void speedUpdate(double speed, double variance) override;
    void horizontalSpeedUpdate(double speed, double variance) override;
    void zeroVelocityUpdate(double variance) override;
    void startupZeroVelocityUpdate() override;
    void gyroBiasUpdate(const Eigen::Vector3d& bias, double variance) override;
    void positionUpdate(const Eigen::Vector3d& position, const Eigen::Matrix3d& covariance, int trailIndex) override;
    void positionUpdateIsotropic(const Eigen::Vector3d& position, double variance, int trailIndex) override;
    void horizontalPositionUpdate(
        const Eigen::Vector2d& position, const Eigen::Matrix2d& covariance, int trailIndex) override;
    void altitudeUpdate(float altitude, double standardDeviation, int trailIndex) override;
    void verticalVelocityUpdate(float verticalVelocity, double standardDeviation) override;
    void orientationUpdate(const Eigen::Vector4d& orientation, double variance, int trailIndex) override;

    void poseTrailUpdate(const std::vector<TrailPoseMeasurement>& poses, double variance, bool useOrientation) override;
    void relativePoseTrailUpdate(
        const std::vector<TrailPoseMeasurement>& poses, double variance, bool useOrientation) override;

    void inertialState(Eigen::VectorXd& mean, Eigen::MatrixXd& covariance) const override;
    void setInertialState(const Eigen::VectorXd& mean, const Eigen::MatrixXd& covariance) override;
    double timeShift() const override;

    void translateTo(const Eigen::Vector3d& position) override;
    void transformToPose(const Eigen::Vector3d& position, const Eigen::Vector4d& orientation, int trailIndex) override;

    GateResult isotropicChiSquaredTest(const MatrixRef& H, const VectorRef& predicted, const VectorRef& measured,
        double sigma, double maxRms) override;
    void isotropicUpdate(
        const MatrixRef& H, const VectorRef& predicted, const VectorRef& measured, double sigma) override;
    GateResult factoredChiSquaredTest(const MatrixRef& H, const FactoredJacobian& factors, const VectorRef& predicted,
        const VectorRef& measured, double sigma, double maxRms) override;

    void augmentPoseTrail(int slot) override;
    void dropLastTrailPose() override;
    Eigen::Vector3d point(int k) const override;
    void resetPoint(int k, const Eigen::Vector3d& position) override;
    int pointIndex(int k) const override;
    void conditionOnLastPose() override;

    void clearBiasCovariance() override;
    void normalizeOrientation(bool currentOnly) override;
    void setTime(double t) override;
    bool isPositiveSemiDefinite() const override;
    void symmetrizeCovariance() override;
    void setState(const Eigen::VectorXd& state) override;
    void setCovariance(const Eigen::MatrixXd& covariance) override;

    bool currentTime(double& t) const override;
    int trailTimeStampCount() const override;
    const Eigen::VectorXd& state() const override;
    Eigen::MatrixXd covarianceCopy() const override;
    const Eigen::MatrixXd& covariance() const override;
    Eigen::MatrixXd trailShiftMatrix() const override;
    Eigen::MatrixXd inertialTransitionMatrix() const override;
    std::string debugString() const override;
    int stateSize() const override;
    void setStationary(bool stationary) override;
    bool isStationary() const override;
    const EKFStateIndex& stateIndex() const override;

    // Internals read by the tests.
    const std::vector<Eigen::SparseMatrix<double>>& trailShiftMatrices() const { return trailShiftMatrices_; }
    const Eigen::SparseMatrix<double>& dropShiftMatrix() const { return dropShiftMatrix_; }
    const Eigen::SparseMatrix<double>& trailAugmentNoise() const { return trailAugmentNoise_; }

    // The update that ends a stationary period: the mean accelerometer reading
    // corrected by BAT and BAA equals the specific force at rest, R(q)·(0, 0, G).
    // Short-form covariance, no gate, no normalisation.
    void stationaryGravityUpdate(const Eigen::Vector3d& meanAccelerometer);

private:
    // Throws std::out_of_range unless i is −1 or a trail slot.
    void checkPoseIndex(int i) const;
    void checkPointIndex(int k) const;
    // ---- Update core (ekf_update.cpp) ----
    // Measurement noise: the dense (scaled) R, or variance·I when dense is
    // null.
    struct Noise {
        const MatrixRef* dense;
        double variance;
    };
    // Throws before any work unless H has at most n columns, R is m x m and
    // the measurement has m values.
    void checkShapes(const MatrixRef& H, Eigen::Index rRows, Eigen::Index rCols, Eigen::Index measurementSize) const;
    // J = the columns of H holding a non-zero, H[:, J], HP = H[:, J]·P[J, :]
    // and the lower triangle of H·P·Hᵀ = H[:, J]·HP[:, J]ᵀ. Kept while P is
    // unchanged: the same H again (an update after its gate) reuses them.
    // A gate's rows and HP are also kept (`gate`), so that an update
    // stacking gated blocks (a batch) takes their HP rows instead of
    // recomputing them.
    void formProducts(const MatrixRef& H, bool gate);
    // Its stages: J and H[:, J] into nextColumns and nextJacobian (the count
    // of J); HP of the current products (gated blocks' rows copied unless
    // this is a gate); the lower triangle of H·P·Hᵀ.
    Eigen::Index gatherUsedColumns(const MatrixRef& H);
    void formHp(const MatrixRef& H, bool gate);
    // A gate's HP and H·P·Hᵀ from the factors of H (factors_ set, its rows
    // those of H).
    void formFactoredProducts();
    void formHph();
    // Keeps the current products as a gated block (within the bound on the
    // rows kept).
    void keepGatedRows();
    // HP rows of H's rows from r0 on taken from a kept gate block: the rows
    // matched (0 when no block holds exactly those rows).
    Eigen::Index reuseGatedRows(const MatrixRef& H, Eigen::Index r0, size_t& nextBlock);
    // S = H·P·Hᵀ + R and its LDLᵀ factorisation (kept for the same R).
    void factorInnovation(const Noise& noise);
    // d² = s·rᵀS⁻¹r of the residual in core_.innovation against the 0.95
    // quantile of its m rows: 0 or 3 (3 for a non-finite distance).
    GateResult gate();
    // x += K·y (y = core_.innovation) and the covariance update, K = P·Hᵀ·S⁻¹:
    // short form P −= K·HP as a symmetric update of the lower triangle (the
    // result is exactly symmetric), or the Joseph form.
    void applyGain(const MatrixRef& H, const Noise& noise, bool joseph);
    // Its stages: Gᵀ = (L⁻¹·Π·HP)ᵀ into core_.gain; x += Gᵀ·D⁻¹·L⁻¹·Π·y;
    // Gᵀ·D⁻¹ into core_.scaled; the Joseph form's covariance update.
    void formGain();
    void correctMean();
    void scaleGain();
    void josephCovarianceUpdate(const MatrixRef& H, const Noise& noise);
    // core_.innovation with room for m values.
    double* innovationBuffer(Eigen::Index m);
    // The whole update after checkShapes, with y already in core_.innovation.
    void kalmanUpdate(const MatrixRef& H, const Noise& noise, bool joseph);
    // The chi-squared 0.95 quantile of m rows; std::out_of_range beyond the
    // table ("invalid vector subscript").
    static double chiSquaredThreshold(Eigen::Index m);
    // An update whose H selects the state values firstColumn .. firstColumn +
    // m − 1 (k columns).
    void selectionUpdate(
        Eigen::Index m, Eigen::Index k, int firstColumn, const VectorRef& z, const MatrixRef& R, bool symmetrize);
    // x ← S·x and P ← S·P·Sᵀ for a shift whose row r holds source[r] (−1: a
    // zero row): a gather, the same values as the sparse products.
    void applyShift(const std::vector<int>& source);
    // Scalar update of |v[0:c]| (c = 3: speed, 2: horizontal speed).
    void normUpdate(int c, double speed, double variance);
    // Left- and right-multiplies the diagonal block at `start` of P (and x) by
    // the rotation `block`, as the block-diagonal T of transformToPose does.
    template <int Size>
    void rotateBlock(int start, const Eigen::Matrix<double, Size, Size>& block);

    // Work areas and cached products of the update core. Every buffer only
    // grows. jacobian, columns, hp and hph hold H[:, J], J, HP and H·P·Hᵀ
    // (lower) for H of `rows` x `width` and the covariance version; factor,
    // pivots and transpositions the LDLᵀ of S for the noise recorded.
    struct UpdateCore {
        Eigen::Index rows = 0;
        Eigen::Index width = 0;
        Eigen::Index columnCount = 0;
        std::uint64_t covarianceVersion = 0;
        bool productsValid = false;
        bool factorValid = false;
        bool noiseIsotropic = false;
        double noiseVariance = 0;
        std::vector<double> noise;  // lower triangle of a dense R (m x m)
        std::vector<Eigen::Index> columns, nextColumns;
        std::vector<double> jacobian, nextJacobian;  // m x c
        std::vector<Eigen::Index> hpOffsets;         // J[t]·m
        std::vector<double> hp;                      // m x n
        std::vector<double> hph;                     // m x m
        std::vector<double> factor;                  // m x m
        std::vector<double> pivots;
        std::vector<Eigen::Index> transpositions;
        std::vector<Eigen::Index> offsets;
        std::vector<double> ldltWork;  // m x m
        std::vector<double> gain;      // Gᵀ, n x m, G = L⁻¹·Π·HP
        std::vector<double> scaled;    // Gᵀ·D⁻¹, n x m
        std::vector<double> innovation;
        std::vector<double> solve;
        std::vector<Eigen::Index> order;
        // The Joseph form: W = S⁻¹·HP (m x n), A·P (n x n), A·P·H̃ᵀ (n x m)
        // and R·W (m x n).
        WorkMatrix josephGain, josephAP, josephAPH, josephRW;
        // Blocks of rows gated since P last changed: each its J, H[:, J]
        // and HP (rows x n), at offsets into the shared stores.
        struct GatedBlock {
            Eigen::Index rows, columnCount;
            size_t columnsAt, jacobianAt, hpAt;
        };
        std::vector<GatedBlock> gated;
        // The current products are a gate's, not kept yet: they are kept
        // when the next products replace them while P still stands (a gate
        // followed by its own update never copies them).
        bool gatePending = false;
        std::uint64_t gatedVersion = 0;
        Eigen::Index gatedRows = 0;
        std::vector<Eigen::Index> gatedColumns;
        std::vector<double> gatedJacobian, gatedHp;
    };

    std::unique_ptr<EKFInertial> inertial_;
    double noiseScaleSquared_;
    Eigen::Vector3d stationaryAccSum_ = Eigen::Vector3d::Zero();  // decaying time-weighted sums while stationary
    Eigen::Vector3d stationaryGyroSum_ = Eigen::Vector3d::Zero();
    Eigen::VectorXd mean_;            // x, n values
    VersionedCovariance covariance_;  // P, n x n, times noiseScale²
    // P's version when the short-form update left it exactly symmetric:
    // symmetrising it then changes nothing.
    std::uint64_t symmetricVersion_ = ~std::uint64_t{0};
    UpdateCore core_;
    // H's factors during a factored gate, else null.
    const FactoredJacobian* factors_ = nullptr;
    FactoredProductWork factoredWork_;
    // Jacobians and noise matrices the single-sensor updates build.
    WorkMatrix hWork_;
    WorkMatrix rWork_;
    Eigen::MatrixXd headingJacobian_;
    // Work matrices of the shifts (workA_, n x n) and of the conditioning
    // (workB_).
    Eigen::MatrixXd workB_;
    Eigen::MatrixXd workA_;
    // The trail fills over the first frames: its warning is rate-limited.
    util::WarningThrottle trailNotFullWarning_;
    std::vector<Eigen::SparseMatrix<double>> trailShiftMatrices_;
    Eigen::SparseMatrix<double> trailAugmentNoise_;
    Eigen::SparseMatrix<double> dropShiftMatrix_;
    Eigen::MatrixXd transformWork_;
    // Row sources of the shift matrices (see applyShift).
    std::vector<std::vector<int>> trailShiftSources_;
    std::vector<int> dropShiftSources_;
    Eigen::VectorXd meanWork_;
    Eigen::Vector3d magnetometerBiasFallback_ = Eigen::Vector3d::Zero();
    const Parameters& parameters_;
    EKFStateIndex stateIndex_;
    int camPoseCount_;
    int pointValueCount_;
    int stateSize_;
    std::vector<double> trailTimeStamps_;  // newest first
    double elapsedTime_ = 0;               // last prediction time − startTime
    double lastStartupZuptTime_ = -1.0;
    bool stationary_ = false;
    bool wasStationary_ = false;
    bool zeroVelocityApplied_ = false;
    double stationaryWeight_ = 0;
    double lastPredictTime_ = -1.0;
    double startTime_ = -1.0;
    bool timeUnset_ = true;
};

}  // namespace odometry

#endif
