/*
 * Accumulates normal equations as a hash of dense blocks plus a gradient, assembles them into a
 * sparse matrix, and solves with a sparse LDLT, optionally adding diagonal damping. The order of
 * use is reset, adding blocks, assemble_hessian, then any number of solves or diagonal reads. Only
 * the lower triangle is read when solving.
 */
#include "calibcore/optimization/sparse_hash_accumulator.hpp"

#include <limits>
#include <vector>

#include <Eigen/SparseCholesky>

#include "calibcore/records/calibration_records.hpp"

namespace calibcore {

// Position and size are both hashed, so blocks of different shapes at the same corner stay
// separate entries.
std::uint64_t block_key_hash(const BlockKey& key) {
    std::uint64_t h = 0;
    for (const std::int32_t value : {key.row, key.col, key.rows, key.cols}) {
        h = combine_key_hash(h, fnv1a_little_endian(static_cast<std::uint32_t>(value), 4));
    }
    return h;
}

template <typename Scalar>
void SparseHashAccumulator<Scalar>::reset(int n) {
    QUORVANE_TOOL_CHECK(n >= 0);
    hessian_blocks_.clear();
    gradient_.setZero(n);
}

template <typename Scalar>
void SparseHashAccumulator<Scalar>::assemble_hessian() {
    const int n = dimension();
    // Reserves one triplet per block entry plus n for the diagonal.
    std::size_t count = static_cast<std::size_t>(n);
    for (const auto& entry : hessian_blocks_) count += static_cast<std::size_t>(entry.second.size());
    std::vector<Eigen::Triplet<Scalar, int>> triplets;
    triplets.reserve(count);
    // setFromTriplets sums duplicate coordinates, so overlapping blocks add up.
    for (const auto& [key, block] : hessian_blocks_) {
        for (int i = 0; i < key.rows; ++i) {
            for (int j = 0; j < key.cols; ++j) triplets.emplace_back(key.row + i, key.col + j, block(i, j));
        }
    }
    // Puts the smallest positive normal value on every diagonal entry, so the sparsity pattern
    // holds each diagonal even for slots no block touches, where coeffRef in solve adds damping.
    for (int i = 0; i < n; ++i) triplets.emplace_back(i, i, std::numeric_limits<Scalar>::min());
    hessian_.resize(n, n);
    hessian_.setFromTriplets(triplets.begin(), triplets.end());
}

template <typename Scalar>
typename SparseHashAccumulator<Scalar>::VectorX SparseHashAccumulator<Scalar>::hessian_diagonal() const {
    return hessian_.diagonal();
}

template <typename Scalar>
typename SparseHashAccumulator<Scalar>::VectorX SparseHashAccumulator<Scalar>::solve_normal_equations() const {
    return solve(nullptr);
}

template <typename Scalar>
typename SparseHashAccumulator<Scalar>::VectorX SparseHashAccumulator<Scalar>::solve_normal_equations(
    const VectorX& damping) const {
    return solve(&damping);
}

template <typename Scalar>
typename SparseHashAccumulator<Scalar>::VectorX SparseHashAccumulator<Scalar>::solve(const VectorX* damping) const {
    const int n = dimension();
    QUORVANE_TOOL_CHECK(hessian_.rows() == n && hessian_.cols() == n);
    // An empty state gives an empty step.
    if (n == 0) return VectorX();
    // Damping goes into a copy, so the same assembled matrix can be retried with different
    // damping.
    SparseMatrix damped = hessian_;
    if (damping) {
        QUORVANE_TOOL_CHECK(damping->size() == n);
        for (int i = 0; i < n; ++i) damped.coeffRef(i, i) += (*damping)[i];
    }
    // Reads the lower triangle only.
    Eigen::SimplicialLDLT<SparseMatrix> ldlt(damped);
    // A failed factorization yields an all-NaN vector of length n in place of a step.
    if (ldlt.info() != Eigen::Success) return VectorX::Constant(n, std::numeric_limits<Scalar>::quiet_NaN());
    return ldlt.solve(gradient_);
}

// Only the double version is compiled here.
template class SparseHashAccumulator<double>;

}  // namespace calibcore
