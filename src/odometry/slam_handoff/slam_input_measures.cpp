/*
 * Computes the numbers the SLAM hand-off attaches to an input from the filter and the back end's
 * adapter. These are a distance prior per feature, the first camera's velocity, a blur score built
 * from both, and the noise of the motion between two adjacent trail poses taken from the filter
 * covariance. slamMotionScore reads the depths that slamFeatureDepthPriors writes and the velocity
 * that slamCameraVelocity returns, so those two must run first. None of the functions keeps state
 * between calls.
 */
#include "odometry/slam_handoff/slam_input_measures.hpp"

#include <cmath>
#include <stdexcept>

#include <Eigen/Cholesky>
#include <Eigen/Geometry>

#include "tracker/cameras/camera.hpp"
#include "util/pose_matrix.hpp"
#include "util/rotation.hpp"

namespace odometry {

namespace {

// Throws std::out_of_range for a negative or too-large camera index instead of reading past the
// list.
const tracker::Frame& frameAt(const std::vector<const tracker::Frame*>& frames, int index) {
    if (index < 0 || static_cast<std::size_t>(index) >= frames.size())
        throw std::out_of_range("invalid vector subscript");
    return *frames[static_cast<std::size_t>(index)];
}

}  // namespace

void slamFeatureDepthPriors(const VioAdapter& adapter, const Parameters& parameters,
    const std::vector<const tracker::Frame*>& frames, std::vector<tracker::Feature>& features) {
    for (tracker::Feature& feature : features) {
        Eigen::Vector3d p_world;
        if (!adapter.lookupTrackPoint(feature.id, parameters, false, p_world)) {
            // The −1 fails slamMotionScore's d ≥ 2e-6 test, so a feature without a world point is
            // left out of the score.
            feature.depth = -1;
            continue;
        }
        const tracker::Frame& frame = frameAt(frames, feature.cameraIndex[0]);
        const Eigen::Matrix4d world_T_camera = adapter.cameraPose(frame.getImuToCamera());
        // This is a straight-line range from the camera centre (the translation column of
        // world_T_camera) to the point, not a z depth along the optical axis.
        feature.depth = static_cast<float>((p_world - world_T_camera.block<3, 1>(0, 3)).norm());
    }
}

SlamCameraVelocity slamCameraVelocity(
    const tracker::Frame& firstFrame, const Eigen::Vector3d& gyroscope, const EKF& ekf) {
    // The filter orientation is world-to-IMU, so its transpose turns the bias-corrected IMU-axis
    // rates into world axes.
    const Eigen::Matrix3d imu_R_world = util::rotationMatrix(ekf.orientation());
    const Eigen::Matrix4d camera_T_imu = firstFrame.getImuToCamera();
    // Rates in world coordinates.
    const Eigen::Vector3d omega_world = imu_R_world.transpose() * (gyroscope - ekf.gyroBias());
    // The camera centre relative to the IMU, in world coordinates: −Rcᵀ·t is
    // imu_p_camera.
    const Eigen::Vector3d lever_world =
        imu_R_world.transpose() * (-camera_T_imu.topLeftCorner<3, 3>().transpose() * camera_T_imu.block<3, 1>(0, 3));
    // This is rigid-body transport: the velocity at a point offset by lever from the IMU is v + ω
    // × lever, with every term in world axes.
    const Eigen::Vector3d v_world = ekf.velocity() + omega_world.cross(lever_world);
    // world_T_camera; its rotation's transpose turns world vectors into the camera.
    const Eigen::Matrix4d world_T_camera = util::inversePoseTimes(ekf.position(), ekf.orientation(), camera_T_imu);
    const Eigen::Matrix3d camera_R_world = world_T_camera.topLeftCorner<3, 3>().transpose();
    return {camera_R_world * omega_world, camera_R_world * v_world};
}

float slamMotionScore(const tracker::Frame& firstFrame, const std::vector<tracker::Feature>& features,
    const SlamCameraVelocity& velocity) {
    const tracker::Camera& camera = *firstFrame.camera;
    float sum = 0;
    int count = 0;
    for (const tracker::Feature& feature : features) {
        const double d = feature.depth;
        // The negated test also drops NaN depths along with the −1 priors.
        if (!(d >= 2e-6)) continue;
        Eigen::Vector3d ray;
        if (!camera.pixelToRay(Eigen::Vector2d(feature.pixel[0].x, feature.pixel[0].y), ray)) continue;
        const Eigen::Vector3d p = d * ray;
        // Velocity of the point relative to the moving camera.
        const Eigen::Vector3d u = -velocity.linear - velocity.angular.cross(p);
        if (!(p.z() >= 1e-6)) continue;
        // Image-plane speed is taken as lateral velocity over depth; for example, u = (0.5, 0, 0)
        // at z = 2 gives 0.25 normalised units per second.
        sum += static_cast<float>(std::hypot(u.x() / p.z(), u.y() / p.z()));
        ++count;
    }
    if (count == 0) return -1e6f;
    // For example, a mean speed of 0.02 scores −1.0, and the −1e6 returned for no counted feature
    // ranks below any ordinary score.
    return -(sum / static_cast<float>(count)) * 50.0f;
}

Eigen::Matrix<double, 3, 6> slamRelativePoseUncertainty(const EKF& ekf, int a, const Eigen::Matrix3d& R) {
    using Matrix7 = Eigen::Matrix<double, 7, 7>;
    const Eigen::MatrixXd& P = ekf.covariance();
    const int s = ekf.stateIndex().index(CAM);
    // Camera poses follow the CAM index in 7-wide blocks (position 3, quaternion 4), so pose a
    // starts at s + 7a and pose a + 1 directly after it; both must lie inside P.
    const int ia = s + 7 * a;
    const int ib = ia + 7;
    const Matrix7 Paa = P.block<7, 7>(ia, ia);
    const Matrix7 Pab = P.block<7, 7>(ia, ib);
    const Matrix7 Pba = P.block<7, 7>(ib, ia);
    const Matrix7 Pbb = P.block<7, 7>(ib, ib);
    // Conditional covariance of pose b given pose a.
    const Matrix7 PaaInverse = Paa.ldlt().solve(Matrix7::Identity());
    const Matrix7 Q = Pbb - Pba * PaaInverse * Pab;
    Eigen::Matrix<double, 3, 6> block;
    // Orientation noise is collapsed to one scalar, the Frobenius norm of the 4x4 quaternion
    // block, and applied equally on all axes.
    block.leftCols<3>() = Eigen::Matrix3d::Identity() * Q.block<4, 4>(3, 3).norm();
    // The position covariance is rotated into the caller's frame by R.
    block.rightCols<3>() = R * Q.topLeftCorner<3, 3>() * R.transpose();
    return block;
}

}  // namespace odometry
