/*
 * Builds the Ceres cost functions for the two reprojection records that carry intrinsics. The
 * record's intrinsic count picks a fixed-size instantiation of one template, which evaluates the
 * record directly. The count and the projection are checked against each other before anything is
 * allocated, so a refused record throws without building anything.
 */
#include "slam/optimization/ceres/variable_intrinsics_cost_functions.hpp"

#include <ceres/sized_cost_function.h>

#include "slam/optimization/ceres/generic_ceres_error_term.hpp"
#include "util/error.hpp"

namespace slam {
namespace optimization {
namespace {

using DepthRecord = ProblemAdapter::ResidualBlock::ReprojectionErrorWithDepthAndIntrinsics;
using VariableCameraRecord = ProblemAdapter::ResidualBlock::ReprojectionErrorWithVariableCamera;

// A copy of the record's values, evaluated by the record's double evaluator.
template <typename Record, int Residuals, int... BlockSizes>
class RecordCostFunction final : public ceres::SizedCostFunction<Residuals, BlockSizes...> {
public:
    // The block addresses are cleared because Ceres passes the parameter arrays to Evaluate
    // itself.
    explicit RecordCostFunction(const Record& record) : record_(detail::recordValues(record)) {}

    bool Evaluate(double const* const* parameters, double* residuals, double** jacobians) const override {
        // Returns the evaluator's result unchanged, so a false from the evaluator tells Ceres that
        // the evaluation failed.
        return record_.template evaluate<double>(parameters, residuals, jacobians);
    }

private:
    Record record_;
};

using ErrDepthAndZeroVariableIntrinsics = RecordCostFunction<DepthRecord, 3, 3, 4, 3>;
template <int N>
using ErrDepthAndVariableIntrinsics = RecordCostFunction<DepthRecord, 3, 3, 4, 3, N>;
template <int N>
using ReprojectionErrorWithVariableCamera = RecordCostFunction<VariableCameraRecord, 2, 3, 4, 3, 3, 4, N>;

[[noreturn]] void refuseCount(int count) { util::throwError("unsupported number of intrinsics %d", count); }

// The projection must be there exactly with intrinsics and read as many.
void checkProjection(const CameraProjection* projection, int count) {
    const int projected = projection != nullptr ? projection->intrinsicCount() : 0;
    // Worked cases: a null projection with count 0 passes (0 == 0). A null projection with count 3
    // throws on the first clause. A projection that reads 4 intrinsics with count 3 throws on 4 !=
    // 3.
    if ((projection != nullptr) != (count != 0) || projected != count) {
        util::throwError("projection of %d intrinsics for a record of %d", projected, count);
    }
}

}  // namespace

std::unique_ptr<ceres::CostFunction> makeDepthAndIntrinsicsCostFunction(const DepthRecord& record) {
    const int count = record.intrinsicCount;
    // Count 0 is accepted here because the depth record may have no intrinsics block. The count is
    // checked before the projection, so an odd count is reported as unsupported.
    if (count != 0 && count != 3 && count != 4) refuseCount(count);
    checkProjection(record.projection, count);
    switch (count) {
        case 3: return std::make_unique<ErrDepthAndVariableIntrinsics<3>>(record);
        case 4: return std::make_unique<ErrDepthAndVariableIntrinsics<4>>(record);
        // Only count 0 reaches this default, since every count other than 0, 3 and 4 was refused
        // above.
        default: return std::make_unique<ErrDepthAndZeroVariableIntrinsics>(record);
    }
}

std::unique_ptr<ceres::CostFunction> makeVariableCameraCostFunction(const VariableCameraRecord& record) {
    const int count = record.intrinsicCount;
    // Count 0 is refused here because this record always has an intrinsics block.
    if (count != 3 && count != 4) refuseCount(count);
    checkProjection(record.projection, count);
    if (count == 3) return std::make_unique<ReprojectionErrorWithVariableCamera<3>>(record);
    return std::make_unique<ReprojectionErrorWithVariableCamera<4>>(record);
}

}  // namespace optimization
}  // namespace slam
