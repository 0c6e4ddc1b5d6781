#include "slam/optimization/solver/schur_matrix.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <vector>

#include <Eigen/Cholesky>

#include "slam/optimization/solver/schur_block_store.hpp"
#include "util/error.hpp"

namespace aft {
namespace {

// Internal checks of the Schur matrix ("Quorvane error: x:N").
enum SchurMatrixCheck : int {
    kPriorRangeOutsideKept = 9105,  // marginalizeToPrior's range is not inside the kept values
    kCouplingOutOfRange = 9106,     // a coupling block outside the system
};

// The coupling blocks between the independent eliminated blocks (map points)
// and kept values: per eliminated row position a short list of blocks, each
// (kept column position, rows x cols values). Only the blocks that received
// values exist, so storage and work follow the problem's sparsity rather than
// (eliminated x kept) dense. The list of a row also holds that block's
// solution by its damped diagonal block (solved), written by the elimination.
// Storage is kept across clear().
template <typename T>
class CouplingStore {
public:
    struct Block {
        int col = 0;
        int rows = 0;
        int cols = 0;
        int offset = 0;  // of the values in values_ and solved_
        int next = -1;   // next block of the same row, -1 at the end
    };

    void resize(int size) {
        clear();
        if (static_cast<int>(head_.size()) != size) head_.assign(static_cast<std::size_t>(size), -1);
    }

    void clear() {
        for (const int row : rows_) head_[static_cast<std::size_t>(row)] = -1;
        rows_.clear();
        blocks_.clear();
        used_ = 0;
    }

    template <typename Matrix>
    void add(int row, int col, const Matrix& M) {
        if (row < 0 || row >= static_cast<int>(head_.size()) || col < 0) util::throwCheckFailure(kCouplingOutOfRange);
        int& head = head_[static_cast<std::size_t>(row)];
        for (int i = head; i >= 0; i = blocks_[static_cast<std::size_t>(i)].next) {
            const Block& b = blocks_[static_cast<std::size_t>(i)];
            if (b.col != col) continue;
            if (b.rows != M.rows() || b.cols != M.cols()) util::throwCheckFailure(kCrossBlockShape);
            accumulate(values(i), M);
            return;
        }
        if (head < 0) rows_.push_back(row);
        Block b;
        b.col = col;
        b.rows = static_cast<int>(M.rows());
        b.cols = static_cast<int>(M.cols());
        b.offset = used_;
        b.next = head;
        const int count = b.rows * b.cols;
        if (static_cast<std::size_t>(used_ + count) > values_.size()) {
            const std::size_t grown = std::max<std::size_t>(2 * values_.size(), used_ + count);
            values_.resize(grown);
            solved_.resize(grown);
        }
        used_ += count;
        head = static_cast<int>(blocks_.size());
        blocks_.push_back(b);
        T* v = values(head);
        std::fill(v, v + count, T(0));
        accumulate(v, M);
    }

    int first(int row) const { return head_[static_cast<std::size_t>(row)]; }
    const Block& block(int i) const { return blocks_[static_cast<std::size_t>(i)]; }
    T* values(int i) { return values_.data() + blocks_[static_cast<std::size_t>(i)].offset; }
    T* solved(int i) { return solved_.data() + blocks_[static_cast<std::size_t>(i)].offset; }
    const std::vector<int>& rows() const { return rows_; }

private:
    template <typename Matrix>
    static void accumulate(T* v, const Matrix& M) {
        if (M.rows() == 3 && M.cols() == 3) {
            Eigen::Map<Eigen::Matrix<T, 3, 3>>(v) += M.template topLeftCorner<3, 3>().template cast<T>();
        } else {
            Eigen::Map<Eigen::Matrix<T, Eigen::Dynamic, Eigen::Dynamic>>(v, M.rows(), M.cols()) += M.template cast<T>();
        }
    }

    std::vector<int> head_;  // first block of every row position, -1 when none
    std::vector<int> rows_;  // row positions with blocks
    std::vector<Block> blocks_;
    std::vector<T> values_;
    std::vector<T> solved_;
    int used_ = 0;
};

// Copies the lower triangle of a square matrix onto its upper triangle.
template <typename Matrix>
void mirrorLowerToUpper(Matrix& M) {
    const Eigen::Index n = M.rows();
    for (Eigen::Index j = 0; j < n; ++j) {
        for (Eigen::Index i = j + 1; i < n; ++i) M(j, i) = M(i, j);
    }
}

// LDLT of a damped reduced matrix usable: no numerical issue, no negative
// pivot (a zero pivot passes; its solution component becomes zero).
template <typename Ldlt>
bool factorizationUsable(const Ldlt& ldlt) {
    return ldlt.info() == Eigen::Success && !(ldlt.vectorD().minCoeff() < 0);
}

// The Schur matrix of one precision. The reduced system of the kept values
// is dense and factorised by a dense LDLT; the couplings of the dense range
// with kept values are a dense matrix; those of every other eliminated block
// (a map point) live block-sparse in the coupling store, and the reduced
// system receives C_iᵀ·B⁻¹·C_j block pair by block pair for each point,
// lower triangle only, mirrored at the end. A point's damped inverse is
// formed once per solve: the back-substitution reuses B⁻¹·C_i and B⁻¹·g.
template <typename T>
class DenseSchurMatrix final : public SchurMatrix {
public:
    using Matrix = Eigen::Matrix<T, Eigen::Dynamic, Eigen::Dynamic>;
    using Vector = Eigen::Matrix<T, Eigen::Dynamic, 1>;
    using Matrix3 = Eigen::Matrix<T, 3, 3>;
    using SmallMatrix = Eigen::Matrix<T, Eigen::Dynamic, Eigen::Dynamic, Eigen::ColMajor, 3, 3>;

    void resize(int size, int keptSize, int denseSize) override {
        size_ = size;
        kept_ = keptSize;
        const int eliminated = size - keptSize;
        if (keptHessian_.rows() != keptSize) keptHessian_.resize(keptSize, keptSize);
        if (reduced_.rows() != keptSize) reduced_.resize(keptSize, keptSize);
        reducedRhs_.resize(keptSize);
        eliminatedRhs_.resize(eliminated);
        solvedRhs_.resize(eliminated);
        store_.resize(size, keptSize, denseSize);
        coupling_.resize(size);
        if (denseCross_.rows() != denseSize || denseCross_.cols() != keptSize) {
            denseCross_.resize(denseSize, keptSize);
            solvedDenseCross_.resize(denseSize, keptSize);
        }
    }

    void setZero() override {
        store_.clear();
        coupling_.clear();
        keptHessian_.setZero();
        denseCross_.setZero();
    }

    void addHessianBlock(int row, int col, const BlockF& block) override { add(row, col, block); }
    void addHessianBlock(int row, int col, const BlockD& block) override { add(row, col, block); }

    void setDamping(double lambda) override { damping_ = lambda; }

    bool solve(Eigen::VectorXd& x, const Eigen::VectorXf& g) override { return solveInto(x, g); }
    bool solve(Eigen::VectorXd& x, const Eigen::VectorXd& g) override { return solveInto(x, g); }
    bool solve(Eigen::VectorXf& x, const Eigen::VectorXf& g) override { return solveInto(x, g); }

    bool marginalizeToPrior(
        const Eigen::VectorXf& g, int first, int count, Eigen::MatrixXd& H, Eigen::VectorXd& b) override {
        return prior(g, first, count, H, b);
    }
    bool marginalizeToPrior(
        const Eigen::VectorXd& g, int first, int count, Eigen::MatrixXd& H, Eigen::VectorXd& b) override {
        return prior(g, first, count, H, b);
    }
    bool marginalizeToPrior(
        const Eigen::VectorXf& g, int first, int count, Eigen::MatrixXf& H, Eigen::VectorXf& b) override {
        return prior(g, first, count, H, b);
    }

    void debugDump(bool damped, const Eigen::VectorXd& g, Eigen::MatrixXd* hessian, Eigen::MatrixXd* reduced,
        Eigen::VectorXd* keptStep) override;

private:
    template <typename Block>
    void add(int row, int col, const Block& M);
    template <typename Block>
    void place(int row, int col, const Block& M);

    // Builds the damped reduced system (reduced_, reducedRhs_) from the
    // right-hand side in gT_: kept diagonal blocks damped into place, every
    // eliminated block eliminated by its damped inverse. Leaves in
    // solvedRhs_ the eliminated right-hand side solved by the damped
    // diagonal blocks, y = H_λ(EE)⁻¹·g(E), and in the coupling store's
    // solved blocks H_λ(EE)⁻¹·H(EK).
    void prepare();
    template <typename Block>
    void eliminateIndependentBlock(int key, const Block& B, T lambda);
    template <typename Inverse>
    void eliminateWithInverse(int key, int rows, const Inverse& inverse);
    void eliminateDenseBlock(T lambda);
    // The eliminated step from the kept step: x(E) = y − H_λ(EE)⁻¹·H(EK)·x(K).
    void backsubstitute();
    // The whole damped solve into stepT_; false without a usable step.
    bool solveStep();

    template <typename X, typename G>
    bool solveInto(X& x, const G& g);
    template <typename G, typename OutMatrix, typename OutVector>
    bool prior(const G& g, int first, int count, OutMatrix& H, OutVector& b);

    int size_ = 0;
    int kept_ = 0;
    double damping_ = 0;
    NestedBlockStore<T> store_;
    CouplingStore<T> coupling_;
    Matrix keptHessian_;       // between different kept blocks, lower triangle
    Matrix denseCross_;        // dense range rows x kept columns
    Matrix solvedDenseCross_;  // H_λ(DD)⁻¹·denseCross_
    Matrix reduced_;           // the damped reduced matrix
    Vector reducedRhs_;        // its right-hand side, then the kept step
    Vector eliminatedRhs_;     // g(E), then the eliminated step
    Vector solvedRhs_;         // y = H_λ(EE)⁻¹·g(E)
    Vector gT_;                // the right-hand side in T
    Vector stepT_;             // the whole step in T
    Matrix dampedDense_;
    Matrix largeCopy_;
    Matrix largeInverse_;
    Eigen::LDLT<Matrix> reducedLdlt_;
    Eigen::LDLT<Matrix> denseLdlt_;
    Eigen::LDLT<Matrix> largeLdlt_;
    Eigen::LDLT<Matrix> priorLdlt_;
    Eigen::LDLT<Matrix3> pointLdlt_;
    Eigen::LLT<Matrix3> pointLlt_;
    Eigen::LDLT<SmallMatrix> smallLdlt_;
    Matrix priorSolvedCross_;
    Matrix priorHessian_;
    Vector priorSolvedRhs_;
    Vector priorRhs_;
};

template <typename T>
template <typename Block>
void DenseSchurMatrix<T>::add(int row, int col, const Block& M) {
    if (row < col) return;
    // The 3 x 3 blocks of positions, orientations and points in fixed size.
    if (M.rows() == 3 && M.cols() == 3) return place(row, col, M.template topLeftCorner<3, 3>());
    place(row, col, M);
}

// The block of `target` at (row, col) of M's shape, fixed-size when M's is.
template <typename Target, typename Block>
auto blockLike(Target& target, int row, int col, const Block& M) {
    if constexpr (Block::RowsAtCompileTime != Eigen::Dynamic && Block::ColsAtCompileTime != Eigen::Dynamic) {
        return target.template block<Block::RowsAtCompileTime, Block::ColsAtCompileTime>(row, col);
    } else {
        return target.block(row, col, M.rows(), M.cols());
    }
}

template <typename T>
template <typename Block>
void DenseSchurMatrix<T>::place(int row, int col, const Block& M) {
    if (row != col && row < kept_) {
        if (row + M.rows() > kept_) util::throwCheckFailure(kCouplingOutOfRange);
        blockLike(keptHessian_, row, col, M) += M.template cast<T>();
    } else if (row != col && col < kept_) {
        const int denseEnd = store_.denseOffset() + store_.denseSize();
        if (store_.denseSize() > 0 && row < denseEnd) {
            if (row + M.rows() > denseEnd || col + M.cols() > kept_) util::throwCheckFailure(kCouplingOutOfRange);
            blockLike(denseCross_, row - kept_, col, M) += M.template cast<T>();
        } else {
            coupling_.add(row, col, M);
        }
    } else {
        store_.add(row, col, M);
    }
}

template <typename T>
void DenseSchurMatrix<T>::prepare() {
    const T lambda = static_cast<T>(damping_);
    const T dampingFactor = T(1) + lambda;
    // The kept part: symmetric from keptHessian_'s lower triangle, then the
    // damped diagonal blocks in place (keptHessian_ holds none).
    reduced_ = keptHessian_.template triangularView<Eigen::Lower>();
    reducedRhs_ = gT_.head(kept_);
    eliminatedRhs_ = gT_.tail(size_ - kept_);
    solvedRhs_.setZero();
    store_.forEachBlock([&](int key, const auto& B) {
        if (key >= kept_) return true;
        if (key + B.rows() > kept_) util::throwCheckFailure(kKeptBlockOutsideSystem);
        auto target = reduced_.block(key, key, B.rows(), B.cols());
        target = B;
        target.diagonal() *= dampingFactor;
        return true;
    });
    // Every eliminated block, its coupling to the kept values subtracted
    // from the lower triangle of the reduced system block by block.
    store_.forEachBlock([&](int key, const auto& B) {
        if (key < kept_) return true;
        if (store_.denseSize() > 0 && key == store_.denseOffset()) {
            eliminateDenseBlock(lambda);
        } else {
            eliminateIndependentBlock(key, B, lambda);
        }
        return true;
    });
    mirrorLowerToUpper(reduced_);
}

template <typename T>
template <typename Block>
void DenseSchurMatrix<T>::eliminateIndependentBlock(int key, const Block& B, T lambda) {
    const int rows = static_cast<int>(B.rows());
    const T dampingFactor = T(1) + lambda;
    if (rows == 3 && B.cols() == 3) {
        Matrix3 damped = B.template topLeftCorner<3, 3>();
        damped.diagonal() *= dampingFactor;
        // A Cholesky factorisation when every pivot is a normal positive
        // number (the usual damped point block): then the LDLT below would
        // give the same inverse. Otherwise the LDLT, whose tiny pivots give
        // zero components.
        pointLlt_.compute(damped);
        if (pointLlt_.info() == Eigen::Success &&
            pointLlt_.matrixLLT().diagonal().cwiseAbs2().minCoeff() > std::numeric_limits<T>::min()) {
            eliminateWithInverse(key, rows, Matrix3(pointLlt_.solve(Matrix3::Identity())));
            return;
        }
        pointLdlt_.compute(damped);
        const Matrix3 inverse = pointLdlt_.solve(Matrix3::Identity());
        eliminateWithInverse(key, rows, inverse);
    } else if (rows <= 3) {
        SmallMatrix damped = B;
        damped.diagonal() *= dampingFactor;
        smallLdlt_.compute(damped);
        const SmallMatrix inverse = smallLdlt_.solve(SmallMatrix::Identity(rows, rows));
        eliminateWithInverse(key, rows, inverse);
    } else {
        largeCopy_ = B;
        largeCopy_.diagonal() *= dampingFactor;
        largeLdlt_.compute(largeCopy_);
        if (largeInverse_.rows() != rows) largeInverse_.resize(rows, rows);
        largeInverse_ = largeLdlt_.solve(Matrix::Identity(rows, rows));
        eliminateWithInverse(key, rows, largeInverse_);
    }
}

template <typename T>
template <typename Inverse>
void DenseSchurMatrix<T>::eliminateWithInverse(int key, int rows, const Inverse& inverse) {
    using Map = Eigen::Map<Matrix>;
    using Map3 = Eigen::Map<Matrix3>;
    using Vector3 = Eigen::Matrix<T, 3, 1>;
    const int local = key - kept_;
    if (local + rows > size_ - kept_) util::throwCheckFailure(kKeptBlockOutsideSystem);
    // y = B⁻¹·g(E) of this block.
    solvedRhs_.segment(local, rows).noalias() = inverse * eliminatedRhs_.segment(local, rows);
    // Each coupling block C_i: S_i = B⁻¹·C_i, reducedRhs(c_i) −= C_iᵀ·y. The
    // 3 x 3 blocks of map points take fixed-size products.
    const bool points = rows == 3;
    Matrix3 inverse3 = Matrix3::Zero();
    if (points) inverse3 = inverse.template topLeftCorner<3, 3>();
    for (int i = coupling_.first(key); i >= 0; i = coupling_.block(i).next) {
        const auto& c = coupling_.block(i);
        if (c.rows != rows) util::throwCheckFailure(kCrossBlockShape);
        if (points && c.cols == 3) {
            const Map3 C(coupling_.values(i));
            Map3(coupling_.solved(i)).noalias() = inverse3 * C;
            const Vector3 y = solvedRhs_.template segment<3>(local);
            reducedRhs_.template segment<3>(c.col).noalias() -= C.transpose() * y;
        } else {
            const Map C(coupling_.values(i), rows, c.cols);
            Map(coupling_.solved(i), rows, c.cols).noalias() = inverse * C;
            reducedRhs_.segment(c.col, c.cols).noalias() -= C.transpose().lazyProduct(solvedRhs_.segment(local, rows));
        }
    }
    // reduced(c_i, c_j) −= C_iᵀ·S_j for c_i ≥ c_j: the lower triangle.
    for (int i = coupling_.first(key); i >= 0; i = coupling_.block(i).next) {
        const auto& ci = coupling_.block(i);
        for (int j = coupling_.first(key); j >= 0; j = coupling_.block(j).next) {
            const auto& cj = coupling_.block(j);
            if (ci.col < cj.col) continue;
            if (points && ci.cols == 3 && cj.cols == 3) {
                const Matrix3 update = Map3(coupling_.values(i)).transpose() * Map3(coupling_.solved(j));
                reduced_.template block<3, 3>(ci.col, cj.col) -= update;
            } else {
                reduced_.block(ci.col, cj.col, ci.cols, cj.cols).noalias() -=
                    Map(coupling_.values(i), rows, ci.cols)
                        .transpose()
                        .lazyProduct(Map(coupling_.solved(j), rows, cj.cols));
            }
        }
    }
}

template <typename T>
void DenseSchurMatrix<T>::eliminateDenseBlock(T lambda) {
    const int offset = store_.denseOffset() - kept_;
    const int n = store_.denseSize();
    dampedDense_ = store_.dense();
    dampedDense_.diagonal() *= (T(1) + lambda);
    denseLdlt_.compute(dampedDense_);
    solvedDenseCross_ = denseLdlt_.solve(denseCross_);
    solvedRhs_.segment(offset, n) = denseLdlt_.solve(eliminatedRhs_.segment(offset, n));
    reduced_.noalias() -= denseCross_.transpose() * solvedDenseCross_;
    reducedRhs_.noalias() -= denseCross_.transpose() * solvedRhs_.segment(offset, n);
}

template <typename T>
void DenseSchurMatrix<T>::backsubstitute() {
    const auto keptStep = reducedRhs_.head(kept_);
    eliminatedRhs_ = solvedRhs_;
    store_.forEachBlock([&](int key, const auto&) {
        if (key < kept_) return true;
        if (store_.denseSize() > 0 && key == store_.denseOffset()) {
            eliminatedRhs_.segment(key - kept_, store_.denseSize()).noalias() -= solvedDenseCross_ * keptStep;
            return true;
        }
        for (int i = coupling_.first(key); i >= 0; i = coupling_.block(i).next) {
            const auto& c = coupling_.block(i);
            if (c.rows == 3 && c.cols == 3) {
                eliminatedRhs_.template segment<3>(key - kept_).noalias() -=
                    Eigen::Map<Matrix3>(coupling_.solved(i)) * keptStep.template segment<3>(c.col);
            } else {
                eliminatedRhs_.segment(key - kept_, c.rows).noalias() -=
                    Eigen::Map<Matrix>(coupling_.solved(i), c.rows, c.cols) * keptStep.segment(c.col, c.cols);
            }
        }
        return true;
    });
}

template <typename T>
bool DenseSchurMatrix<T>::solveStep() {
    prepare();
    if (kept_ > 0) {
        reducedLdlt_.compute(reduced_);
        if (!factorizationUsable(reducedLdlt_)) return false;
        reducedLdlt_.solveInPlace(reducedRhs_);
    }
    backsubstitute();
    stepT_.resize(size_);
    stepT_.head(kept_) = reducedRhs_;
    stepT_.tail(size_ - kept_) = eliminatedRhs_;
    return true;
}

template <typename T>
template <typename X, typename G>
bool DenseSchurMatrix<T>::solveInto(X& x, const G& g) {
    using S = typename X::Scalar;
    gT_ = g.template cast<T>();
    if (!solveStep()) return false;
    if (x.size() != size_) x.resize(size_);
    x = stepT_.template cast<S>();
    // The bound is compared in double: in a float x it rejects infinities.
    for (Eigen::Index i = 0; i < x.size(); ++i) {
        const double v = static_cast<double>(x[i]);
        if (std::isnan(v) || std::abs(v) > 1e100) return false;
    }
    return true;
}

template <typename T>
template <typename G, typename OutMatrix, typename OutVector>
bool DenseSchurMatrix<T>::prior(const G& g, int first, int count, OutMatrix& H, OutVector& b) {
    using S = typename OutMatrix::Scalar;
    if (first < 0 || count < 0 || first + count > kept_) util::throwCheckFailure(kPriorRangeOutsideKept);
    gT_ = g.template cast<T>();
    prepare();
    const int m = kept_ - first - count;
    if (m < 1) {
        H = reduced_.template cast<S>();
        b = reducedRhs_.template cast<S>();
        return true;
    }
    const int rest = first + count;
    priorLdlt_.compute(reduced_.block(rest, rest, m, m));
    if (!factorizationUsable(priorLdlt_)) return false;
    const auto crossBlock = reduced_.block(rest, first, m, count);
    priorSolvedCross_ = priorLdlt_.solve(crossBlock);
    priorHessian_ = reduced_.block(first, first, count, count);
    priorHessian_.noalias() -= crossBlock.transpose() * priorSolvedCross_;
    priorSolvedRhs_ = priorLdlt_.solve(reducedRhs_.segment(rest, m));
    priorRhs_ = reducedRhs_.segment(first, count);
    priorRhs_.noalias() -= crossBlock.transpose() * priorSolvedRhs_;
    H = priorHessian_.template cast<S>();
    b = priorRhs_.template cast<S>();
    return true;
}

template <typename T>
void DenseSchurMatrix<T>::debugDump(bool damped, const Eigen::VectorXd& g, Eigen::MatrixXd* hessian,
    Eigen::MatrixXd* reduced, Eigen::VectorXd* keptStep) {
    if (hessian != nullptr) {
        Eigen::MatrixXd& Hd = *hessian;
        Hd.setZero(size_, size_);
        const Eigen::MatrixXd kept = keptHessian_.template cast<double>();
        Hd.topLeftCorner(kept_, kept_) = kept + kept.transpose();
        const int denseRows = store_.denseSize();
        if (denseRows > 0) {
            const Eigen::MatrixXd cross = denseCross_.template cast<double>();
            Hd.block(store_.denseOffset(), 0, denseRows, kept_) = cross;
            Hd.block(0, store_.denseOffset(), kept_, denseRows) = cross.transpose();
        }
        for (const int row : coupling_.rows()) {
            for (int i = coupling_.first(row); i >= 0; i = coupling_.block(i).next) {
                const auto& c = coupling_.block(i);
                const Eigen::MatrixXd C =
                    Eigen::Map<Matrix>(coupling_.values(i), c.rows, c.cols).template cast<double>();
                Hd.block(row, c.col, c.rows, c.cols) = C;
                Hd.block(c.col, row, c.cols, c.rows) = C.transpose();
            }
        }
        store_.forEachBlock([&](int key, const auto& B) {
            Hd.block(key, key, B.rows(), B.cols()) = B.template cast<double>();
            return true;
        });
    }
    if (reduced != nullptr || keptStep != nullptr) {
        const double saved = damping_;
        if (!damped) damping_ = 0;
        gT_ = g.template cast<T>();
        solveStep();
        if (reduced != nullptr) *reduced = reduced_.template cast<double>();
        if (keptStep != nullptr) *keptStep = reducedRhs_.template cast<double>();
        damping_ = saved;
    }
}

}  // namespace

std::unique_ptr<SchurMatrix> SchurMatrix::build(bool singlePrecision) {
    if (singlePrecision) return std::make_unique<DenseSchurMatrix<float>>();
    return std::make_unique<DenseSchurMatrix<double>>();
}

}  // namespace aft
