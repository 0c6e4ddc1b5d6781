// Kalman update, chi-squared gates and the single-sensor updates of the
// filter.
#include "odometry/ekf_implementation.hpp"
#include "util/error.hpp"

namespace odometry {
namespace {
[[noreturn]] void notAvailable(const char* operation) { util::throwError("EKF::%s is not available yet.", operation); }
}  // namespace

int EKFImplementation::chiSquaredTest(const VectorRef&, const MatrixRef&, const MatrixRef&) {
    notAvailable("chiSquaredTest");
}
void EKFImplementation::update(const VectorRef&, const MatrixRef&, const MatrixRef&) { notAvailable("update"); }
void EKFImplementation::updateWithResidual(const VectorRef&, const MatrixRef&, const MatrixRef&) {
    notAvailable("updateWithResidual");
}
void EKFImplementation::magnetometerUpdate(const Eigen::Vector3d&, double, double, int) {
    notAvailable("magnetometerUpdate");
}
void EKFImplementation::headingUpdateAtPose(float, double, int) { notAvailable("headingUpdateAtPose"); }
void EKFImplementation::headingUpdate(double, const Eigen::Vector3d&, double, int, double, bool) {
    notAvailable("headingUpdate");
}
void EKFImplementation::velocityUpdate(const Eigen::Vector3d&, const Eigen::Matrix3d&) {
    notAvailable("velocityUpdate");
}
void EKFImplementation::speedUpdate(double, double) { notAvailable("speedUpdate"); }
void EKFImplementation::horizontalSpeedUpdate(double, double) { notAvailable("horizontalSpeedUpdate"); }
void EKFImplementation::zeroVelocityUpdate(double) { notAvailable("zeroVelocityUpdate"); }
void EKFImplementation::startupZeroVelocityUpdate() { notAvailable("startupZeroVelocityUpdate"); }
void EKFImplementation::gyroBiasUpdate(const Eigen::Vector3d&, double) { notAvailable("gyroBiasUpdate"); }
void EKFImplementation::positionUpdate(const Eigen::Vector3d&, const Eigen::Matrix3d&, int) {
    notAvailable("positionUpdate");
}
void EKFImplementation::positionUpdateIsotropic(const Eigen::Vector3d&, double, int) {
    notAvailable("positionUpdateIsotropic");
}
void EKFImplementation::horizontalPositionUpdate(const Eigen::Vector2d&, const Eigen::Matrix2d&, int) {
    notAvailable("horizontalPositionUpdate");
}
void EKFImplementation::altitudeUpdate(float, double, int) { notAvailable("altitudeUpdate"); }
void EKFImplementation::verticalVelocityUpdate(float, double) { notAvailable("verticalVelocityUpdate"); }
void EKFImplementation::orientationUpdate(const Eigen::Vector4d&, double, int) { notAvailable("orientationUpdate"); }
int EKFImplementation::isotropicChiSquaredTest(const MatrixRef&, const VectorRef&, const VectorRef&, double, double) {
    notAvailable("isotropicChiSquaredTest");
}
void EKFImplementation::isotropicUpdate(const MatrixRef&, const VectorRef&, const VectorRef&, double) {
    notAvailable("isotropicUpdate");
}

}  // namespace odometry
