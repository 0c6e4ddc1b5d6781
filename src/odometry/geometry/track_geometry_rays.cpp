// Linear ray-intersection triangulation: the point with the least sum of
// squared perpendicular distances to the observation rays,
//   p = A^-1 b,  A = sum_i P_i,  b = sum_i P_i c_i,  P_i = I - w_i w_i^T,
// with w_i the unit world direction of ray i, and its closed-form
// derivatives. The orientation enters through the ray directions only (the
// camera centres held fixed).
#include "odometry/geometry/track_geometry.hpp"

#include <Eigen/LU>

namespace odometry {
namespace {

struct Ray {
    Eigen::Vector3d v;  // world direction R_i^T u_i, not normalised
    Eigen::Vector3d w;  // unit direction
    Eigen::Matrix3d P;  // projector orthogonal to the ray
};

Ray rayOf(const ObservationCameraPose& record, const Eigen::Vector2d& coordinates) {
    Ray ray;
    ray.v = record.rotation.transpose() * Eigen::Vector3d(coordinates.x(), coordinates.y(), 1);
    const double squaredNorm = ray.v.squaredNorm();
    ray.w = squaredNorm > 0 ? Eigen::Vector3d(ray.v / std::sqrt(squaredNorm)) : ray.v;
    ray.P = Eigen::Matrix3d::Identity() - ray.w * ray.w.transpose();
    return ray;
}

}  // namespace

std::uint8_t TrackGeometry::triangulateRays(const VisualTrack& track, TrackGeometryResult& result) {
    const std::vector<ObservationCameraPose>& records = track.cameraPoses;
    const std::size_t N = records.size();

    Eigen::Matrix3d A = Eigen::Matrix3d::Zero();
    Eigen::Vector3d b = Eigen::Vector3d::Zero();
    for (std::size_t i = 0; i < N; ++i) {
        const Ray ray = rayOf(records[i], track.coordinates.at(i));
        A += ray.P;
        b += ray.P * records[i].centre;
    }
    // A singular system (fewer than two distinct rays, all rays parallel)
    // has no intersection; in floating point its determinant is rounding
    // noise, so it is compared with the scale of A (trace^3; two rays at an
    // angle a give det / trace^3 ~ a^2 / 32, so rays more than ~6e-6 rad
    // apart pass).
    const double det = A.determinant();
    const double trace = A.trace();
    const Eigen::Matrix3d Ainv = A.inverse();
    const Eigen::Vector3d p = Ainv * b;
    result.point = p;
    if (!(det > 1e-12 * trace * trace * trace) || !p.allFinite()) return GEOMETRY_NO_INFORMATION;

    if (track.computeJacobians) {
        result.positionJacobians.clear();
        result.orientationJacobians.clear();
        result.timeShiftJacobian.setZero();
        const bool withTimeShift = track.estimateTimeShift;
        for (std::size_t i = 0; i < N; ++i) {
            const ObservationCameraPose& record = records[i];
            const Ray ray = rayOf(record, track.coordinates.at(i));
            // dp/dc_i = A^-1 P_i.
            result.positionJacobians.push_back(Ainv * ray.P);
            // dp/dw_i: column j is A^-1 B_j (p - c_i), B_j = e_j w^T + w e_j^T
            // (dP_i/dw_ij = -B_j).
            const Eigen::Vector3d offset = p - record.centre;
            Eigen::Matrix3d dp_dw;
            for (int j = 0; j < 3; ++j) {
                const Eigen::Vector3d Bj_offset = Eigen::Vector3d::Unit(j) * ray.w.dot(offset) + ray.w * offset[j];
                dp_dw.col(j) = Ainv * Bj_offset;
            }
            // dw/dv = P_i / |v_i|; dv/dq_k = D_k^T u_i.
            const Eigen::Matrix3d dp_dv = dp_dw * ray.P / ray.v.norm();
            const Eigen::Vector3d u(track.coordinates[i].x(), track.coordinates[i].y(), 1);
            Eigen::Matrix<double, 3, 4> dv_dq;
            for (int k = 0; k < 4; ++k) {
                dv_dq.col(k) = record.rotationDerivatives[static_cast<std::size_t>(k)].transpose() * u;
            }
            result.orientationJacobians.push_back(dp_dv * dv_dq);
            if (withTimeShift) {
                // The image point moves with its velocity: dv/dtau = R^T (vx, vy, 0).
                const Eigen::Vector2d& velocity = track.velocities.at(i);
                const Eigen::Vector3d dv = record.rotation.transpose() * Eigen::Vector3d(velocity.x(), velocity.y(), 0);
                result.timeShiftJacobian += dp_dv * dv;
            }
        }
    }

    return isBehindAnyCamera(p, records) ? GEOMETRY_BEHIND_CAMERA : GEOMETRY_SUCCESS;
}

}  // namespace odometry
