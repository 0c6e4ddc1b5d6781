// A filter that forwards every operation to a real odometry::EKF and records
// the measurement operations the visual update calls, so that tests can see
// how tracks were gated, batched and applied.
#ifndef QUORVANE_TESTS_COMMON_RECORDING_EKF_HPP
#define QUORVANE_TESTS_COMMON_RECORDING_EKF_HPP

#include <memory>
#include <string>
#include <vector>

#include "odometry/filter/ekf.hpp"

namespace test {

class RecordingEkf : public odometry::EKF {
public:
    struct Gate {
        int rows;
        double sigma;
        double maxRms;
        int result;
    };
    struct Update {
        int rows;
        int cols;
        double sigma;
    };
    struct PoseTrail {
        bool relative;
        std::vector<TrailPoseMeasurement> poses;
        double variance;
        bool useOrientation;
    };

    explicit RecordingEkf(std::unique_ptr<odometry::EKF> inner) : inner_(std::move(inner)) {}
    odometry::EKF& inner() { return *inner_; }

    std::vector<Gate> gates;
    std::vector<Update> updates;
    std::vector<PoseTrail> poseTrails;
    int transforms = 0;
    int resets = 0;

    int isotropicChiSquaredTest(const MatrixRef& H, const VectorRef& predicted, const VectorRef& measured, double sigma,
        double maxRms) override {
        const int result = inner_->isotropicChiSquaredTest(H, predicted, measured, sigma, maxRms);
        gates.push_back({static_cast<int>(H.rows()), sigma, maxRms, result});
        return result;
    }
    void isotropicUpdate(
        const MatrixRef& H, const VectorRef& predicted, const VectorRef& measured, double sigma) override {
        updates.push_back({static_cast<int>(H.rows()), static_cast<int>(H.cols()), sigma});
        inner_->isotropicUpdate(H, predicted, measured, sigma);
    }
    void poseTrailUpdate(
        const std::vector<TrailPoseMeasurement>& poses, double variance, bool useOrientation) override {
        poseTrails.push_back({false, poses, variance, useOrientation});
        inner_->poseTrailUpdate(poses, variance, useOrientation);
    }
    void relativePoseTrailUpdate(
        const std::vector<TrailPoseMeasurement>& poses, double variance, bool useOrientation) override {
        poseTrails.push_back({true, poses, variance, useOrientation});
        inner_->relativePoseTrailUpdate(poses, variance, useOrientation);
    }
    void transformToPose(const Eigen::Vector3d& p, const Eigen::Vector4d& q, int trailIndex) override {
        ++transforms;
        inner_->transformToPose(p, q, trailIndex);
    }
    void resetPoint(int k, const Eigen::Vector3d& position) override {
        ++resets;
        inner_->resetPoint(k, position);
    }

    // Plain forwarding.
    void initialize(const Eigen::Vector3d& p, const Eigen::Vector4d& q, const Eigen::Vector3d& v, bool uniform,
        double velocityStd) override {
        inner_->initialize(p, q, v, uniform, velocityStd);
    }
    void initializePose(const Eigen::Vector3d& p, const Eigen::Vector4d& q, bool uniform) override {
        inner_->initializePose(p, q, uniform);
    }
    void predict(double t, const Eigen::Vector3d& g, const Eigen::Vector3d& a) override { inner_->predict(t, g, a); }
    Eigen::Vector3d position() const override { return inner_->position(); }
    Eigen::Vector3d velocity() const override { return inner_->velocity(); }
    Eigen::Vector4d orientation() const override { return inner_->orientation(); }
    Eigen::Vector3d gyroBias() const override { return inner_->gyroBias(); }
    Eigen::Vector3d accBias() const override { return inner_->accBias(); }
    Eigen::Vector3d magnetometerBias() const override { return inner_->magnetometerBias(); }
    Eigen::Vector3d accTransform() const override { return inner_->accTransform(); }
    Eigen::Vector3d gyroBiasVariance() const override { return inner_->gyroBiasVariance(); }
    Eigen::Vector3d accBiasVariance() const override { return inner_->accBiasVariance(); }
    Eigen::Vector3d magnetometerBiasVariance() const override { return inner_->magnetometerBiasVariance(); }
    Eigen::Vector3d accTransformVariance() const override { return inner_->accTransformVariance(); }
    Eigen::Matrix3d positionCovariance() const override { return inner_->positionCovariance(); }
    Eigen::Matrix3d velocityCovariance() const override { return inner_->velocityCovariance(); }
    int camPoseCount() const override { return inner_->camPoseCount(); }
    Eigen::Vector3d trailPosition(int i) const override { return inner_->trailPosition(i); }
    Eigen::Vector4d trailOrientation(int i) const override { return inner_->trailOrientation(i); }
    double trailTime(int i) const override { return inner_->trailTime(i); }
    double speed() const override { return inner_->speed(); }
    double horizontalSpeed() const override { return inner_->horizontalSpeed(); }
    int chiSquaredTest(const VectorRef& r, const MatrixRef& H, const MatrixRef& R) override {
        return inner_->chiSquaredTest(r, H, R);
    }
    void update(const VectorRef& z, const MatrixRef& H, const MatrixRef& R) override { inner_->update(z, H, R); }
    void updateWithResidual(const VectorRef& r, const MatrixRef& H, const MatrixRef& R) override {
        inner_->updateWithResidual(r, H, R);
    }
    void magnetometerUpdate(const Eigen::Vector3d& m, double heading, double variance, int trailIndex) override {
        inner_->magnetometerUpdate(m, heading, variance, trailIndex);
    }
    void headingUpdateAtPose(float heading, double variance, int trailIndex) override {
        inner_->headingUpdateAtPose(heading, variance, trailIndex);
    }
    void headingUpdate(double heading, const Eigen::Vector3d& direction, double variance, int trailIndex,
        double chiSquaredNoiseScale, bool withMagnetometerBias) override {
        inner_->headingUpdate(heading, direction, variance, trailIndex, chiSquaredNoiseScale, withMagnetometerBias);
    }
    void velocityUpdate(const Eigen::Vector3d& v, const Eigen::Matrix3d& c) override { inner_->velocityUpdate(v, c); }
    void speedUpdate(double s, double variance) override { inner_->speedUpdate(s, variance); }
    void horizontalSpeedUpdate(double s, double variance) override { inner_->horizontalSpeedUpdate(s, variance); }
    void zeroVelocityUpdate(double variance) override { inner_->zeroVelocityUpdate(variance); }
    void startupZeroVelocityUpdate() override { inner_->startupZeroVelocityUpdate(); }
    void gyroBiasUpdate(const Eigen::Vector3d& b, double variance) override { inner_->gyroBiasUpdate(b, variance); }
    void positionUpdate(const Eigen::Vector3d& p, const Eigen::Matrix3d& c, int trailIndex) override {
        inner_->positionUpdate(p, c, trailIndex);
    }
    void positionUpdateIsotropic(const Eigen::Vector3d& p, double variance, int trailIndex) override {
        inner_->positionUpdateIsotropic(p, variance, trailIndex);
    }
    void horizontalPositionUpdate(const Eigen::Vector2d& p, const Eigen::Matrix2d& c, int trailIndex) override {
        inner_->horizontalPositionUpdate(p, c, trailIndex);
    }
    void altitudeUpdate(float altitude, double std, int trailIndex) override {
        inner_->altitudeUpdate(altitude, std, trailIndex);
    }
    void verticalVelocityUpdate(float v, double std) override { inner_->verticalVelocityUpdate(v, std); }
    void orientationUpdate(const Eigen::Vector4d& q, double variance, int trailIndex) override {
        inner_->orientationUpdate(q, variance, trailIndex);
    }
    void inertialState(Eigen::VectorXd& mean, Eigen::MatrixXd& covariance) const override {
        inner_->inertialState(mean, covariance);
    }
    void setInertialState(const Eigen::VectorXd& mean, const Eigen::MatrixXd& covariance) override {
        inner_->setInertialState(mean, covariance);
    }
    double timeShift() const override { return inner_->timeShift(); }
    void translateTo(const Eigen::Vector3d& p) override { inner_->translateTo(p); }
    void augmentPoseTrail(int slot) override { inner_->augmentPoseTrail(slot); }
    void dropLastTrailPose() override { inner_->dropLastTrailPose(); }
    Eigen::Vector3d point(int k) const override { return inner_->point(k); }
    int pointIndex(int k) const override { return inner_->pointIndex(k); }
    void conditionOnLastPose() override { inner_->conditionOnLastPose(); }
    void clearBiasCovariance() override { inner_->clearBiasCovariance(); }
    void normalizeOrientation(bool currentOnly) override { inner_->normalizeOrientation(currentOnly); }
    void setTime(double t) override { inner_->setTime(t); }
    bool isPositiveSemiDefinite() const override { return inner_->isPositiveSemiDefinite(); }
    void symmetrizeCovariance() override { inner_->symmetrizeCovariance(); }
    void setState(const Eigen::VectorXd& s) override { inner_->setState(s); }
    void setCovariance(const Eigen::MatrixXd& c) override { inner_->setCovariance(c); }
    bool currentTime(double& t) const override { return inner_->currentTime(t); }
    int trailTimeStampCount() const override { return inner_->trailTimeStampCount(); }
    const Eigen::VectorXd& state() const override { return inner_->state(); }
    Eigen::MatrixXd covarianceCopy() const override { return inner_->covarianceCopy(); }
    const Eigen::MatrixXd& covariance() const override { return inner_->covariance(); }
    Eigen::MatrixXd trailShiftMatrix() const override { return inner_->trailShiftMatrix(); }
    Eigen::MatrixXd inertialTransitionMatrix() const override { return inner_->inertialTransitionMatrix(); }
    std::string debugString() const override { return inner_->debugString(); }
    int stateSize() const override { return inner_->stateSize(); }
    void setStationary(bool stationary) override { inner_->setStationary(stationary); }
    bool isStationary() const override { return inner_->isStationary(); }
    const odometry::EKFStateIndex& stateIndex() const override { return inner_->stateIndex(); }

private:
    std::unique_ptr<odometry::EKF> inner_;
};

}  // namespace test

#endif
