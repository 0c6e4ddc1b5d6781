#include "slam/optimization/imu/imu_preintegration.hpp"

#include <cmath>

#include "slam/optimization/residuals/quaternion_routines.hpp"

namespace aft {
namespace {

using Vector3 = Eigen::Vector3d;
using Vector4 = Eigen::Vector4d;
using Matrix3 = Eigen::Matrix3d;
using Matrix4 = Eigen::Matrix4d;
using Matrix16 = Eigen::Matrix<double, 16, 16>;
using Vector16 = Eigen::Matrix<double, 16, 1>;

// State offsets.
enum State { P = 0, Q = 3, V = 7, BG = 10, BA = 13 };

bool usableStep(double dt) { return dt > 0.0 && std::isfinite(dt); }

// Right-multiplication matrix of a unit pure quaternion e_k: p ⊗ e_k = E_k·p.
Matrix4 rightBasis(int axis) {
    Vector4 e = Vector4::Zero();
    e[axis] = 1;
    return quaternionRightMatrix<double>(e);
}

// The only implementation: a filter-style propagation with every matrix of
// fixed size inside the object, so integration never allocates.
class ImuPreIntegratorEKF : public ImuPreIntegratorBase {
public:
    explicit ImuPreIntegratorEKF(const slam::optimization::NoiseParameters& noise) {
        const double accVariance = 1.0 / (double(noise.accWeight) * double(noise.accWeight));
        const double gyroVariance = 1.0 / (double(noise.gyroWeight) * double(noise.gyroWeight));
        const double gyroWalk = double(noise.gyroBiasRandomWalk) * double(noise.gyroBiasRandomWalk);
        const double accWalk = double(noise.accBiasRandomWalk) * double(noise.accBiasRandomWalk);
        processNoise_.setZero();
        processNoise_.diagonal().segment<3>(0).setConstant(accVariance);
        processNoise_.diagonal().segment<3>(3).setConstant(gyroVariance);
        if (gyroWalk > 0) processNoise_.diagonal().segment<3>(6).setConstant(gyroWalk);
        if (accWalk > 0) processNoise_.diagonal().segment<3>(9).setConstant(accWalk);
        positionNoiseRate_ = 1.0 / (double(noise.imuPositionWeight) * double(noise.imuPositionWeight));
        gravity_ = noise.gravity;
        for (int k = 0; k < 3; ++k) rightBasis_[k] = rightBasis(k);
        // Defined values before the owner's first reset: an interval at the
        // identity pose with a zero IMU state.
        reset(util::SE3(), slam::KeyFrameImuState());
    }

    void reset(const util::SE3& startPose, const slam::KeyFrameImuState& startImuState) override {
        startPose_ = startPose;
        startImuState_ = endImuState_ = startImuState;
        endPose_ = util::SE3(Vector3::Zero(), startPose.rotation);
        deltaTime_ = 0;
        resetCovariance();
    }

    void resetCovariance() override {
        state_ << endPose_.translation, endPose_.rotation.coeffs(), endImuState_.velocity, endImuState_.gyroscopeBias,
            endImuState_.accelerometerBias;
        covariance_.setZero();
        stateJacobian_.setIdentity();
        // The constant parts of F and G; integrate writes only the blocks that
        // change from step to step.
        transition_.setIdentity();
        noiseJacobian_.setZero();
        noiseJacobian_.block<3, 3>(BG, 6).setIdentity();
        noiseJacobian_.block<3, 3>(BA, 9).setIdentity();
    }

    void integrate(double dt, const float measurement[6]) override;

    void predict(util::SE3& pose, slam::KeyFrameImuState& imuState) const override {
        pose.translation = startPose_.translation + endPose_.translation;
        pose.rotation = endPose_.rotation;
        imuState = endImuState_;
    }

    Eigen::MatrixXd covariance() const override { return covariance_; }
    Eigen::VectorXd linearizationPoint() const override { return state_; }

    void jacobians(ImuFactorJacobians& out) const override {
        util::SE3 end;
        slam::KeyFrameImuState endImu;
        predict(end, endImu);
        whitenImuPropagation(covariance_, stateJacobian_, startPose_, end, startImuState_, endImu, out);
    }

    void makeLinearFactor(LinearImuFactor& factor) const override {
        ImuFactorJacobians J;
        jacobians(J);
        Input input(*this, J);
        makeImuFactorLinearization(input.input, factor);
    }

    void makeFactor(NonLinearRecoveredImuFactor& factor) const override {
        ImuFactorJacobians J;
        jacobians(J);
        Input input(*this, J);
        makeImuFactor(input.input, factor);
    }

    bool hasSamples() const override { return (covariance_.block<3, 3>(P, P).array().abs() > 1e-12).any(); }

private:
    // The factor input of the interval: start, predicted end, zero residual.
    struct Input {
        util::SE3 endPose;
        slam::KeyFrameImuState endImuState;
        ImuFactorInput input;

        Input(const ImuPreIntegratorEKF& p, const ImuFactorJacobians& J) {
            p.predict(endPose, endImuState);
            input.jacobians = &J;
            input.startPose = &p.startPose_;
            input.endPose = &endPose;
            input.startImuState = &p.startImuState_;
            input.endImuState = &endImuState;
            input.deltaTime = p.deltaTime_;
            input.residual = nullptr;
        }
    };

    // X ← F·X for F = transition_, which is the identity except rows 0-2
    // (position/velocity), 3-6 (orientation) and 7-9 (velocity), so only
    // those rows change.
    void applyTransition(Matrix16& X) const;
    void propagateCovariance(double dt);

    slam::KeyFrameImuState startImuState_;
    slam::KeyFrameImuState endImuState_;
    util::SE3 startPose_;
    // Translation: current position minus the start position; rotation: the
    // current orientation (absolute).
    util::SE3 endPose_;
    float deltaTime_ = 0;
    Eigen::Matrix<double, 12, 12> processNoise_;  // diagonal
    double positionNoiseRate_ = 0;
    double gravity_ = 0;
    Matrix16 transition_;                          // F of the last step
    Eigen::Matrix<double, 16, 12> noiseJacobian_;  // G of the last step
    Vector16 state_;
    Matrix16 covariance_;     // P
    Matrix16 stateJacobian_;  // Φ
    Matrix4 rightBasis_[3];   // E_x, E_y, E_z
};

void ImuPreIntegratorEKF::integrate(double dt, const float measurement[6]) {
    if (!usableStep(dt)) return;
    const Vector3 omega(measurement[0], measurement[1], measurement[2]);
    const Vector3 accelerometer(measurement[3], measurement[4], measurement[5]);
    const Vector3 p = state_.segment<3>(P);
    const Vector4 q = state_.segment<4>(Q);
    const Vector3 v = state_.segment<3>(V);
    const Vector3 bg = state_.segment<3>(BG);
    const Vector3 ba = state_.segment<3>(BA);

    // Mean, the midpoint rule for a step whose readings are the interval's
    // means: q⁺ = q ⊗ dq (not normalised), dq = Exp(θ), θ = (ω − bg)·dt; the
    // specific force turned by the orientation half-way, q_m = q ⊗ Exp(θ/2),
    // a = Rot(q_m)·f − g; v⁺ = v + a·dt, p⁺ = p + v·dt + a·dt²/2. A force
    // turned by the step's end orientation, and a position that ignores the
    // step's acceleration, are off by half a step in every interval; under a
    // steady turn that error has one sign, and the gyroscope bias took it up.
    const Vector4 dq = quaternionExp<double>((omega - bg) * dt);
    const Vector4 halfDq = quaternionExp<double>((omega - bg) * (0.5 * dt));
    const Vector4 q1 = quaternionProduct(q, dq);
    const Vector4 qm = quaternionProduct(q, halfDq);
    const Vector3 f = accelerometer - ba;
    Matrix3 Rm;
    Eigen::Matrix<double, 9, 4> dRm_dq;
    quaternionToRotationWithJacobian<double>(qm, Rm, &dRm_dq);
    const Vector3 a = Rm * f - Vector3(0, 0, gravity_);
    const double halfDt2 = 0.5 * dt * dt;
    const Vector3 v1 = v + a * dt;
    const Vector3 p1 = p + v * dt + a * halfDt2;

    // Transition F, identity except:
    //   dq⁺/dq = R(dq), dq_m/dq = R(dq_half)
    //   dq⁺/dbg, column k = −(dt/2)·R(dq)·E_k·q = −(dt/2)·q ⊗ e_k ⊗ dq: the
    //     derivative of a perturbation of dq by a half-angle e_k on its left,
    //     which differs from the exact derivative of the sine and cosine
    //     terms by O(|θ|); dq_m/dbg likewise with dt/2
    //   da/dq = (dRot(q_m)·f/dq_m)·R(dq_half), da/dbg = (dRot(q_m)·f/dq_m)·dq_m/dbg,
    //     da/dba = −Rot(q_m)
    //   dv⁺/dv = I, dv⁺/d(q, bg, ba) = dt·da/d(q, bg, ba)
    //   dp⁺/dv = dt·I, dp⁺/d(q, bg, ba) = (dt²/2)·da/d(q, bg, ba)
    const Matrix4 Rdq = quaternionRightMatrix<double>(dq);
    const Matrix4 RhalfDq = quaternionRightMatrix<double>(halfDq);
    Eigen::Matrix<double, 4, 3> dq1_dbg, dqm_dbg;
    for (int k = 0; k < 3; ++k) {
        dq1_dbg.col(k) = -0.5 * dt * Rdq * rightBasis_[k] * q;
        dqm_dbg.col(k) = -0.25 * dt * RhalfDq * rightBasis_[k] * q;
    }
    Eigen::Matrix<double, 3, 4> dRf_dqm;
    for (int r = 0; r < 3; ++r) {
        dRf_dqm.row(r) = f.x() * dRm_dq.row(r) + f.y() * dRm_dq.row(r + 3) + f.z() * dRm_dq.row(r + 6);
    }
    const Eigen::Matrix<double, 3, 4> da_dq = dRf_dqm * RhalfDq;
    const Matrix3 da_dbg = dRf_dqm * dqm_dbg;
    transition_.block<3, 3>(P, V) = dt * Matrix3::Identity();
    transition_.block<3, 4>(P, Q) = halfDt2 * da_dq;
    transition_.block<3, 3>(P, BG) = halfDt2 * da_dbg;
    transition_.block<3, 3>(P, BA) = -halfDt2 * Rm;
    transition_.block<4, 4>(Q, Q) = Rdq;
    transition_.block<4, 3>(Q, BG) = dq1_dbg;
    transition_.block<3, 4>(V, Q) = dt * da_dq;
    transition_.block<3, 3>(V, BG) = dt * da_dbg;
    transition_.block<3, 3>(V, BA) = -dt * Rm;

    // Noise input G: accelerometer noise enters like the measurement,
    // gyroscope noise like a gyroscope bias of the opposite sign, the bias
    // random walks directly (not scaled by dt).
    noiseJacobian_.block<3, 3>(P, 0) = halfDt2 * Rm;
    noiseJacobian_.block<3, 3>(V, 0) = dt * Rm;
    noiseJacobian_.block<3, 3>(P, 3) = -transition_.block<3, 3>(P, BG);
    noiseJacobian_.block<4, 3>(Q, 3) = -transition_.block<4, 3>(Q, BG);
    noiseJacobian_.block<3, 3>(V, 3) = -transition_.block<3, 3>(V, BG);

    propagateCovariance(dt);
    applyTransition(stateJacobian_);

    state_ << p1, q1, v1, bg, ba;
    endPose_.translation = p1;
    endPose_.rotation.coeffs() = q1;
    endImuState_.velocity = v1;
    deltaTime_ = static_cast<float>(double(deltaTime_) + dt);
}

// X ← F·X in place, one column at a time (columns are contiguous): the
// position reads the velocity, orientation and biases before they change,
// the velocity the orientation and biases, the orientation itself and the
// gyroscope bias.
void ImuPreIntegratorEKF::applyTransition(Matrix16& X) const {
    const Matrix16& F = transition_;
    const double dt = F(P, V);
    const Eigen::Matrix<double, 3, 4> Fpq = F.block<3, 4>(P, Q);
    const Eigen::Matrix<double, 3, 6> Fpb = F.block<3, 6>(P, BG);
    const Eigen::Matrix<double, 3, 4> Fvq = F.block<3, 4>(V, Q);
    const Eigen::Matrix<double, 3, 6> Fvb = F.block<3, 6>(V, BG);
    const Matrix4 Fqq = F.block<4, 4>(Q, Q);
    const Eigen::Matrix<double, 4, 3> Fqb = F.block<4, 3>(Q, BG);
    for (int j = 0; j < 16; ++j) {
        auto x = X.col(j);
        x.segment<3>(P) += dt * x.segment<3>(V) + Fpq * x.segment<4>(Q) + Fpb * x.segment<6>(BG);
        x.segment<3>(V) += Fvq * x.segment<4>(Q) + Fvb * x.segment<6>(BG);
        const Vector4 q = x.segment<4>(Q);
        x.segment<4>(Q) = Fqq * q + Fqb * x.segment<3>(BG);
    }
}

// P⁺ = F·P·Fᵀ + G·Q·Gᵀ, then the position noise rate times dt² on the
// position diagonal. F·P·Fᵀ = F·(F·P)ᵀ since P is symmetric.
void ImuPreIntegratorEKF::propagateCovariance(double dt) {
    applyTransition(covariance_);
    covariance_.transposeInPlace();
    applyTransition(covariance_);
    const Eigen::Matrix<double, 16, 12>& G = noiseJacobian_;
    const auto& noise = processNoise_.diagonal();
    // Accelerometer and gyroscope noise act on the position, orientation and
    // velocity rows (0-9), the random walks on the bias diagonal.
    const Eigen::Matrix<double, 10, 6> Gm = G.block<10, 6>(0, 0);
    covariance_.block<10, 10>(0, 0).noalias() += Gm * noise.head<6>().asDiagonal() * Gm.transpose();
    covariance_.diagonal().segment<3>(BG) += noise.segment<3>(6);
    covariance_.diagonal().segment<3>(BA) += noise.segment<3>(9);
    covariance_.diagonal().segment<3>(P).array() += positionNoiseRate_ * dt * dt;
}

}  // namespace

std::unique_ptr<ImuPreIntegrator> ImuPreIntegrator::build(const slam::optimization::NoiseParameters& noise) {
    return std::make_unique<ImuPreIntegratorEKF>(noise);
}

void integrateImuSample(util::SE3& pose, slam::KeyFrameImuState& imuState, double dt, const float measurement[6],
    const slam::optimization::NoiseParameters& noise) {
    if (!usableStep(dt)) return;
    // The rotation vector in single precision.
    const float dtf = static_cast<float>(dt);
    const Eigen::Vector3f theta =
        (Eigen::Vector3f(measurement[0], measurement[1], measurement[2]) - imuState.gyroscopeBias.cast<float>()) * dtf;
    const Vector4 q0 = pose.rotation.coeffs();
    const Vector4 qm = quaternionProduct<double>(q0, quaternionExp<float>(0.5f * theta).cast<double>());
    const Vector4 q = quaternionProduct<double>(q0, quaternionExp<float>(theta).cast<double>());
    pose.rotation.coeffs() = q;
    const Vector3 f = Vector3(measurement[3], measurement[4], measurement[5]) - imuState.accelerometerBias;
    const Vector3 a = quaternionRotate<double>(qm, f) - Vector3(0, 0, double(noise.gravity));
    pose.translation += imuState.velocity * dt + a * (0.5 * dt * dt);
    imuState.velocity += a * dt;
}

}  // namespace aft
