// The one implementation of odometry::EKF (internal: include only from the
// filter's sources and tests). Its operations are spread over ekf.cpp
// (construction, access, initialisation, prediction, covariance hygiene),
// ekf_update.cpp (Kalman update, gates, single-sensor updates) and
// ekf_trail.cpp (pose trail and frame transforms); the inertial propagation
// is EKFInertial (ekf_inertial.cpp).
#ifndef QUORVANE_ODOMETRY_EKF_IMPLEMENTATION_HPP
#define QUORVANE_ODOMETRY_EKF_IMPLEMENTATION_HPP

#include <memory>
#include <string>
#include <vector>

#include <Eigen/Dense>
#include <Eigen/Sparse>

#include "odometry/ekf.hpp"
#include "odometry/ekf_inertial.hpp"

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

// Keeps the whole state in one dense mean and covariance: the inertial part first, the pose trail
// from blockStart[CAM], and map points at the end. Reusable work buffers serve the updates.
class EKFImplementation final : public EKF {
public:
    // Keeps a reference to parameters, so they must outlive the filter. EKF::build() checks them
    // before calling this.
    explicit EKFImplementation(const Parameters& parameters);
    ~EKFImplementation() override;

    // These two, like the pose-trail operations and frame transforms declared below, only raise an
    // error, from ekf_trail.cpp.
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
    // Index −1 is the current time; 0 and up are stored trail stamps, newest first.
    double trailTime(int i) const override;
    double speed() const override;
    double horizontalSpeed() const override;

    // Returns 0 when the squared Mahalanobis distance is within the 95% chi-squared bound for the
    // residual's size. Returns 3 when it exceeds the bound or is not finite. It factors S but
    // changes neither mean nor covariance.
    int chiSquaredTest(const VectorRef& residual, const MatrixRef& H, const MatrixRef& R) override;
    // update() forms the innovation z − H·x[0:k]; updateWithResidual() takes it ready-made. Both
    // apply the gain, using the Joseph form when useJosephForm is set, and renormalise the current
    // orientation.
    void update(const VectorRef& z, const MatrixRef& H, const MatrixRef& R) override;
    void updateWithResidual(const VectorRef& residual, const MatrixRef& H, const MatrixRef& R) override;

    // magnetometerUpdate() subtracts the bias from the field and also corrects the bias when a BMA
    // block exists. headingUpdateAtPose() uses imuForward. Neither runs the gate.
    void magnetometerUpdate(
        const Eigen::Vector3d& magneticField, double headingDegrees, double variance, int trailIndex) override;
    void headingUpdateAtPose(float headingDegrees, double variance, int trailIndex) override;
    // Skipped when the predicted horizontal direction is shorter than 0.01 or more than 90° from
    // the heading. A positive chiSquaredNoiseScale gates the update first.
    void headingUpdate(double headingDegrees, const Eigen::Vector3d& direction, double variance, int trailIndex,
        double chiSquaredNoiseScale, bool withMagnetometerBias) override;

    // Selection updates: H picks the measured values directly. Covariances and variances are
    // passed unscaled and multiplied by noiseScale² inside.
    void velocityUpdate(const Eigen::Vector3d& velocity, const Eigen::Matrix3d& covariance) override;
    // Skipped when the velocity norm used (3D or horizontal) is at most 1e-7. It always uses the
    // short covariance form.
    void speedUpdate(double speed, double variance) override;
    void horizontalSpeedUpdate(double speed, double variance) override;
    // Also marks that a zero-velocity update happened, which ends the startup updates for good.
    void zeroVelocityUpdate(double variance) override;
    // Applies only while elapsed time is within startupZeroVelocityDuration, and at most once per
    // interval. Its variance grows as exp(2t/τ), so at t = τ it is e² ≈ 7.39 times the base.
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

    // Returns 2 when the RMS residual exceeds maxRms or is NaN, 3 when the chi-squared gate fails,
    // and 0 otherwise. A negative maxRms skips the RMS check; a negative sigma skips the
    // chi-squared gate.
    int isotropicChiSquaredTest(const MatrixRef& H, const VectorRef& predicted, const VectorRef& measured, double sigma,
        double maxRms) override;
    // Afterwards every orientation is renormalised, trail included.
    void isotropicUpdate(
        const MatrixRef& H, const VectorRef& predicted, const VectorRef& measured, double sigma) override;

    void augmentPoseTrail(int slot) override;
    void dropLastTrailPose() override;
    // Map point k is read at pointIndex(k).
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

private:
    // Owned; it propagates the first blockStart[CAM] state values.
    std::unique_ptr<EKFInertial> inertial_;
    // Multiplies every initial variance and every measurement noise, so all of P stays in scaled
    // units.
    double noiseScaleSquared_;
    Eigen::Vector3d stationaryAccSum_ = Eigen::Vector3d::Zero();  // decaying time-weighted sums while stationary
    Eigen::Vector3d stationaryGyroSum_ = Eigen::Vector3d::Zero();
    Eigen::VectorXd mean_;              // x, n values
    Eigen::MatrixXd covarianceMatrix_;  // P, n x n, times noiseScale²
    // Work matrices of the updates, kept between calls.
    Eigen::MatrixXd hWork_;   // H
    Eigen::MatrixXd hpWork_;  // H·P[0:k, :]
    // W = S⁻¹·HP, m x n, the transposed gain.
    Eigen::MatrixXd gainWork_;
    // In the Joseph form, holds A·P = P − K·HP (n x n).
    Eigen::MatrixXd workB_;
    // Holds (A·P)[:, 0:k]·Hᵀ (n x m) in the Joseph form, and the averaged covariance in
    // symmetrizeCovariance().
    Eigen::MatrixXd workA_;
    // Also holds R·W (m x n) in the Joseph form.
    Eigen::MatrixXd sWork_;  // S
    // Factor of S. factorInnovationCovariance() must run before the gate or applyGain(), which
    // both solve with it.
    Eigen::LDLT<Eigen::MatrixXd> ldlt_;
    Eigen::MatrixXd rWork_;  // R
    // S_k at index k, one per trail slot.
    std::vector<Eigen::SparseMatrix<double>> trailShiftMatrices_;
    // 1e-12·noiseScale² on the diagonal of trail slot 0's 7 values.
    Eigen::SparseMatrix<double> trailAugmentNoise_;
    Eigen::SparseMatrix<double> dropShiftMatrix_;
    Eigen::MatrixXd transformWork_;
    // Configured bias, reported when the state has no BMA block.
    Eigen::Vector3d magnetometerBiasFallback_ = Eigen::Vector3d::Zero();
    // A reference, not a copy: the Parameters passed to the constructor must outlive the filter.
    const Parameters& parameters_;
    EKFStateIndex stateIndex_;
    // Number of trail slots, from cameraTrailLength.
    int camPoseCount_;
    // Three values per map point; pointIndex() counts them back from the end of the state.
    int pointValueCount_;
    // n, cached from the state index at construction.
    int stateSize_;
    std::vector<double> trailTimeStamps_;  // newest first
    double elapsedTime_ = 0;               // last prediction time − startTime
    // Elapsed time of the last startup update. Starting at −1 lets the first call at t = 0 pass
    // whenever the interval is at most 1.
    double lastStartupZuptTime_ = -1.0;
    // Set by setStationary() and passed to each propagation.
    bool stationary_ = false;
    bool wasStationary_ = false;
    // Set by zeroVelocityUpdate(); once true, startupZeroVelocityUpdate() does nothing.
    bool zeroVelocityApplied_ = false;
    double stationaryWeight_ = 0;
    // Sample time of the last accepted prediction; a sample must be later than this to propagate.
    double lastPredictTime_ = -1.0;
    double startTime_ = -1.0;
    // True until setTime() or the first finite predict() starts the clock.
    bool timeUnset_ = true;
};

}  // namespace odometry

#endif
