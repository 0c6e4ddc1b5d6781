// How a residual evaluation finds its parameter blocks: the solver's table
// entry of a block (aft::ParameterBlockEntry) and the reference a wrapper
// builds from it before calling an evaluator (aft::ParameterBlockRef).
#ifndef QUORVANE_SLAM_OPTIMIZATION_RESIDUALS_PARAMETER_BLOCK_ENTRY_HPP
#define QUORVANE_SLAM_OPTIMIZATION_RESIDUALS_PARAMETER_BLOCK_ENTRY_HPP

#include <Eigen/Core>

#include "slam/optimization/residuals/quaternion_routines.hpp"

namespace aft {

// One parameter block registered with the own solver. Only variable blocks
// have offsets; a constant block is read from the caller's memory.
struct ParameterBlockEntry {
    // Column-major, at most 4x4 values, no heap storage.
    using PlusJacobian = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::ColMajor, 4, 4>;

    int ambientOffset = -1;  // first index of the block's values in the state vector x
    int tangentOffset = -1;  // first index of its update in the step; the callback's column offset
    int size = 0;            // ambient size: 1, 3, 4, 9 or the intrinsics count
    int tangentSize = 0;     // 3 for a quaternion block, else `size`
    // size x tangentSize; for a variable quaternion block L(q)·[I3; 0],
    // refreshed from the block's value before every evaluation pass.
    PlusJacobian plusJacobian = PlusJacobian::Zero(1, 1);
    bool isQuaternion = false;               // the manifold flag
    const double* constantValues = nullptr;  // the caller's memory of a constant block, else null

    // Sets plusJacobian to the quaternion's L(q)·[I3; 0].
    void setQuaternionPlusJacobian(const double* q) {
        plusJacobian = quaternionPlusJacobian<double>(Eigen::Map<const QuaternionCoefficients<double>>(q));
    }
};

// What an evaluator's wrapper holds for one block of a residual.
struct ParameterBlockRef {
    const double* values = nullptr;  // current values: the constant memory, or x + ambientOffset
    const ParameterBlockEntry* entry = nullptr;
    bool constant = false;
};

inline ParameterBlockRef makeParameterBlockRef(const ParameterBlockEntry& entry, const double* x) {
    ParameterBlockRef ref;
    ref.entry = &entry;
    ref.constant = entry.constantValues != nullptr;
    ref.values = ref.constant ? entry.constantValues : x + entry.ambientOffset;
    return ref;
}

}  // namespace aft

#endif
