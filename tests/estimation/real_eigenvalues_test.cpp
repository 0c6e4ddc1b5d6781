// The five-point solver's eigenvalues against Eigen::EigenSolver, which
// they must reproduce bit for bit (the solver's results stay the same), on
// matrices that take every path of the Schur iteration: action matrices of
// the solver's shape, dense ones, symmetric ones with repeated eigenvalues
// (deflation of real pairs), cyclic permutations (exceptional shifts),
// triangular, zero, tiny, huge and non-finite ones.
#include <gtest/gtest.h>

#include <Eigen/Eigenvalues>
#include <Eigen/QR>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include "estimation/eigen_solvers.hpp"
#include "estimation/real_eigenvalues.hpp"

namespace {

using Matrix10 = Eigen::Matrix<double, 10, 10>;
using Vector10 = Eigen::Matrix<double, 10, 1>;

bool sameBits(double a, double b) { return std::memcmp(&a, &b, sizeof(double)) == 0; }

// Checks one matrix; returns the number of mismatches (0 or 1) so that a
// loop reports only the first few.
int compare(const Matrix10& m, const std::string& kind, int index) {
    const Eigen::EigenSolver<Matrix10> reference(m, false);
    Vector10 real, imaginary;
    const bool ok = estimation::realEigenvalues10(m, &real, &imaginary);
    if (ok != (reference.info() == Eigen::Success)) {
        ADD_FAILURE() << kind << " #" << index << ": success " << ok << ", EigenSolver info " << reference.info();
        return 1;
    }
    if (!ok) return 0;
    for (int i = 0; i < 10; ++i) {
        const std::complex<double> e = reference.eigenvalues()[i];
        if (!sameBits(real[i], e.real()) || !sameBits(imaginary[i], e.imag())) {
            ADD_FAILURE() << kind << " #" << index << " eigenvalue " << i << ": " << real[i] << " + " << imaginary[i]
                          << "i, EigenSolver " << e.real() << " + " << e.imag() << "i";
            return 1;
        }
    }
    return 0;
}

// Random entries over many magnitudes.
Matrix10 randomMatrix(std::mt19937& rng) {
    std::normal_distribution<double> normal;
    std::uniform_int_distribution<int> exponent(-3, 3);
    Matrix10 m;
    for (int c = 0; c < 10; ++c)
        for (int r = 0; r < 10; ++r) {
            const double mantissa = normal(rng);
            m(r, c) = mantissa * std::pow(10.0, exponent(rng));
        }
    return m;
}

// The five-point action matrix's shape: six rows of the reduced constraints,
// four rows that shift the basis.
Matrix10 actionMatrix(std::mt19937& rng) {
    Matrix10 m = Matrix10::Zero();
    m.topRows<6>() = randomMatrix(rng).topRows<6>();
    m(6, 0) = m(7, 1) = m(8, 3) = m(9, 6) = -1.0;
    return m;
}

Matrix10 orthogonal(std::mt19937& rng) {
    std::normal_distribution<double> normal;
    Matrix10 g;
    for (int c = 0; c < 10; ++c)
        for (int r = 0; r < 10; ++r) g(r, c) = normal(rng);
    return Eigen::HouseholderQR<Matrix10>(g).householderQ() * Matrix10::Identity();
}

TEST(RealEigenvalues, SameBitsAsEigenSolverOnRandomMatrices) {
    std::mt19937 rng(7);
    int failures = 0;
    for (int k = 0; k < 20000 && failures < 5; ++k) failures += compare(actionMatrix(rng), "action matrix", k);
    for (int k = 0; k < 5000 && failures < 5; ++k) failures += compare(randomMatrix(rng), "dense", k);
    std::uniform_int_distribution<int> value(-2, 2);
    for (int k = 0; k < 3000 && failures < 5; ++k) {
        // Symmetric with repeated integer eigenvalues.
        Vector10 d;
        for (int i = 0; i < 10; ++i) d[i] = value(rng);
        const Matrix10 q = orthogonal(rng);
        failures += compare(q * d.asDiagonal() * q.transpose(), "repeated eigenvalues", k);
    }
    EXPECT_EQ(failures, 0);
}

TEST(RealEigenvalues, SameBitsAsEigenSolverOnSpecialMatrices) {
    std::mt19937 rng(11);
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    std::vector<std::pair<std::string, Matrix10>> cases;
    // Cyclic shifts stall the plain iteration: exceptional shifts follow.
    Matrix10 cycle = Matrix10::Zero();
    for (int i = 0; i < 10; ++i) cycle((i + 1) % 10, i) = 1;
    cases.emplace_back("cyclic shift", cycle);
    Matrix10 partialCycle = Matrix10::Zero();
    for (int i = 0; i < 9; ++i) partialCycle(i + 1, i) = 1;
    partialCycle(0, 9) = 1e-3;
    cases.emplace_back("weak cycle", partialCycle);
    cases.emplace_back("zero", Matrix10::Zero());
    cases.emplace_back("identity", Matrix10::Identity());
    cases.emplace_back("upper triangular", Matrix10(randomMatrix(rng).triangularView<Eigen::Upper>()));
    cases.emplace_back("tiny", randomMatrix(rng) * 1e-310);
    cases.emplace_back("huge", randomMatrix(rng) * 1e300);
    Matrix10 withNan = randomMatrix(rng);
    withNan(3, 4) = nan;
    cases.emplace_back("NaN entry", withNan);
    Matrix10 withInf = actionMatrix(rng);
    withInf(0, 0) = inf;
    cases.emplace_back("infinite entry", withInf);
    // Rotation blocks: complex pairs, some of equal modulus.
    Matrix10 rotations = Matrix10::Zero();
    for (int b = 0; b < 5; ++b) {
        const double angle = 0.3 * (b + 1);
        rotations.block<2, 2>(2 * b, 2 * b) << std::cos(angle), -std::sin(angle), std::sin(angle), std::cos(angle);
    }
    const Matrix10 q = orthogonal(rng);
    cases.emplace_back("rotation blocks", q * rotations * q.transpose());
    int failures = 0;
    for (std::size_t k = 0; k < cases.size(); ++k) failures += compare(cases[k].second, cases[k].first, 0);
    EXPECT_EQ(failures, 0);
}

// The 4 x 4 solver against EigenSolver on dynamic matrices, as P3P's root
// finder used it: companion matrices of quartics (balanced ones included)
// and dense ones.
TEST(RealEigenvalues, FourByFourSameBitsAsDynamicEigenSolver) {
    std::mt19937 rng(13);
    std::normal_distribution<double> normal;
    std::uniform_int_distribution<int> exponent(-4, 4);
    int failures = 0;
    for (int k = 0; k < 20000 && failures < 5; ++k) {
        Eigen::Matrix4d m;
        if (k % 2 == 0) {
            // Companion: ones on the subdiagonal, the last column free; every
            // fourth one scaled by powers of two as the balancing does.
            m.setZero();
            for (int i = 0; i < 3; ++i) m(i + 1, i) = 1.0;
            for (int i = 0; i < 4; ++i) {
                const double mantissa = normal(rng);
                m(i, 3) = mantissa * std::pow(10.0, exponent(rng));
            }
            if (k % 4 == 0) {
                const Eigen::Vector4d d(1.0, 0.25, 4.0, 0.5);
                m = d.asDiagonal().inverse() * m * d.asDiagonal();
            }
        } else {
            for (int c = 0; c < 4; ++c)
                for (int r = 0; r < 4; ++r) {
                    const double mantissa = normal(rng);
                    m(r, c) = mantissa * std::pow(10.0, exponent(rng) / 2);
                }
        }
        const Eigen::EigenSolver<Eigen::MatrixXd> reference(Eigen::MatrixXd(m), false);
        Eigen::Vector4d real, imaginary;
        const bool ok = estimation::realEigenvalues4(m, &real, &imaginary);
        bool same = ok == (reference.info() == Eigen::Success);
        for (int i = 0; same && ok && i < 4; ++i)
            same = sameBits(real[i], reference.eigenvalues()[i].real()) &&
                sameBits(imaginary[i], reference.eigenvalues()[i].imag());
        if (!same) {
            ADD_FAILURE() << "4 x 4 #" << k << ":\n" << m;
            ++failures;
        }
    }
    EXPECT_EQ(failures, 0);
}

}  // namespace
