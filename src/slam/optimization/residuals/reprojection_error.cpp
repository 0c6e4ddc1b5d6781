// Evaluators of the reprojection residuals: kinds 0 and 1, and the two
// records of the Ceres back end with variable intrinsics (kind 0 through a
// projection, and the depth-aided residual with a fixed camera pose).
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
#include "slam/optimization/residuals/block_values.hpp"
#include "slam/optimization/residuals/quaternion_routines.hpp"
#include "util/lie_group.hpp"

namespace slam {
namespace {

template <typename T>
using Vector2 = Eigen::Matrix<T, 2, 1>;
template <typename T, int R, int C>
using RowMajorMap = Eigen::Map<Eigen::Matrix<T, R, C, Eigen::RowMajor>>;

// The largest intrinsics count a projection may have.
constexpr int kMaxIntrinsics = 8;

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

// A map point in the camera of a key frame: d = p − t_k (formed in double),
// p_key = R(q_k)ᵀ·d, p_cam = R(q_c)·p_key + t_c, then, with image info and a
// time offset A (a NaN offset counts as set), moved by the first-order
// rolling-shutter motion p_cam + (A·ω) × p_cam + A·v.
template <typename T>
struct CameraPoint {
    Vector3<T> d;
    aft::QuaternionCoefficients<T> q_k;
    Vector3<T> p_key;
    Vector3<T> p_cam;
    bool rollingShutter = false;
    Vector3<T> Aomega = Vector3<T>::Zero();  // A·ω, zero without rolling shutter
};

// values: t_k, q_k, p (the first three blocks of every reprojection kind).
template <typename T>
CameraPoint<T> cameraPointOf(const double* const* values, const aft::QuaternionCoefficients<T>& q_c,
    const Vector3<T>& t_c, const KeyFrameImageInfo* info, float timeOffset) {
    CameraPoint<T> c;
    c.d = blockDifference<T>(values[2], values[0]);
    c.q_k = readQuaternion<T>(values[1]);
    c.p_key = aft::quaternionRotateInverse<T>(c.q_k, c.d);
    c.p_cam = aft::quaternionRotate<T>(q_c, c.p_key) + t_c;
    c.rollingShutter = info != nullptr && !(timeOffset == 0.0f);
    if (c.rollingShutter) {
        const T A = static_cast<T>(timeOffset);
        c.Aomega = A * info->angularVelocity.template cast<T>();
        c.p_cam += c.Aomega.cross(c.p_cam) + A * info->velocity.template cast<T>();
    }
    return c;
}

// dp_cam/dp_key: R_c, times (I + [Aω]×) with rolling shutter.
template <typename T>
Matrix3<T> movedCameraRotation(const CameraPoint<T>& c, const Matrix3<T>& R_c) {
    Matrix3<T> G = R_c;
    if (c.rollingShutter) G += util::hat<T>(c.Aomega) * R_c;
    return G;
}

// The Jacobians of the key-frame position, key-frame orientation and point
// blocks (outputs 0, 1 and 2, each skipped when null) from dr/dp_cam, with
// G = dp_cam/dp_key.
template <typename T, int R>
void writeKeyFrameAndPointJacobians(const Eigen::Matrix<T, R, 3>& dr_dpcam, const Matrix3<T>& G,
    const CameraPoint<T>& c, const Matrix3<T>& R_k, const Eigen::Matrix<T, 9, 4>& dRk_dq, T* const* jacobians) {
    const Eigen::Matrix<T, R, 3> dr_dpkey = dr_dpcam * G;
    const Eigen::Matrix<T, R, 3> dr_dp = dr_dpkey * R_k.transpose();
    if (jacobians[0] != nullptr) RowMajorMap<T, R, 3>{jacobians[0]} = -dr_dp;
    if (jacobians[1] != nullptr) {
        const Eigen::Matrix<T, 3, 4> dpkey_dqk = rotatedVectorDerivative<T, true>(dRk_dq, c.d);
        RowMajorMap<T, R, 4>{jacobians[1]}.noalias() = dr_dpkey * dpkey_dqk;
    }
    if (jacobians[2] != nullptr) RowMajorMap<T, R, 3>{jacobians[2]} = dr_dp;
}

}  // namespace

template <typename T>
bool ProblemAdapter::ResidualBlock::ReprojectionError::evaluate(const optimization::CameraProjection* projection,
    const double* const* values, T* residual, T* const* jacobians) const {
    const aft::QuaternionCoefficients<T> q_c = readQuaternion<T>(values[4]);
    const CameraPoint<T> c = cameraPointOf<T>(values, q_c, Eigen::Map<const Eigen::Vector3d>(values[3]).cast<T>(),
        keyFrameImageInfo, rollingShutterTimeOffset);

    // n = (x/z, y/z); no test on z: a point behind the camera projects
    // through its negative depth, and z = 0 gives non-finite values.
    const T z = c.p_cam.z();
    const Vector2<T> n(c.p_cam.x() / z, c.p_cam.y() / z);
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
    aft::quaternionToRotationWithJacobian<T>(c.q_k, R_k, jacobians[1] != nullptr ? &dRk_dq : nullptr);
    aft::quaternionToRotationWithJacobian<T>(q_c, R_c, jacobians[4] != nullptr ? &dRc_dq : nullptr);
    // The key-frame and point blocks move p_cam through (I + [Aω]×)·R_c; the
    // camera blocks are differentiated without that factor.
    writeKeyFrameAndPointJacobians<T, 2>(dr_dpcam, movedCameraRotation(c, R_c), c, R_k, dRk_dq, jacobians);
    if (jacobians[3] != nullptr) RowMajorMap<T, 2, 3>{jacobians[3]} = dr_dpcam;
    if (jacobians[4] != nullptr) {
        const Eigen::Matrix<T, 3, 4> dpcam_dqc = rotatedVectorDerivative<T, false>(dRc_dq, c.p_key);
        RowMajorMap<T, 2, 4>{jacobians[4]}.noalias() = dr_dpcam * dpcam_dqc;
    }
    if (projection != nullptr && jacobians[5] != nullptr) {
        const int intrinsics = projection->intrinsicCount();
        const Eigen::Map<const Eigen::MatrixXd> du_dthetaMatrix(du_dtheta, 2, intrinsics);
        for (int row = 0; row < 2; ++row) {
            for (int col = 0; col < intrinsics; ++col) {
                jacobians[5][row * intrinsics + col] =
                    static_cast<T>(W(row, 0) * T(du_dthetaMatrix(0, col)) + W(row, 1) * T(du_dthetaMatrix(1, col)));
            }
        }
    }
    return true;
}

template <typename T>
bool ProblemAdapter::ResidualBlock::ReprojectionErrorWithDepth::evaluate(
    const double* const* values, T* residual, T* const* jacobians) const {
    const aft::QuaternionCoefficients<T> q_c = cameraPose.rotation.coeffs().cast<T>();
    const CameraPoint<T> c = cameraPointOf<T>(values, q_c, cameraPose.translation.cast<T>(), nullptr, 0.0f);

    // (a, b, h): tangent coordinates and distance along the observed ray.
    const Matrix3<T> R_o = rayRotation.cast<T>();
    const Vector3<T> abh = R_o * c.p_cam;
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
    aft::quaternionToRotationWithJacobian<T>(c.q_k, R_k, jacobians[1] != nullptr ? &dRk_dq : nullptr);
    aft::quaternionToRotationWithJacobian<T>(q_c, R_c);
    writeKeyFrameAndPointJacobians<T, 3>(dr_dpcam, R_c, c, R_k, dRk_dq, jacobians);
    return true;
}

template <typename T>
bool ProblemAdapter::ResidualBlock::ReprojectionErrorWithVariableCamera::evaluate(
    const double* const* values, T* residual, T* const* jacobians) const {
    if (projection == nullptr || projection->intrinsicCount() != intrinsicCount) return false;
    ReprojectionError plain;
    plain.observation = observation;
    plain.sqrtInformation = sqrtInformation;
    plain.rollingShutterTimeOffset = rollingShutterTimeOffset;
    plain.keyFrameImageInfo = keyFrameImageInfo;
    return plain.evaluate<T>(projection, values, residual, jacobians);
}

template <typename T>
bool ProblemAdapter::ResidualBlock::ReprojectionErrorWithDepthAndIntrinsics::evaluate(
    const double* const* values, T* residual, T* const* jacobians) const {
    const bool withProjection = intrinsicCount != 0;
    if (withProjection != (projection != nullptr)) return false;
    if (withProjection &&
        (intrinsicCount < 0 || intrinsicCount > kMaxIntrinsics || projection->intrinsicCount() != intrinsicCount)) {
        return false;
    }
    const aft::QuaternionCoefficients<T> q_c = cameraRotation.cast<T>();
    const CameraPoint<T> c =
        cameraPointOf<T>(values, q_c, cameraTranslation.cast<T>(), keyFrameImageInfo, rollingShutterTimeOffset);

    // m = (x/z, y/z, 1/z), 1/z formed in double; no test on z.
    const T z = c.p_cam.z();
    const T inverseZ = static_cast<T>(1.0 / static_cast<double>(z));
    const Vector3<T> m(c.p_cam.x() / z, c.p_cam.y() / z, inverseZ);
    Vector3<T> predicted = m;
    Eigen::Matrix<T, 2, 2> du_dn = Eigen::Matrix<T, 2, 2>::Identity();
    double du_dtheta[2 * kMaxIntrinsics];
    const bool wantTheta = withProjection && jacobians != nullptr && jacobians[3] != nullptr;
    if (withProjection) {
        const double nd[2] = {static_cast<double>(m.x()), static_cast<double>(m.y())};
        double ud[2], du_dnd[4];
        if (!(*projection)(
                nd, values[3], ud, jacobians != nullptr ? du_dnd : nullptr, wantTheta ? du_dtheta : nullptr)) {
            return false;
        }
        predicted.template head<2>() = Eigen::Map<const Eigen::Vector2d>(ud).cast<T>();
        if (jacobians != nullptr) du_dn = Eigen::Map<const Eigen::Matrix2d>(du_dnd).cast<T>();
    }
    const Matrix3<T> S = sqrtInformation.cast<T>();
    Eigen::Map<Vector3<T>>{residual} = S * (predicted - observation.cast<T>());
    if (jacobians == nullptr) return true;

    // dm/dp_cam = (1/z)·[[1, 0, −m_x], [0, 1, −m_y], [0, 0, −m_z]].
    Matrix3<T> dm_dpcam;
    dm_dpcam << inverseZ, T(0), -m.x() * inverseZ,  //
        T(0), inverseZ, -m.y() * inverseZ,          //
        T(0), T(0), -m.z() * inverseZ;
    Matrix3<T> P = Matrix3<T>::Identity();
    P.template topLeftCorner<2, 2>() = du_dn;
    const Matrix3<T> dr_dpcam = S * P * dm_dpcam;

    Matrix3<T> R_k, R_c;
    Eigen::Matrix<T, 9, 4> dRk_dq;
    aft::quaternionToRotationWithJacobian<T>(c.q_k, R_k, jacobians[1] != nullptr ? &dRk_dq : nullptr);
    aft::quaternionToRotationWithJacobian<T>(q_c, R_c);
    writeKeyFrameAndPointJacobians<T, 3>(dr_dpcam, movedCameraRotation(c, R_c), c, R_k, dRk_dq, jacobians);
    if (wantTheta) {
        // r depends on θ through its first two predicted values only.
        const Eigen::Map<const Eigen::MatrixXd> du_dthetaMatrix(du_dtheta, 2, intrinsicCount);
        for (int row = 0; row < 3; ++row) {
            for (int col = 0; col < intrinsicCount; ++col) {
                jacobians[3][row * intrinsicCount + col] =
                    static_cast<T>(S(row, 0) * T(du_dthetaMatrix(0, col)) + S(row, 1) * T(du_dthetaMatrix(1, col)));
            }
        }
    }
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

template bool ProblemAdapter::ResidualBlock::ReprojectionErrorWithVariableCamera::evaluate<float>(
    const double* const*, float*, float* const*) const;
template bool ProblemAdapter::ResidualBlock::ReprojectionErrorWithVariableCamera::evaluate<double>(
    const double* const*, double*, double* const*) const;
template bool ProblemAdapter::ResidualBlock::ReprojectionErrorWithDepthAndIntrinsics::evaluate<float>(
    const double* const*, float*, float* const*) const;
template bool ProblemAdapter::ResidualBlock::ReprojectionErrorWithDepthAndIntrinsics::evaluate<double>(
    const double* const*, double*, double* const*) const;

}  // namespace slam
