// Evaluators of the reprojection residuals, kinds 0 and 1.
//
// Frames: t_k, q_k map key-frame coordinates into the world (world_T_keyFrame);
// the camera pose t_c, q_c maps key-frame coordinates into the camera
// (camera_T_keyFrame). Vectors are rotated with the unit-quaternion formula;
// the quaternion Jacobians use dR/dq of the homogeneous rotation form
// (quaternion_routines.hpp), exact along the unit sphere's tangent directions
// in which both solvers move quaternion blocks.
//
// The float instances read the double block values as float, forming the
// difference p − t_k in double first, and compute in single precision.
#include <cmath>

#include <Eigen/Core>

#include "slam/optimization/problem/problem_adapter.hpp"
#include "slam/optimization/residuals/quaternion_routines.hpp"
#include "util/lie_group.hpp"

namespace slam {
namespace {

template <typename T>
using Vector2 = Eigen::Matrix<T, 2, 1>;
template <typename T>
using Vector3 = Eigen::Matrix<T, 3, 1>;
template <typename T>
using Matrix3 = Eigen::Matrix<T, 3, 3>;
template <typename T, int R, int C>
using RowMajorMap = Eigen::Map<Eigen::Matrix<T, R, C, Eigen::RowMajor>>;

// The largest intrinsics count a projection may have.
constexpr int kMaxIntrinsics = 8;

// a − b of two 3-value blocks, in double, then in T.
template <typename T>
Vector3<T> blockDifference(const double* a, const double* b) {
    return (Eigen::Map<const Eigen::Vector3d>(a) - Eigen::Map<const Eigen::Vector3d>(b)).cast<T>();
}

template <typename T>
aft::QuaternionCoefficients<T> readQuaternion(const double* q) {
    return Eigen::Map<const Eigen::Vector4d>(q).cast<T>();
}

// d(R(q)·v)/dq (or, transposed, d(R(q)ᵀ·v)/dq), 3x4: column j is
// (dR/dq_j)·v, or (dR/dq_j)ᵀ·v, from the 9x4 derivative in R's storage order.
template <typename T, bool Transposed>
Eigen::Matrix<T, 3, 4> rotatedVectorDerivative(const Eigen::Matrix<T, 9, 4>& dR_dq, const Vector3<T>& v) {
    Eigen::Matrix<T, 3, 4> out;
    for (int j = 0; j < 4; ++j) {
        const Eigen::Map<const Matrix3<T>> dR(dR_dq.col(j).data());
        if (Transposed) {
            out.col(j).noalias() = dR.transpose() * v;
        } else {
            out.col(j).noalias() = dR * v;
        }
    }
    return out;
}

}  // namespace

template <typename T>
bool ProblemAdapter::ResidualBlock::ReprojectionError::evaluate(const optimization::CameraProjection* projection,
    const double* const* values, T* residual, T* const* jacobians) const {
    // p_key = R(q_k)ᵀ·(p − t_k), p_cam = R(q_c)·p_key + t_c.
    const Vector3<T> d = blockDifference<T>(values[2], values[0]);
    const aft::QuaternionCoefficients<T> q_k = readQuaternion<T>(values[1]);
    const aft::QuaternionCoefficients<T> q_c = readQuaternion<T>(values[4]);
    const Vector3<T> p_key = aft::quaternionRotateInverse<T>(q_k, d);
    Vector3<T> p_cam = aft::quaternionRotate<T>(q_c, p_key) + Eigen::Map<const Eigen::Vector3d>(values[3]).cast<T>();

    // First-order rolling shutter: the point moves by the key frame's motion
    // over the observation's time offset A (a NaN offset counts as set).
    const bool rollingShutter = keyFrameImageInfo != nullptr && !(rollingShutterTimeOffset == 0.0f);
    const T A = static_cast<T>(rollingShutterTimeOffset);
    Vector3<T> Aomega = Vector3<T>::Zero();
    if (rollingShutter) {
        Aomega = A * keyFrameImageInfo->angularVelocity.cast<T>();
        p_cam += Aomega.cross(p_cam) + A * keyFrameImageInfo->velocity.cast<T>();
    }

    // n = (x/z, y/z); no test on z: a point behind the camera projects
    // through its negative depth, and z = 0 gives non-finite values.
    const T z = p_cam.z();
    const Vector2<T> n(p_cam.x() / z, p_cam.y() / z);
    Vector2<T> u = n;
    Eigen::Matrix<T, 2, 2> du_dn = Eigen::Matrix<T, 2, 2>::Identity();
    double du_dtheta[2 * kMaxIntrinsics];
    if (projection != nullptr) {
        const int intrinsics = projection->intrinsicCount();
        if (intrinsics < 0 || intrinsics > kMaxIntrinsics) return false;
        const double nd[2] = {static_cast<double>(n.x()), static_cast<double>(n.y())};
        double ud[2], du_dnd[4];
        const bool wantTheta = jacobians != nullptr && jacobians[5] != nullptr;
        if (!(*projection)(
                nd, values[5], ud, jacobians != nullptr ? du_dnd : nullptr, wantTheta ? du_dtheta : nullptr)) {
            return false;
        }
        u = Eigen::Map<const Eigen::Vector2d>(ud).cast<T>();
        if (jacobians != nullptr) du_dn = Eigen::Map<const Eigen::Matrix2d>(du_dnd).cast<T>();
    }

    const Eigen::Matrix<T, 2, 2> W = sqrtInformation.cast<T>();
    Eigen::Map<Vector2<T>>{residual} = W * (u - observation.cast<T>());
    if (jacobians == nullptr) return true;

    // dn/dp_cam = (1/z)·[[1, 0, −n_x], [0, 1, −n_y]], 1/z formed in double.
    const T inverseZ = static_cast<T>(1.0 / static_cast<double>(z));
    Eigen::Matrix<T, 2, 3> dn_dpcam;
    dn_dpcam << inverseZ, T(0), -n.x() * inverseZ,  //
        T(0), inverseZ, -n.y() * inverseZ;
    // dr/dp_cam, the camera-translation Jacobian.
    const Eigen::Matrix<T, 2, 3> dr_dpcam = W * du_dn * dn_dpcam;

    Matrix3<T> R_k, R_c;
    Eigen::Matrix<T, 9, 4> dRk_dq, dRc_dq;
    aft::quaternionToRotationWithJacobian<T>(q_k, R_k, jacobians[1] != nullptr ? &dRk_dq : nullptr);
    aft::quaternionToRotationWithJacobian<T>(q_c, R_c, jacobians[4] != nullptr ? &dRc_dq : nullptr);
    // The key-frame and point blocks move p_cam through (I + [Aω]×)·R_c; the
    // camera blocks are differentiated without that factor.
    Matrix3<T> R_c_moved = R_c;
    if (rollingShutter) R_c_moved += util::hat<T>(Aomega) * R_c;
    const Eigen::Matrix<T, 2, 3> dr_dpkey = dr_dpcam * R_c_moved;
    const Eigen::Matrix<T, 2, 3> dr_dp = dr_dpkey * R_k.transpose();

    if (jacobians[0] != nullptr) RowMajorMap<T, 2, 3>{jacobians[0]} = -dr_dp;
    if (jacobians[1] != nullptr) {
        const Eigen::Matrix<T, 3, 4> dpkey_dqk = rotatedVectorDerivative<T, true>(dRk_dq, d);
        RowMajorMap<T, 2, 4>{jacobians[1]}.noalias() = dr_dpkey * dpkey_dqk;
    }
    if (jacobians[2] != nullptr) RowMajorMap<T, 2, 3>{jacobians[2]} = dr_dp;
    if (jacobians[3] != nullptr) RowMajorMap<T, 2, 3>{jacobians[3]} = dr_dpcam;
    if (jacobians[4] != nullptr) {
        const Eigen::Matrix<T, 3, 4> dpcam_dqc = rotatedVectorDerivative<T, false>(dRc_dq, p_key);
        RowMajorMap<T, 2, 4>{jacobians[4]}.noalias() = dr_dpcam * dpcam_dqc;
    }
    if (projection != nullptr && jacobians[5] != nullptr) {
        const int intrinsics = projection->intrinsicCount();
        const Eigen::Map<const Eigen::MatrixXd> du_dthetaMatrix(du_dtheta, 2, intrinsics);
        for (int row = 0; row < 2; ++row) {
            for (int c = 0; c < intrinsics; ++c) {
                jacobians[5][row * intrinsics + c] =
                    static_cast<T>(W(row, 0) * T(du_dthetaMatrix(0, c)) + W(row, 1) * T(du_dthetaMatrix(1, c)));
            }
        }
    }
    return true;
}

template <typename T>
bool ProblemAdapter::ResidualBlock::ReprojectionErrorWithDepth::evaluate(
    const double* const* values, T* residual, T* const* jacobians) const {
    const Vector3<T> d = blockDifference<T>(values[2], values[0]);
    const aft::QuaternionCoefficients<T> q_k = readQuaternion<T>(values[1]);
    const aft::QuaternionCoefficients<T> q_c = cameraPose.rotation.coeffs().cast<T>();
    const Vector3<T> p_key = aft::quaternionRotateInverse<T>(q_k, d);
    const Vector3<T> p_cam = aft::quaternionRotate<T>(q_c, p_key) + cameraPose.translation.cast<T>();

    // (a, b, h): tangent coordinates and distance along the observed ray.
    const Matrix3<T> R_o = rayRotation.cast<T>();
    const Vector3<T> abh = R_o * p_cam;
    // The residual clamps h at the single-precision 0.001 (a NaN h too).
    const T minimumDistance = static_cast<T>(0.001f);
    const T hClamped = abh.z() > minimumDistance ? abh.z() : minimumDistance;
    const Vector3<T> e(abh.x() / hClamped, abh.y() / hClamped, T(1) / hClamped - static_cast<T>(inverseDepth));
    const Matrix3<T> S = sqrtInformation.cast<T>();
    Eigen::Map<Vector3<T>>{residual} = S * e;
    if (jacobians == nullptr) return true;

    // The Jacobians use the unclamped h; at h = 0 exactly, where they are
    // undefined, they take the clamp's value instead so that they stay finite.
    const T h = abh.z() == T(0) ? minimumDistance : abh.z();
    const T inverseH = T(1) / h;
    const T minusInverseH = static_cast<T>(-1.0 / static_cast<double>(h));  // formed in double
    // d(a/h, b/h, 1/h)/d(a, b, h) = (1/h)·[[1, 0, −a/h], [0, 1, −b/h], [0, 0, −1/h]].
    Matrix3<T> de_dabh;
    de_dabh << inverseH, T(0), -abh.x() / h * inverseH,  //
        T(0), inverseH, -abh.y() / h * inverseH,         //
        T(0), T(0), minusInverseH * inverseH;
    // dr/dp_cam.
    const Matrix3<T> dr_dpcam = S * de_dabh * R_o;

    Matrix3<T> R_k, R_c;
    Eigen::Matrix<T, 9, 4> dRk_dq;
    aft::quaternionToRotationWithJacobian<T>(q_k, R_k, jacobians[1] != nullptr ? &dRk_dq : nullptr);
    aft::quaternionToRotationWithJacobian<T>(q_c, R_c);
    const Matrix3<T> dr_dpkey = dr_dpcam * R_c;
    const Matrix3<T> dr_dp = dr_dpkey * R_k.transpose();

    if (jacobians[0] != nullptr) RowMajorMap<T, 3, 3>{jacobians[0]} = -dr_dp;
    if (jacobians[1] != nullptr) {
        const Eigen::Matrix<T, 3, 4> dpkey_dqk = rotatedVectorDerivative<T, true>(dRk_dq, d);
        RowMajorMap<T, 3, 4>{jacobians[1]}.noalias() = dr_dpkey * dpkey_dqk;
    }
    if (jacobians[2] != nullptr) RowMajorMap<T, 3, 3>{jacobians[2]} = dr_dp;
    return true;
}

template bool ProblemAdapter::ResidualBlock::ReprojectionError::evaluate<float>(
    const optimization::CameraProjection*, const double* const*, float*, float* const*) const;
template bool ProblemAdapter::ResidualBlock::ReprojectionError::evaluate<double>(
    const optimization::CameraProjection*, const double* const*, double*, double* const*) const;
template bool ProblemAdapter::ResidualBlock::ReprojectionErrorWithDepth::evaluate<float>(
    const double* const*, float*, float* const*) const;
template bool ProblemAdapter::ResidualBlock::ReprojectionErrorWithDepth::evaluate<double>(
    const double* const*, double*, double* const*) const;

}  // namespace slam
