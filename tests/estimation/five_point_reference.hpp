// The five-point solver as it was before the eigenvalue-only action-matrix
// solve: the full eigen decomposition of the action matrix, the solutions from
// its eigenvectors. A reference for the tests and benchmarks.
#ifndef QUORVANE_TESTS_ESTIMATION_FIVE_POINT_REFERENCE_HPP
#define QUORVANE_TESTS_ESTIMATION_FIVE_POINT_REFERENCE_HPP

#include "estimation/eigen_solvers.hpp"
#include "estimation/relative_pose.hpp"
#include "estimation/sample_consensus_impl.hpp"

#include <Eigen/Core>
#include <Eigen/Eigenvalues>
#include <Eigen/LU>
#include <Eigen/SVD>
#include <limits>
#include <vector>

namespace test {
namespace reference {
namespace detail {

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
// compile-time constants so that the loops unroll to the non-zero products.
template <int PFirst, int QFirst>
inline Poly multiply(const Poly& p, const Poly& q) {
    Poly result = Poly::Zero();
#pragma GCC unroll 20
    for (int i = PFirst; i < 20; ++i) {
        if (p[i] == 0.0) continue;
#pragma GCC unroll 20
        for (int j = QFirst; j < 20; ++j) {
            const int k = kProducts.index[i][j];
            if (k >= 0 && q[j] != 0.0) result[k] += p[i] * q[j];
        }
    }
    return result;
}

inline Poly linearTimesLinear(const Poly& p, const Poly& q) { return multiply<kLinear, kLinear>(p, q); }
inline Poly quadraticTimesLinear(const Poly& p, const Poly& q) { return multiply<kQuadratic, kLinear>(p, q); }
inline Poly linearTimesQuadratic(const Poly& p, const Poly& q) { return multiply<kLinear, kQuadratic>(p, q); }

using Matrix94 = Eigen::Matrix<double, 9, 4>;

inline bool nullSpace(
    const std::vector<Eigen::Vector2d>& points1, const std::vector<Eigen::Vector2d>& points2, Matrix94* basis) {
    const Eigen::Index n = static_cast<Eigen::Index>(points1.size());
    Eigen::Matrix<double, Eigen::Dynamic, 9> A(n, 9);
    for (Eigen::Index i = 0; i < n; ++i) {
        const double x1 = points1[static_cast<size_t>(i)].x(), y1 = points1[static_cast<size_t>(i)].y();
        const double x2 = points2[static_cast<size_t>(i)].x(), y2 = points2[static_cast<size_t>(i)].y();
        A.row(i) << x2 * x1, y2 * x1, x1, x2 * y1, y2 * y1, y1, x2, y2, 1.0;
    }
    if (n == 5) {
        const Eigen::MatrixXd kernel = Eigen::FullPivLU<Eigen::MatrixXd>(A).kernel();
        if (kernel.cols() != 4) return false;
        *basis = kernel;
        return true;
    }
    const Eigen::Matrix<double, 9, 9> AtA = A.transpose() * A;
    Eigen::JacobiSVD<Eigen::Matrix<double, 9, 9>> svd(AtA, Eigen::ComputeFullV);
    // Non-finite input leaves V unset.
    if (svd.info() != Eigen::Success) return false;
    *basis = svd.matrixV().rightCols<4>();
    return true;
}

// The ten cubic constraints 2 E E^T E - trace(E E^T) E = 0 and det(E) = 0 with
// E = x N0 + y N1 + z N2 + N3, one row per constraint.
inline Eigen::Matrix<double, 10, 20> constraintMatrix(const Matrix94& basis) {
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
            for (int k = 0; k < 3; ++k) P[i][j] += 2.0 * linearTimesLinear(E[i][k], E[j][k]);
        }
    const Poly trace = P[0][0] + P[1][1] + P[2][2];
    Eigen::Matrix<double, 10, 20> C;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            Poly row = -0.5 * quadraticTimesLinear(trace, E[i][j]);
            for (int k = 0; k < 3; ++k) row += quadraticTimesLinear(P[i][k], E[k][j]);
            C.row(3 * i + j) = row.transpose();
        }
    const auto minor = [&E](int r0, int c0, int r1, int c1) -> Poly {
        return linearTimesLinear(E[r0][c0], E[r1][c1]) - linearTimesLinear(E[r0][c1], E[r1][c0]);
    };
    const Poly det = linearTimesQuadratic(E[0][0], minor(1, 1, 2, 2)) -
        linearTimesQuadratic(E[0][1], minor(1, 0, 2, 2)) + linearTimesQuadratic(E[0][2], minor(1, 0, 2, 1));
    C.row(9) = det.transpose();
    return C;
}

// The action matrix of multiplication by x on the basis (x^2, xy, y^2, xz,
// yz, z^2, x, y, z, 1) from the eliminated cubic monomials B; its
// eigenvectors are that basis at the solutions.
inline Eigen::Matrix<double, 10, 10> actionMatrix(const Eigen::Matrix<double, 10, 10>& B) {
    Eigen::Matrix<double, 10, 10> M = Eigen::Matrix<double, 10, 10>::Zero();
    M.topRows<3>() = B.topRows<3>();
    M.row(3) = B.row(4);
    M.row(4) = B.row(5);
    M.row(5) = B.row(7);
    M(6, 0) = M(7, 1) = M(8, 3) = M(9, 6) = -1.0;
    return M;
}

}  // namespace detail

// The previous solver: eigenvectors of the action matrix from the full eigen decomposition.
inline bool referenceFivePoint(const std::vector<Eigen::Vector2d>& points1, const std::vector<Eigen::Vector2d>& points2,
    std::vector<Eigen::Matrix3d>* essentialMatrices) {
    detail::Matrix94 basis;
    if (points1.size() != points2.size() || !detail::nullSpace(points1, points2, &basis)) return false;
    const Eigen::Matrix<double, 10, 20> C = detail::constraintMatrix(basis);
    // Eliminate the cubic monomials: cubic_i = -B_i * (x^2, ..., 1).
    const Eigen::Matrix<double, 10, 10> B =
        Eigen::FullPivLU<Eigen::Matrix<double, 10, 10>>(C.leftCols<10>()).solve(C.rightCols<10>());

    const Eigen::Matrix<double, 10, 10> M = detail::actionMatrix(B);

    Eigen::EigenSolver<Eigen::Matrix<double, 10, 10>> solver(M, true);
    // A failed decomposition leaves the eigenvalues and eigenvectors unset.
    if (solver.info() != Eigen::Success) return false;
    const auto& eigenvalues = solver.eigenvalues();
    const auto& eigenvectors = solver.eigenvectors();
    const size_t before = essentialMatrices->size();
    for (int i = 0; i < 10; ++i) {
        if (eigenvalues[i].imag() != 0.0) continue;
        const Eigen::Vector4d xyz1 = eigenvectors.col(i).tail<4>().real();
        const Eigen::Matrix<double, 9, 1> e = basis * xyz1;
        essentialMatrices->push_back(Eigen::Map<const Eigen::Matrix3d>(e.data()));
    }
    return essentialMatrices->size() > before;
}

// The relative-pose estimator as it was: the reference solver, the SVD
// decomposition of every solution and the cheirality test of every datum.
class RelativePoseEstimator
    : public estimation::Estimator<estimation::FeatureCorrespondence, estimation::RelativePose> {
public:
    double sampleSize() const override { return 5; }
    bool estimateModel(const std::vector<estimation::FeatureCorrespondence>& subset,
        std::vector<estimation::RelativePose>* poses) const override {
        if (subset.size() < 5) return false;
        std::vector<Eigen::Vector2d> points1, points2;
        for (const auto& c : subset) {
            points1.push_back(c.feature1);
            points2.push_back(c.feature2);
        }
        std::vector<Eigen::Matrix3d> essentials;
        if (!referenceFivePoint(points1, points2, &essentials)) return false;
        const size_t before = poses->size();
        for (const Eigen::Matrix3d& E : essentials) {
            estimation::RelativePose pose;
            pose.essentialMatrix = E;
            if (estimation::essentialToRelativePose(E, subset, &pose.rotation, &pose.position) > 3)
                poses->push_back(pose);
        }
        return poses->size() > before;
    }
    double error(const estimation::FeatureCorrespondence& c, const estimation::RelativePose& pose) const override {
        if (!estimation::pointInFrontOfBothCameras(c, pose.rotation, pose.position))
            return std::numeric_limits<double>::max();
        return estimation::squaredSampsonDistance(pose.essentialMatrix, c.feature1, c.feature2);
    }
};

inline bool estimateRelativePose(const estimation::RansacSettings& settings,
    const std::vector<estimation::FeatureCorrespondence>& correspondences, estimation::RelativePose* pose,
    estimation::RansacOutcome* outcome) {
    const RelativePoseEstimator estimator;
    const auto variant = estimation::buildRansacVariant(estimation::RANSAC, settings, estimator);
    return variant->estimate(correspondences, pose, outcome);
}

}  // namespace reference
}  // namespace test

#endif
