#include "odometry/filter/ekf_inertial.hpp"

#include <array>
#include <cmath>

#include "parameters/parameters.hpp"
#include "util/error.hpp"
#include "util/rotation.hpp"

namespace odometry {
namespace {

constexpr int kNoiseCount = 15;  // accelerometer, gyroscope, BGA, BAA, BMA noises
constexpr int kAccNoise = 0;
constexpr int kGyroNoise = 3;
constexpr int kGyroBiasNoise = 6;
constexpr int kAccBiasNoise = 9;
constexpr int kMagBiasNoise = 12;

// Fixed block starts (EKFStateIndex); the optional blocks are read per call.
constexpr int kPos = 0;
constexpr int kVel = 3;
constexpr int kOri = 6;
constexpr int kBga = 10;
constexpr int kBaa = 13;

// Variance factor of a first-order Gauss-Markov bias over dt:
// ∫₀^dt e^{−2k(dt−τ)} dτ = (1 − e^{−2k·dt}) / 2k, and exactly 1 (no factor
// dt) when the model has no decay.
double gaussMarkovFactor(double decay, double dt) {
    return decay > 0 ? (1 - std::exp(-2 * decay * dt)) / (2 * decay) : 1.0;
}

template <int N>
class EKFInertialImpl final : public EKFInertial {
public:
    using MatrixN = Eigen::Matrix<double, N, N>;
    using NoiseJacobian = Eigen::Matrix<double, N, kNoiseCount>;

    EKFInertialImpl(const Parameters& parameters, const Eigen::MatrixXd& covariance)
        : parameters_(parameters),
          stateSize_(static_cast<int>(covariance.rows())),
          noiseScaleSquared_(parameters.odometry.noiseScale * parameters.odometry.noiseScale),
          rowWork_(4, stateSize_),
          columnWork_(stateSize_, 4) {
        const ParametersOdometry& p = parameters.odometry;
        processNoise_.setZero();
        processNoise_.template block<3, 3>(kAccNoise, kAccNoise).diagonal().setConstant(p.accNoiseStd * p.accNoiseStd);
        processNoise_.template block<3, 3>(kGyroNoise, kGyroNoise)
            .diagonal()
            .setConstant(p.gyroNoiseStd * p.gyroNoiseStd);
        processNoise_ *= noiseScaleSquared_;
        transition_.setZero();
        noiseJacobian_.setZero();
    }

    void propagate(double dt, const Eigen::Vector3d& gyroscope, const Eigen::Vector3d& accelerometer, bool stationary,
        Eigen::VectorXd& x, Eigen::MatrixXd& P, const EKFStateIndex& index) override {
        const ParametersOdometry& p = parameters_.odometry;
        const int bma = index.blockStart[BMA];
        const int bat = index.blockStart[BAT];
        MatrixN& F = transition_;
        NoiseJacobian& G = noiseJacobian_;
        F.setIdentity();
        G.setZero();

        updateBiasNoise(dt, bma >= 0);

        const bool frozen = stationary && p.freezeWhenStationary;
        if (!frozen) {
            // Mean.
            const Eigen::Vector4d q0 = x.template segment<4>(kOri);
            const Eigen::Vector3d omega = gyroscope - x.template segment<3>(kBga);
            Eigen::Matrix<double, 4, 12> dA_domega;
            const Eigen::Matrix4d A = util::integrateRotation(omega, dt, &dA_domega);
            const Eigen::Vector4d q1 = A * q0;
            std::array<Eigen::Matrix3d, 4> dR_dq;
            const Eigen::Matrix3d R = util::rotationMatrixWithDerivatives(q1, dR_dq);  // imu_R_world at q'
            const Eigen::Vector3d acc =
                bat >= 0 ? Eigen::Vector3d(x.template segment<3>(bat).cwiseProduct(accelerometer)) : accelerometer;
            const Eigen::Vector3d a = acc - x.template segment<3>(kBaa);
            x.template segment<3>(kPos) += dt * x.template segment<3>(kVel);
            x.template segment<3>(kVel) += dt * (R.transpose() * a + Eigen::Vector3d(0, 0, -p.gravityMagnitude));
            x.template segment<4>(kOri) = q1;
            decayBiasMeans(dt, x, bma);

            // dv'/dq' (3 x 4): column j is dt·(∂R/∂q_j)ᵀ·a.
            Eigen::Matrix<double, 3, 4> dv_dq1;
            for (int j = 0; j < 4; ++j) dv_dq1.col(j) = dt * dR_dq[j].transpose() * a;
            // dq'/dω (4 x 3): column j is (∂A/∂ω_j)·q.
            Eigen::Matrix<double, 4, 3> dq1_domega;
            for (int j = 0; j < 3; ++j) dq1_domega.col(j) = dA_domega.template block<4, 4>(0, 4 * j) * q0;
            // dv'/dω by the chain rule through q' (not through q: the factor A
            // of dv'/dq = dv'/dq'·A does not belong here).
            const Eigen::Matrix3d dv_domega = dv_dq1 * dq1_domega;
            const Eigen::Matrix3d dtRt = dt * R.transpose();

            F.template block<3, 3>(kPos, kVel) = dt * Eigen::Matrix3d::Identity();
            F.template block<3, 4>(kVel, kOri) = dv_dq1 * A;
            F.template block<4, 4>(kOri, kOri) = A;
            F.template block<3, 3>(kVel, kBga) = -dv_domega;
            F.template block<4, 3>(kOri, kBga) = -dq1_domega;
            F.template block<3, 3>(kVel, kBaa) = -dtRt;
            if (bat >= 0) F.template block<3, 3>(kVel, bat) = dtRt * accelerometer.asDiagonal();

            G.template block<3, 3>(kVel, kAccNoise) = dtRt;
            G.template block<4, 3>(kOri, kGyroNoise) = dq1_domega;
            G.template block<3, 3>(kVel, kGyroNoise) = dv_domega;
        }
        G.template block<3, 3>(kBga, kGyroBiasNoise).setIdentity();
        G.template block<3, 3>(kBaa, kAccBiasNoise).setIdentity();
        if (bma >= 0) G.template block<3, 3>(bma, kMagBiasNoise).setIdentity();

        if (!frozen) applyTransition(dt, P, bat);
        // Qc is diagonal.
        P.template topLeftCorner<N, N>().noalias() += G * processNoise_.diagonal().asDiagonal() * G.transpose();
    }

    Eigen::MatrixXd lastTransitionMatrix() const override {
        Eigen::MatrixXd T = Eigen::MatrixXd::Identity(stateSize_, stateSize_);
        T.topLeftCorner(N, N) = transition_;
        return T;
    }

    Eigen::MatrixXd lastNoiseJacobian() const override { return noiseJacobian_; }

private:
    // Qc blocks of the three bias random walks, for this dt.
    void updateBiasNoise(double dt, bool hasMagnetometerBias) {
        const ParametersOdometry& p = parameters_.odometry;
        auto setBlock = [&](int start, double walk, double decay) {
            processNoise_.template block<3, 3>(start, start)
                .diagonal()
                .setConstant(walk * walk * noiseScaleSquared_ * gaussMarkovFactor(decay, dt));
        };
        if (p.accBiasRandomWalk > 0) setBlock(kAccBiasNoise, p.accBiasRandomWalk, p.accBiasDecay);
        if (p.gyroBiasRandomWalk > 0) setBlock(kGyroBiasNoise, p.gyroBiasRandomWalk, p.gyroBiasDecay);
        if (p.magnetometerBiasRandomWalk > 0 && hasMagnetometerBias)
            setBlock(kMagBiasNoise, p.magnetometerBiasRandomWalk, p.magnetometerBiasDecay);
    }

    // The bias means relax towards zero; F keeps identity bias blocks.
    void decayBiasMeans(double dt, Eigen::VectorXd& x, int bma) const {
        const ParametersOdometry& p = parameters_.odometry;
        if (p.accBiasRandomWalk > 0) x.template segment<3>(kBaa) *= std::exp(-dt * p.accBiasDecay);
        if (p.gyroBiasRandomWalk > 0) x.template segment<3>(kBga) *= std::exp(-dt * p.gyroBiasDecay);
        if (p.magnetometerBiasRandomWalk > 0 && bma >= 0)
            x.template segment<3>(bma) *= std::exp(-dt * p.magnetometerBiasDecay);
    }

    // P ← F·P·Fᵀ over the whole n x n matrix, F being the identity outside
    // the inertial block: the inertial block becomes F·P_KK·Fᵀ, the cross
    // blocks F·P_KO and P_OK·Fᵀ, and P_OO stays. Only the rows (then the
    // columns) of POS, VEL and ORI differ from the identity, so the product is
    // formed from F's few non-identity blocks, O(n) work per block. The rows
    // are updated in the order POS, VEL, ORI, each reading only rows that are
    // still unchanged.
    void applyTransition(double dt, Eigen::MatrixXd& P, int bat) {
        const MatrixN& F = transition_;
        const auto Fvo = F.template block<3, 4>(kVel, kOri);
        const auto Fvg = F.template block<3, 3>(kVel, kBga);
        const auto Fva = F.template block<3, 3>(kVel, kBaa);
        const auto Foo = F.template block<4, 4>(kOri, kOri);
        const auto Fog = F.template block<4, 3>(kOri, kBga);

        // Rows: P ← F·P.
        P.template middleRows<3>(kPos) += dt * P.template middleRows<3>(kVel);
        P.template middleRows<3>(kVel).noalias() += Fvo * P.template middleRows<4>(kOri);
        P.template middleRows<3>(kVel).noalias() += Fvg * P.template middleRows<3>(kBga);
        P.template middleRows<3>(kVel).noalias() += Fva * P.template middleRows<3>(kBaa);
        if (bat >= 0)
            P.template middleRows<3>(kVel).noalias() +=
                F.template block<3, 3>(kVel, bat) * P.template middleRows<3>(bat);
        rowWork_.noalias() = Foo * P.template middleRows<4>(kOri);
        rowWork_.noalias() += Fog * P.template middleRows<3>(kBga);
        P.template middleRows<4>(kOri) = rowWork_;

        // Columns: P ← P·Fᵀ.
        P.template middleCols<3>(kPos) += dt * P.template middleCols<3>(kVel);
        P.template middleCols<3>(kVel).noalias() += P.template middleCols<4>(kOri) * Fvo.transpose();
        P.template middleCols<3>(kVel).noalias() += P.template middleCols<3>(kBga) * Fvg.transpose();
        P.template middleCols<3>(kVel).noalias() += P.template middleCols<3>(kBaa) * Fva.transpose();
        if (bat >= 0)
            P.template middleCols<3>(kVel).noalias() +=
                P.template middleCols<3>(bat) * F.template block<3, 3>(kVel, bat).transpose();
        columnWork_.noalias() = P.template middleCols<4>(kOri) * Foo.transpose();
        columnWork_.noalias() += P.template middleCols<3>(kBga) * Fog.transpose();
        P.template middleCols<4>(kOri) = columnWork_;
    }

    const Parameters& parameters_;
    const int stateSize_;
    const double noiseScaleSquared_;
    // Scratch for the ORI rows and columns, sized once.
    Eigen::Matrix<double, 4, Eigen::Dynamic> rowWork_;
    Eigen::Matrix<double, Eigen::Dynamic, 4> columnWork_;
    Eigen::Matrix<double, kNoiseCount, kNoiseCount> processNoise_;  // Qc, times noiseScale²
    MatrixN transition_;                                            // F of the last step
    NoiseJacobian noiseJacobian_;                                   // G of the last step
};

}  // namespace

EKFInertial::~EKFInertial() = default;

std::unique_ptr<EKFInertial> EKFInertial::build(
    int N, const Parameters& parameters, const Eigen::MatrixXd& covariance) {
    switch (N) {
        case 16: return std::make_unique<EKFInertialImpl<16>>(parameters, covariance);
        case 17: return std::make_unique<EKFInertialImpl<17>>(parameters, covariance);
        case 19: return std::make_unique<EKFInertialImpl<19>>(parameters, covariance);
        case 20: return std::make_unique<EKFInertialImpl<20>>(parameters, covariance);
        case 22: return std::make_unique<EKFInertialImpl<22>>(parameters, covariance);
        case 23: return std::make_unique<EKFInertialImpl<23>>(parameters, covariance);
        default: util::throwError("EKFInertial support not compiled for size %d.", N);
    }
}

}  // namespace odometry
