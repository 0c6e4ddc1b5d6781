// Conversions between the public value records of include/quorvane/types.hpp
// and the engine's Eigen types. All pure; none can fail.
//
// Public matrices are std::array of rows (row-major); engine matrices are
// Eigen (column-major). Element (r, c) stays (r, c) either way.
// Quaternion layouts (see util/rigid_transform.hpp): quorvane::Quaternion and
// Eigen::Quaternion store x, y, z, w; the filter's orientations are
// Eigen::Vector4d stored w, x, y, z and rotate world vectors into the body.
#ifndef QUORVANE_UTIL_TYPE_CONVERSIONS_HPP
#define QUORVANE_UTIL_TYPE_CONVERSIONS_HPP

#include <array>

#include <Eigen/Core>
#include <Eigen/Geometry>
#include <quorvane/types.hpp>

namespace util {

using Array3x3 = std::array<std::array<double, 3>, 3>;
using Array4x4 = std::array<std::array<double, 4>, 4>;

Array3x3 matrix3ToArray(const Eigen::Matrix3d& m);
Eigen::Matrix3d arrayToMatrix3(const Array3x3& a);
Array4x4 matrix4ToArray(const Eigen::Matrix4d& m);
Eigen::Matrix4d arrayToMatrix4(const Array4x4& a);

// Coefficient by coefficient: both store x, y, z, w.
Eigen::Quaterniond copyQuaternion(const quorvane::Quaternion& q);
quorvane::Quaternion copyQuaternion(const Eigen::Quaterniond& q);

Eigen::Vector2f toVector2f(const quorvane::PixelCoordinates& p);

Eigen::Vector3d toVector3d(const quorvane::Vector3d& v);
quorvane::Vector3d toVector3d(const Eigen::Vector3d& v);
Eigen::Vector3f toVector3f(const quorvane::Vector3f& v);
quorvane::Vector3f toVector3f(const Eigen::Vector3f& v);

// Reorders a filter orientation (w, x, y, z) into (x, y, z, w), and back.
Eigen::Vector4d wxyzToXyzw(const Eigen::Vector4d& wxyz);
Eigen::Vector4d xyzwToWxyz(const Eigen::Vector4d& xyzw);

// Public pose from a filter pose: body_q_world (w, x, y, z) becomes its
// conjugate world_q_body, stored x, y, z, w as (-x, -y, -z, w).
quorvane::Pose poseWithInverseRotation(
    double time, const Eigen::Vector3d& position, const Eigen::Vector4d& body_q_world);

}  // namespace util

#endif
