// The block storage of the Schur matrix (schur_matrix.hpp): the diagonal
// blocks of the normal equations, keyed by their position (the tangent offset
// of their parameter block), and the dense block of the eliminated range whose
// values may couple with each other.
//
//   BlockStore<Block>        blocks of one shape class, in order of first key
//   NestedBlockStore<T>      small blocks (≤ 3 rows, stored inline), large
//                            blocks (> 3 rows) and the dense range
//
// Storage is kept across clear(): after the first cycles of resize, clear and
// accumulation nothing is allocated as long as every key keeps its shape.
// Used by one thread at a time.
#ifndef QUORVANE_SLAM_OPTIMIZATION_SOLVER_SCHUR_BLOCK_STORE_HPP
#define QUORVANE_SLAM_OPTIMIZATION_SOLVER_SCHUR_BLOCK_STORE_HPP

#include <cstdint>
#include <vector>

#include <Eigen/Core>

#include "util/error.hpp"

namespace aft {

// Internal checks of the block stores ("Quorvane error: x:N").
enum SchurStoreCheck : int {
    kBlockKeyOutOfRange = 9101,     // a key outside [0, size)
    kOffRangeCoupling = 9102,       // an off-diagonal block outside the dense range (debug builds)
    kCrossBlockShape = 9103,        // a coupling block whose rows differ from its diagonal block's
    kKeptBlockOutsideSystem = 9104  // a block that crosses the end of the system
};

#ifdef NDEBUG
constexpr bool kSchurDebugChecks = false;
#else
constexpr bool kSchurDebugChecks = true;
#endif

// Blocks by int key. A new key takes the next block index; block storage is
// reused across clear() (a reused entry is reshaped to its new first matrix,
// which allocates only when its element count changes). Keys must lie in
// [0, keyLimit): the lookup is a table indexed by key, reset key by key.
template <typename Block>
class BlockStore {
public:
    using Scalar = typename Block::Scalar;

    // Keys from now on lie below `limit`. Clears the store.
    void setKeyLimit(int limit) {
        clear();
        if (static_cast<int>(slotOfKey_.size()) != limit) slotOfKey_.assign(static_cast<std::size_t>(limit), -1);
    }

    // Adds M (converted to the store's scalar) to the block of `key`; a new
    // key starts from a zero block of M's shape.
    template <typename Matrix>
    void add(int key, const Matrix& M) {
        if (key < 0 || key >= static_cast<int>(slotOfKey_.size())) util::throwCheckFailure(kBlockKeyOutOfRange);
        int& slot = slotOfKey_[static_cast<std::size_t>(key)];
        if (slot < 0) {
            slot = static_cast<int>(count_ & 0xffffffff);
            ++count_;
            keys_.push_back(key);
            if (static_cast<std::int64_t>(blockStorage_.size()) < count_) blockStorage_.emplace_back();
            blockStorage_[static_cast<std::size_t>(slot)].setZero(M.rows(), M.cols());
        }
        Block& block = blockStorage_[static_cast<std::size_t>(slot)];
        if constexpr (Matrix::RowsAtCompileTime == 3 && Matrix::ColsAtCompileTime == 3) {
            block.template topLeftCorner<3, 3>() += M.template cast<Scalar>();
        } else {
            block += M.template cast<Scalar>();
        }
    }

    // The block of a key, or null.
    Block* find(int key) {
        if (key < 0 || key >= static_cast<int>(slotOfKey_.size())) return nullptr;
        const int slot = slotOfKey_[static_cast<std::size_t>(key)];
        return slot < 0 ? nullptr : &blockStorage_[static_cast<std::size_t>(slot)];
    }

    // visitor(int key, Block& block) -> bool, in order of first insertion;
    // stops and returns false at the first false.
    template <typename Visitor>
    bool forEachBlock(Visitor&& visitor) {
        for (const std::int64_t key : keys_) {
            const int slot = slotOfKey_[static_cast<std::size_t>(key)];
            if (!visitor(static_cast<int>(key), blockStorage_[static_cast<std::size_t>(slot)])) return false;
        }
        return true;
    }

    // Forgets every key; the block storage stays for reuse.
    void clear() {
        for (const std::int64_t key : keys_) slotOfKey_[static_cast<std::size_t>(key)] = -1;
        keys_.clear();
        count_ = 0;
    }

    std::int64_t size() const { return count_; }

private:
    std::int64_t count_ = 0;          // blocks in use; a new key receives index count_
    std::vector<int> slotOfKey_;      // block index of every key, -1 when absent
    std::vector<std::int64_t> keys_;  // keys in order of first insertion
    std::vector<Block> blockStorage_;
};

// The diagonal blocks and the dense eliminated block of one Schur matrix.
// Keys are positions in the system. A block whose row position lies in the
// dense range [denseOffset, denseOffset + denseSize) is added into `dense`
// (at its row and column relative to denseOffset, lower triangle and diagonal
// blocks as accumulated); any other block is a diagonal block at key = its
// row: in the small store when it has at most 3 rows, else in the large one.
// An off-diagonal block outside the dense range has no place here: it would
// fold into the diagonal block of its row, which DebugChecks refuses with
// check kOffRangeCoupling.
template <typename T, bool DebugChecks = kSchurDebugChecks>
class NestedBlockStore {
public:
    using SmallBlock = Eigen::Matrix<T, Eigen::Dynamic, Eigen::Dynamic, Eigen::ColMajor, 3, 3>;
    using LargeBlock = Eigen::Matrix<T, Eigen::Dynamic, Eigen::Dynamic>;
    using DenseBlock = Eigen::Matrix<T, Eigen::Dynamic, Eigen::Dynamic>;

    // A system of `size` positions whose dense range starts at denseOffset
    // (0 with denseSize 0) and spans denseSize positions. Clears the store.
    void resize(int size, int denseOffset, int denseSize) {
        denseOffset_ = denseSize != 0 ? denseOffset : 0;
        if (dense_.rows() != denseSize) dense_.resize(denseSize, denseSize);
        smallBlocks_.setKeyLimit(size);
        largeBlocks_.setKeyLimit(size);
        clear();
    }

    template <typename Matrix>
    void add(int row, int col, const Matrix& M) {
        if (row >= denseOffset_ && row < denseOffset_ + dense_.rows()) {
            if (col < denseOffset_ || row + M.rows() > denseOffset_ + dense_.rows() ||
                col + M.cols() > denseOffset_ + dense_.cols()) {
                util::throwCheckFailure(kBlockKeyOutOfRange);
            }
            dense_.block(row - denseOffset_, col - denseOffset_, M.rows(), M.cols()) += M.template cast<T>();
            return;
        }
        if (DebugChecks && row != col) util::throwCheckFailure(kOffRangeCoupling);
        if (M.rows() > 3) {
            largeBlocks_.add(row, M);
        } else {
            smallBlocks_.add(row, M);
        }
    }

    // Empties both block stores and zeroes the dense block (its size kept).
    void clear() {
        smallBlocks_.clear();
        largeBlocks_.clear();
        dense_.setZero();
    }

    // visitor(int key, const Eigen::MatrixBase<...>& block) -> bool for every
    // small block, every large block (each group in order of first key), then
    // the dense block at key denseOffset when it has rows. Stops and returns
    // false when the visitor returns false on a small or large block.
    template <typename Visitor>
    bool forEachBlock(Visitor&& visitor) {
        if (!smallBlocks_.forEachBlock(visitor)) return false;
        if (!largeBlocks_.forEachBlock(visitor)) return false;
        if (dense_.rows() > 0) visitor(denseOffset_, dense_);
        return true;
    }

    // The diagonal block stored at a key (outside the dense range), or null.
    const SmallBlock* smallBlock(int key) { return smallBlocks_.find(key); }
    const LargeBlock* largeBlock(int key) { return largeBlocks_.find(key); }

    int denseOffset() const { return denseOffset_; }
    int denseSize() const { return static_cast<int>(dense_.rows()); }
    const DenseBlock& dense() const { return dense_; }
    std::int64_t smallCount() const { return smallBlocks_.size(); }
    std::int64_t largeCount() const { return largeBlocks_.size(); }

private:
    int denseOffset_ = 0;
    DenseBlock dense_;
    BlockStore<SmallBlock> smallBlocks_;
    BlockStore<LargeBlock> largeBlocks_;
};

}  // namespace aft

#endif
