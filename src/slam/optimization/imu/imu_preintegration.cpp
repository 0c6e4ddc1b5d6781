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

    // Mean: q⁺ = q ⊗ dq (not normalised), v⁺ = v + (Rot(q⁺)·f − g)·dt,
    // p⁺ = p + v·dt with the velocity before the step.
    // The rotation step dq = Exp(θ), θ = (ω − bg)·dt (the half-angle series
    // below |θ| = 1e-5).
    const Vector4 dq = quaternionExp<double>((omega - bg) * dt);
    const Vector4 q1 = quaternionProduct(q, dq);
    const Vector3 f = accelerometer - ba;
    Matrix3 R1;
    Eigen::Matrix<double, 9, 4> dR1_dq;
    quaternionToRotationWithJacobian<double>(q1, R1, &dR1_dq);
    const Vector3 v1 = v + (R1 * f - Vector3(0, 0, gravity_)) * dt;
    const Vector3 p1 = p + v * dt;

    // Transition F, identity except:
    //   dp⁺/dv = dt·I
    //   dq⁺/dq = R(dq)
    //   dq⁺/dbg, column k = −(dt/2)·R(dq)·E_k·q = −(dt/2)·q ⊗ e_k ⊗ dq: the
    //     derivative of a perturbation of dq by a half-angle e_k on its left,
    //     which differs from the exact derivative of the sine and cosine
    //     terms by O(|θ|).
    //   dv⁺/dq = dt·(dRot(q⁺)·f/dq⁺)·R(dq), dv⁺/dbg = dv⁺/dq · dq/dbg (through
    //     q⁺), dv⁺/dba = −dt·Rot(q⁺).
    const Matrix4 Rdq = quaternionRightMatrix<double>(dq);
    Eigen::Matrix<double, 4, 3> dq1_dbg;
    for (int k = 0; k < 3; ++k) dq1_dbg.col(k) = -0.5 * dt * Rdq * rightBasis_[k] * q;
    Eigen::Matrix<double, 3, 4> dRf_dq1;
    for (int r = 0; r < 3; ++r) {
        dRf_dq1.row(r) = f.x() * dR1_dq.row(r) + f.y() * dR1_dq.row(r + 3) + f.z() * dR1_dq.row(r + 6);
    }
    const Eigen::Matrix<double, 3, 4> dv1_dq = dt * dRf_dq1 * Rdq;
    transition_.block<3, 3>(P, V) = dt * Matrix3::Identity();
    transition_.block<4, 4>(Q, Q) = Rdq;
    transition_.block<4, 3>(Q, BG) = dq1_dbg;
    transition_.block<3, 4>(V, Q) = dv1_dq;
    transition_.block<3, 3>(V, BG) = dv1_dq * dq1_dbg;
    transition_.block<3, 3>(V, BA) = -dt * R1;

    // Noise input G: accelerometer noise enters v⁺ like the measurement,
    // gyroscope noise like a gyroscope bias of the opposite sign, the bias
    // random walks directly (not scaled by dt).
    noiseJacobian_.block<3, 3>(V, 0) = dt * R1;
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
// position reads the velocity, the velocity the orientation and biases
// before they change, the orientation itself and the gyroscope bias.
void ImuPreIntegratorEKF::applyTransition(Matrix16& X) const {
    const Matrix16& F = transition_;
    const double dt = F(P, V);
    const Eigen::Matrix<double, 3, 4> Fvq = F.block<3, 4>(V, Q);
    const Eigen::Matrix<double, 3, 6> Fvb = F.block<3, 6>(V, BG);
    const Matrix4 Fqq = F.block<4, 4>(Q, Q);
    const Eigen::Matrix<double, 4, 3> Fqb = F.block<4, 3>(Q, BG);
    for (int j = 0; j < 16; ++j) {
        auto x = X.col(j);
        x.segment<3>(P) += dt * x.segment<3>(V);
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
    // Accelerometer noise acts on the velocity rows, gyroscope noise on the
    // orientation and velocity rows, the random walks on the bias diagonal.
    const Eigen::Matrix3d Ga = G.block<3, 3>(V, 0);
    covariance_.block<3, 3>(V, V).noalias() += Ga * noise.segment<3>(0).asDiagonal() * Ga.transpose();
    const Eigen::Matrix<double, 7, 3> Gg = G.block<7, 3>(Q, 3);
    covariance_.block<7, 7>(Q, Q).noalias() += Gg * noise.segment<3>(3).asDiagonal() * Gg.transpose();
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
    pose.translation += imuState.velocity * dt;
    // The rotation vector in single precision.
    const float dtf = static_cast<float>(dt);
    const Eigen::Vector3f theta =
        (Eigen::Vector3f(measurement[0], measurement[1], measurement[2]) - imuState.gyroscopeBias.cast<float>()) * dtf;
    const Vector4 dq = quaternionExp<float>(theta).cast<double>();
    const Vector4 q = quaternionProduct<double>(pose.rotation.coeffs(), dq);
    pose.rotation.coeffs() = q;
    const Vector3 f = Vector3(measurement[3], measurement[4], measurement[5]) - imuState.accelerometerBias;
    imuState.velocity += (quaternionRotate<double>(q, f) - Vector3(0, 0, double(noise.gravity))) * dt;
}

}  // namespace aft
