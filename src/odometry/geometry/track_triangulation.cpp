#include "odometry/geometry/track_triangulation.hpp"

#include <Eigen/Geometry>

#include "util/lie_group.hpp"

namespace odometry {

bool triangulateTrack(
    const TrackTriangulationInput& input, Eigen::Vector3d& point, Eigen::Matrix<double, 3, 15>* jacobian) {
    const ObservationCameraPose& anchor = input.anchorPose;
    const ObservationCameraPose& second = input.secondPose;
    const Eigen::Matrix3d& M0 = anchor.rotation;  // anchorCamera_R_world
    const Eigen::Matrix3d& ML = second.rotation;  // secondCamera_R_world
    const Eigen::Vector3d baseline = M0 * (second.centre - anchor.centre);
    if (baseline.cwiseAbs().maxCoeff() < 0.001) return false;

    // Anchor camera in the second camera: X_L = Rrel X_0 + trel.
    const Eigen::Matrix3d Rrel = ML * M0.transpose();
    const Eigen::Vector3d centreOffset = anchor.centre - second.centre;
    const Eigen::Vector3d trel = ML * centreOffset;
    const Eigen::Vector3d f(input.anchorPoint.x(), input.anchorPoint.y(), 1);
    const Eigen::Vector3d y(input.secondPoint.x(), input.secondPoint.y(), 1);
    const Eigen::Vector3d Rf = Rrel * f;
    // y x (Rrel d f + trel) = 0 in the least-squares sense: d a + b = 0.
    const Eigen::Vector3d a = y.cross(Rf);
    const Eigen::Vector3d b = y.cross(trel);
    const double aa = a.squaredNorm();
    const double d = -a.dot(b) / aa;
    point = d * f;
    if (!input.computeJacobians) return true;

    // d(point) = f dd + d df, dd = -((b + 2 d a)^T da + a^T db) / (a^T a).
    Eigen::Matrix<double, 3, 15>& J = *jacobian;
    J.setZero();
    const Eigen::Vector3d wa = (b + 2 * d * a) / aa;
    const Eigen::Vector3d wb = a / aa;
    const auto depthChange = [&](const Eigen::Vector3d& da, const Eigen::Vector3d& db) {
        return -(wa.dot(da) + wb.dot(db));
    };
    const Eigen::Matrix3d Y = util::hat(y);

    // Trail positions move the camera centres one to one: trel = ML (c0 - cL).
    const Eigen::Matrix3d db_dc0 = Y * ML;
    for (int i = 0; i < 3; ++i) {
        const double dd = depthChange(Eigen::Vector3d::Zero(), db_dc0.col(i));
        J.col(i) = dd * f;
        J.col(7 + i) = -dd * f;
    }
    // Quaternions through the rotations only.
    for (int k = 0; k < 4; ++k) {
        // Anchor: dRrel = ML D0^T.
        const Eigen::Vector3d da0 = Y * (ML * (anchor.rotationDerivatives[k].transpose() * f));
        J.col(3 + k) = depthChange(da0, Eigen::Vector3d::Zero()) * f;
        // Second: dRrel = DL M0^T, dtrel = DL (c0 - cL).
        const Eigen::Matrix3d& DL = second.rotationDerivatives[k];
        const Eigen::Vector3d daL = Y * (DL * (M0.transpose() * f));
        const Eigen::Vector3d dbL = Y * (DL * centreOffset);
        J.col(10 + k) = depthChange(daL, dbL) * f;
    }
    // Time shift: both image points move with their velocities.
    if (input.estimateTimeShift) {
        const Eigen::Vector3d df(input.anchorVelocity.x(), input.anchorVelocity.y(), 0);
        const Eigen::Vector3d dy(input.secondVelocity.x(), input.secondVelocity.y(), 0);
        const Eigen::Vector3d da = dy.cross(Rf) + y.cross(Rrel * df);
        const Eigen::Vector3d db = dy.cross(trel);
        J.col(14) = depthChange(da, db) * f + d * df;
    }
    return true;
}

}  // namespace odometry
