#include "estimation/five_point_relative_pose.hpp"

#include <Eigen/LU>
#include <Eigen/SVD>
#include <algorithm>
#include <cmath>
#include <utility>

#include "estimation/full_pivot_solve.hpp"
#include "estimation/real_eigenvalues.hpp"

namespace estimation {
namespace {

// Polynomials of degree <= 3 in x, y, z over the monomials in the order
// x^3, x^2y, xy^2, y^3, x^2z, xyz, y^2z, xz^2, yz^2, z^3,
// x^2, xy, y^2, xz, yz, z^2, x, y, z, 1.
using Poly = Eigen::Matrix<double, 20, 1>;

// Exponents of x, y, z of each monomial, one degree per line.
// clang-format off
constexpr int kExponents[20][3] = {
    {3, 0, 0}, {2, 1, 0}, {1, 2, 0}, {0, 3, 0}, {2, 0, 1}, {1, 1, 1}, {0, 2, 1}, {1, 0, 2}, {0, 1, 2}, {0, 0, 3},
    {2, 0, 0}, {1, 1, 0}, {0, 2, 0}, {1, 0, 1}, {0, 1, 1}, {0, 0, 2},
    {1, 0, 0}, {0, 1, 0}, {0, 0, 1},
    {0, 0, 0}};
// clang-format on

constexpr int monomialIndex(int a, int b, int c) {
    for (int i = 0; i < 20; ++i)
        if (kExponents[i][0] == a && kExponents[i][1] == b && kExponents[i][2] == c) return i;
    return -1;
}

// The monomial index of the product of monomials i and j, or -1 above degree 3.
struct ProductTable {
    int index[20][20];
    constexpr ProductTable() : index{} {
        for (int i = 0; i < 20; ++i)
            for (int j = 0; j < 20; ++j)
                index[i][j] = monomialIndex(kExponents[i][0] + kExponents[j][0], kExponents[i][1] + kExponents[j][1],
                    kExponents[i][2] + kExponents[j][2]);
    }
};

constexpr ProductTable kProducts;

// First monomial index of polynomials of degree at most 1 and 2: lower
// degrees come last, so a polynomial of degree d is zero before that index.
constexpr int kLinear = 16;
constexpr int kQuadratic = 10;

// Product of two polynomials whose degrees add up to at most 3; p is zero
// before index PFirst and q before QFirst. The bounds and the table are
// compile-time constants so that the loops unroll to the products.
// SkipZeros leaves out the terms with a zero factor; with finite factors
// whose products cannot overflow that gives the same sums bit for bit
// (every sum starts at +0 and so never is -0, and adding a zero to it
// changes nothing), and then the branch-free form is much faster: the
// null-space basis holds exact zeros at places that change from sample to
// sample. Only a non-finite product (zero times infinity) tells them apart.
template <int PFirst, int QFirst, bool SkipZeros>
Poly multiply(const Poly& p, const Poly& q) {
    Poly result = Poly::Zero();
#pragma GCC unroll 20
    for (int i = PFirst; i < 20; ++i) {
        if (SkipZeros && p[i] == 0.0) continue;
#pragma GCC unroll 20
        for (int j = QFirst; j < 20; ++j) {
            const int k = kProducts.index[i][j];
            if (k >= 0 && (!SkipZeros || q[j] != 0.0)) result[k] += p[i] * q[j];
        }
    }
    return result;
}

template <bool SkipZeros>
Poly linearTimesLinear(const Poly& p, const Poly& q) {
    return multiply<kLinear, kLinear, SkipZeros>(p, q);
}
template <bool SkipZeros>
Poly quadraticTimesLinear(const Poly& p, const Poly& q) {
    return multiply<kQuadratic, kLinear, SkipZeros>(p, q);
}
template <bool SkipZeros>
Poly linearTimesQuadratic(const Poly& p, const Poly& q) {
    return multiply<kLinear, kQuadratic, SkipZeros>(p, q);
}

using Matrix94 = Eigen::Matrix<double, 9, 4>;

bool nullSpace(
    const std::vector<Eigen::Vector2d>& points1, const std::vector<Eigen::Vector2d>& points2, Matrix94* basis) {
    const auto row = [&points1, &points2](size_t i) {
        const double x1 = points1[i].x(), y1 = points1[i].y();
        const double x2 = points2[i].x(), y2 = points2[i].y();
        Eigen::Matrix<double, 1, 9> a;
        a << x2 * x1, y2 * x1, x1, x2 * y1, y2 * y1, y1, x2, y2, 1.0;
        return a;
    };
    if (points1.size() == 5) {
        // Fixed sizes: no heap allocation in the robust loop.
        Eigen::Matrix<double, 5, 9> A;
        for (size_t i = 0; i < 5; ++i) A.row(static_cast<Eigen::Index>(i)) = row(i);
        return fullPivotKernel5x9(A, basis);
    }
    const Eigen::Index n = static_cast<Eigen::Index>(points1.size());
    Eigen::Matrix<double, Eigen::Dynamic, 9> A(n, 9);
    for (Eigen::Index i = 0; i < n; ++i) A.row(i) = row(static_cast<size_t>(i));
    const Eigen::Matrix<double, 9, 9> AtA = A.transpose() * A;
    Eigen::JacobiSVD<Eigen::Matrix<double, 9, 9>> svd(AtA, Eigen::ComputeFullV);
    // Non-finite input leaves V unset.
    if (svd.info() != Eigen::Success) return false;
    *basis = svd.matrixV().rightCols<4>();
    return true;
}

// The ten cubic constraints 2 E E^T E - trace(E E^T) E = 0 and det(E) = 0 with
// E = x N0 + y N1 + z N2 + N3, one row per constraint.
template <bool SkipZeros>
Eigen::Matrix<double, 10, 20> constraintMatrix(const Matrix94& basis) {
    Poly E[3][3];
    for (int r = 0; r < 9; ++r) {
        Poly p = Poly::Zero();
        p[16] = basis(r, 0);
        p[17] = basis(r, 1);
        p[18] = basis(r, 2);
        p[19] = basis(r, 3);
        E[r % 3][r / 3] = p;  // null-space rows list E column by column
    }
    Poly P[3][3];  // P = 2 E E^T
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            P[i][j] = Poly::Zero();
            for (int k = 0; k < 3; ++k) P[i][j] += 2.0 * linearTimesLinear<SkipZeros>(E[i][k], E[j][k]);
        }
    const Poly trace = P[0][0] + P[1][1] + P[2][2];
    Eigen::Matrix<double, 10, 20> C;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            Poly row = -0.5 * quadraticTimesLinear<SkipZeros>(trace, E[i][j]);
            for (int k = 0; k < 3; ++k) row += quadraticTimesLinear<SkipZeros>(P[i][k], E[k][j]);
            C.row(3 * i + j) = row.transpose();
        }
    // Returns a Poly, not an expression that would refer to the products after they are gone.
    const auto minor = [&E](int r0, int c0, int r1, int c1) -> Poly {
        return linearTimesLinear<SkipZeros>(E[r0][c0], E[r1][c1]) - linearTimesLinear<SkipZeros>(E[r0][c1], E[r1][c0]);
    };
    const Poly det = linearTimesQuadratic<SkipZeros>(E[0][0], minor(1, 1, 2, 2)) -
        linearTimesQuadratic<SkipZeros>(E[0][1], minor(1, 0, 2, 2)) +
        linearTimesQuadratic<SkipZeros>(E[0][2], minor(1, 0, 2, 1));
    C.row(9) = det.transpose();
    return C;
}

}  // namespace

// Given x of a solution, y and z from the six rows of the action matrix that
// hold the reduced constraints: with the basis monomials
// v = (x^2, xy, y^2, xz, yz, z^2, x, y, z, 1), row r of B satisfies
// B_r v = -x m_r (m_r = x^2, xy, y^2, xz, yz, z^2 for r = 0, 1, 2, 4, 5, 7),
// linear in (y^2, yz, z^2, y, z) once x is known. Six equations, five
// unknowns, consistent at a solution: Gaussian elimination with partial
// pivoting picks the five best conditioned. False when they are singular.
bool solveYZ(const Eigen::Matrix<double, 10, 10>& B, double x, Eigen::Vector4d* xyz1) {
    constexpr int kRows[6] = {0, 1, 2, 4, 5, 7};
    double a[6][6];  // [A | b]
    const double xx = x * x;
    for (int k = 0; k < 6; ++k) {
        const int r = kRows[k];
        a[k][0] = B(r, 2);
        a[k][1] = B(r, 4);
        a[k][2] = B(r, 5);
        a[k][3] = B(r, 1) * x + B(r, 7);
        a[k][4] = B(r, 3) * x + B(r, 8);
        a[k][5] = -(B(r, 0) * xx + B(r, 6) * x + B(r, 9));
    }
    // The x m_r terms of the right-hand side that involve the unknowns.
    a[0][5] -= xx * x;
    a[1][3] += xx;
    a[2][0] += x;
    a[3][4] += xx;
    a[4][1] += x;
    a[5][2] += x;
    double scale = 0;
    for (int k = 0; k < 6; ++k)
        for (int c = 0; c < 5; ++c) scale = std::max(scale, std::abs(a[k][c]));
    const double tiny = 1e-14 * scale;
    for (int c = 0; c < 5; ++c) {
        int pivot = c;
        for (int k = c + 1; k < 6; ++k)
            if (std::abs(a[k][c]) > std::abs(a[pivot][c])) pivot = k;
        // Also false for NaN.
        if (!(std::abs(a[pivot][c]) > tiny)) return false;
        if (pivot != c)
            for (int d = c; d < 6; ++d) std::swap(a[c][d], a[pivot][d]);
        for (int k = c + 1; k < 6; ++k) {
            const double f = a[k][c] / a[c][c];
            for (int d = c + 1; d < 6; ++d) a[k][d] -= f * a[c][d];
        }
    }
    double u[5];
    for (int c = 4; c >= 0; --c) {
        double sum = a[c][5];
        for (int d = c + 1; d < 5; ++d) sum -= a[c][d] * u[d];
        u[c] = sum / a[c][c];
    }
    *xyz1 << x, u[3], u[4], 1.0;
    return xyz1->allFinite();
}

bool fivePointRelativePose(const std::vector<Eigen::Vector2d>& points1, const std::vector<Eigen::Vector2d>& points2,
    std::vector<Eigen::Matrix3d>* essentialMatrices) {
    Matrix94 basis;
    if (points1.size() != points2.size() || !nullSpace(points1, points2, &basis)) return false;
    // Basis entries far below 1e60 keep every product of up to three of
    // them and their sums finite.
    const bool moderate = basis.allFinite() && basis.cwiseAbs().maxCoeff() < 1e60;
    const Eigen::Matrix<double, 10, 20> C = moderate ? constraintMatrix<false>(basis) : constraintMatrix<true>(basis);
    // Eliminate the cubic monomials: cubic_i = -B_i * (x^2, ..., 1).
    Eigen::Matrix<double, 10, 10> B;
    fullPivotSolve10(C.leftCols<10>(), C.rightCols<10>(), &B);

    // Action matrix of multiplication by x on the basis (x^2, xy, y^2, xz, yz,
    // z^2, x, y, z, 1); its eigenvectors are that basis at the solutions.
    Eigen::Matrix<double, 10, 10> M = Eigen::Matrix<double, 10, 10>::Zero();
    M.topRows<3>() = B.topRows<3>();
    M.row(3) = B.row(4);
    M.row(4) = B.row(5);
    M.row(5) = B.row(7);
    M(6, 0) = M(7, 1) = M(8, 3) = M(9, 6) = -1.0;

    // Eigenvalues only: accumulating the Schur vectors would cost about as
    // much again. Each real eigenvalue is -x of a solution; y and z follow
    // from the action matrix's rows by a small linear solve.
    Eigen::Matrix<double, 10, 1> real, imaginary;
    if (!realEigenvalues10(M, &real, &imaginary)) return false;
    const size_t before = essentialMatrices->size();
    for (int i = 0; i < 10; ++i) {
        if (imaginary[i] != 0.0) continue;
        Eigen::Vector4d xyz1;
        if (!solveYZ(B, -real[i], &xyz1)) continue;
        const Eigen::Matrix<double, 9, 1> e = basis * xyz1;
        essentialMatrices->push_back(Eigen::Map<const Eigen::Matrix3d>(e.data()));
    }
    return essentialMatrices->size() > before;
}

}  // namespace estimation
