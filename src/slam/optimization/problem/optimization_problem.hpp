// The optimiser's view of a least-squares problem, aft::OptimizationProblem<T>:
// a state vector, a tangent-space step and a stream of evaluated residual
// blocks handed to a ResidualBlockCallback. The own problem adapter implements
// it; the Schur-complement optimiser and its debug evaluator implement the
// callback.
//
// Conventions: T is the precision of residuals, Jacobians and normal
// equations (float or double); the state vector x is double in both. A
// Jacobian block is row-major, residual size x tangent size of its parameter
// block, addressed by the block's tangent offset (its first column in the
// step). Views point at the caller's memory and are valid only during the
// call: the callback copies what it keeps.
#ifndef QUORVANE_SLAM_OPTIMIZATION_PROBLEM_OPTIMIZATION_PROBLEM_HPP
#define QUORVANE_SLAM_OPTIMIZATION_PROBLEM_OPTIMIZATION_PROBLEM_HPP

#include <cstdint>
#include <vector>

#include <Eigen/Core>

namespace aft {

template <typename T>
class OptimizationProblem {
public:
    // beginBlock's argument: the block's residual (after the loss scaling of
    // the robust kinds), its size and its first row in the stacked residual.
    struct ResidualInfo {
        const T* residual = nullptr;
        int size = 0;
        int rowOffset = 0;
    };
    // One Jacobian block of the current residual block, row-major.
    struct JacobianBlockView {
        const T* values = nullptr;
        int rows = 0;
        int cols = 0;
        int tangentOffset = 0;
    };
    struct MatrixView {
        const T* values = nullptr;  // row-major
        int rows = 0;
        int cols = 0;
    };
    struct VectorView {
        const T* values = nullptr;
        int size = 0;
    };

    // Receiver of evaluated residual blocks. For every residual block:
    // beginBlock, one addJacobianBlock per variable parameter block, endBlock.
    // addHessianBlock and addGradientBlock come only from a linear prior
    // (information form), outside any beginBlock/endBlock bracket.
    class ResidualBlockCallback {
    public:
        virtual ~ResidualBlockCallback() = default;
        virtual void beginBlock(const ResidualInfo& info) = 0;
        virtual void addJacobianBlock(const JacobianBlockView& block) = 0;
        virtual void endBlock() = 0;
        // A block of the normal-equation matrix at (row, column) tangent offsets.
        virtual void addHessianBlock(int rowTangentOffset, int colTangentOffset, const MatrixView& block) = 0;
        // A block of the normal-equation right-hand side at a tangent offset.
        virtual void addGradientBlock(int tangentOffset, const VectorView& block) = 0;
    };

    // A group of tangent parameters the optimiser eliminates together.
    struct ParameterGroup {
        int start = 0;
        int size = 0;
        int reserved0 = -1;
        int reserved1 = 0;
        std::uint8_t kind = 0;
    };
    struct ParameterGroups {
        int keptStart = -1;  // 0 once the ordering is fixed
        int keptSize = 0;    // tangent size of the kept (pose and camera) blocks
        std::vector<ParameterGroup> groups;
    };

    using Vector = Eigen::Matrix<T, Eigen::Dynamic, 1>;

    virtual ~OptimizationProblem() = default;
    virtual int numResiduals() const = 0;
    virtual int numParameters() const = 0;         // ambient size of the variable blocks
    virtual int numTangentParameters() const = 0;  // tangent size of the variable blocks
    // Loads the current values into x and evaluates every residual block;
    // returns the total cost. A null callback asks for the cost only.
    virtual T evaluate(Eigen::VectorXd& x, ResidualBlockCallback* callback) = 0;
    // Writes x ⊞ delta into the caller's blocks; always true.
    virtual bool applyStep(const Eigen::VectorXd& x, const Vector& delta) = 0;
    virtual const ParameterGroups& parameterGroups() const = 0;
};

}  // namespace aft

#endif
