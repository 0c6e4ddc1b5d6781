// An odometry::EKF that forwards every operation to a real filter it owns,
// for test decorators: a decorator derives from it and overrides only the
// operations it watches, calling ForwardingFilter's to pass them on. Every
// operation that changes the filter first calls changing() with its name
// ("normalizeOrientation(current)" / "(all)" and "setStationary(true)" /
// "(false)" name their argument); the gates and symmetrizeCovariance do not.
#ifndef QUORVANE_TESTS_COMMON_FORWARDING_FILTER_HPP
#define QUORVANE_TESTS_COMMON_FORWARDING_FILTER_HPP

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "odometry/filter/ekf.hpp"

namespace test {

// The class keeps no state of its own besides the owned filter, so a decorator that overrides
// nothing behaves exactly like the inner filter. In every forwarding operation, changing() runs
// before the call is passed on. An override therefore sees the filter as it was before the change,
// and if it throws, the inner filter is never reached.
class ForwardingFilter : public odometry::EKF {
public:
    // Takes ownership of the inner filter. Every method dereferences inner_ without a check, so
    // the argument must be non-null.
    explicit ForwardingFilter(std::unique_ptr<odometry::EKF> inner) : inner_(std::move(inner)) {}

    // Gives a decorator or a test direct access to the wrapped filter. Calls made through this
    // reference skip changing() and every override in the decorator, so they do not appear in
    // anything the decorator records.
    odometry::EKF& inner() { return *inner_; }

    // Like every changing operation here, it hands its arguments to the inner filter unchanged and
    // in the same order. The only added step is the changing("initialize") call before it.
    void initialize(const Eigen::Vector3d& position, const Eigen::Vector4d& orientation,
        const Eigen::Vector3d& velocity, bool uniformOrientationVariance, double velocityStd) override {
        changing("initialize");
        inner_->initialize(position, orientation, velocity, uniformOrientationVariance, velocityStd);
    }
    void initializePose(
        const Eigen::Vector3d& position, const Eigen::Vector4d& orientation, bool uniformOrientationVariance) override {
        changing("initializePose");
        inner_->initializePose(position, orientation, uniformOrientationVariance);
    }
    // A decorator that counts "predict" sees one entry per call. For example, three IMU samples
    // fed in give three entries before any update name appears.
    void predict(double t, const Eigen::Vector3d& gyroscope, const Eigen::Vector3d& accelerometer) override {
        changing("predict");
        inner_->predict(t, gyroscope, accelerometer);
    }
    // The queries from here down are const and forward without calling changing(), so a decorator
    // watching changes sees nothing for them and reads exactly what the inner filter reports.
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
    // The gate is passed on without a changing() call and returns the inner filter's result as is.
    // A decorator that wants to see or alter gate decisions has to override this method itself.
    odometry::GateResult chiSquaredTest(const VectorRef& residual, const MatrixRef& H, const MatrixRef& R) override {
        return inner_->chiSquaredTest(residual, H, R);
    }
    // update and updateWithResidual report different names, so a decorator can tell which form the
    // caller used, even though both take the same three references.
    void update(const VectorRef& z, const MatrixRef& H, const MatrixRef& R) override {
        changing("update");
        inner_->update(z, H, R);
    }
    void updateWithResidual(const VectorRef& residual, const MatrixRef& H, const MatrixRef& R) override {
        changing("updateWithResidual");
        inner_->updateWithResidual(residual, H, R);
    }
    void magnetometerUpdate(
        const Eigen::Vector3d& magneticField, double headingDegrees, double variance, int trailIndex) override {
        changing("magnetometerUpdate");
        inner_->magnetometerUpdate(magneticField, headingDegrees, variance, trailIndex);
    }
    void headingUpdateAtPose(float headingDegrees, double variance, int trailIndex) override {
        changing("headingUpdateAtPose");
        inner_->headingUpdateAtPose(headingDegrees, variance, trailIndex);
    }
    // All six arguments, including the noise scale and the bias flag, reach the inner filter
    // untouched. A decorator overriding this must pass them on in the same order when it calls
    // ForwardingFilter's version.
    void headingUpdate(double headingDegrees, const Eigen::Vector3d& direction, double variance, int trailIndex,
        double chiSquaredNoiseScale, bool withMagnetometerBias) override {
        changing("headingUpdate");
        inner_->headingUpdate(
            headingDegrees, direction, variance, trailIndex, chiSquaredNoiseScale, withMagnetometerBias);
    }
    void velocityUpdate(const Eigen::Vector3d& velocity, const Eigen::Matrix3d& covariance) override {
        changing("velocityUpdate");
        inner_->velocityUpdate(velocity, covariance);
    }
    void speedUpdate(double speed, double variance) override {
        changing("speedUpdate");
        inner_->speedUpdate(speed, variance);
    }
    void horizontalSpeedUpdate(double speed, double variance) override {
        changing("horizontalSpeedUpdate");
        inner_->horizontalSpeedUpdate(speed, variance);
    }
    void zeroVelocityUpdate(double variance) override {
        changing("zeroVelocityUpdate");
        inner_->zeroVelocityUpdate(variance);
    }
    void startupZeroVelocityUpdate() override {
        changing("startupZeroVelocityUpdate");
        inner_->startupZeroVelocityUpdate();
    }
    void gyroBiasUpdate(const Eigen::Vector3d& bias, double variance) override {
        changing("gyroBiasUpdate");
        inner_->gyroBiasUpdate(bias, variance);
    }
    void positionUpdate(const Eigen::Vector3d& position, const Eigen::Matrix3d& covariance, int trailIndex) override {
        changing("positionUpdate");
        inner_->positionUpdate(position, covariance, trailIndex);
    }
    void positionUpdateIsotropic(const Eigen::Vector3d& position, double variance, int trailIndex) override {
        changing("positionUpdateIsotropic");
        inner_->positionUpdateIsotropic(position, variance, trailIndex);
    }
    void horizontalPositionUpdate(
        const Eigen::Vector2d& position, const Eigen::Matrix2d& covariance, int trailIndex) override {
        changing("horizontalPositionUpdate");
        inner_->horizontalPositionUpdate(position, covariance, trailIndex);
    }
    void altitudeUpdate(float altitude, double standardDeviation, int trailIndex) override {
        changing("altitudeUpdate");
        inner_->altitudeUpdate(altitude, standardDeviation, trailIndex);
    }
    void verticalVelocityUpdate(float verticalVelocity, double standardDeviation) override {
        changing("verticalVelocityUpdate");
        inner_->verticalVelocityUpdate(verticalVelocity, standardDeviation);
    }
    void orientationUpdate(const Eigen::Vector4d& orientation, double variance, int trailIndex) override {
        changing("orientationUpdate");
        inner_->orientationUpdate(orientation, variance, trailIndex);
    }
    void poseTrailUpdate(
        const std::vector<TrailPoseMeasurement>& poses, double variance, bool useOrientation) override {
        changing("poseTrailUpdate");
        inner_->poseTrailUpdate(poses, variance, useOrientation);
    }
    void relativePoseTrailUpdate(
        const std::vector<TrailPoseMeasurement>& poses, double variance, bool useOrientation) override {
        changing("relativePoseTrailUpdate");
        inner_->relativePoseTrailUpdate(poses, variance, useOrientation);
    }
    // Fills the caller's mean and covariance through the inner filter. Being const, it reports
    // nothing, unlike its counterpart setInertialState below.
    void inertialState(Eigen::VectorXd& mean, Eigen::MatrixXd& covariance) const override {
        inner_->inertialState(mean, covariance);
    }
    // Reported as a change, so restoring a saved inertial state shows up in a decorator's log even
    // though no measurement was applied.
    void setInertialState(const Eigen::VectorXd& mean, const Eigen::MatrixXd& covariance) override {
        changing("setInertialState");
        inner_->setInertialState(mean, covariance);
    }
    double timeShift() const override { return inner_->timeShift(); }
    void translateTo(const Eigen::Vector3d& position) override {
        changing("translateTo");
        inner_->translateTo(position);
    }
    void transformToPose(const Eigen::Vector3d& position, const Eigen::Vector4d& orientation, int trailIndex) override {
        changing("transformToPose");
        inner_->transformToPose(position, orientation, trailIndex);
    }
    // Like chiSquaredTest, this gate is not reported; only the isotropicUpdate that may follow it
    // calls changing().
    odometry::GateResult isotropicChiSquaredTest(const MatrixRef& H, const VectorRef& predicted,
        const VectorRef& measured, double sigma, double maxRms) override {
        return inner_->isotropicChiSquaredTest(H, predicted, measured, sigma, maxRms);
    }
    void isotropicUpdate(
        const MatrixRef& H, const VectorRef& predicted, const VectorRef& measured, double sigma) override {
        changing("isotropicUpdate");
        inner_->isotropicUpdate(H, predicted, measured, sigma);
    }
    // Each trail operation reports once per call, so a decorator can pair augmentPoseTrail entries
    // with the dropLastTrailPose entries that follow them.
    void augmentPoseTrail(int slot) override {
        changing("augmentPoseTrail");
        inner_->augmentPoseTrail(slot);
    }
    void dropLastTrailPose() override {
        changing("dropLastTrailPose");
        inner_->dropLastTrailPose();
    }
    Eigen::Vector3d point(int k) const override { return inner_->point(k); }
    void resetPoint(int k, const Eigen::Vector3d& position) override {
        changing("resetPoint");
        inner_->resetPoint(k, position);
    }
    int pointIndex(int k) const override { return inner_->pointIndex(k); }
    void conditionOnLastPose() override {
        changing("conditionOnLastPose");
        inner_->conditionOnLastPose();
    }
    void clearBiasCovariance() override {
        changing("clearBiasCovariance");
        inner_->clearBiasCovariance();
    }
    // The reported name carries the flag. normalizeOrientation(true) is logged as
    // "normalizeOrientation(current)" and normalizeOrientation(false) as
    // "normalizeOrientation(all)", so a decorator matching on names must expect either string
    // rather than the bare method name.
    void normalizeOrientation(bool currentOnly) override {
        changing(currentOnly ? "normalizeOrientation(current)" : "normalizeOrientation(all)");
        inner_->normalizeOrientation(currentOnly);
    }
    void setTime(double t) override {
        changing("setTime");
        inner_->setTime(t);
    }
    bool isPositiveSemiDefinite() const override { return inner_->isPositiveSemiDefinite(); }
    // The only non-const override besides the two gates that skips changing(). Symmetrizing the
    // covariance between updates therefore leaves no entry in a decorator's log unless the
    // decorator overrides this method.
    void symmetrizeCovariance() override { inner_->symmetrizeCovariance(); }
    void setState(const Eigen::VectorXd& state) override {
        changing("setState");
        inner_->setState(state);
    }
    void setCovariance(const Eigen::MatrixXd& covariance) override {
        changing("setCovariance");
        inner_->setCovariance(covariance);
    }
    bool currentTime(double& t) const override { return inner_->currentTime(t); }
    int trailTimeStampCount() const override { return inner_->trailTimeStampCount(); }
    // state() and covariance() hand back the reference the inner filter returns, not a copy;
    // covarianceCopy() is the by-value form for a caller that needs its own matrix.
    const Eigen::VectorXd& state() const override { return inner_->state(); }
    Eigen::MatrixXd covarianceCopy() const override { return inner_->covarianceCopy(); }
    const Eigen::MatrixXd& covariance() const override { return inner_->covariance(); }
    Eigen::MatrixXd trailShiftMatrix() const override { return inner_->trailShiftMatrix(); }
    Eigen::MatrixXd inertialTransitionMatrix() const override { return inner_->inertialTransitionMatrix(); }
    std::string debugString() const override { return inner_->debugString(); }
    int stateSize() const override { return inner_->stateSize(); }
    // As with normalizeOrientation, the name depends on the argument. setStationary(true) is
    // reported as "setStationary(true)" and setStationary(false) as "setStationary(false)", so a
    // decorator can record the stationary flag from the names alone.
    void setStationary(bool stationary) override {
        changing(stationary ? "setStationary(true)" : "setStationary(false)");
        inner_->setStationary(stationary);
    }
    bool isStationary() const override { return inner_->isStationary(); }
    // Returns the inner filter's index object by reference, so any code that indexes the state
    // through a decorator uses the same layout as the wrapped filter.
    const odometry::EKFStateIndex& stateIndex() const override { return inner_->stateIndex(); }

protected:
    // Called before each operation that changes the filter.
    virtual void changing(const char* /*operation*/) {}

private:
    // The wrapped filter. It is set only by the constructor and never reset or replaced
    // afterwards, so the reference from inner() stays valid for as long as this object lives.
    std::unique_ptr<odometry::EKF> inner_;
};

}  // namespace test

#endif
