#include "estimation/dls_pnp.hpp"

#include "estimation/eigen_solvers.hpp"

#include <Eigen/Eigenvalues>
#include <Eigen/LU>
#include <array>
#include <cmath>
#include <complex>

namespace estimation {
namespace {

#include "estimation/dls_jacobian_coefficients.inc"

constexpr int kMonomials = 120;  // monomials of degree <= 7 in three variables
constexpr int kBasis = 27;       // s1^a s2^b s3^c with a, b, c <= 2

// Column of every monomial of degree <= 7, indexed [a][b][c].
struct MonomialColumns {
    std::array<std::array<std::array<int, 8>, 8>, 8> column{};

    MonomialColumns() {
        for (auto& plane : column)
            for (auto& line : plane) line.fill(-1);
        for (int a = 0; a < 3; ++a)
            for (int b = 0; b < 3; ++b)
                for (int c = 0; c < 3; ++c) column[a][b][c] = 9 * a + 3 * b + c;
        int next = kBasis;
        for (int degree = 0; degree <= 7; ++degree)
            for (int a = degree; a >= 0; --a)
                for (int b = degree - a; b >= 0; --b) {
                    const int c = degree - a - b;
                    if (column[a][b][c] < 0) column[a][b][c] = next++;
                }
    }
};

const MonomialColumns& monomialColumns() {
    static const MonomialColumns columns;
    return columns;
}

// One non-zero of the Macaulay matrix: coefficient `term` of polynomial
// `source` (0-2: the derivatives, 3: the linear form) at (row, column).
struct MacaulayEntry {
    int row, column, source, term;
};

// The 1968 positions of the Macaulay matrix, built once.
const std::vector<MacaulayEntry>& macaulayTable() {
    static const std::vector<MacaulayEntry> kTable = [] {
        const auto& columns = monomialColumns().column;
        std::vector<MacaulayEntry> entries;
        // Linear form u0 + u1 s1 + u2 s2 + u3 s3 times each basis monomial.
        for (int a = 0; a < 3; ++a)
            for (int b = 0; b < 3; ++b)
                for (int c = 0; c < 3; ++c) {
                    const int row = 9 * a + 3 * b + c;
                    entries.push_back({row, columns[a][b][c], 3, 0});
                    entries.push_back({row, columns[a + 1][b][c], 3, 1});
                    entries.push_back({row, columns[a][b + 1][c], 3, 2});
                    entries.push_back({row, columns[a][b][c + 1], 3, 3});
                }
        // Derivative f times the monomials of degree <= 4 that the filter admits.
        int row = kBasis;
        auto addRows = [&](int source, auto admits) {
            for (int degree = 0; degree <= 4; ++degree)
                for (int a = degree; a >= 0; --a)
                    for (int b = degree - a; b >= 0; --b) {
                        const int c = degree - a - b;
                        if (!admits(b, c)) continue;
                        for (int k = 0; k < 20; ++k) {
                            const int* e = kCubicExponents[k];
                            entries.push_back({row, columns[a + e[0]][b + e[1]][c + e[2]], source, k});
                        }
                        ++row;
                    }
        };
        addRows(0, [](int b, int c) { return b < 3 && c < 3; });
        addRows(1, [](int, int c) { return c < 3; });
        addRows(2, [](int, int) { return true; });
        return entries;
    }();
    return kTable;
}

// L(p): L(p) vec(R) = R p for vec(R) listing R row by row.
Eigen::Matrix<double, 3, 9> liftPoint(const Eigen::Vector3d& p) {
    Eigen::Matrix<double, 3, 9> L = Eigen::Matrix<double, 3, 9>::Zero();
    for (int r = 0; r < 3; ++r) L.block<1, 3>(r, 3 * r) = p.transpose();
    return L;
}

Eigen::Matrix<double, 9, 1> rowMajorVec(const Eigen::Matrix3d& R) {
    Eigen::Matrix<double, 9, 1> v;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) v[3 * r + c] = R(r, c);
    return v;
}

}  // namespace

void dlsJacobianCoefficients(
    const Eigen::Matrix<double, 9, 9>& M, Eigen::Matrix<double, 3, 20, Eigen::RowMajor>* coefficients) {
    jacobianCoefficientsGenerated(M, coefficients);
}

Eigen::Vector3i dlsCubicMonomial(int k) {
    return Eigen::Vector3i(kCubicExponents[k][0], kCubicExponents[k][1], kCubicExponents[k][2]);
}

void dlsMacaulayMatrix(
    const Eigen::Matrix<double, 3, 20, Eigen::RowMajor>& coefficients, const Eigen::Vector4d& u, Eigen::MatrixXd* A) {
    A->setZero(kMonomials, kMonomials);
    for (const MacaulayEntry& entry : macaulayTable())
        (*A)(entry.row, entry.column) = entry.source == 3 ? u[entry.term] : coefficients(entry.source, entry.term);
}

void dlsPnp(const std::vector<Eigen::Vector2d>& imagePoints, const std::vector<Eigen::Vector3d>& worldPoints,
    const Eigen::Vector4d& randomVector, std::vector<Eigen::Quaterniond>* camera_q_world,
    std::vector<Eigen::Vector3d>* camera_p_world) {
    using Matrix39 = Eigen::Matrix<double, 3, 9>;
    using Matrix99 = Eigen::Matrix<double, 9, 9>;
    const size_t n = imagePoints.size();
    const Eigen::Matrix3d I = Eigen::Matrix3d::Identity();

    // Optimal translation for a rotation camera_R_world: T vec(camera_R_world).
    std::vector<Eigen::Matrix3d> V(n);
    Eigen::Matrix3d sumV = Eigen::Matrix3d::Zero();
    for (size_t i = 0; i < n; ++i) {
        const Eigen::Vector3d ray = imagePoints[i].homogeneous().normalized();
        V[i] = ray * ray.transpose();
        sumV += V[i];
    }
    const Eigen::Matrix3d H = (static_cast<double>(n) * I - sumV).inverse();
    Matrix39 sumVL = Matrix39::Zero();
    for (size_t i = 0; i < n; ++i) sumVL += (V[i] - I) * liftPoint(worldPoints[i]);
    const Matrix39 T = H * sumVL;

    // Cost of a rotation: vec(R)^T M vec(R).
    Matrix99 M = Matrix99::Zero();
    for (size_t i = 0; i < n; ++i) {
        const Matrix39 residual = liftPoint(worldPoints[i]) + T;
        M += residual.transpose() * (I - V[i]) * residual;
    }

    Eigen::Matrix<double, 3, 20, Eigen::RowMajor> coefficients;
    dlsJacobianCoefficients(M, &coefficients);
    Eigen::MatrixXd A;
    dlsMacaulayMatrix(coefficients, 100.0 * randomVector, &A);

    // At every stationary point the basis monomials form an eigenvector of the
    // Schur complement, with eigenvalue u(s).
    const int rest = kMonomials - kBasis;
    const Eigen::MatrixXd eliminated =
        A.bottomRightCorner(rest, rest).partialPivLu().solve(A.bottomLeftCorner(rest, kBasis));
    const Eigen::MatrixXd S = A.topLeftCorner(kBasis, kBasis) - A.topRightCorner(kBasis, rest) * eliminated;
    Eigen::EigenSolver<Eigen::MatrixXd> solver(S, true);
    // A non-finite S (exactly parallel rays make n I - sum V singular) stops
    // the solver, which then leaves its eigenvectors unset: no solutions.
    if (solver.info() != Eigen::Success) return;
    const Eigen::MatrixXcd eigenvectors = solver.eigenvectors();

    for (int k = 0; k < kBasis; ++k) {
        const std::complex<double> scale = eigenvectors(0, k);
        const std::complex<double> s1 = eigenvectors(9, k) / scale;
        const std::complex<double> s2 = eigenvectors(3, k) / scale;
        const std::complex<double> s3 = eigenvectors(1, k) / scale;
        if (!(std::abs(s1.imag()) < 1e-6 && std::abs(s2.imag()) < 1e-6 && std::abs(s3.imag()) < 1e-6)) continue;
        // The inverse of the rotation of (w, x, y, z) = (1, s1, s2, s3).
        const Eigen::Quaterniond candidate_q_world =
            Eigen::Quaterniond(1.0, -s1.real(), -s2.real(), -s3.real()).normalized();
        const Eigen::Matrix3d candidate_R_world = candidate_q_world.toRotationMatrix();
        const Eigen::Vector3d candidate_p_world = T * rowMajorVec(candidate_R_world);
        // A singular system (all rays parallel) gives non-finite poses: drop them.
        if (!candidate_q_world.coeffs().allFinite() || !candidate_p_world.allFinite()) continue;
        bool inFront = true;
        for (const Eigen::Vector3d& p_world : worldPoints)
            if ((candidate_R_world * p_world + candidate_p_world).z() < 0) {
                inFront = false;
                break;
            }
        if (!inFront) continue;
        camera_q_world->push_back(candidate_q_world);
        camera_p_world->push_back(candidate_p_world);
    }
}

}  // namespace estimation
