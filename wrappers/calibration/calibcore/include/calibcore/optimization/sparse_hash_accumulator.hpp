// Gauss-Newton normal equations of the calibration's least-squares problems,
// accumulated block by block and solved by a sparse LDLᵀ factorisation.
//
// Only the lower triangle of the symmetric Hessian is stored: for two
// distinct parameter blocks the user adds the one block whose rows belong to
// the later parameter of the state vector; a parameter's own diagonal block
// is added whole. The gradient is that of the cost, so a step moves the
// state by minus the solution.
//
// Lifetime of one optimisation step: reset(n), add every residual's blocks
// and gradient segments, assemble_hessian() once, then one
// solve_normal_equations() per damping tried.
#ifndef QUORVANE_CALIBCORE_OPTIMIZATION_SPARSE_HASH_ACCUMULATOR_HPP
#define QUORVANE_CALIBCORE_OPTIMIZATION_SPARSE_HASH_ACCUMULATOR_HPP

#include <cstddef>
#include <cstdint>
#include <unordered_map>

#include <Eigen/Core>
#include <Eigen/SparseCore>

#include "util/tool_error.hpp"

namespace calibcore {

// Position and shape of a Hessian block: blocks of different shapes at the
// same origin are different entries.
struct BlockKey {
    std::int32_t row = 0;
    std::int32_t col = 0;
    std::int32_t rows = 0;
    std::int32_t cols = 0;

    bool operator==(const BlockKey& o) const {
        return row == o.row && col == o.col && rows == o.rows && cols == o.cols;
    }
};

// h = 0; for each of row, col, rows, cols: v = FNV-1a of its four
// little-endian bytes, h ^= v + 0x9e3779b97f4a7c15 + (h << 12) + (h >> 4),
// in wrapping unsigned 64-bit arithmetic.
std::uint64_t block_key_hash(const BlockKey& key);

struct BlockKeyHash {
    std::size_t operator()(const BlockKey& key) const { return static_cast<std::size_t>(block_key_hash(key)); }
};

template <typename Scalar>
class SparseHashAccumulator {
public:
    using VectorX = Eigen::Matrix<Scalar, Eigen::Dynamic, 1>;
    using MatrixX = Eigen::Matrix<Scalar, Eigen::Dynamic, Eigen::Dynamic>;
    using SparseMatrix = Eigen::SparseMatrix<Scalar, Eigen::ColMajor, int>;
    using BlockMap = std::unordered_map<BlockKey, MatrixX, BlockKeyHash>;

    // Removes every block and sets the gradient to n zeros; the assembled
    // Hessian stays until the next assemble_hessian().
    void reset(int n);

    // Adds `value` to the block at (row, col) of its shape, or stores a copy
    // when there is none. The block must lie inside the n x n matrix.
    template <typename Derived>
    void add_hessian_block(int row, int col, const Eigen::MatrixBase<Derived>& value) {
        const int rows = static_cast<int>(value.rows());
        const int cols = static_cast<int>(value.cols());
        const int n = dimension();
        QUORVANE_TOOL_CHECK(row >= 0 && col >= 0 && row <= n - rows && col <= n - cols);
        // Evaluated once, on the stack for fixed shapes.
        const Eigen::Matrix<Scalar, Derived::RowsAtCompileTime, Derived::ColsAtCompileTime> evaluated = value;
        const BlockKey key{row, col, rows, cols};
        auto found = hessian_blocks_.find(key);
        if (found == hessian_blocks_.end()) found = hessian_blocks_.emplace(key, MatrixX::Zero(rows, cols)).first;
        add_coefficients(evaluated.data(), found->second.data(), rows * cols);
    }

    // gradient[row + k] += value[k]; the segment must lie inside 0..n−1.
    template <typename Derived>
    void add_gradient_segment(int row, const Eigen::MatrixBase<Derived>& value) {
        const int size = static_cast<int>(value.size());
        QUORVANE_TOOL_CHECK(row >= 0 && row <= dimension() - size);
        const Eigen::Matrix<Scalar, Derived::SizeAtCompileTime, 1> evaluated = value;
        add_coefficients(evaluated.data(), gradient_.data() + row, size);
    }

    // Builds the n x n sparse Hessian from the blocks (overlapping entries
    // summed) and seeds every diagonal entry with the smallest positive
    // normalised double, so that each is stored (damping is added in place)
    // and a parameter no residual touches has a positive diagonal.
    void assemble_hessian();

    // The assembled Hessian's diagonal (0 where no entry is stored).
    VectorX hessian_diagonal() const;

    // x with H·x = gradient, or (H + diag(damping))·x = gradient; H is the
    // symmetric matrix whose lower triangle the assembled Hessian holds
    // (entries above the diagonal are ignored). Every call orders and
    // factorises a copy anew (simplicial LDLᵀ, approximate minimum degree
    // ordering); nothing in the accumulator changes. A factorisation that
    // meets a zero pivot gives a vector of NaN, which every caller rejects as
    // a step.
    VectorX solve_normal_equations() const;
    VectorX solve_normal_equations(const VectorX& damping) const;

    int dimension() const { return static_cast<int>(gradient_.size()); }
    const BlockMap& hessian_blocks() const { return hessian_blocks_; }
    const VectorX& gradient() const { return gradient_; }
    const SparseMatrix& hessian() const { return hessian_; }

private:
    // to[k] += from[k] for k < count: both column-major, of one shape. (A
    // plain loop: Eigen's packet path on a 1x1 source trips GCC's
    // array-bounds analysis.)
    static void add_coefficients(const Scalar* from, Scalar* to, int count) {
        for (int k = 0; k < count; ++k) to[k] += from[k];
    }

    VectorX solve(const VectorX* damping) const;

    BlockMap hessian_blocks_;
    VectorX gradient_;
    SparseMatrix hessian_;
};

extern template class SparseHashAccumulator<double>;

}  // namespace calibcore

#endif
