#include "slam/optimization/imu/block_qr.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/inlined_vector.h>

#include "util/error.hpp"

namespace aft {
namespace {

constexpr int kRemoved = -1;
// Squared norm of a Householder vector below which the column counts as zero.
constexpr double kZeroColumn = 1e-6;

// One stored block, column-major, with inline room for 16 values (the 3 x 3
// and 3 x 1 blocks of the IMU-factor merger never reach the heap).
struct Block {
    int rowId = kRemoved;
    int rows = 0;
    int cols = 0;
    absl::InlinedVector<double, 16> values;

    Eigen::Map<Eigen::MatrixXd> matrix() { return Eigen::Map<Eigen::MatrixXd>(values.data(), rows, cols); }
    Eigen::Map<const Eigen::MatrixXd> matrix() const {
        return Eigen::Map<const Eigen::MatrixXd>(values.data(), rows, cols);
    }
    void assign(int row, const Eigen::Ref<const Eigen::MatrixXd>& m) {
        rowId = row;
        rows = static_cast<int>(m.rows());
        cols = static_cast<int>(m.cols());
        values.resize(static_cast<std::size_t>(rows) * cols);
        matrix() = m;
    }
    void assignZero(int row, int height, int width) {
        rowId = row;
        rows = height;
        cols = width;
        values.assign(static_cast<std::size_t>(rows) * cols, 0.0);
    }
};

// One column block of A (or the right-hand side): its blocks by row id.
struct Column {
    absl::flat_hash_map<int, int> rowIndex;  // row id -> index in blocks
    std::vector<Block> blocks;               // removed ones included (row id -1)
    std::vector<int> freeBlocks;             // removed slots, reused last-in first-out
    int width = 0;                           // width of the last block stored

    void empty() {
        rowIndex.clear();
        blocks.clear();
        freeBlocks.clear();
        width = 0;
    }

    Block* find(int rowId) {
        const auto it = rowIndex.find(rowId);
        return it == rowIndex.end() ? nullptr : &blocks[static_cast<std::size_t>(it->second)];
    }

    // The slot of rowId: the stored one, else a free slot, else a new one.
    Block& slot(int rowId, bool reuseFree) {
        const auto it = rowIndex.find(rowId);
        if (it != rowIndex.end()) return blocks[static_cast<std::size_t>(it->second)];
        int index;
        if (reuseFree && !freeBlocks.empty()) {
            index = freeBlocks.back();
            freeBlocks.pop_back();
        } else {
            index = static_cast<int>(blocks.size());
            blocks.emplace_back();
        }
        rowIndex.emplace(rowId, index);
        return blocks[static_cast<std::size_t>(index)];
    }

    void remove(int rowId) {
        const auto it = rowIndex.find(rowId);
        if (it == rowIndex.end()) return;
        blocks[static_cast<std::size_t>(it->second)].rowId = kRemoved;
        freeBlocks.push_back(it->second);
        rowIndex.erase(it);
    }
};

// A row block of the eliminated column: its row id, height and where its
// entries sit in the Householder vector.
struct Segment {
    int rowId;
    int rows;
    int offset;
};

class QRSystemImpl : public QRSystem {
public:
    void addBlock(int rowId, int columnId, const BlockRef& block) override {
        checkId(rowId);
        checkId(columnId);
        Column& column = columnOrCreate(columnId);
        column.slot(rowId, true).assign(rowId, block);
        column.width = static_cast<int>(block.cols());
    }

    void setRightHandSide(int rowId, const VectorRef& values) override {
        checkId(rowId);
        rightHandSideColumn_.slot(rowId, false).assign(rowId, values);
        rightHandSideColumn_.width = 1;
    }

    bool eliminate(int pivotRowId, int columnId, bool remove, bool extra) override;

    void clear() override {
        columnIndex_.clear();
        rightHandSideColumn_.empty();
        for (Column& c : columns_) c.empty();
        freeColumns_.resize(columns_.size());
        for (std::size_t i = 0; i < columns_.size(); ++i) freeColumns_[i] = static_cast<int>(i);
    }

    const Eigen::VectorXd& rightHandSide(int size) override {
        rhsBuffer_.resize(size);
        rhsBuffer_.setZero();
        for (const Block& b : rightHandSideColumn_.blocks) {
            if (b.rowId == kRemoved) continue;
            if (b.rowId + b.rows > size) throw std::out_of_range("right-hand-side block outside the size");
            rhsBuffer_.segment(b.rowId, b.rows) = b.matrix().col(0);
        }
        return rhsBuffer_;
    }

    const Eigen::MatrixXd& denseBlock(int firstColumnId, int rows, int cols) override {
        blockBuffer_.resize(rows, cols);
        blockBuffer_.setZero();
        for (const auto& [id, index] : columnIndex_) {
            if (id < firstColumnId || id >= firstColumnId + cols) continue;
            for (const Block& b : columns_[static_cast<std::size_t>(index)].blocks) {
                if (b.rowId == kRemoved) continue;
                const int c = id - firstColumnId;
                if (b.rowId + b.rows > rows || c + b.cols > cols) {
                    throw std::out_of_range("block outside the requested dense block");
                }
                blockBuffer_.block(b.rowId, c, b.rows, b.cols) = b.matrix();
            }
        }
        return blockBuffer_;
    }

    void toSparse(Eigen::SparseMatrix<double>& jacobian, Eigen::SparseVector<double>& rhs) const override;

private:
    // Ids are positions; a negative one would collide with the mark of a
    // removed block.
    static void checkId(int id) {
        if (id < 0) throw std::invalid_argument(util::format("QR system ids are positions, got %d", id));
    }

    Column& columnOrCreate(int columnId) {
        const auto it = columnIndex_.find(columnId);
        if (it != columnIndex_.end()) return columns_[static_cast<std::size_t>(it->second)];
        int index;
        if (!freeColumns_.empty()) {
            index = freeColumns_.back();
            freeColumns_.pop_back();
        } else {
            index = static_cast<int>(columns_.size());
            columns_.emplace_back();
        }
        columnIndex_.emplace(columnId, index);
        return columns_[static_cast<std::size_t>(index)];
    }

    void gatherSegments(Column& E);
    double householderVector(Column& E, const Block& P, int h, double& beta);
    void applyReflection(Column& target, bool eliminated, int h);
    void removeRowAndColumn(int pivotRowId, int columnId);

    Eigen::VectorXd rhsBuffer_;
    Eigen::MatrixXd blockBuffer_;
    absl::flat_hash_map<int, int> columnIndex_;  // column id -> index in columns_
    std::vector<Column> columns_;                // in use or free
    Column rightHandSideColumn_;
    std::vector<int> freeColumns_;  // free entries of columns_, reused last-in first-out
    // Scratch of eliminate: the eliminated column's row blocks, the
    // Householder vector over them and the target blocks at those rows.
    std::vector<Segment> segments_;
    Eigen::VectorXd householder_;
    int householderSize_ = 0;
    std::vector<Block*> targets_;
};

void QRSystemImpl::gatherSegments(Column& E) {
    segments_.clear();
    int offset = 0;
    for (const Block& b : E.blocks) {
        if (b.rowId == kRemoved) continue;
        segments_.push_back({b.rowId, b.rows, offset});
        offset += b.rows;
    }
    // Grown only, so that eliminations over fewer rows reuse the storage.
    if (householder_.size() < offset) householder_.resize(offset);
    householderSize_ = offset;
}

// The Householder vector v of scalar column h (unnormalised) over the
// eliminated column's rows: zero above h in the pivot block, α − β at h,
// then the entries below h and every other block's column h, where α is the
// pivot's diagonal entry and β = −sign(α)·‖x‖ (+‖x‖ for α = 0) is the value it
// becomes. Returns ‖v‖².
double QRSystemImpl::householderVector(Column& E, const Block& P, int h, double& beta) {
    auto v = householder_.head(householderSize_);
    for (const Segment& s : segments_) {
        const Block& block = *E.find(s.rowId);
        v.segment(s.offset, s.rows) = block.matrix().col(h);
        if (s.rowId == P.rowId) v.segment(s.offset, h).setZero();
    }
    const double alpha = P.matrix()(h, h);
    beta = alpha > 0 ? -v.norm() : v.norm();
    for (const Segment& s : segments_) {
        if (s.rowId == P.rowId) v[s.offset + h] = alpha - beta;
    }
    return v.squaredNorm();
}

// target ← (I − 2·v·vᵀ)·target over the eliminated column's rows, after
// giving the target zero blocks where it has none. For the eliminated column
// only the scalar columns right of h change.
void QRSystemImpl::applyReflection(Column& target, bool eliminated, int h) {
    for (const Segment& s : segments_) {
        if (target.find(s.rowId) == nullptr) target.slot(s.rowId, true).assignZero(s.rowId, s.rows, target.width);
    }
    // Looked up once all exist: adding a slot may move the others.
    targets_.clear();
    for (const Segment& s : segments_) targets_.push_back(target.find(s.rowId));
    const auto v = householder_.head(householderSize_);
    const int width = targets_.empty() ? 0 : targets_.front()->cols;
    for (int i = eliminated ? h + 1 : 0; i < width; ++i) {
        double t = 0;
        for (std::size_t k = 0; k < segments_.size(); ++k) {
            t += v.segment(segments_[k].offset, segments_[k].rows).dot(targets_[k]->matrix().col(i));
        }
        for (std::size_t k = 0; k < segments_.size(); ++k) {
            targets_[k]->matrix().col(i) -= 2 * t * v.segment(segments_[k].offset, segments_[k].rows);
        }
    }
}

bool QRSystemImpl::eliminate(int pivotRowId, int columnId, bool remove, bool /*extra*/) {
    const auto it = columnIndex_.find(columnId);
    if (it == columnIndex_.end()) throw std::out_of_range("QR elimination of a column that is not stored");
    Column& E = columns_[static_cast<std::size_t>(it->second)];
    Block* pivot = E.find(pivotRowId);
    if (pivot == nullptr) throw std::out_of_range("QR elimination against a row without a block in the column");
    if (pivot->rows != pivot->cols) {
        util::throwError("QR elimination needs a square pivot block, got %d x %d", pivot->rows, pivot->cols);
    }
    gatherSegments(E);
    for (int h = 0; h < pivot->cols; ++h) {
        double beta = 0;
        const double squaredNorm = householderVector(E, *pivot, h, beta);
        if (squaredNorm < kZeroColumn) return false;
        householder_.head(householderSize_) /= std::sqrt(squaredNorm);
        for (const auto& [id, index] : columnIndex_) {
            applyReflection(columns_[static_cast<std::size_t>(index)], id == columnId, h);
        }
        applyReflection(rightHandSideColumn_, false, h);
        // Column h of the eliminated column becomes β at the pivot's
        // diagonal, zero below it and in every other row block (the pivot's
        // rows above h keep the triangle built so far).
        for (const Segment& s : segments_) {
            if (s.rowId != pivotRowId) E.find(s.rowId)->matrix().col(h).setZero();
        }
        pivot = E.find(pivotRowId);
        pivot->matrix().col(h).tail(pivot->rows - h).setZero();
        pivot->matrix()(h, h) = beta;
    }
    if (remove) removeRowAndColumn(pivotRowId, columnId);
    return true;
}

void QRSystemImpl::removeRowAndColumn(int pivotRowId, int columnId) {
    for (const auto& [id, index] : columnIndex_) columns_[static_cast<std::size_t>(index)].remove(pivotRowId);
    rightHandSideColumn_.remove(pivotRowId);
    const auto it = columnIndex_.find(columnId);
    const int index = it->second;
    columnIndex_.erase(it);
    columns_[static_cast<std::size_t>(index)].empty();
    freeColumns_.push_back(index);
}

void QRSystemImpl::toSparse(Eigen::SparseMatrix<double>& jacobian, Eigen::SparseVector<double>& rhs) const {
    int rows = 0, cols = 0;
    std::vector<Eigen::Triplet<double>> entries;
    for (const auto& [id, index] : columnIndex_) {
        const Column& column = columns_[static_cast<std::size_t>(index)];
        cols = std::max(cols, id + column.width);
        for (const Block& b : column.blocks) {
            if (b.rowId == kRemoved) continue;
            rows = std::max(rows, b.rowId + b.rows);
            const Eigen::Map<const Eigen::MatrixXd> m = b.matrix();
            for (int c = 0; c < b.cols; ++c) {
                for (int r = 0; r < b.rows; ++r) entries.emplace_back(b.rowId + r, id + c, m(r, c));
            }
        }
    }
    // Right-hand-side rows beyond every column block still get their place.
    for (const Block& b : rightHandSideColumn_.blocks) {
        if (b.rowId != kRemoved) rows = std::max(rows, b.rowId + b.rows);
    }
    jacobian.resize(rows, cols);
    jacobian.setFromTriplets(entries.begin(), entries.end());
    rhs.resize(rows);
    rhs.setZero();
    for (const Block& b : rightHandSideColumn_.blocks) {
        if (b.rowId == kRemoved) continue;
        for (int r = 0; r < b.rows; ++r) rhs.coeffRef(b.rowId + r) += b.values[static_cast<std::size_t>(r)];
    }
}

}  // namespace

std::unique_ptr<QRSystem> QRSystem::build() { return std::make_unique<QRSystemImpl>(); }

}  // namespace aft
