// aft::QRSystem: a sparse linear least-squares problem min ‖A·x − b‖² in
// square-root form, kept as small dense blocks of A addressed by (row id,
// column id) and blocks of b addressed by row id, from which variables are
// eliminated by Householder QR.
//
// Ids are scalar indices chosen by the caller: a block with row id r and
// column id c covers rows r .. r + rows − 1 and columns c .. c + cols − 1 of
// A. Nothing checks that the blocks of one column do not overlap; the blocks
// of a row id have the same height in every column.
//
// Eliminating a column block with removal replaces the rows that touched it
// by rows that no longer involve it, such that the normal equations of the
// remaining rows are the Schur complement of the eliminated variables: the
// system then describes the marginal of the remaining variables. The
// IMU-factor merger uses it to join two consecutive IMU factors when the key
// frame between them is removed.
//
// A system is built once and reused (clear, add, eliminate, read): column
// entries and block slots are recycled, so repeated use of the same shapes
// does not allocate. One owner uses it on one thread.
#ifndef QUORVANE_SLAM_OPTIMIZATION_IMU_BLOCK_QR_HPP
#define QUORVANE_SLAM_OPTIMIZATION_IMU_BLOCK_QR_HPP

#include <memory>

#include <Eigen/Core>
#include <Eigen/SparseCore>

namespace aft {

class QRSystem {
public:
    using BlockRef = Eigen::Ref<const Eigen::MatrixXd>;
    using VectorRef = Eigen::Ref<const Eigen::VectorXd>;

    // An empty system.
    static std::unique_ptr<QRSystem> build();

    // Stores a copy of the block at (rowId, columnId), replacing a block
    // stored there before. Ids are positions: a negative one throws
    // std::invalid_argument (here and in setRightHandSide).
    virtual void addBlock(int rowId, int columnId, const BlockRef& block) = 0;
    // Stores a copy as the right-hand-side block of rowId, replacing earlier
    // values of that row.
    virtual void setRightHandSide(int rowId, const VectorRef& values) = 0;
    // Triangularises the column block `columnId` against its square block in
    // row `pivotRowId` by Householder reflections applied to the whole system
    // (every column and the right-hand side). Afterwards the pivot row holds
    // the triangular factor of the eliminated columns and every other row is
    // zero in them; with `remove` the pivot row and the column then leave the
    // system. False, at once, when a reflection vector's squared norm is
    // below 1e-6 (a numerically zero column); the scalar columns processed
    // before stay applied. Throws std::out_of_range when the column or its
    // pivot block is not stored, "Quorvane error: " for a pivot block that is
    // not square. `extra` has no effect.
    virtual bool eliminate(int pivotRowId, int columnId, bool remove, bool extra) = 0;
    // Empties the system, keeping its storage for reuse.
    virtual void clear() = 0;
    // b as a dense vector of the given size (row ids as positions). The
    // reference is valid until the next call of rightHandSide. Throws
    // std::out_of_range when a block does not fit.
    virtual const Eigen::VectorXd& rightHandSide(int size) = 0;
    // The columns firstColumnId .. firstColumnId + cols − 1 of A as a dense
    // rows x cols matrix. Valid until the next call of denseBlock. Throws
    // std::out_of_range when a selected block does not fit.
    virtual const Eigen::MatrixXd& denseBlock(int firstColumnId, int rows, int cols) = 0;
    // The whole system, every stored value (zeros included) at its scalar
    // position; blocks that overlap add up.
    virtual void toSparse(Eigen::SparseMatrix<double>& jacobian, Eigen::SparseVector<double>& rhs) const = 0;

    virtual ~QRSystem() = default;
};

}  // namespace aft

#endif
