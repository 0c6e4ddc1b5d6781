// A filter that records the names of the operations that change it, in call
// order, and otherwise behaves as the real one it wraps.
#ifndef QUORVANE_TESTS_COMMON_RECORDING_FILTER_HPP
#define QUORVANE_TESTS_COMMON_RECORDING_FILTER_HPP

#include <memory>
#include <string>
#include <vector>

#include "odometry/filter/ekf.hpp"

namespace test {

class RecordingFilter : public odometry::EKF {
public:
    explicit RecordingFilter(const odometry::Parameters& parameters, std::vector<std::string>& log)
        : ekf_(odometry::EKF::build(parameters)), log_(log) {}

    odometry::EKF& inner() { return *ekf_; }

    // Changes, recorded.
    void initialize(const Eigen::Vector3d& position, const Eigen::Vector4d& orientation,
        const Eigen::Vector3d& velocity, bool uniform, double velocityStd) override {
        record("initialize");
        ekf_->initialize(position, orientation, velocity, uniform, velocityStd);
    }
    void initializePose(const Eigen::Vector3d& position, const Eigen::Vector4d& orientation, bool uniform) override {
        record("initializePose");
        ekf_->initializePose(position, orientation, uniform);
    }
    void predict(double t, const Eigen::Vector3d& gyroscope, const Eigen::Vector3d& accelerometer) override {
        record("predict");
        ekf_->predict(t, gyroscope, accelerometer);
    }
    int chiSquaredTest(const VectorRef& residual, const MatrixRef& H, const MatrixRef& R) override {
        return ekf_->chiSquaredTest(residual, H, R);
    }
    void update(const VectorRef& z, const MatrixRef& H, const MatrixRef& R) override {
        record("update");
        ekf_->update(z, H, R);
    }
    void updateWithResidual(const VectorRef& residual, const MatrixRef& H, const MatrixRef& R) override {
        record("updateWithResidual");
        ekf_->updateWithResidual(residual, H, R);
    }
    void magnetometerUpdate(const Eigen::Vector3d& field, double heading, double variance, int trailIndex) override {
        record("magnetometerUpdate");
        ekf_->magnetometerUpdate(field, heading, variance, trailIndex);
    }
    void headingUpdateAtPose(float heading, double variance, int trailIndex) override {
        record("headingUpdateAtPose");
        ekf_->headingUpdateAtPose(heading, variance, trailIndex);
    }
    void headingUpdate(double heading, const Eigen::Vector3d& direction, double variance, int trailIndex,
        double chiSquaredNoiseScale, bool withMagnetometerBias) override {
        record("headingUpdate");
        ekf_->headingUpdate(heading, direction, variance, trailIndex, chiSquaredNoiseScale, withMagnetometerBias);
    }
    void velocityUpdate(const Eigen::Vector3d& velocity, const Eigen::Matrix3d& covariance) override {
        record("velocityUpdate");
        lastVelocityCovariance = covariance;
        ekf_->velocityUpdate(velocity, covariance);
    }
    void speedUpdate(double speed, double variance) override {
        record("speedUpdate");
        lastSpeedVariance = variance;
        ekf_->speedUpdate(speed, variance);
    }
    void horizontalSpeedUpdate(double speed, double variance) override {
        record("horizontalSpeedUpdate");
        ekf_->horizontalSpeedUpdate(speed, variance);
    }
    void zeroVelocityUpdate(double variance) override {
        record("zeroVelocityUpdate");
        ekf_->zeroVelocityUpdate(variance);
    }
    void startupZeroVelocityUpdate() override {
        record("startupZeroVelocityUpdate");
        ekf_->startupZeroVelocityUpdate();
    }
    void gyroBiasUpdate(const Eigen::Vector3d& bias, double variance) override {
        record("gyroBiasUpdate");
        ekf_->gyroBiasUpdate(bias, variance);
    }
    void positionUpdate(const Eigen::Vector3d& position, const Eigen::Matrix3d& covariance, int trailIndex) override {
        record("positionUpdate");
        ekf_->positionUpdate(position, covariance, trailIndex);
    }
    void positionUpdateIsotropic(const Eigen::Vector3d& position, double variance, int trailIndex) override {
        record("positionUpdateIsotropic");
        ekf_->positionUpdateIsotropic(position, variance, trailIndex);
    }
    void horizontalPositionUpdate(
        const Eigen::Vector2d& position, const Eigen::Matrix2d& covariance, int trailIndex) override {
        record("horizontalPositionUpdate");
        ekf_->horizontalPositionUpdate(position, covariance, trailIndex);
    }
    void altitudeUpdate(float altitude, double standardDeviation, int trailIndex) override {
        record("altitudeUpdate");
        lastAltitude = altitude;
        ekf_->altitudeUpdate(altitude, standardDeviation, trailIndex);
    }
    void verticalVelocityUpdate(float verticalVelocity, double standardDeviation) override {
        record("verticalVelocityUpdate");
        ekf_->verticalVelocityUpdate(verticalVelocity, standardDeviation);
    }
    void orientationUpdate(const Eigen::Vector4d& orientation, double variance, int trailIndex) override {
        record("orientationUpdate");
        ekf_->orientationUpdate(orientation, variance, trailIndex);
    }
    void poseTrailUpdate(
        const std::vector<TrailPoseMeasurement>& poses, double variance, bool useOrientation) override {
        record("poseTrailUpdate");
        ekf_->poseTrailUpdate(poses, variance, useOrientation);
    }
    void relativePoseTrailUpdate(
        const std::vector<TrailPoseMeasurement>& poses, double variance, bool useOrientation) override {
        record("relativePoseTrailUpdate");
        ekf_->relativePoseTrailUpdate(poses, variance, useOrientation);
    }
    void setInertialState(const Eigen::VectorXd& mean, const Eigen::MatrixXd& covariance) override {
        record("setInertialState");
        ekf_->setInertialState(mean, covariance);
    }
    void translateTo(const Eigen::Vector3d& position) override {
        record("translateTo");
        ekf_->translateTo(position);
    }
    void transformToPose(const Eigen::Vector3d& position, const Eigen::Vector4d& orientation, int trailIndex) override {
        record("transformToPose");
        ekf_->transformToPose(position, orientation, trailIndex);
    }
    int isotropicChiSquaredTest(const MatrixRef& H, const VectorRef& predicted, const VectorRef& measured, double sigma,
        double maxRms) override {
        return ekf_->isotropicChiSquaredTest(H, predicted, measured, sigma, maxRms);
    }
    void isotropicUpdate(
        const MatrixRef& H, const VectorRef& predicted, const VectorRef& measured, double sigma) override {
        record("isotropicUpdate");
        ekf_->isotropicUpdate(H, predicted, measured, sigma);
    }
    void augmentPoseTrail(int slot) override {
        record("augmentPoseTrail");
        ekf_->augmentPoseTrail(slot);
    }
    void dropLastTrailPose() override {
        record("dropLastTrailPose");
        ekf_->dropLastTrailPose();
    }
    void resetPoint(int k, const Eigen::Vector3d& position) override {
        record("resetPoint");
        ekf_->resetPoint(k, position);
    }
    void conditionOnLastPose() override {
        record("conditionOnLastPose");
        ekf_->conditionOnLastPose();
    }
    void clearBiasCovariance() override {
        record("clearBiasCovariance");
        ekf_->clearBiasCovariance();
    }
    void normalizeOrientation(bool currentOnly) override {
        record(currentOnly ? "normalizeOrientation(current)" : "normalizeOrientation(all)");
        ekf_->normalizeOrientation(currentOnly);
    }
    void setTime(double t) override {
        record("setTime");
        ekf_->setTime(t);
    }
    void symmetrizeCovariance() override { ekf_->symmetrizeCovariance(); }
    void setState(const Eigen::VectorXd& state) override {
        record("setState");
        ekf_->setState(state);
    }
    void setCovariance(const Eigen::MatrixXd& covariance) override {
        record("setCovariance");
        ekf_->setCovariance(covariance);
    }
    void setStationary(bool stationary) override {
        record(stationary ? "setStationary(true)" : "setStationary(false)");
        ekf_->setStationary(stationary);
    }

    // Reads, passed through.
    Eigen::Vector3d position() const override { return ekf_->position(); }
    Eigen::Vector3d velocity() const override { return ekf_->velocity(); }
    Eigen::Vector4d orientation() const override { return ekf_->orientation(); }
    Eigen::Vector3d gyroBias() const override { return ekf_->gyroBias(); }
    Eigen::Vector3d accBias() const override { return ekf_->accBias(); }
    Eigen::Vector3d magnetometerBias() const override { return ekf_->magnetometerBias(); }
    Eigen::Vector3d accTransform() const override { return ekf_->accTransform(); }
    Eigen::Vector3d gyroBiasVariance() const override { return ekf_->gyroBiasVariance(); }
    Eigen::Vector3d accBiasVariance() const override { return ekf_->accBiasVariance(); }
    Eigen::Vector3d magnetometerBiasVariance() const override { return ekf_->magnetometerBiasVariance(); }
    Eigen::Vector3d accTransformVariance() const override { return ekf_->accTransformVariance(); }
    Eigen::Matrix3d positionCovariance() const override { return ekf_->positionCovariance(); }
    Eigen::Matrix3d velocityCovariance() const override { return ekf_->velocityCovariance(); }
    int camPoseCount() const override { return ekf_->camPoseCount(); }
    Eigen::Vector3d trailPosition(int i) const override { return ekf_->trailPosition(i); }
    Eigen::Vector4d trailOrientation(int i) const override { return ekf_->trailOrientation(i); }
    double trailTime(int i) const override { return ekf_->trailTime(i); }
    double speed() const override { return ekf_->speed(); }
    double horizontalSpeed() const override { return ekf_->horizontalSpeed(); }
    void inertialState(Eigen::VectorXd& mean, Eigen::MatrixXd& covariance) const override {
        ekf_->inertialState(mean, covariance);
    }
    double timeShift() const override { return ekf_->timeShift(); }
    Eigen::Vector3d point(int k) const override { return ekf_->point(k); }
    int pointIndex(int k) const override { return ekf_->pointIndex(k); }
    bool isPositiveSemiDefinite() const override { return ekf_->isPositiveSemiDefinite(); }
    bool currentTime(double& t) const override { return ekf_->currentTime(t); }
    int trailTimeStampCount() const override { return ekf_->trailTimeStampCount(); }
    const Eigen::VectorXd& state() const override { return ekf_->state(); }
    Eigen::MatrixXd covarianceCopy() const override { return ekf_->covarianceCopy(); }
    const Eigen::MatrixXd& covariance() const override { return ekf_->covariance(); }
    Eigen::MatrixXd trailShiftMatrix() const override { return ekf_->trailShiftMatrix(); }
    Eigen::MatrixXd inertialTransitionMatrix() const override { return ekf_->inertialTransitionMatrix(); }
    std::string debugString() const override { return ekf_->debugString(); }
    int stateSize() const override { return ekf_->stateSize(); }
    bool isStationary() const override { return ekf_->isStationary(); }
    const odometry::EKFStateIndex& stateIndex() const override { return ekf_->stateIndex(); }

    Eigen::Matrix3d lastVelocityCovariance = Eigen::Matrix3d::Zero();
    double lastSpeedVariance = 0;
    float lastAltitude = 0;

private:
    void record(const char* operation) { log_.emplace_back(operation); }

    std::unique_ptr<odometry::EKF> ekf_;
    std::vector<std::string>& log_;
};

}  // namespace test

#endif
