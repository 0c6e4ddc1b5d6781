/*
 * The conversions copy element by element. The matrix helpers are templates on the size, so the
 * 3x3 and 4x4 versions share one loop that puts element (r, c) at (r, c) whatever the storage
 * order. The quaternion helpers only change field order, and the pose helper adds the inversion of
 * the filter's rotation.
 */
#include "util/type_conversions.hpp"

#include "util/rotation.hpp"

namespace util {

namespace {

template <int N>
std::array<std::array<double, N>, N> toArray(const Eigen::Matrix<double, N, N>& m) {
    std::array<std::array<double, N>, N> a;
    for (int r = 0; r < N; ++r) {
        for (int c = 0; c < N; ++c) a[r][c] = m(r, c);
    }
    return a;
}

template <int N>
Eigen::Matrix<double, N, N> toMatrix(const std::array<std::array<double, N>, N>& a) {
    Eigen::Matrix<double, N, N> m;
    for (int r = 0; r < N; ++r) {
        for (int c = 0; c < N; ++c) m(r, c) = a[r][c];
    }
    return m;
}

}  // namespace

Array3x3 matrix3ToArray(const Eigen::Matrix3d& m) { return toArray<3>(m); }
Eigen::Matrix3d arrayToMatrix3(const Array3x3& a) { return toMatrix<3>(a); }
Array4x4 matrix4ToArray(const Eigen::Matrix4d& m) { return toArray<4>(m); }
Eigen::Matrix4d arrayToMatrix4(const Array4x4& a) { return toMatrix<4>(a); }

// Eigen's four-number constructor takes w first even though it stores x, y, z, w; the public
// record is filled in its own field order x, y, z, w.
Eigen::Quaterniond copyQuaternion(const quorvane::Quaternion& q) { return Eigen::Quaterniond(q.w, q.x, q.y, q.z); }

quorvane::Quaternion copyQuaternion(const Eigen::Quaterniond& q) { return {q.x(), q.y(), q.z(), q.w()}; }

Eigen::Vector2f toVector2f(const quorvane::PixelCoordinates& p) { return Eigen::Vector2f(p.x, p.y); }

Eigen::Vector3d toVector3d(const quorvane::Vector3d& v) { return Eigen::Vector3d(v.x, v.y, v.z); }
quorvane::Vector3d toVector3d(const Eigen::Vector3d& v) { return {v.x(), v.y(), v.z()}; }
Eigen::Vector3f toVector3f(const quorvane::Vector3f& v) { return Eigen::Vector3f(v.x, v.y, v.z); }
quorvane::Vector3f toVector3f(const Eigen::Vector3f& v) { return {v.x(), v.y(), v.z()}; }

// Example: the identity (w, x, y, z) = (1, 0, 0, 0) becomes (0, 0, 0, 1).
Eigen::Vector4d wxyzToXyzw(const Eigen::Vector4d& wxyz) { return Eigen::Vector4d(wxyz(1), wxyz(2), wxyz(3), wxyz(0)); }

Eigen::Vector4d xyzwToWxyz(const Eigen::Vector4d& xyzw) { return Eigen::Vector4d(xyzw(3), xyzw(0), xyzw(1), xyzw(2)); }

quorvane::Pose poseWithInverseRotation(
    double time, const Eigen::Vector3d& position, const Eigen::Vector4d& body_q_world) {
    quorvane::Pose pose;
    pose.time = time;
    pose.position = toVector3d(position);
    // For a unit quaternion the conjugate is the inverse rotation, which turns body_q_world into
    // world_q_body. The reorder then puts its elements at indices 0..3 in the record's x, y, z, w
    // order, so the identity stays the identity.
    const Eigen::Vector4d world_q_body = wxyzToXyzw(conjugate(body_q_world));
    pose.orientation = {world_q_body(0), world_q_body(1), world_q_body(2), world_q_body(3)};
    return pose;
}

}  // namespace util
