#include "slam/optimization/imu/imu_factor.hpp"

#include <cmath>

#include <Eigen/Cholesky>
#include <Eigen/QR>

#include "slam/optimization/residuals/quaternion_routines.hpp"
#include "util/error.hpp"

namespace aft {
namespace {

using Vector3 = Eigen::Vector3d;
using Vector4 = Eigen::Vector4d;
using Matrix3 = Eigen::Matrix3d;
using Matrix16 = Eigen::Matrix<double, 16, 16>;
using Matrix16x15 = Eigen::Matrix<double, 16, 15>;
using Matrix34 = Eigen::Matrix<double, 3, 4>;
using Matrix43 = Eigen::Matrix<double, 4, 3>;

// Column offsets of the 15-value tangent state and of the linear factor's u.
enum Tangent { POSITION = 0, ORIENTATION = 3, VELOCITY = 6, GYRO_BIAS = 9, ACC_BIAS = 12 };
enum Linear { START_Q = 0, START_BG = 3, START_BA = 6, END_Q = 9, END_BG = 12, END_BA = 15, CP = 18, CV = 21 };

const Vector3 kDown(0, 0, -1);

Vector4 coefficients(const util::SE3& pose) { return pose.rotation.coeffs(); }

// M(q) = blockdiag(I3, Jp(q), I9): tangent state -> 16-value state.
Matrix16x15 tangentToState(const Vector4& q) {
    Matrix16x15 M = Matrix16x15::Zero();
    M.block<3, 3>(0, 0).setIdentity();
    M.block<4, 3>(3, 3) = quaternionPlusJacobian<double>(q);
    M.block<9, 9>(7, 6).setIdentity();
    return M;
}

Vector15 tangentState(const Vector3& position, const slam::KeyFrameImuState& imu) {
    Vector15 s;
    s << position, Vector3::Zero(), imu.velocity, imu.gyroscopeBias, imu.accelerometerBias;
    return s;
}

// Derivative of Rot(q)ᵀ·c with respect to q (3 x 4): element (r, k) of Rot
// is row k + 3r of the 9 x 4 derivative, so (Rotᵀ·c)_r = Σ_k Rot(k, r)·c_k.
Matrix34 transposedRotationDerivative(const Eigen::Matrix<double, 9, 4>& dR_dq, const Vector3& c) {
    Matrix34 H;
    for (int r = 0; r < 3; ++r) H.row(r) = c.transpose() * dR_dq.middleRows<3>(3 * r);
    return H;
}

const double* residualOrZero(const ImuFactorInput& input) {
    static const double kZero[15] = {0};
    return input.residual != nullptr ? input.residual : kZero;
}

// The two motion differences of an input: c_p = p_j − p_i − Δt·v_i,
// c_v = v_j − v_i, Δt the float time widened.
void motionDifferences(const ImuFactorInput& input, Vector3& cp, Vector3& cv) {
    const double dt = input.deltaTime;
    cp = input.endPose->translation - input.startPose->translation - dt * input.startImuState->velocity;
    cv = input.endImuState->velocity - input.startImuState->velocity;
}

// Stage 3: the relative form of a linear factor at the input's states.
void makeRelativeFactor(const ImuFactorInput& input, const LinearImuFactor& linear, NonLinearRecoveredImuFactor& out) {
    const Vector4 qi = coefficients(*input.startPose);
    const Vector4 qj = coefficients(*input.endPose);
    const Vector4 qiConjugate = quaternionConjugate(qi);
    out.deltaRotation = quaternionProduct(qiConjugate, qj);
    Matrix3 Ri;
    Eigen::Matrix<double, 9, 4> dRi_dq;
    quaternionToRotationWithJacobian<double>(qi, Ri, &dRi_dq);
    const Vector3 gi = Ri.transpose() * kDown;
    out.gravityBasis = tangentBasis(gi);
    Vector3 cp, cv;
    motionDifferences(input, cp, cv);

    // A_s: the linear factor's columns of the start and end orientation
    // tangents, c_p and c_v.
    Eigen::Matrix<double, 15, 12> As;
    As << linear.jacobian.middleCols<3>(START_Q), linear.jacobian.middleCols<3>(END_Q),
        linear.jacobian.middleCols<6>(CP);

    // D = dz[0..10] / d(θ_i, θ_j, c_p, c_v), the tangents taken at the linear
    // factor's orientations q_i^L, q_j^L:
    //   gravity   Bᵀ·d(Rot(q_i)ᵀ·d)/dq_i·Jp(q_i^L)
    //   rotation  Jp(Δq)ᵀ·R(q_j)·K̄·Jp(q_i^L) and Jp(Δq)ᵀ·L(q̄_i)·Jp(q_j^L), from
    //             conj(q_i) ⊗ q_j = R(q_j)·conj(q_i) = L(conj(q_i))·q_j, K̄ = dq̄/dq
    //   position  d(Rot(q_i)ᵀ·c_p)/dq_i·Jp(q_i^L) and Rot(q_i)ᵀ; velocity alike.
    const Matrix43 Jpi = quaternionPlusJacobian<double>(linear.startOrientation);
    const Matrix43 Jpj = quaternionPlusJacobian<double>(linear.endOrientation);
    const Eigen::Matrix<double, 3, 4> JpDeltaT = quaternionPlusJacobian<double>(out.deltaRotation).transpose();
    const Eigen::Matrix4d conjugation = Eigen::Vector4d(-1, -1, -1, 1).asDiagonal();
    Eigen::Matrix<double, 11, 12> D = Eigen::Matrix<double, 11, 12>::Zero();
    D.block<2, 3>(0, 0) = out.gravityBasis.transpose() * transposedRotationDerivative(dRi_dq, kDown) * Jpi;
    D.block<3, 3>(2, 0) = JpDeltaT * quaternionRightMatrix<double>(qj) * conjugation * Jpi;
    D.block<3, 3>(2, 3) = JpDeltaT * quaternionLeftMatrix<double>(qiConjugate) * Jpj;
    D.block<3, 3>(5, 0) = transposedRotationDerivative(dRi_dq, cp) * Jpi;
    D.block<3, 3>(5, 6) = Ri.transpose();
    D.block<3, 3>(8, 0) = transposedRotationDerivative(dRi_dq, cv) * Jpi;
    D.block<3, 3>(8, 9) = Ri.transpose();

    // M_z·D = A_s in the least-squares sense, M_z = A_s·Dᵀ·(D·Dᵀ)⁻¹: D has rank
    // 11, its null direction (a turn of everything about the vertical) is one
    // along which A_s vanishes, so the fit is exact up to rounding.
    const Eigen::Matrix<double, 11, 15> MzT = D.transpose().householderQr().solve(As.transpose());
    out.jacobian.leftCols<11>() = MzT.transpose();
    out.jacobian.middleCols<6>(11) = linear.jacobian.middleCols<6>(START_BG);
    out.jacobian.middleCols<6>(17) = linear.jacobian.middleCols<6>(END_BG);

    Eigen::Matrix<double, 23, 1> zIn;
    zIn << Eigen::Matrix<double, 5, 1>::Zero(), Ri.transpose() * cp, Ri.transpose() * cv,
        input.startImuState->gyroscopeBias, input.startImuState->accelerometerBias, input.endImuState->gyroscopeBias,
        input.endImuState->accelerometerBias;
    out.residualOffset = Eigen::Map<const Vector15>(residualOrZero(input));
    out.residualOffset.noalias() -= out.jacobian * zIn;
    out.deltaTime = input.deltaTime;
}

// S = L·Lᵀ with every pivot finite and positive, else the refusal.
Matrix15 whiteningFactor(const Matrix15& S) {
    const char* refusal =
        "cannot form an IMU factor: the preintegrated covariance is not positive definite (is an IMU noise "
        "weight or bias random walk zero?)";
    if (!S.allFinite()) util::throwError(refusal);
    const Eigen::LLT<Matrix15> llt(S);
    if (llt.info() != Eigen::Success) util::throwError(refusal);
    const Matrix15 L = llt.matrixL();
    const Vector15 pivots = L.diagonal();
    if (!pivots.allFinite() || !(pivots.minCoeff() > 0.0)) util::throwError(refusal);
    return L;
}

}  // namespace

void whitenImuPropagation(const Matrix16& covariance, const Matrix16& stateJacobian, const util::SE3& startPose,
    const util::SE3& endPose, const slam::KeyFrameImuState& startImuState, const slam::KeyFrameImuState& endImuState,
    ImuFactorJacobians& out) {
    out.startOrientation = coefficients(startPose);
    out.endOrientation = coefficients(endPose);
    const Matrix16x15 Mi = tangentToState(out.startOrientation);
    const Matrix16x15 Mj = tangentToState(out.endOrientation);
    const Matrix15 S = Mj.transpose() * covariance * Mj;
    // W = L⁻¹ is the square-root information: W·S·Wᵀ = I.
    const Matrix15 L = whiteningFactor(S);
    out.endJacobian = L.triangularView<Eigen::Lower>().solve(Matrix15::Identity());
    out.startJacobian.noalias() = -out.endJacobian * (Mj.transpose() * stateJacobian * Mi);
    Eigen::Matrix<double, 15, 30> A;
    A << out.startJacobian, out.endJacobian;
    Eigen::Matrix<double, 30, 1> s;
    s << tangentState(startPose.translation, startImuState), tangentState(endPose.translation, endImuState);
    out.constant.noalias() = -A * s;
}

void makeImuFactorLinearization(const ImuFactorInput& input, LinearImuFactor& out) {
    const ImuFactorJacobians& J = *input.jacobians;
    out.startOrientation = J.startOrientation;
    out.endOrientation = J.endOrientation;
    out.deltaTime = input.deltaTime;
    const Matrix15& Ai = J.startJacobian;
    const Matrix15& Aj = J.endJacobian;
    out.jacobian.middleCols<3>(START_Q) = Ai.middleCols<3>(ORIENTATION);
    out.jacobian.middleCols<6>(START_BG) = Ai.middleCols<6>(GYRO_BIAS);
    out.jacobian.middleCols<3>(END_Q) = Aj.middleCols<3>(ORIENTATION);
    out.jacobian.middleCols<6>(END_BG) = Aj.middleCols<6>(GYRO_BIAS);

    // [C_p C_v]·K = [A_i^p A_i^v A_j^p A_j^v], K mapping (p_i, v_i, p_j, v_j)
    // to (c_p, c_v): per axis [[−1, −Δt, 1, 0], [0, −1, 0, 1]].
    const double dt = input.deltaTime;
    const Matrix3 I = Matrix3::Identity();
    Eigen::Matrix<double, 6, 12> K = Eigen::Matrix<double, 6, 12>::Zero();
    K.block<3, 3>(0, 0) = -I;
    K.block<3, 3>(0, 3) = -dt * I;
    K.block<3, 3>(0, 6) = I;
    K.block<3, 3>(3, 3) = -I;
    K.block<3, 3>(3, 9) = I;
    Eigen::Matrix<double, 15, 12> Y;
    Y << Ai.middleCols<3>(POSITION), Ai.middleCols<3>(VELOCITY), Aj.middleCols<3>(POSITION), Aj.middleCols<3>(VELOCITY);
    const Eigen::Matrix<double, 6, 15> CT = K.transpose().householderQr().solve(Y.transpose());
    out.jacobian.middleCols<6>(CP) = CT.transpose();

    Vector3 cp, cv;
    motionDifferences(input, cp, cv);
    Eigen::Matrix<double, 24, 1> u;
    u << Vector3::Zero(), input.startImuState->gyroscopeBias, input.startImuState->accelerometerBias, Vector3::Zero(),
        input.endImuState->gyroscopeBias, input.endImuState->accelerometerBias, cp, cv;
    out.residualOffset = Eigen::Map<const Vector15>(residualOrZero(input));
    out.residualOffset.noalias() -= out.jacobian * u;
}

void makeImuFactor(const ImuFactorInput& input, NonLinearRecoveredImuFactor& out) {
    LinearImuFactor linear;
    makeImuFactorLinearization(input, linear);
    makeRelativeFactor(input, linear, out);
}

Eigen::Matrix<double, 3, 2> tangentBasis(const Eigen::Vector3d& v) {
    const Vector3 a = v.cwiseAbs();
    int axis = 2;
    if (a.x() <= a.y() && a.x() <= a.z()) {
        axis = 0;
    } else if (a.y() <= a.x() && a.y() <= a.z()) {
        axis = 1;
    }
    Vector3 b1 = v.cross(Vector3::Unit(axis));
    const double n2 = b1.squaredNorm();
    if (n2 > 0) b1 /= std::sqrt(n2);
    Eigen::Matrix<double, 3, 2> B;
    B << b1, v.cross(b1);
    return B;
}

}  // namespace aft
