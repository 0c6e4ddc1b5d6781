#include "estimation/real_eigenvalues.hpp"

#include "estimation/eigen_solvers.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <Eigen/Eigenvalues>

namespace estimation {
namespace {

// Eigen's RealSchur::computeFromHessenberg without the Schur vectors, step
// by step; each comment names the Eigen routine a step reproduces. Every
// expression keeps Eigen's operand order, so that the rounding is the same.
//
// The eigenvalues need only the active window [il, iu] of each step: an
// entry's update reads only entries of its own row or column inside the
// window. So the window-only run leaves out the columns right of iu (iu
// never grows again, they are never read) and the rows above il (read again
// only if a later window reaches above il, which happens where a negligible
// subdiagonal entry stops being negligible as the diagonal moves). Such a
// window is detected before it reads anything stale, and the caller then
// runs the whole iteration again with every update.
template <int N>
class SchurIteration {
    using Square = Eigen::Matrix<double, N, N>;

public:
    // windowOnly: leave out the updates outside the active window.
    SchurIteration(const Square& hessenberg, bool windowOnly) : T_(hessenberg), windowOnly_(windowOnly) {
        for (int& row : staleAbove_) row = 0;
    }

    // False after more than 40 iterations per row in all (NoConvergence),
    // or, window-only, at a window that would read a left-out entry
    // (`stale` set).
    bool run(bool* stale) {
        *stale = false;
        constexpr int maxIterations = 40 * N;
        int iu = N - 1;
        int iter = 0, totalIter = 0;
        double exshift = 0;
        const double norm = normOfT();
        const double epsilon = std::numeric_limits<double>::epsilon();
        const double considerAsZero = std::max(norm * (epsilon * epsilon), std::numeric_limits<double>::min());
        if (norm != 0) {
            while (iu >= 0) {
                const int il = findSmallSubdiagEntry(iu, considerAsZero);
                if (windowOnly_) {
                    for (int c = il; c <= iu; ++c) {
                        if (staleAbove_[c] > il) {
                            *stale = true;
                            return false;
                        }
                    }
                    first_ = il;
                    last_ = iu;
                }
                if (il == iu) {
                    at(iu, iu) = at(iu, iu) + exshift;
                    if (iu > 0) at(iu, iu - 1) = 0;
                    --iu;
                    iter = 0;
                } else if (il == iu - 1) {
                    splitOffTwoRows(iu, exshift);
                    iu -= 2;
                    iter = 0;
                } else {
                    double shift[3] = {0, 0, 0};
                    computeShift(iu, iter, exshift, shift);
                    ++iter;
                    ++totalIter;
                    if (totalIter > maxIterations) break;
                    double v[3] = {0, 0, 0};
                    const int im = initFrancisQRStep(il, iu, shift, v);
                    performFrancisQRStep(il, im, iu, v);
                }
            }
        }
        return totalIter <= maxIterations;
    }

    Square& matrixT() { return T_; }

private:
    // Rows above `first` of columns [c, c + count) are left out.
    void leaveOutAbove(int c, int count, int first) {
        for (int k = c; k < c + count; ++k) staleAbove_[k] = std::max(staleAbove_[k], first);
    }

    double& at(int r, int c) { return T_.data()[c * N + r]; }

    // computeNormOfT: the column sums with Eigen's own reduction.
    double normOfT() const {
        double norm = 0;
        for (int j = 0; j < N; ++j) norm += T_.col(j).segment(0, std::min(N, j + 2)).cwiseAbs().sum();
        return norm;
    }

    // findSmallSubdiagEntry.
    int findSmallSubdiagEntry(int iu, double considerAsZero) {
        int res = iu;
        while (res > 0) {
            double s = std::abs(at(res - 1, res - 1)) + std::abs(at(res, res));
            s = std::max(s * std::numeric_limits<double>::epsilon(), considerAsZero);
            if (std::abs(at(res, res - 1)) <= s) break;
            --res;
        }
        return res;
    }

    // JacobiRotation::makeGivens (real, without r).
    static void makeGivens(double p, double q, double& c, double& s) {
        if (q == 0) {
            c = p < 0 ? -1.0 : 1.0;
            s = 0;
        } else if (p == 0) {
            c = 0;
            s = q < 0 ? 1.0 : -1.0;
        } else if (std::abs(p) > std::abs(q)) {
            const double t = q / p;
            double u = std::sqrt(1.0 + t * t);
            if (p < 0) u = -u;
            c = 1.0 / u;
            s = -t * c;
        } else {
            const double t = p / q;
            double u = std::sqrt(1.0 + t * t);
            if (q < 0) u = -u;
            s = -1.0 / u;
            c = -t * s;
        }
    }

    // apply_rotation_in_the_plane with the rotation (c, s): x ← c·x + s·y,
    // y ← −s·x + c·y, on `size` pairs `step` apart.
    static void rotate(double* x, double* y, int size, int step, double c, double s) {
        if (c == 1.0 && s == 0.0) return;
        for (int i = 0; i < size; ++i) {
            const double xi = x[i * step], yi = y[i * step];
            x[i * step] = c * xi + s * yi;
            y[i * step] = -s * xi + c * yi;
        }
    }

    // splitOffTwoRows.
    void splitOffTwoRows(int iu, double exshift) {
        const double p = 0.5 * (at(iu - 1, iu - 1) - at(iu, iu));
        const double q = p * p + at(iu, iu - 1) * at(iu - 1, iu);
        at(iu, iu) += exshift;
        at(iu - 1, iu - 1) += exshift;
        if (q >= 0) {
            const double z = std::sqrt(std::abs(q));
            double c = 0, s = 0;
            makeGivens(p >= 0 ? p + z : p - z, at(iu, iu - 1), c, s);
            // Rows iu − 1 and iu from column iu − 1 by the adjoint (c, −s),
            // then columns iu − 1 and iu of rows 0 .. iu by the transpose
            // (c, −s).
            if (windowOnly_) {
                rotate(&at(iu - 1, iu - 1), &at(iu, iu - 1), 2, N, c, -s);
                rotate(&at(iu - 1, iu - 1), &at(iu - 1, iu), 2, 1, c, -s);
                leaveOutAbove(iu - 1, 2, iu - 1);
            } else {
                rotate(&at(iu - 1, iu - 1), &at(iu, iu - 1), N - iu + 1, N, c, -s);
                rotate(&at(0, iu - 1), &at(0, iu), iu + 1, 1, c, -s);
            }
            at(iu, iu - 1) = 0;
        }
        if (iu > 1) at(iu - 1, iu - 2) = 0;
    }

    // computeShift.
    void computeShift(int iu, int iter, double& exshift, double shift[3]) {
        shift[0] = at(iu, iu);
        shift[1] = at(iu - 1, iu - 1);
        shift[2] = at(iu, iu - 1) * at(iu - 1, iu);
        if (iter == 10) {
            exshift += shift[0];
            for (int i = 0; i <= iu; ++i) at(i, i) -= shift[0];
            const double s = std::abs(at(iu, iu - 1)) + std::abs(at(iu - 1, iu - 2));
            shift[0] = 0.75 * s;
            shift[1] = 0.75 * s;
            shift[2] = -0.4375 * s * s;
        }
        if (iter == 30) {
            double s = (shift[1] - shift[0]) / 2.0;
            s = s * s + shift[2];
            if (s > 0) {
                s = std::sqrt(s);
                if (shift[1] < shift[0]) s = -s;
                s = s + (shift[1] - shift[0]) / 2.0;
                s = shift[0] - shift[2] / s;
                exshift += s;
                for (int i = 0; i <= iu; ++i) at(i, i) -= s;
                shift[0] = shift[1] = shift[2] = 0.964;
            }
        }
    }

    // initFrancisQRStep: returns im.
    int initFrancisQRStep(int il, int iu, const double shift[3], double v[3]) {
        int im = iu - 2;
        for (; im >= il; --im) {
            const double Tmm = at(im, im);
            const double r = shift[0] - Tmm;
            const double s = shift[1] - Tmm;
            v[0] = (r * s - shift[2]) / at(im + 1, im) + at(im, im + 1);
            v[1] = at(im + 1, im + 1) - Tmm - r - s;
            v[2] = at(im + 2, im + 1);
            if (im == il) break;
            const double lhs = at(im, im - 1) * (std::abs(v[1]) + std::abs(v[2]));
            const double rhs = v[0] * (std::abs(at(im - 1, im - 1)) + std::abs(Tmm) + std::abs(at(im + 1, im + 1)));
            if (std::abs(lhs) < std::numeric_limits<double>::epsilon() * rhs) break;
        }
        return im;
    }

    // MatrixBase::makeHouseholder of (c0, tail[0 .. n − 1]).
    static void makeHouseholder(double c0, const double* tail, int n, double* essential, double& tau, double& beta) {
        double tailSqNorm = tail[0] * tail[0];
        if (n == 2) tailSqNorm = tail[0] * tail[0] + tail[1] * tail[1];
        if (tailSqNorm <= std::numeric_limits<double>::min()) {
            tau = 0;
            beta = c0;
            for (int i = 0; i < n; ++i) essential[i] = 0;
            return;
        }
        beta = std::sqrt(c0 * c0 + tailSqNorm);
        if (c0 >= 0) beta = -beta;
        for (int i = 0; i < n; ++i) essential[i] = tail[i] / (c0 - beta);
        tau = (beta - c0) / beta;
    }

    // applyHouseholderOnTheLeft of rows r .. r + Size of columns c0 .. N − 1.
    template <int Size>
    void householderLeft(int r, int c0, const double* e, double tau) {
        if (tau == 0) return;
        const int end = windowOnly_ ? last_ + 1 : N;
        for (int j = c0; j < end; ++j) {
            double* column = T_.data() + j * N + r;
            double tmp = e[0] * column[1];
            if (Size == 2) tmp = e[0] * column[1] + e[1] * column[2];
            tmp += column[0];
            column[0] -= tau * tmp;
            for (int i = 0; i < Size; ++i) column[1 + i] -= (tau * e[i]) * tmp;
        }
    }

    // applyHouseholderOnTheRight of columns c .. c + Size of rows 0 .. rows − 1.
    template <int Size>
    void householderRight(int c, int rows, const double* e, double tau) {
        if (tau == 0) return;
        double* first = T_.data() + c * N;
        int begin = 0;
        if (windowOnly_) {
            begin = first_;
            leaveOutAbove(c, Size + 1, first_);
        }
        for (int i = begin; i < rows; ++i) {
            double tmp = first[N + i] * e[0];
            if (Size == 2) tmp = first[N + i] * e[0] + first[2 * N + i] * e[1];
            tmp += first[i];
            first[i] -= tau * tmp;
            for (int k = 0; k < Size; ++k) first[(1 + k) * N + i] -= (tau * tmp) * e[k];
        }
    }

    // performFrancisQRStep.
    void performFrancisQRStep(int il, int im, int iu, const double firstHouseholderVector[3]) {
        for (int k = im; k <= iu - 2; ++k) {
            const bool firstIteration = k == im;
            double v[3];
            if (firstIteration) {
                std::copy(firstHouseholderVector, firstHouseholderVector + 3, v);
            } else {
                for (int i = 0; i < 3; ++i) v[i] = at(k + i, k - 1);
            }
            double ess[2], tau = 0, beta = 0;
            makeHouseholder(v[0], v + 1, 2, ess, tau, beta);
            if (beta != 0) {
                if (firstIteration && k > il) {
                    at(k, k - 1) = -at(k, k - 1);
                } else if (!firstIteration) {
                    at(k, k - 1) = beta;
                }
                householderLeft<2>(k, k, ess, tau);
                householderRight<2>(k, std::min(iu, k + 3) + 1, ess, tau);
            }
        }
        const double v[2] = {at(iu - 1, iu - 2), at(iu, iu - 2)};
        double ess[1], tau = 0, beta = 0;
        makeHouseholder(v[0], v + 1, 1, ess, tau, beta);
        if (beta != 0) {
            at(iu - 1, iu - 2) = beta;
            householderLeft<1>(iu - 1, iu - 1, ess, tau);
            householderRight<1>(iu - 1, iu + 1, ess, tau);
        }
        for (int i = im + 2; i <= iu; ++i) {
            at(i, i - 2) = 0;
            if (i > im + 2) at(i, i - 3) = 0;
        }
    }

    Square T_;
    bool windowOnly_;
    int first_ = 0, last_ = N - 1;  // the active window, window-only
    int staleAbove_[N];             // rows above this one of each column are left out
};

// The Hessenberg form, as HessenbergDecomposition<Matrix<N, N>> and its
// matrixH() compute it: for each column a Householder reflection
// (makeHouseholderInPlace), applied from the left to the corner below and
// right of it and from the right to the columns right of it. The sums are
// those of Eigen's SSE2 kernels at these sizes: the squared norm by a
// reduction over two lanes of pairs (redux), the products of a row with
// the reflection vector from the left by a matrix-vector product over two
// lanes (row-major gemv), from the right by plain sums from zero
// (column-major gemv); each result is added to the zero the product
// starts from.
template <int N>
class HessenbergForm {
    using Square = Eigen::Matrix<double, N, N>;

public:
    explicit HessenbergForm(const Square& matrix) : A_(matrix) {
        for (int i = 0; i < N - 1; ++i) reduceColumn(i);
        for (int c = 0; c < N - 2; ++c)
            for (int r = c + 2; r < N; ++r) at(r, c) = 0;
    }

    const Square& matrixH() const { return A_; }

private:
    double& at(int r, int c) { return A_.data()[c * N + r]; }

    // redux of the squares of x[0 .. size − 1] (LinearVectorizedTraversal
    // from index 0 with two-lane packets, two packets at a time).
    static double squaredNorm(const double* x, int size) {
        const int alignedSize2 = (size / 4) * 4;
        const int alignedSize = (size / 2) * 2;
        if (alignedSize == 0) {
            double result = x[0] * x[0];
            for (int k = 1; k < size; ++k) result = result + x[k] * x[k];
            return result;
        }
        double p0a = x[0] * x[0], p0b = x[1] * x[1];
        if (alignedSize > 2) {
            double p1a = x[2] * x[2], p1b = x[3] * x[3];
            for (int k = 4; k < alignedSize2; k += 4) {
                p0a = p0a + x[k] * x[k];
                p0b = p0b + x[k + 1] * x[k + 1];
                p1a = p1a + x[k + 2] * x[k + 2];
                p1b = p1b + x[k + 3] * x[k + 3];
            }
            p0a = p0a + p1a;
            p0b = p0b + p1b;
            if (alignedSize > alignedSize2) {
                p0a = p0a + x[alignedSize2] * x[alignedSize2];
                p0b = p0b + x[alignedSize2 + 1] * x[alignedSize2 + 1];
            }
        }
        double result = p0a + p0b;
        for (int k = alignedSize; k < size; ++k) result = result + x[k] * x[k];
        return result;
    }

    // The row-major gemv's product of x and e over `size` entries: two lanes
    // of pairs from zero, their sum, the odd last entry.
    static double laneDot(const double* x, const double* e, int size) {
        double lane0 = 0.0, lane1 = 0.0;
        int k = 0;
        for (; k + 2 <= size; k += 2) {
            lane0 = x[k] * e[k] + lane0;
            lane1 = x[k + 1] * e[k + 1] + lane1;
        }
        double sum = lane0 + lane1;
        for (; k < size; ++k) sum += x[k] * e[k];
        return 0.0 + sum;
    }

    void reduceColumn(int i) {
        const int remaining = N - i - 1;
        double* v = &at(i + 1, i);  // v[0] and the tail below it
        double* e = v + 1;          // the essential part, in place of the tail
        const int n = remaining - 1;
        // makeHouseholderInPlace.
        const double tailSqNorm = remaining == 1 ? 0.0 : squaredNorm(e, n);
        const double c0 = v[0];
        double tau = 0, beta = 0;
        if (tailSqNorm <= std::numeric_limits<double>::min()) {
            beta = c0;
            for (int k = 0; k < n; ++k) e[k] = 0;
        } else {
            beta = std::sqrt(c0 * c0 + tailSqNorm);
            if (c0 >= 0) beta = -beta;
            const double denominator = c0 - beta;
            for (int k = 0; k < n; ++k) e[k] = e[k] / denominator;
            tau = (beta - c0) / beta;
        }
        v[0] = beta;
        // A single row or column is scaled by 1 - tau = 1: nothing changes.
        if (remaining == 1 || tau == 0) return;
        // From the left, on rows and columns i + 1 .. 9, column by column.
        for (int j = i + 1; j < N; ++j) {
            double* column = &at(i + 1, j);
            double tmp = laneDot(column + 1, e, n);
            tmp += column[0];
            column[0] -= tau * tmp;
            for (int k = 0; k < n; ++k) column[1 + k] -= (tau * e[k]) * tmp;
        }
        // From the right, on columns i + 1 .. 9 of every row.
        for (int r = 0; r < N; ++r) {
            double sum = 0.0;
            for (int k = 0; k < n; ++k) sum = at(r, i + 2 + k) * e[k] + sum;
            double tmp = sum + 0.0;
            tmp += at(r, i + 1);
            at(r, i + 1) -= tau * tmp;
            for (int k = 0; k < n; ++k) at(r, i + 2 + k) -= e[k] * (tau * tmp);
        }
    }

    Square A_;
};

// EigenSolver's eigenvalues of the quasi-triangular T; false for a
// non-finite one (NumericalIssue).
template <int N>
bool eigenvaluesOfSchurForm(
    const Eigen::Matrix<double, N, N>& T, Eigen::Matrix<double, N, 1>& re, Eigen::Matrix<double, N, 1>& im) {
    int i = 0;
    while (i < N) {
        if (i == N - 1 || T(i + 1, i) == 0) {
            re[i] = T(i, i);
            im[i] = 0;
            if (!std::isfinite(re[i])) return false;
            ++i;
            continue;
        }
        const double p = 0.5 * (T(i, i) - T(i + 1, i + 1));
        double t0 = T(i + 1, i);
        double t1 = T(i, i + 1);
        const double maxval = std::max(std::abs(p), std::max(std::abs(t0), std::abs(t1)));
        t0 /= maxval;
        t1 /= maxval;
        const double p0 = p / maxval;
        const double z = maxval * std::sqrt(std::abs(p0 * p0 + t0 * t1));
        re[i] = re[i + 1] = T(i + 1, i + 1) + p;
        im[i] = z;
        im[i + 1] = -z;
        if (!(std::isfinite(re[i]) && std::isfinite(z))) return false;
        i += 2;
    }
    return true;
}

// RealSchur::compute and EigenSolver's eigenvalues.
template <int N>
bool realEigenvalues(const Eigen::Matrix<double, N, N>& matrix, Eigen::Matrix<double, N, 1>* real,
    Eigen::Matrix<double, N, 1>* imaginary) {
    if (!matrix.allFinite()) {
        const Eigen::EigenSolver<Eigen::Matrix<double, N, N>> solver(matrix, false);
        if (solver.info() != Eigen::Success) return false;
        *real = solver.eigenvalues().real();
        *imaginary = solver.eigenvalues().imag();
        return true;
    }
    // RealSchur::compute: the scaled matrix's Hessenberg form,
    // the iteration, the scale restored.
    const double scale = matrix.cwiseAbs().maxCoeff();
    if (scale < std::numeric_limits<double>::min()) {
        real->setZero();
        imaginary->setZero();
        return true;
    }
    const HessenbergForm<N> hessenberg(matrix / scale);
    const Eigen::Matrix<double, N, N>& H = hessenberg.matrixH();
    SchurIteration<N> windowOnly(H, true);
    bool stale = false;
    if (windowOnly.run(&stale)) return eigenvaluesOfSchurForm<N>(windowOnly.matrixT() * scale, *real, *imaginary);
    if (!stale) return false;
    SchurIteration<N> schur(H, false);
    if (!schur.run(&stale)) return false;
    return eigenvaluesOfSchurForm<N>(schur.matrixT() * scale, *real, *imaginary);
}

}  // namespace

bool realEigenvalues10(const Eigen::Matrix<double, 10, 10>& matrix, Eigen::Matrix<double, 10, 1>* real,
    Eigen::Matrix<double, 10, 1>* imaginary) {
    return realEigenvalues<10>(matrix, real, imaginary);
}

bool realEigenvalues4(
    const Eigen::Matrix4d& matrix, Eigen::Matrix<double, 4, 1>* real, Eigen::Matrix<double, 4, 1>* imaginary) {
    return realEigenvalues<4>(matrix, real, imaginary);
}

}  // namespace estimation
