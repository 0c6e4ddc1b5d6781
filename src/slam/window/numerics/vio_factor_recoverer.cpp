/*
 * Recovers one VIO factor between key frames F and T. The slice is copied into a private map,
 * optionally re-optimised, marginalised to an information prior on F and T, and projected by
 * vioFactorFromPrior onto the 26 factor coordinates. factorCoordinates runs the factor evaluator
 * itself, with identity weight and zero offset, to get those coordinates z and their Jacobian E.
 * The internal map, slice copy, keep list and prior persist in the recoverer and are overwritten
 * by each recover, so internalMap shows the last one.
 */
#include "slam/window/numerics/vio_factor_recoverer.hpp"

#include <array>
#include <utility>
#include <vector>

#include <Eigen/Cholesky>
#include <Eigen/Core>
#include <Eigen/QR>

#include "parameters/parameters.hpp"
#include "slam/map_optimizer/map_optimizer.hpp"
#include "slam/optimization/imu/imu_factor.hpp"
#include "slam/optimization/problem/problem_adapter.hpp"
#include "slam/optimization/residuals/quaternion_routines.hpp"

namespace aft {
namespace mapCullingHelpers {
namespace {

constexpr int kFactorSize = slam::VioFactorPayload::kSize;  // 26
constexpr int kTangentSize = 30;                            // two key frames of 15
using Vector26 = Eigen::Matrix<double, kFactorSize, 1>;
using Matrix26 = Eigen::Matrix<double, kFactorSize, kFactorSize>;
using Matrix26x30 = Eigen::Matrix<double, kFactorSize, kTangentSize>;

// Packs a key frame's IMU state in the evaluator's 9-value block order: velocity, gyroscope bias,
// accelerometer bias.
Eigen::Matrix<double, 9, 1> stateValues(const slam::KeyFrameImuState& s) {
    Eigen::Matrix<double, 9, 1> v;
    v << s.velocity, s.gyroscopeBias, s.accelerometerBias;
    return v;
}

// z(F, T) and E = ∂z/∂x in the prior's tangent order (T first), from the
// kind-12 evaluator itself with M = I and c = 0, so that the factor and its
// evaluation share one definition of z. Orientation columns are the
// evaluator's quaternion columns times the solver's plus-Jacobian.
void factorCoordinates(const util::SE3& from, const slam::KeyFrameImuState& fromState, const util::SE3& to,
    const slam::KeyFrameImuState& toState, const slam::VioFactorPayload& linearization, Vector26& z, Matrix26x30& E) {
    slam::ProblemAdapter::ResidualBlock::VioFactor coordinates;
    // Assigns only the payload part of the evaluator's record.
    static_cast<slam::VioFactorPayload&>(coordinates) = linearization;
    coordinates.motionJacobian.setIdentity();
    coordinates.residualOffset.setZero();

    const Eigen::Matrix<double, 9, 1> fromValues = stateValues(fromState), toValues = stateValues(toState);
    // coeffs() is (x, y, z, w), the orientation block layout the evaluator reads.
    const Eigen::Vector4d qF = from.rotation.coeffs(), qT = to.rotation.coeffs();
    const std::array<const double*, 6> values = {
        from.translation.data(), qF.data(), fromValues.data(), to.translation.data(), qT.data(), toValues.data()};
    Eigen::Matrix<double, kFactorSize, 3, Eigen::RowMajor> dpF, dpT;
    Eigen::Matrix<double, kFactorSize, 4, Eigen::RowMajor> dqF, dqT;
    Eigen::Matrix<double, kFactorSize, 9, Eigen::RowMajor> dsF, dsT;
    const std::array<double*, 6> jacobians = {dpF.data(), dqF.data(), dsF.data(), dpT.data(), dqT.data(), dsT.data()};
    coordinates.evaluate<double>(values.data(), z.data(), jacobians.data());

    // Reorders the columns to T first, then F, matching the keep order in recover; each 26 x 4
    // quaternion block times the 4 x 3 plus-Jacobian yields 3 tangent columns, for 30 in all.
    E << dpT, dqT * quaternionPlusJacobian<double>(qT), dsT, dpF, dqF * quaternionPlusJacobian<double>(qF), dsF;
}

class VioFactorRecovererImpl : public VioFactorRecoverer {
public:
    // parameters_ is declared before optimizer_ and scale_, so it is initialised first and the
    // optimiser is built on the member copy it keeps a reference into.
    explicit VioFactorRecovererImpl(const odometry::Parameters& parameters)
        : parameters_(withRecoverySolver(parameters)),
          optimizer_(slam::MapOptimizer::build(parameters_, slam::MapOptimizer::OWN_SCHUR)),
          scale_(4.0 * static_cast<double>(parameters_.slam.poseGraphPositionScale)) {}

    bool recover(slam::Map& map, const slam::MapSlice& slice, int fromId, int toId, slam::VioFactorPayload& out,
        util::SE3* toPose, bool optimize) override {
        // T first, then F: the order of the prior's 30 tangent values, which E's columns follow.
        keep_ = {{slam::VariableId::KEY_FRAME, toId}, {slam::VariableId::KEY_FRAME, fromId}};
        if (!internal_) internal_ = slam::Map::build();
        slam::MapSlice::extractSubmap(slice, map, *internal_);
        // Inverse of the scaling applied to the recovered factor below.
        scaleVioFactors(1.0 / scale_);

        if (optimize) {
            // Works on a copy so the caller's slice keeps its reference key frame and orientation
            // setting; the marginalisation below still uses the caller's slice.
            optimizeSlice_ = slice;
            optimizeSlice_.referenceKeyFrame = fromId;
            optimizeSlice_.fixReferenceOrientation = false;
            // Only a FAILED result aborts; any other outcome continues.
            if (optimizer_->optimize(*internal_, &optimizeSlice_) == slam::MapOptimizer::FAILED) return false;
        }
        // Read after any re-optimisation and before marginalisation.
        if (toPose != nullptr) *toPose = internal_->keyFrame(toId, false).mapPose;

        const float damping = parameters_.slam.vioFactorDamping;
        if (!optimizer_->marginalize(*internal_, &slice, keep_, damping, &prior_)) return false;
        if (prior_.matrix.rows() != kTangentSize || prior_.matrix.cols() != kTangentSize ||
            prior_.vector.size() != kTangentSize) {
            return false;  // F or T without an IMU state: no VIO factor
        }
        slam::VioFactorPayload factor;
        if (!vioFactorFromPrior(internal_->keyFrame(fromId, false).mapPose, internal_->imuState(fromId),
                internal_->keyFrame(toId, false).mapPose, internal_->imuState(toId), prior_, factor)) {
            return false;
        }
        factor.motionJacobian *= scale_;
        factor.residualOffset *= scale_;
        out = factor;
        return true;
    }

    const slam::Map* internalMap() const override { return internal_.get(); }

private:
    // Takes the parameters by value and returns the copy with the recovery iteration limit and an
    // initial damping of 1e-4.
    static odometry::Parameters withRecoverySolver(odometry::Parameters parameters) {
        parameters.slam.solverMaxIterations = parameters.slam.vioSolverMaxIterations;
        parameters.slam.solverInitialDamping = 1e-4f;
        return parameters;
    }

    // Multiplies R and e of every VIO-factor link of the internal map.
    void scaleVioFactors(double factor) {
        // Keys are collected first and the links changed afterwards through odometryLink, so the
        // loop over odometryLinks() only reads.
        std::vector<std::pair<int, int>> keys;
        for (const auto& [key, link] : internal_->odometryLinks()) {
            if (link.kind == slam::KeyFrameLink::VIO_FACTOR) keys.push_back(key);
        }
        for (const auto& [a, b] : keys) {
            slam::VioFactorPayload& f = internal_->odometryLink(a, b).vioFactor;
            f.motionJacobian *= factor;
            f.residualOffset *= factor;
        }
    }

    odometry::Parameters parameters_;  // the optimiser keeps a reference to its SLAM group
    std::unique_ptr<slam::MapOptimizer> optimizer_;
    double scale_;
    std::vector<slam::VariableId> keep_;
    slam::MarginalizationPrior prior_;
    slam::MapSlice optimizeSlice_;
    std::unique_ptr<slam::Map> internal_;
};

}  // namespace

bool vioFactorFromPrior(const util::SE3& fromPose, const slam::KeyFrameImuState& fromState, const util::SE3& toPose,
    const slam::KeyFrameImuState& toState, const slam::MarginalizationPrior& prior, slam::VioFactorPayload& out) {
    slam::VioFactorPayload factor;
    const Eigen::Vector4d qF = fromPose.rotation.coeffs();
    factor.referenceRotation = quaternionProduct<double>(quaternionConjugate<double>(qF), toPose.rotation.coeffs());
    // World down (0, 0, −1) expressed in F's frame.
    factor.gravityTangentBasis = tangentBasis(quaternionRotateInverse<double>(qF, Eigen::Vector3d(0, 0, -1)));

    Vector26 z0;
    Matrix26x30 E;
    factorCoordinates(fromPose, fromState, toPose, toState, factor, z0, E);

    // A = (Eᵀ)⁺, the 26 x 30 least-squares solution of Eᵀ·A = I30 (Householder
    // QR of Eᵀ), so that A·Eᵀ = I26.
    const Matrix26x30 A = E.transpose().householderQr().solve(Eigen::Matrix<double, 30, 30>::Identity());
    // If H depends on δ only through E·δ, that is H = Eᵀ·H₂₆·E, then A·H·Aᵀ recovers H₂₆ exactly,
    // because A·Eᵀ = I.
    const Matrix26 H26 = A * prior.matrix * A.transpose();
    const Vector26 b26 = A * prior.vector;

    // Symmetrised against rounding before the Cholesky factorisation, which fails when H₂₆ is not
    // positive definite.
    const Eigen::LLT<Matrix26> llt(0.5 * (H26 + H26.transpose()));
    if (llt.info() != Eigen::Success) return false;
    const Matrix26 L = llt.matrixL();
    factor.motionJacobian = L.transpose();
    factor.residualOffset = -L.triangularView<Eigen::Lower>().solve(b26) - factor.motionJacobian * z0;
    if (!factor.motionJacobian.allFinite() || !factor.residualOffset.allFinite()) return false;
    out = factor;
    return true;
}

VioFactorRecoverer::~VioFactorRecoverer() = default;

std::unique_ptr<VioFactorRecoverer> VioFactorRecoverer::build(const odometry::Parameters& parameters) {
    return std::make_unique<VioFactorRecovererImpl>(parameters);
}

}  // namespace mapCullingHelpers
}  // namespace aft
