/*
 * Explicitly instantiates each Ceres cost-function template named in the header's extern template
 * declarations, so other translation units do not instantiate them again. Each block-size list
 * must match the kind's own list, which the class's static_assert checks: 3 for a position or
 * point, 4 for a quaternion, 9 for an IMU state and 1 for a switch weight.
 */
#include "slam/optimization/ceres/generic_ceres_error_term.hpp"

namespace slam {
namespace optimization {

template class GenericCeresErrorTerm<ProblemAdapter::ResidualBlock::ReprojectionError, 3, 4, 3, 3, 4>;
template class GenericCeresErrorTerm<ProblemAdapter::ResidualBlock::ReprojectionErrorWithDepth, 3, 4, 3>;
template class GenericCeresErrorTerm<ProblemAdapter::ResidualBlock::PoseGraphConstraint, 3, 4, 3, 4>;
template class GenericCeresErrorTerm<ProblemAdapter::ResidualBlock::RobustPoseGraphConstraint, 3, 4, 3, 4, 1>;
template class GenericCeresErrorTerm<ProblemAdapter::ResidualBlock::PositionPrior, 3>;
template class GenericCeresErrorTerm<ProblemAdapter::ResidualBlock::OrientationPrior, 4>;
template class GenericCeresErrorTerm<ProblemAdapter::ResidualBlock::PosePrior, 3, 4>;
template class GenericCeresErrorTerm<ProblemAdapter::ResidualBlock::AbsolutePositionPrior, 3, 4>;
template class GenericCeresErrorTerm<ImuBlock<aft::NonLinearRecoveredImuFactor>, 3, 4, 9, 3, 4, 9>;
template class GenericCeresErrorTerm<ProblemAdapter::ResidualBlock::VioFactor, 3, 4, 9, 3, 4, 9>;
template class GenericCeresErrorTerm<ProblemAdapter::ResidualBlock::GravityPrior, 4>;
// The three noise-weighted kinds exist only in the variant that holds a noise pointer, because the
// plain template's static_assert rejects any kind that reads the noise parameters.
template class GenericCeresErrorTermWithNoiseParameters<ProblemAdapter::ResidualBlock::ImuFactor, 3, 4, 9, 3, 4, 9>;
template class GenericCeresErrorTermWithNoiseParameters<ProblemAdapter::ResidualBlock::ImuStatePrior, 9>;
template class GenericCeresErrorTermWithNoiseParameters<ProblemAdapter::ResidualBlock::GaugeFixConstraint, 4>;

}  // namespace optimization
}  // namespace slam
