// Rigid transforms: the pose type util::SE3 and the rotation-matrix to
// quaternion conversion shared by all geometry code.
//
// Frame naming (holds for all geometry code of the engine):
//  - A transform named a_T_b maps coordinates in frame b to coordinates in
//    frame a: p_a = a_T_b * p_b. Names chain inward, a_T_c = a_T_b * b_T_c,
//    and the inverse of a_T_b is b_T_a. world_T_camera is the camera's pose in
//    the world; its translation is the camera centre in world coordinates.
//  - Rotations follow the same rule: a_R_b (3x3 matrix), a_q_b (quaternion).
//  - A point or direction carries the frame it is expressed in as a suffix:
//    p_world, v_body, ray_camera. A position of frame b in frame a is a_p_b.
//  - Other names (dt, omega, Jacobians dx_dy) carry no frame.
//
// Quaternion layouts. Two exist side by side and are never mixed:
//  - util::SE3, Eigen::Quaternion and quorvane::Quaternion store x, y, z, w
//    (Hamilton convention).
//  - The filter's orientations are Eigen::Vector4d stored w, x, y, z
//    (Hamilton), and rotate world vectors into the body frame: R(q) is
//    body_R_world (see util/rotation.hpp). Their 4x4 pose matrices are
//    world_T_body = [R(q)^T, p; 0 0 0 1] (see util/pose_matrix.hpp).
//
// Matrices are Eigen's, column-major.
#ifndef QUORVANE_UTIL_RIGID_TRANSFORM_HPP
#define QUORVANE_UTIL_RIGID_TRANSFORM_HPP

#include <cmath>

#include <Eigen/Core>
#include <Eigen/Geometry>

namespace util {

// Quaternion of a rotation matrix by the trace method (Shepperd): the w branch
// when the trace is positive, else pivoting on the largest diagonal element.
// The result is not normalised (exact only for an orthonormal R).
template <typename T>
Eigen::Quaternion<T> quaternionFromMatrix(const Eigen::Matrix<T, 3, 3>& R) {
    Eigen::Quaternion<T> q;
    const T trace = R(0, 0) + R(1, 1) + R(2, 2);
    if (trace > T(0)) {
        const T s = std::sqrt(trace + T(1));
        const T f = T(0.5) / s;
        q.w() = T(0.5) * s;
        q.x() = (R(2, 1) - R(1, 2)) * f;
        q.y() = (R(0, 2) - R(2, 0)) * f;
        q.z() = (R(1, 0) - R(0, 1)) * f;
        return q;
    }
    int i = 0;
    if (R(1, 1) > R(0, 0)) i = 1;
    if (R(2, 2) > R(i, i)) i = 2;
    const int j = (i + 1) % 3;
    const int k = (j + 1) % 3;
    const T s = std::sqrt(R(i, i) - R(j, j) - R(k, k) + T(1));
    const T f = T(0.5) / s;
    q.coeffs()[i] = T(0.5) * s;  // coeffs() is x, y, z, w
    q.w() = (R(k, j) - R(j, k)) * f;
    q.coeffs()[j] = (R(j, i) + R(i, j)) * f;
    q.coeffs()[k] = (R(k, i) + R(i, k)) * f;
    return q;
}

// Rigid transform p -> R(q)·p + t. The quaternion is stored x, y, z, w and is
// kept as given: construction and composition never renormalise it, so the
// caller decides when to call normalized(). The engine uses SE3 (doubles)
// everywhere and SE3f (floats) for point-cloud registration.
template <typename TranslationScalar, typename RotationScalar>
struct SE3T {
    using Translation = Eigen::Matrix<TranslationScalar, 3, 1>;
    using Rotation = Eigen::Quaternion<RotationScalar>;
    using Matrix4 = Eigen::Matrix<TranslationScalar, 4, 4>;

    Translation translation = Translation::Zero();
    Rotation rotation = Rotation::Identity();

    SE3T() = default;
    SE3T(const Translation& t, const Rotation& q) : translation(t), rotation(q) {}

    // Composition this∘b (b applied first), Hamilton product, no renormalisation.
    SE3T operator*(const SE3T& b) const { return SE3T(translation + rotate(b.translation), rotation * b.rotation); }

    SE3T inverse() const {
        const SE3T conj(Translation::Zero(), rotation.conjugate());
        return SE3T(-conj.rotate(translation), conj.rotation);
    }

    // R(q)·v + t by the unit-quaternion formula.
    Translation transformPoint(const Translation& v) const { return rotate(v) + translation; }

    // Rotation matrix of q as stored (unit-quaternion formula, no normalisation).
    Eigen::Matrix<RotationScalar, 3, 3> rotationMatrix() const { return rotation.toRotationMatrix(); }

    // Copy with the quaternion scaled to unit norm; an all-zero quaternion is kept.
    SE3T normalized() const {
        SE3T out = *this;
        const RotationScalar n2 = rotation.squaredNorm();
        if (n2 > RotationScalar(0)) out.rotation.coeffs() /= std::sqrt(n2);
        return out;
    }

    // Homogeneous 4x4 matrix, quaternion normalised first. An all-zero
    // quaternion gives an identity rotation block.
    Matrix4 matrix() const {
        Matrix4 m = Matrix4::Identity();
        m.template topLeftCorner<3, 3>() = normalized().rotationMatrix().template cast<TranslationScalar>();
        m.template topRightCorner<3, 1>() = translation;
        return m;
    }

    // Pose of a 4x4 matrix; its bottom row is ignored.
    static SE3T fromMatrix(const Matrix4& m) {
        const Eigen::Matrix<RotationScalar, 3, 3> R = m.template topLeftCorner<3, 3>().template cast<RotationScalar>();
        SE3T out(m.template topRightCorner<3, 1>(), quaternionFromMatrix(R));
        return out.normalized();
    }

    template <typename T2, typename R2>
    SE3T<T2, R2> cast() const {
        return SE3T<T2, R2>(translation.template cast<T2>(), rotation.template cast<R2>());
    }

private:
    // v + 2w(u×v) + u×(2(u×v)), u the vector part of q.
    Translation rotate(const Translation& v) const {
        const Translation u = rotation.vec().template cast<TranslationScalar>();
        const TranslationScalar w = TranslationScalar(rotation.w());
        const Translation uv2 = TranslationScalar(2) * u.cross(v);
        return v + w * uv2 + u.cross(uv2);
    }
};

using SE3 = SE3T<double, double>;
using SE3f = SE3T<float, float>;

// Composition of a double pose with a single-precision one (widened first).
inline SE3 operator*(const SE3& a, const SE3f& b) { return a * b.cast<double, double>(); }

}  // namespace util

#endif
