#include "slam/optimization/ceres/generic_ceres_error_term.hpp"

namespace slam {
namespace optimization {

template class GenericCeresErrorTerm<ProblemAdapter::ResidualBlock::ReprojectionError, 3, 4, 3, 3, 4>;
template class GenericCeresErrorTerm<ProblemAdapter::ResidualBlock::ReprojectionErrorWithDepth, 3, 4, 3>;

}  // namespace optimization
}  // namespace slam
