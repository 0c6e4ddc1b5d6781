// The residual kinds that have evaluators, as compile-time descriptions: kind
// number, residual size, parameter-block sizes, robust loss, and the call of
// the kind's evaluator in the common form
//   evaluate<T>(record, noise, values, residual, jacobians)
// (noise may be null for the kinds that do not read it). The evaluation frame
// (residual_evaluation.hpp), the factor store and the Ceres cost functions
// are written against this description, so a new kind plugs in with one
// specialisation of ResidualKind and one entry in BuiltResidualKinds.
#ifndef QUORVANE_SLAM_OPTIMIZATION_RESIDUAL_KINDS_HPP
#define QUORVANE_SLAM_OPTIMIZATION_RESIDUAL_KINDS_HPP

#include <array>
#include <cstddef>
#include <type_traits>

#include "slam/optimization/noise_parameters.hpp"
#include "slam/optimization/problem_adapter.hpp"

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

template <>
struct ResidualKind<slam::ProblemAdapter::ResidualBlock::ReprojectionError> {
    using Record = slam::ProblemAdapter::ResidualBlock::ReprojectionError;
    static constexpr int number = 0;
    static constexpr int residualSize = 2;
    using Blocks = BlockSizes<3, 4, 3, 3, 4>;
    static constexpr bool robust = true;

    // Without a projection, as the own solver and the Ceres cost function call it.
    template <typename T>
    static bool evaluate(const Record& record, const slam::optimization::NoiseParameters*, const double* const* values,
        T* residual, T* const* jacobians) {
        return record.evaluate<T>(nullptr, values, residual, jacobians);
    }
};

template <>
struct ResidualKind<slam::ProblemAdapter::ResidualBlock::ReprojectionErrorWithDepth> {
    using Record = slam::ProblemAdapter::ResidualBlock::ReprojectionErrorWithDepth;
    static constexpr int number = 1;
    static constexpr int residualSize = 3;
    using Blocks = BlockSizes<3, 4, 3>;
    static constexpr bool robust = true;

    template <typename T>
    static bool evaluate(const Record& record, const slam::optimization::NoiseParameters*, const double* const* values,
        T* residual, T* const* jacobians) {
        return record.evaluate<T>(values, residual, jacobians);
    }
};

template <typename... Kinds>
struct KindList {};

// Every kind the factor store holds and dispatches; any other kind number
// fails the store's check.
using BuiltResidualKinds = KindList<slam::ProblemAdapter::ResidualBlock::ReprojectionError,
    slam::ProblemAdapter::ResidualBlock::ReprojectionErrorWithDepth>;

template <typename Kind, typename List>
struct KindListContains;
template <typename Kind, typename... Kinds>
struct KindListContains<Kind, KindList<Kinds...>> : std::bool_constant<(std::is_same_v<Kind, Kinds> || ...)> {};

// Whether the factor store holds records of this type.
template <typename Kind>
constexpr bool isBuiltResidualKind = KindListContains<Kind, BuiltResidualKinds>::value;

}  // namespace aft

#endif
