// The residual kinds that have evaluators, as compile-time descriptions: kind
// number, residual size, parameter-block sizes, robust loss, whether the
// noise parameters weight it, and the call of the kind's evaluator in the
// common form
//   evaluate<T>(record, noise, values, residual, jacobians)
// (noise may be null for the kinds that do not read it). The evaluation frame
// (residual_evaluation.hpp), the factor store and the Ceres cost functions
// are written against this description, so a new kind plugs in with one
// specialisation of ResidualKind and one entry in BuiltResidualKinds.
#ifndef QUORVANE_SLAM_OPTIMIZATION_RESIDUALS_RESIDUAL_KINDS_HPP
#define QUORVANE_SLAM_OPTIMIZATION_RESIDUALS_RESIDUAL_KINDS_HPP

#include <array>
#include <cstddef>
#include <type_traits>

#include "slam/optimization/problem/noise_parameters.hpp"
#include "slam/optimization/problem/problem_adapter.hpp"

namespace aft {

// Ambient sizes of a kind's parameter blocks, in block order.
template <int... Sizes>
struct BlockSizes {
    static constexpr int count = sizeof...(Sizes);
    static constexpr std::array<int, count> sizes = {Sizes...};
    static constexpr int total = (Sizes + ...);
    // offsets[i]: sum of the sizes before block i.
    static constexpr std::array<int, count> offsets = [] {
        std::array<int, count> out{};
        int sum = 0;
        for (std::size_t i = 0; i < out.size(); ++i) {
            out[i] = sum;
            sum += sizes[i];
        }
        return out;
    }();
};

template <typename Kind>
struct ResidualKind;  // specialised for every kind with an evaluator

// The description of a kind whose evaluator is the record's
// evaluate<T>(values, residual, jacobians), or with NoiseWeighted its
// evaluate<T>(noise, values, residual, jacobians) (noise must not be null
// then). Members every description has:
//   number, residualSize, Blocks   kind number, rows, ambient block sizes
//   robust                 the frame applies the Huber loss (kinds 0, 1)
//   needsNoiseParameters   the evaluator reads the noise parameters, so its
//                          Ceres cost function carries them
//   silentWhenConstant     with every block constant the frame sends
//                          nothing at all (otherwise an empty bracket)
template <typename Record, int Number, int Rows, typename BlockList, bool NoiseWeighted = false>
struct ResidualKindOf {
    static constexpr int number = Number;
    static constexpr int residualSize = Rows;
    using Blocks = BlockList;
    static constexpr bool robust = false;
    static constexpr bool needsNoiseParameters = NoiseWeighted;
    static constexpr bool silentWhenConstant = false;

    template <typename T>
    static bool evaluate(const Record& record, const slam::optimization::NoiseParameters* noise,
        const double* const* values, T* residual, T* const* jacobians) {
        if constexpr (NoiseWeighted) {
            return record.template evaluate<T>(*noise, values, residual, jacobians);
        } else {
            return record.template evaluate<T>(values, residual, jacobians);
        }
    }
};

using ResidualRecords = slam::ProblemAdapter::ResidualBlock;
using RecoveredImuFactorBlock = slam::optimization::ImuBlock<NonLinearRecoveredImuFactor>;

template <>
struct ResidualKind<ResidualRecords::ReprojectionError>
    : ResidualKindOf<ResidualRecords::ReprojectionError, 0, 2, BlockSizes<3, 4, 3, 3, 4>> {
    static constexpr bool robust = true;

    // Without a projection, as the own solver and the Ceres cost function call it.
    template <typename T>
    static bool evaluate(const ResidualRecords::ReprojectionError& record, const slam::optimization::NoiseParameters*,
        const double* const* values, T* residual, T* const* jacobians) {
        return record.evaluate<T>(nullptr, values, residual, jacobians);
    }
};

template <>
struct ResidualKind<ResidualRecords::ReprojectionErrorWithDepth>
    : ResidualKindOf<ResidualRecords::ReprojectionErrorWithDepth, 1, 3, BlockSizes<3, 4, 3>> {
    static constexpr bool robust = true;
};

template <>
struct ResidualKind<ResidualRecords::PoseGraphConstraint>
    : ResidualKindOf<ResidualRecords::PoseGraphConstraint, 4, 6, BlockSizes<3, 4, 3, 4>> {};

template <>
struct ResidualKind<ResidualRecords::RobustPoseGraphConstraint>
    : ResidualKindOf<ResidualRecords::RobustPoseGraphConstraint, 5, 7, BlockSizes<3, 4, 3, 4, 1>> {};

template <>
struct ResidualKind<ResidualRecords::PositionPrior>
    : ResidualKindOf<ResidualRecords::PositionPrior, 6, 3, BlockSizes<3>> {
    static constexpr bool silentWhenConstant = true;
};

template <>
struct ResidualKind<ResidualRecords::OrientationPrior>
    : ResidualKindOf<ResidualRecords::OrientationPrior, 7, 4, BlockSizes<4>> {
    static constexpr bool silentWhenConstant = true;
};

template <>
struct ResidualKind<ResidualRecords::PosePrior> : ResidualKindOf<ResidualRecords::PosePrior, 8, 6, BlockSizes<3, 4>> {};

template <>
struct ResidualKind<ResidualRecords::AbsolutePositionPrior>
    : ResidualKindOf<ResidualRecords::AbsolutePositionPrior, 9, 3, BlockSizes<3, 4>> {};

template <>
struct ResidualKind<ResidualRecords::ImuFactor>
    : ResidualKindOf<ResidualRecords::ImuFactor, 10, 15, BlockSizes<3, 4, 9, 3, 4, 9>, true> {};

template <>
struct ResidualKind<RecoveredImuFactorBlock>
    : ResidualKindOf<RecoveredImuFactorBlock, 11, 15, BlockSizes<3, 4, 9, 3, 4, 9>> {
    template <typename T>
    static bool evaluate(const RecoveredImuFactorBlock& record, const slam::optimization::NoiseParameters*,
        const double* const* values, T* residual, T* const* jacobians) {
        return record.factor.evaluate<T>(values, residual, jacobians);
    }
};

template <>
struct ResidualKind<ResidualRecords::VioFactor>
    : ResidualKindOf<ResidualRecords::VioFactor, 12, 26, BlockSizes<3, 4, 9, 3, 4, 9>> {};

template <>
struct ResidualKind<ResidualRecords::ImuStatePrior>
    : ResidualKindOf<ResidualRecords::ImuStatePrior, 13, 9, BlockSizes<9>, true> {
    static constexpr bool silentWhenConstant = true;
};

template <>
struct ResidualKind<ResidualRecords::GravityPrior>
    : ResidualKindOf<ResidualRecords::GravityPrior, 14, 2, BlockSizes<4>> {};

template <>
struct ResidualKind<ResidualRecords::GaugeFixConstraint>
    : ResidualKindOf<ResidualRecords::GaugeFixConstraint, 16, 1, BlockSizes<4>, true> {};

template <typename... Kinds>
struct KindList {};

// Every kind the factor store holds and dispatches; any other kind number
// but the marginalisation prior's (17, kept apart) fails the store's check.
using BuiltResidualKinds = KindList<ResidualRecords::ReprojectionError, ResidualRecords::ReprojectionErrorWithDepth,
    ResidualRecords::PoseGraphConstraint, ResidualRecords::RobustPoseGraphConstraint, ResidualRecords::PositionPrior,
    ResidualRecords::OrientationPrior, ResidualRecords::PosePrior, ResidualRecords::AbsolutePositionPrior,
    ResidualRecords::ImuFactor, RecoveredImuFactorBlock, ResidualRecords::VioFactor, ResidualRecords::ImuStatePrior,
    ResidualRecords::GravityPrior, ResidualRecords::GaugeFixConstraint>;

template <typename Kind, typename List>
struct KindListContains;
template <typename Kind, typename... Kinds>
struct KindListContains<Kind, KindList<Kinds...>> : std::bool_constant<(std::is_same_v<Kind, Kinds> || ...)> {};

// Whether the factor store holds records of this type.
template <typename Kind>
constexpr bool isBuiltResidualKind = KindListContains<Kind, BuiltResidualKinds>::value;

}  // namespace aft

#endif
