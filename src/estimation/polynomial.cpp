/*
 * Finds polynomial roots from coefficients given highest degree first. Leading zero coefficients
 * are dropped, and degrees one and two are solved in closed form. Higher degrees use the companion
 * matrix, balanced by powers of two, whose eigenvalues come from realEigenvalues4 for a finite 4 x
 * 4 and from Eigen's EigenSolver otherwise. Working buffers live in per-thread storage and are
 * reused across calls, so repeated solves on one thread do not reallocate.
 */
#include "estimation/polynomial.hpp"

#include "estimation/eigen_solvers.hpp"
#include "estimation/real_eigenvalues.hpp"

#include <Eigen/Eigenvalues>
#include <cmath>
#include <cstdio>

namespace estimation {
namespace {

// Stable real roots for D >= 0: the root of larger magnitude is computed first
// and the other one from the product of the roots, avoiding cancellation.
void stableRealRoots(double a, double b, double c, double q, double* first, double* second) {
    // For b >= 0, -b - q adds two non-positive terms and cannot cancel; e.g. a = 1, b = 1e8, c = 1
    // gives first = -1e8 and second = 2/(-2e8) = -1e-8, where (-b + q)/2a would lose the small
    // root.
    if (b >= 0) {
        *first = (-b - q) / (2 * a);
        *second = 2 * c / (-b - q);
    } else {
        *first = 2 * c / (-b + q);
        *second = (-b + q) / (2 * a);
    }
}

// Per-thread working storage of the root finder.
struct RootFinderStorage {
    std::vector<double> coefficients;
    Eigen::MatrixXd companion;
    Eigen::MatrixXd scratch;
    Eigen::EigenSolver<Eigen::MatrixXd> solver;
};

RootFinderStorage& threadStorage() {
    // Each thread gets its own buffers, which persist for that thread's lifetime; concurrent calls
    // from different threads do not share them.
    thread_local RootFinderStorage storage;
    return storage;
}

void printLine(const char* text) {
    std::printf("%s\n", text);
    // Flushed at once so the message appears in order with other output.
    std::fflush(stdout);
}

// Balancing by powers of two (Parlett-Reinsch) so that rows and columns have
// comparable norms; the diagonal does not take part and is restored afterwards.
void balance(Eigen::MatrixXd* matrix, Eigen::MatrixXd* scratch) {
    const Eigen::Index n = matrix->rows();
    const Eigen::VectorXd diagonal = matrix->diagonal();
    *scratch = *matrix;
    // A similarity D^-1 K D leaves the diagonal unchanged, so it is left out of the row and column
    // norms and written back at the end.
    scratch->diagonal().setZero();
    bool changed = true;
    while (changed) {
        changed = false;
        for (Eigen::Index i = 0; i < n; ++i) {
            const double r = scratch->row(i).cwiseAbs().sum();
            const double c = scratch->col(i).cwiseAbs().sum();
            if (r == 0.0 || c == 0.0) continue;  // nothing to balance against
            int exponent = 0;
            // frexp writes r/c = m 2^exponent with m in [0.5, 1); e is half that exponent,
            // truncated toward zero. For r = 64, c = 1: exponent 7, e = 3, and 8 + 8 < 0.9 * 65,
            // so the row is divided by 8 and the column multiplied by 8, leaving r = c = 8.
            std::frexp(r / c, &exponent);
            const int e = exponent / 2;
            // A scaling is applied only when it cuts c + r by more than ten per cent; the sweeps
            // repeat until no index qualifies.
            if (e != 0 && c * std::ldexp(1.0, e) + r * std::ldexp(1.0, -e) < 0.9 * (c + r)) {
                scratch->row(i) *= std::ldexp(1.0, -e);
                scratch->col(i) *= std::ldexp(1.0, e);
                changed = true;
            }
        }
    }
    *matrix = *scratch;
    matrix->diagonal() = diagonal;
}

void resizeIfWanted(std::vector<double>* list, size_t size) {
    // Refills the list with zeros when one is wanted, so entries not set later, such as imaginary
    // parts of real roots, read as zero.
    if (list) list->assign(size, 0.0);
}

}  // namespace

int quadraticRoots(double a, double b, double c, std::complex<double> roots[2]) {
    // With no quadratic term the equation is linear and only roots[0] is written.
    if (a == 0.0) {
        roots[0] = std::complex<double>(-c / b, 0.0);
        return 1;
    }
    const double D = b * b - 4 * a * c;
    // One square root of |D| serves both the real pair and the imaginary part of a complex pair.
    const double q = std::sqrt(std::abs(D));
    if (D >= 0) {
        double first = 0, second = 0;
        stableRealRoots(a, b, c, q, &first, &second);
        roots[0] = std::complex<double>(first, 0.0);
        roots[1] = std::complex<double>(second, 0.0);
    } else {
        // A complex-conjugate pair sharing the real part -b/2a.
        roots[0] = std::complex<double>(-b / (2 * a), q / (2 * a));
        roots[1] = std::complex<double>(-b / (2 * a), -q / (2 * a));
    }
    return 2;
}

int quadraticRootsRealParts(double a, double b, double c, double roots[2]) {
    std::complex<double> complexRoots[2];
    const int count = quadraticRoots(a, b, c, complexRoots);
    for (int i = 0; i < count; ++i) roots[i] = complexRoots[i].real();
    return count;
}

bool findPolynomialRoots(const double* coefficients, std::size_t count, std::vector<double>* realParts,
    std::vector<double>* imaginaryParts) {
    if (count == 0) {
        printLine("Invalid polynomial of size 0 passed to FindPolynomialRoots");
        return false;
    }
    RootFinderStorage& storage = threadStorage();
    std::vector<double>& p = storage.coefficients;
    size_t first = 0;
    while (first + 1 < count && coefficients[first] == 0.0) ++first;
    p.assign(coefficients + first, coefficients + count);

    // Returns true without touching either output list, so callers see whatever the lists held
    // before.
    if (p.size() == 1) {
        printLine("Trying to extract roots from a constant polynomial in FindPolynomialRootsCompanionMatrix");
        return true;
    }
    if (p.size() == 2) {
        resizeIfWanted(realParts, 1);
        resizeIfWanted(imaginaryParts, 1);
        if (realParts) (*realParts)[0] = -p[1] / p[0];
        return true;
    }
    if (p.size() == 3) {
        const double a = p[0], b = p[1], c = p[2];
        resizeIfWanted(realParts, 2);
        resizeIfWanted(imaginaryParts, 2);
        const double D = b * b - 4 * a * c;
        const double q = std::sqrt(std::abs(D));
        double re0 = 0, re1 = 0, im0 = 0, im1 = 0;
        if (D < 0) {
            re0 = re1 = -b / (2 * a);
            im0 = q / (2 * a);
            im1 = -q / (2 * a);
        } else {
            stableRealRoots(a, b, c, q, &re0, &re1);
        }
        if (realParts) *realParts = {re0, re1};
        if (imaginaryParts) *imaginaryParts = {im0, im1};
        return true;
    }

    // Companion matrix of the monic polynomial: ones on the subdiagonal, the
    // last column -p_n, ..., -p_1 from top to bottom.
    const Eigen::Index n = static_cast<Eigen::Index>(p.size()) - 1;
    Eigen::MatrixXd& K = storage.companion;
    K.setZero(n, n);
    for (Eigen::Index i = 0; i + 1 < n; ++i) K(i + 1, i) = 1.0;
    // For p = {1, a, b, c} (n = 3) the last column is (-c, -b, -a) from top to bottom, and K's
    // eigenvalues are the polynomial's roots.
    for (Eigen::Index i = 0; i < n; ++i) K(i, n - 1) = -p[static_cast<size_t>(n - i)] / p[0];
    balance(&K, &storage.scratch);

    if (n == 4 && K.allFinite()) {
        // P3P's quartic: the fixed-size solver, the same eigenvalues bit for bit.
        Eigen::Vector4d real, imaginary;
        if (!realEigenvalues4(Eigen::Matrix4d(K), &real, &imaginary)) return false;
        if (realParts) realParts->assign(real.data(), real.data() + 4);
        if (imaginaryParts) imaginaryParts->assign(imaginary.data(), imaginary.data() + 4);
    } else {
        // Eigenvalues only; a failure returns false before either output list is touched.
        storage.solver.compute(K, false);
        if (storage.solver.info() != Eigen::Success) return false;
        const auto& eigenvalues = storage.solver.eigenvalues();
        if (realParts) {
            realParts->resize(static_cast<size_t>(n));
            for (Eigen::Index i = 0; i < n; ++i) (*realParts)[static_cast<size_t>(i)] = eigenvalues[i].real();
        }
        if (imaginaryParts) {
            imaginaryParts->resize(static_cast<size_t>(n));
            for (Eigen::Index i = 0; i < n; ++i) (*imaginaryParts)[static_cast<size_t>(i)] = eigenvalues[i].imag();
        }
    }
    // The roots were still computed; only the message reports that real parts were not returned.
    if (!realParts)
        printLine(
            "NULL pointer passed as real argument to FindPolynomialRoots. Real parts of the roots will not be "
            "returned.");
    return true;
}

}  // namespace estimation
