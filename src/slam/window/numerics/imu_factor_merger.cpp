/*
 * Merges two consecutive IMU factors by stacking their linearisations in a QR system over three
 * key frames and eliminating the middle one. Each entry point builds three linearisation states,
 * either from the current poses or from the current positions with the factors' own orientations.
 * mergeInto then clears the system, writes both factors' rows, runs five eliminations and reads
 * the remaining rows as an AbsoluteLinearImuFactor. merge and mergeRelative pass those rows,
 * through imuFactorInput and the members stage1_ and residual_, to a rebuild into their own factor
 * kind, while mergeAbsolute returns them as they are.
 */
#include "slam/window/numerics/imu_factor_merger.hpp"

#include <array>
#include <type_traits>

#include <Eigen/Core>

#include "slam/optimization/imu/block_qr.hpp"
#include "slam/optimization/imu/imu_factor.hpp"
#include "slam/optimization/residuals/quaternion_routines.hpp"

namespace aft {
namespace {

// 3 position, 3 rotation tangent and 9 IMU values (velocity, gyroscope bias, accelerometer bias)
// per key frame.
constexpr int kStateSize = 15;  // tangent values of one key frame
// One factor's row count, also the number of merged rows read back after elimination.
constexpr int kSecondFactorRows = 15;

// The linearisation state of one key frame: a pose copy and its IMU state.
struct LinearizationState {
    // A copy, so factorOrientationStates can replace the rotation without touching the request.
    util::SE3 pose;
    const slam::KeyFrameImuState* imu = nullptr;
    Eigen::Matrix<double, 9, 1> imuValues;

    LinearizationState(const util::SE3& p, const slam::KeyFrameImuState& state) : pose(p), imu(&state) {
        imuValues << state.velocity, state.gyroscopeBias, state.accelerometerBias;
    }
    // Mutable pointer to the pose copy's four quaternion coefficients, passed to the factor as its
    // orientation parameter block.
    double* orientation() { return pose.rotation.coeffs().data(); }
    Eigen::Vector4d orientationCoefficients() const { return pose.rotation.coeffs(); }
};

// Row-major outputs of one factor evaluation.
struct FactorLinearization {
    Vector15 residual;
    // Index 0 is the start key frame, 1 the end; row-major to match the raw Jacobian pointers
    // handed to evaluate.
    Eigen::Matrix<double, 15, 3, Eigen::RowMajor> dPosition[2];
    Eigen::Matrix<double, 15, 4, Eigen::RowMajor> dOrientation[2];
    Eigen::Matrix<double, 15, 9, Eigen::RowMajor> dImuState[2];
};

template <typename Factor>
void linearize(const Factor& factor, LinearizationState& i, LinearizationState& j, FactorLinearization& out) {
    // Six parameter blocks: position, orientation quaternion and IMU values of i, then the same
    // for j; jacobians follows the same order.
    const std::array<const double*, 6> values = {i.pose.translation.data(), i.orientation(), i.imuValues.data(),
        j.pose.translation.data(), j.orientation(), j.imuValues.data()};
    const std::array<double*, 6> jacobians = {out.dPosition[0].data(), out.dOrientation[0].data(),
        out.dImuState[0].data(), out.dPosition[1].data(), out.dOrientation[1].data(), out.dImuState[1].data()};
    // The nonlinear factor's evaluate is a template, so the scalar type is named explicitly.
    if constexpr (std::is_same_v<Factor, NonLinearRecoveredImuFactor>) {
        factor.template evaluate<double>(values.data(), out.residual.data(), jacobians.data());
    } else {
        factor.evaluate(values.data(), out.residual.data(), jacobians.data());
    }
}

Eigen::Vector4d linearizationOrientation(const AbsoluteLinearImuFactor& f, bool end) {
    return end ? f.endOrientation : f.startOrientation;
}
Eigen::Vector4d linearizationOrientation(const RelativeLinearImuFactor& f, bool end) {
    return end ? f.endOrientation : f.startOrientation;
}

class ImuFactorMergerImpl : public ImuFactorMerger {
public:
    ImuFactorMergerImpl() : qr_(QRSystem::build()) {}

    // The rebuilt factors take the merged rows' right-hand side s, their
    // residual at the linearisation states (for merge the current ones).
    bool merge(
        const ImuFactorMergeRequest<NonLinearRecoveredImuFactor>& request, NonLinearRecoveredImuFactor& out) override {
        std::array<LinearizationState, 3> states = currentStates(request);
        AbsoluteLinearImuFactor merged;
        if (!mergeInto(request, states, merged)) return false;
        // rightHandSide is read after mergeInto, so it holds the eliminated rows' right-hand side.
        makeImuFactor(imuFactorInput(merged, request, qr_->rightHandSide(kSecondFactorRows)), out);
        return true;
    }

    bool mergeRelative(
        const ImuFactorMergeRequest<RelativeLinearImuFactor>& request, RelativeLinearImuFactor& out) override {
        std::array<LinearizationState, 3> states = factorOrientationStates(request);
        AbsoluteLinearImuFactor merged;
        if (!mergeInto(request, states, merged)) return false;
        makeImuFactorLinearization(imuFactorInput(merged, request, qr_->rightHandSide(kSecondFactorRows)), out);
        return true;
    }

    bool mergeAbsolute(
        const ImuFactorMergeRequest<AbsoluteLinearImuFactor>& request, AbsoluteLinearImuFactor& out) override {
        std::array<LinearizationState, 3> states = factorOrientationStates(request);
        // No rebuild: the eliminated rows are the result, so deltaTime is not read.
        return mergeInto(request, states, out);
    }

private:
    template <typename Factor>
    static std::array<LinearizationState, 3> currentStates(const ImuFactorMergeRequest<Factor>& r) {
        return {LinearizationState(r.pose0, r.state0), LinearizationState(r.pose1, r.state1),
            LinearizationState(r.pose2, r.state2)};
    }

    // Current positions, the factors' linearisation orientations.
    template <typename Factor>
    static std::array<LinearizationState, 3> factorOrientationStates(const ImuFactorMergeRequest<Factor>& r) {
        std::array<LinearizationState, 3> states = currentStates(r);
        const Eigen::Vector4d orientations[3] = {linearizationOrientation(r.first, false),
            linearizationOrientation(r.first, true), linearizationOrientation(r.second, true)};
        // Only rotations change. states[1] takes the first factor's end orientation, not the
        // second factor's start.
        for (int m = 0; m < 3; ++m) states[m].pose.rotation.coeffs() = orientations[m];
        return states;
    }

    template <typename Factor>
    bool mergeInto(const ImuFactorMergeRequest<Factor>& request, std::array<LinearizationState, 3>& states,
        AbsoluteLinearImuFactor& out) {
        qr_->clear();
        // Factor 0 fills rows 0-14 over k0 (columns 0-14) and k1 (15-29); factor 1 fills rows
        // 15-29 over k1 and k2 (30-44).
        addFactorRows(request.first, 0, states[0], states[1], 0, 1);
        addFactorRows(request.second, 1, states[1], states[2], 1, 2);
        if (!eliminateMiddleKeyFrame()) return false;
        extractMergedFactor(states, out);
        return true;
    }

    // Writes the factor's linearisation into row block f, over the columns
    // of key frames m and n, every 3 x 3 block (zeros included).
    template <typename Factor>
    void addFactorRows(const Factor& factor, int f, LinearizationState& i, LinearizationState& j, int m, int n) {
        FactorLinearization lin;
        linearize(factor, i, j, lin);
        // Rotation-tangent Jacobians J_θ = J_q·Q(q), Q the solver's plus-Jacobian.
        const Eigen::Matrix<double, 15, 3> dTheta[2] = {
            lin.dOrientation[0] * quaternionPlusJacobian<double>(i.orientationCoefficients()),
            lin.dOrientation[1] * quaternionPlusJacobian<double>(j.orientationCoefficients())};
        // Key frame m's columns start at 15m, e.g. 15 for k1.
        const int columns[2] = {kStateSize * m, kStateSize * n};
        for (int g = 0; g < 5; ++g) {
            // Group g of factor f starts at row 15f + 3g, e.g. row 21 for f = 1, g = 2. For both
            // key frames, each group writes position at offset 0, rotation at 3 and the three
            // IMU-value blocks at 6, 9 and 12, zeros included, plus its three residuals as
            // right-hand side.
            const int row = kStateSize * f + 3 * g;
            for (int side = 0; side < 2; ++side) {
                qr_->addBlock(row, columns[side], lin.dPosition[side].middleRows<3>(3 * g));
                qr_->addBlock(row, columns[side] + 3, dTheta[side].middleRows<3>(3 * g));
                for (int h = 0; h < 3; ++h) {
                    qr_->addBlock(row, columns[side] + 6 + 3 * h, lin.dImuState[side].block<3, 3>(3 * g, 3 * h));
                }
            }
            qr_->setRightHandSide(row, lin.residual.segment<3>(3 * g));
        }
    }

    // k1's column groups against the second factor's row groups: position
    // with rows 0-2, accelerometer bias 9-11, gyroscope bias 12-14, velocity
    // 3-5, rotation 6-8.
    bool eliminateMiddleKeyFrame() {
        // Each pair is a column of k1 and a row of the second factor: {24, 27} pairs column 15 + 9
        // (gyroscope bias) with rows 27-29, which are that factor's rows 12-14.
        constexpr int kPivots[5][2] = {{15, 15}, {24, 27}, {27, 24}, {18, 21}, {21, 18}};
        for (const auto& pivot : kPivots) {
            if (!qr_->eliminate(pivot[0], pivot[1], true, false)) return false;
        }
        return true;
    }

    // The 15 remaining rows over k0 (columns 0-14) and k2 (30-44) as
    // r = J·x + c, with c such that r equals the rows' right-hand side s at
    // the linearisation states (where δθ = 0).
    void extractMergedFactor(const std::array<LinearizationState, 3>& states, AbsoluteLinearImuFactor& out) {
        // Column offset 0 of the merged rows gives k0's Jacobian and offset 30 gives k2's.
        out.jacobian.leftCols<kStateSize>() = qr_->denseBlock(0, kSecondFactorRows, kStateSize);
        out.jacobian.rightCols<kStateSize>() = qr_->denseBlock(2 * kStateSize, kSecondFactorRows, kStateSize);
        const Vector15 s = qr_->rightHandSide(kSecondFactorRows);
        // Rotation slots stay zero because the rotation tangent is zero at the linearisation
        // states, while positions and IMU values enter as values. Example: where J·x is 2 and s is
        // 5 in a row, c there is 3.
        Eigen::Matrix<double, 30, 1> x = Eigen::Matrix<double, 30, 1>::Zero();
        x << states[0].pose.translation, Eigen::Vector3d::Zero(), states[0].imuValues, states[2].pose.translation,
            Eigen::Vector3d::Zero(), states[2].imuValues;
        out.residualOffset = s - out.jacobian * x;
        // The linearisation orientations of k0 and k2 travel with the rows, since δθ is measured
        // from them.
        out.startOrientation = states[0].orientationCoefficients();
        out.endOrientation = states[2].orientationCoefficients();
    }

    // The rebuild's input: the merged rows as a stage-1 factor over the
    // request's k0 and k2 with the residual s at the linearisation states.
    template <typename Factor>
    ImuFactorInput imuFactorInput(
        const AbsoluteLinearImuFactor& merged, const ImuFactorMergeRequest<Factor>& r, const Vector15& residual) {
        // stage1_ and residual_ are members because input keeps pointers to them; input stays
        // valid only until the next call on this merger and only while the request's poses and
        // states live.
        stage1_.startOrientation = merged.startOrientation;
        stage1_.endOrientation = merged.endOrientation;
        stage1_.startJacobian = merged.jacobian.leftCols<kStateSize>();
        stage1_.endJacobian = merged.jacobian.rightCols<kStateSize>();
        stage1_.constant = merged.residualOffset;
        residual_ = residual;
        ImuFactorInput input;
        input.jacobians = &stage1_;
        // Only k0 and k2 enter the rebuild; k1's pose and state were used only for linearisation.
        input.startPose = &r.pose0;
        input.endPose = &r.pose2;
        input.startImuState = &r.state0;
        input.endImuState = &r.state2;
        input.deltaTime = r.deltaTime;
        input.residual = residual_.data();
        return input;
    }

    std::unique_ptr<QRSystem> qr_;
    ImuFactorJacobians stage1_;
    Vector15 residual_;
};

}  // namespace

std::unique_ptr<ImuFactorMerger> ImuFactorMerger::build() { return std::make_unique<ImuFactorMergerImpl>(); }

}  // namespace aft
