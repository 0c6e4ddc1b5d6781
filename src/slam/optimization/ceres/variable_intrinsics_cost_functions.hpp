// Ceres cost functions of the two reprojection records whose camera
// intrinsics may be optimised:
//  - the depth-aided residual with a fixed camera pose
//    (ReprojectionErrorWithDepthAndIntrinsics): 3 residuals over the
//    key-frame position (3), key-frame orientation (4) and point (3), and the
//    camera intrinsics (N = 3 or 4) when the record has a projection;
//  - kind 0 through a projection (ReprojectionErrorWithVariableCamera):
//    2 residuals over the key-frame position and orientation, the point, the
//    camera position and orientation and the intrinsics (N = 3 or 4).
// Each holds a copy of its record's values (the projection and the image
// info it points to are not owned and must outlive the cost function) and
// evaluates the record's double evaluator with Ceres' arrays unchanged, as
// the cost functions of generic_ceres_error_term.hpp do. The Ceres back end
// adds both with its Huber loss.
#ifndef QUORVANE_SLAM_OPTIMIZATION_CERES_VARIABLE_INTRINSICS_COST_FUNCTIONS_HPP
#define QUORVANE_SLAM_OPTIMIZATION_CERES_VARIABLE_INTRINSICS_COST_FUNCTIONS_HPP

#include <memory>

#include <ceres/cost_function.h>

#include "slam/optimization/problem/problem_adapter.hpp"

namespace slam {
namespace optimization {

// By the record's intrinsicCount: 0 (three blocks), 3 or 4 (four blocks).
// Any other count throws "Quorvane error: unsupported number of intrinsics
// %d", and a projection that is missing (or present with count 0), or reads
// another number of intrinsics, "Quorvane error: projection of %d intrinsics
// for a record of %d"; nothing is allocated then.
std::unique_ptr<ceres::CostFunction> makeDepthAndIntrinsicsCostFunction(
    const ProblemAdapter::ResidualBlock::ReprojectionErrorWithDepthAndIntrinsics& record);

// By the record's intrinsicCount, 3 or 4; refusals as above.
std::unique_ptr<ceres::CostFunction> makeVariableCameraCostFunction(
    const ProblemAdapter::ResidualBlock::ReprojectionErrorWithVariableCamera& record);

}  // namespace optimization
}  // namespace slam

#endif
