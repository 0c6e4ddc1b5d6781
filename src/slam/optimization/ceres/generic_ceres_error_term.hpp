// Ceres cost functions over the double residual evaluators, so that the Ceres
// back end and the own solver minimise the same residuals with the same
// analytic Jacobians.
//
// GenericCeresErrorTerm<Kind, B1, ..., Bk> is a ceres::SizedCostFunction with
// the kind's residual size and block sizes B1..Bk (checked against the kind's
// description, residual_kinds.hpp). It holds a copy of the record's values
// (its block addresses cleared: the Ceres problem gets them separately) and
// forwards Ceres' parameter, residual and Jacobian arrays unchanged to the
// evaluator: row-major Jacobians with respect to the ambient coordinates, a
// quaternion block's four columns x, y, z, w (the problem's quaternion
// manifold reduces them), null Jacobian array or entries skipped.
// GenericCeresErrorTermWithNoiseParameters also passes a pointer to the noise
// parameters of the adapter that made it (which must outlive it), for the
// kinds weighted by them.
//
// makeCeresErrorTerm(record[, noise]) builds the member for a record type;
// the kinds weighted by the noise parameters (IMU factor, IMU-state prior,
// gauge fix) have only the member with them. The marginalisation prior has
// no Ceres cost function. The reprojection kinds are added to a problem with the Huber loss of
// threshold reprojectionHuberThreshold; the others without a loss.
#ifndef QUORVANE_SLAM_OPTIMIZATION_CERES_GENERIC_CERES_ERROR_TERM_HPP
#define QUORVANE_SLAM_OPTIMIZATION_CERES_GENERIC_CERES_ERROR_TERM_HPP

#include <memory>
#include <type_traits>

#include <ceres/sized_cost_function.h>

#include "slam/optimization/problem/noise_parameters.hpp"
#include "slam/optimization/residuals/residual_kinds.hpp"

namespace slam {
namespace optimization {

namespace detail {
// A copy of a record's values without its block addresses.
template <typename Kind>
Kind recordValues(const Kind& record) {
    Kind copy = record;
    for (double*& block : copy.parameterBlocks) block = nullptr;
    return copy;
}
}  // namespace detail

template <typename Kind, int... BlockSizes>
class GenericCeresErrorTerm : public ceres::SizedCostFunction<aft::ResidualKind<Kind>::residualSize, BlockSizes...> {
public:
    static_assert(std::is_same_v<aft::BlockSizes<BlockSizes...>, typename aft::ResidualKind<Kind>::Blocks>,
        "block sizes differ from the kind's");
    static_assert(!aft::ResidualKind<Kind>::needsNoiseParameters,
        "the kind reads the noise parameters: use GenericCeresErrorTermWithNoiseParameters");

    explicit GenericCeresErrorTerm(const Kind& record) : record_(detail::recordValues(record)) {}

    bool Evaluate(double const* const* parameters, double* residuals, double** jacobians) const override {
        return aft::ResidualKind<Kind>::template evaluate<double>(record_, nullptr, parameters, residuals, jacobians);
    }

private:
    Kind record_;
};

template <typename Kind, int... BlockSizes>
class GenericCeresErrorTermWithNoiseParameters
    : public ceres::SizedCostFunction<aft::ResidualKind<Kind>::residualSize, BlockSizes...> {
public:
    static_assert(std::is_same_v<aft::BlockSizes<BlockSizes...>, typename aft::ResidualKind<Kind>::Blocks>,
        "block sizes differ from the kind's");

    // Does not take ownership of `noise`.
    GenericCeresErrorTermWithNoiseParameters(const Kind& record, const NoiseParameters* noise)
        : record_(detail::recordValues(record)), noise_(noise) {}

    bool Evaluate(double const* const* parameters, double* residuals, double** jacobians) const override {
        return aft::ResidualKind<Kind>::template evaluate<double>(record_, noise_, parameters, residuals, jacobians);
    }

private:
    Kind record_;
    const NoiseParameters* noise_;
};

namespace detail {
template <typename Kind, typename Blocks>
struct CeresTerms;
template <typename Kind, int... Sizes>
struct CeresTerms<Kind, aft::BlockSizes<Sizes...>> {
    using Plain = GenericCeresErrorTerm<Kind, Sizes...>;
    using WithNoiseParameters = GenericCeresErrorTermWithNoiseParameters<Kind, Sizes...>;
};
}  // namespace detail

// The family member of a record type.
template <typename Kind>
using CeresErrorTermOf = typename detail::CeresTerms<Kind, typename aft::ResidualKind<Kind>::Blocks>::Plain;
template <typename Kind>
using CeresErrorTermWithNoiseParametersOf =
    typename detail::CeresTerms<Kind, typename aft::ResidualKind<Kind>::Blocks>::WithNoiseParameters;

template <typename Kind>
std::unique_ptr<CeresErrorTermOf<Kind>> makeCeresErrorTerm(const Kind& record) {
    return std::make_unique<CeresErrorTermOf<Kind>>(record);
}

// Keeps a pointer to `noise`, which must outlive the term.
template <typename Kind>
std::unique_ptr<CeresErrorTermWithNoiseParametersOf<Kind>> makeCeresErrorTerm(
    const Kind& record, const NoiseParameters& noise) {
    return std::make_unique<CeresErrorTermWithNoiseParametersOf<Kind>>(record, &noise);
}
template <typename Kind>
std::unique_ptr<CeresErrorTermWithNoiseParametersOf<Kind>> makeCeresErrorTerm(
    const Kind& record, const NoiseParameters&&) = delete;

extern template class GenericCeresErrorTerm<ProblemAdapter::ResidualBlock::ReprojectionError, 3, 4, 3, 3, 4>;
extern template class GenericCeresErrorTerm<ProblemAdapter::ResidualBlock::ReprojectionErrorWithDepth, 3, 4, 3>;
extern template class GenericCeresErrorTerm<ProblemAdapter::ResidualBlock::PoseGraphConstraint, 3, 4, 3, 4>;
extern template class GenericCeresErrorTerm<ProblemAdapter::ResidualBlock::RobustPoseGraphConstraint, 3, 4, 3, 4, 1>;
extern template class GenericCeresErrorTerm<ProblemAdapter::ResidualBlock::PositionPrior, 3>;
extern template class GenericCeresErrorTerm<ProblemAdapter::ResidualBlock::OrientationPrior, 4>;
extern template class GenericCeresErrorTerm<ProblemAdapter::ResidualBlock::PosePrior, 3, 4>;
extern template class GenericCeresErrorTerm<ProblemAdapter::ResidualBlock::AbsolutePositionPrior, 3, 4>;
extern template class GenericCeresErrorTerm<ImuBlock<aft::NonLinearRecoveredImuFactor>, 3, 4, 9, 3, 4, 9>;
extern template class GenericCeresErrorTerm<ProblemAdapter::ResidualBlock::VioFactor, 3, 4, 9, 3, 4, 9>;
extern template class GenericCeresErrorTerm<ProblemAdapter::ResidualBlock::GravityPrior, 4>;
extern template class GenericCeresErrorTermWithNoiseParameters<ProblemAdapter::ResidualBlock::ImuFactor, 3, 4, 9, 3, 4,
    9>;
extern template class GenericCeresErrorTermWithNoiseParameters<ProblemAdapter::ResidualBlock::ImuStatePrior, 9>;
extern template class GenericCeresErrorTermWithNoiseParameters<ProblemAdapter::ResidualBlock::GaugeFixConstraint, 4>;

}  // namespace optimization
}  // namespace slam

#endif
