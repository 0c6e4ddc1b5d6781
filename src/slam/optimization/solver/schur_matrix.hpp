// aft::SchurMatrix: the Gauss-Newton normal equations H·x = g of one
// linearisation, solved by eliminating part of the values (the Schur
// complement: the reduced camera system of bundle adjustment).
//
// The system is addressed by position, the tangent offset of a parameter
// block. Of `size` positions the first `keptSize` are kept (they form the
// reduced system, dense, keptSize x keptSize); the rest are eliminated. The
// eliminated positions start with a dense range of `denseSize` positions that
// may couple with each other arbitrarily (the IMU group); every eliminated
// position after it couples only with its own block (a map point) and with
// kept values. The problem's ordering guarantees this layout.
//
// Only the lower triangle is accumulated: a block at (row, col) with
// row < col is ignored, so a caller may pass both blocks of a mirrored pair.
// Damping λ multiplies every diagonal element by (1 + λ):
//   H_λ = H + λ·diag(H).
// A solve leaves the accumulated blocks untouched, so one accumulation
// serves any number of solves (a rejected Levenberg-Marquardt trial re-solves
// with a larger damping).
//
// Calling order of one linearisation: resize, setZero, addHessianBlock any
// number of times, setDamping, then solve or marginalizeToPrior as often as
// wanted. Every operation takes float or double data whatever the matrix's
// own precision; values are converted on the way in and out. No operation
// throws for numerical trouble; an impossible size raises std::bad_alloc.
// One thread at a time.
#ifndef QUORVANE_SLAM_OPTIMIZATION_SOLVER_SCHUR_MATRIX_HPP
#define QUORVANE_SLAM_OPTIMIZATION_SOLVER_SCHUR_MATRIX_HPP

#include <memory>

#include <Eigen/Core>

namespace aft {

class SchurMatrix {
public:
    // A read-only dense column-major block.
    using BlockF = Eigen::Map<const Eigen::MatrixXf>;
    using BlockD = Eigen::Map<const Eigen::MatrixXd>;

    // An empty matrix of single or double precision (owned by the caller).
    static std::unique_ptr<SchurMatrix> build(bool singlePrecision);

    virtual ~SchurMatrix() = default;

    // A system of `size` positions, the first keptSize kept, then a dense
    // range of denseSize. Contents are undefined until setZero().
    // 0 ≤ keptSize ≤ size, keptSize + denseSize ≤ size.
    virtual void resize(int size, int keptSize, int denseSize) = 0;
    virtual void setZero() = 0;

    // Adds the block of H whose rows belong to the parameter block at
    // position `row` and whose columns to the one at `col`: ignored when
    // row < col; between two kept blocks it joins the kept off-diagonal
    // part, between an eliminated row and a kept column the coupling part;
    // a diagonal block, or one inside the dense range, joins the block store.
    virtual void addHessianBlock(int row, int col, const BlockF& block) = 0;
    virtual void addHessianBlock(int row, int col, const BlockD& block) = 0;

    // λ for the following solves.
    virtual void setDamping(double lambda) = 0;

    // x (already `size` long) receives the solution of H_λ·x = g, kept part
    // first. False means no usable step: the damped reduced matrix is not
    // positive semi-definite (its LDLT reports a numerical issue or a
    // negative pivot), or x holds a NaN or an element above 1e100 in
    // magnitude (for a float x: an infinity). x may then be partly written.
    virtual bool solve(Eigen::VectorXd& x, const Eigen::VectorXf& g) = 0;
    virtual bool solve(Eigen::VectorXd& x, const Eigen::VectorXd& g) = 0;
    virtual bool solve(Eigen::VectorXf& x, const Eigen::VectorXf& g) = 0;

    // The linear prior (H, b) on the kept positions first .. first+count−1:
    // every eliminated value is eliminated with the current damping (the
    // kept diagonal blocks are damped too), then every kept value from
    // first + count on; the kept values before `first` are dropped (held
    // fixed). With no kept value after the range, H and b are the whole
    // reduced system (keptSize x keptSize). H and b are resized and written
    // only on success; false when a factorisation fails or meets a negative
    // pivot. No finite check is made.
    virtual bool marginalizeToPrior(
        const Eigen::VectorXf& g, int first, int count, Eigen::MatrixXd& H, Eigen::VectorXd& b) = 0;
    virtual bool marginalizeToPrior(
        const Eigen::VectorXd& g, int first, int count, Eigen::MatrixXd& H, Eigen::VectorXd& b) = 0;
    virtual bool marginalizeToPrior(
        const Eigen::VectorXf& g, int first, int count, Eigen::MatrixXf& H, Eigen::VectorXf& b) = 0;

    // Dense views for debugging, each output optional (null): `hessian` the
    // undamped H as accumulated (size x size: the kept off-diagonal part
    // mirrored, the coupling part and its transpose, every stored block at
    // its key, the dense block as accumulated); `reduced` the reduced matrix
    // and `keptStep` the kept part of the step of a solve for g, damped with
    // the current damping when `damped`, else undamped (the damping is
    // restored afterwards).
    virtual void debugDump(bool damped, const Eigen::VectorXd& g, Eigen::MatrixXd* hessian, Eigen::MatrixXd* reduced,
        Eigen::VectorXd* keptStep) = 0;
};

}  // namespace aft

#endif
