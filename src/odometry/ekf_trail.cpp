// Pose trail management, pose-trail updates and frame transforms of the
// filter.
#include "odometry/ekf_implementation.hpp"
#include "util/error.hpp"

namespace odometry {
namespace {
// Raises util::throwError naming the operation. Because it is noreturn, the stubs below need no
// return value.
[[noreturn]] void notAvailable(const char* operation) { util::throwError("EKF::%s is not available yet.", operation); }
}  // namespace

// Each operation in this file raises that error before touching anything, so mean, covariance,
// trail stamps and clock are unchanged if the error is caught.
void EKFImplementation::initialize(
    const Eigen::Vector3d&, const Eigen::Vector4d&, const Eigen::Vector3d&, bool, double) {
    notAvailable("initialize");
}
void EKFImplementation::initializePose(const Eigen::Vector3d&, const Eigen::Vector4d&, bool) {
    notAvailable("initializePose");
}
void EKFImplementation::poseTrailUpdate(const std::vector<TrailPoseMeasurement>&, double, bool) {
    notAvailable("poseTrailUpdate");
}
void EKFImplementation::relativePoseTrailUpdate(const std::vector<TrailPoseMeasurement>&, double, bool) {
    notAvailable("relativePoseTrailUpdate");
}
void EKFImplementation::translateTo(const Eigen::Vector3d&) { notAvailable("translateTo"); }
void EKFImplementation::transformToPose(const Eigen::Vector3d&, const Eigen::Vector4d&, int) {
    notAvailable("transformToPose");
}
void EKFImplementation::augmentPoseTrail(int) { notAvailable("augmentPoseTrail"); }
void EKFImplementation::dropLastTrailPose() { notAvailable("dropLastTrailPose"); }
void EKFImplementation::conditionOnLastPose() { notAvailable("conditionOnLastPose"); }

}  // namespace odometry
