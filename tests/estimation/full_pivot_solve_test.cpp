// The five-point solver's elimination solve and null space against
// Eigen::FullPivLU, which they must reproduce bit for bit (the solver's
// results stay the same): dense and graded matrices, ones with ties of
// magnitude (integer entries: the pivot search's order decides), the
// epipolar constraint rows, and those that take FullPivLU's own path: rank
// deficient, zero, non-finite.
#include <gtest/gtest.h>

#include <Eigen/LU>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "estimation/full_pivot_solve.hpp"

namespace {

using Matrix10 = Eigen::Matrix<double, 10, 10>;

// 0 or 1 mismatches, so that a loop reports only the first few.
int compare(const Matrix10& A, const Matrix10& B, const std::string& kind, int index) {
    // The reference is FullPivLU's own solve of the same A and B, computed before the routine
    // under test.
    const Matrix10 reference = Eigen::FullPivLU<Matrix10>(A).solve(B);
    Matrix10 X;
    estimation::fullPivotSolve10(A, B, &X);
    // Both are column-major fixed 10 x 10 matrices, so the 100 doubles are contiguous. memcmp
    // demands identical bits: 0.0 against -0.0 fails, and NaNs match only with the same payload.
    if (std::memcmp(X.data(), reference.data(), sizeof(double) * 100) != 0) {
        ADD_FAILURE() << kind << " #" << index << ": largest difference " << (X - reference).cwiseAbs().maxCoeff();
        return 1;
    }
    return 0;
}

// Each entry is a standard normal mantissa times 10^e, with e uniform in [-spread, spread]. Spread
// 0 gives plain normal entries; spread 4 spans nine decades. Filling column by column fixes the
// draw order for a seed.
Matrix10 randomMatrix(std::mt19937& rng, int spread) {
    std::normal_distribution<double> normal;
    std::uniform_int_distribution<int> exponent(-spread, spread);
    Matrix10 m;
    for (int c = 0; c < 10; ++c)
        for (int r = 0; r < 10; ++r) {
            const double mantissa = normal(rng);
            m(r, c) = mantissa * std::pow(10.0, exponent(rng));
        }
    return m;
}

// Entries from -3 to 3 make equal-magnitude pivot candidates common, and singular matrices occur
// among them.
Matrix10 integerMatrix(std::mt19937& rng) {
    std::uniform_int_distribution<int> value(-3, 3);
    Matrix10 m;
    for (int c = 0; c < 10; ++c)
        for (int r = 0; r < 10; ++r) m(r, c) = value(rng);
    return m;
}

TEST(FullPivotSolve, SameBitsAsFullPivLu) {
    // The fixed seed makes each reported index name the same matrices on every run.
    std::mt19937 rng(17);
    int failures = 0;
    // A before B: each pair drawn in order.
    const auto pair = [&](auto draw, const char* kind, int k) {
        const Matrix10 A = draw();
        const Matrix10 B = draw();
        return compare(A, B, kind, k);
    };
    // Each loop stops once five failures have gathered, so one systematic mismatch does not flood
    // the output.
    for (int k = 0; k < 20000 && failures < 5; ++k) failures += pair([&] { return randomMatrix(rng, 0); }, "dense", k);
    for (int k = 0; k < 5000 && failures < 5; ++k) failures += pair([&] { return randomMatrix(rng, 4); }, "graded", k);
    // Ties of magnitude, and singular ones among them.
    for (int k = 0; k < 5000 && failures < 5; ++k) failures += pair([&] { return integerMatrix(rng); }, "integer", k);
    EXPECT_EQ(failures, 0);
}

TEST(FullPivotSolve, SameBitsAsFullPivLuOnSpecialMatrices) {
    std::mt19937 rng(19);
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    std::vector<std::pair<std::string, Matrix10>> cases;
    cases.emplace_back("identity", Matrix10::Identity());
    cases.emplace_back("zero", Matrix10::Zero());
    Matrix10 rank9 = randomMatrix(rng, 0);
    // Column 4 becomes 3 * col 2 - col 7, so the matrix is singular up to rounding.
    rank9.col(4) = rank9.col(2) * 3.0 - rank9.col(7);
    cases.emplace_back("rank 9", rank9);
    Matrix10 nearlySingular = randomMatrix(rng, 0);
    // Column 5 differs from column 1 by a relative 1e-15, only a few units in the last place.
    nearlySingular.col(5) = nearlySingular.col(1) * (1 + 1e-15);
    cases.emplace_back("nearly singular", nearlySingular);
    Matrix10 permutation = Matrix10::Zero();
    // Since 3 and 10 are coprime, (3i + 1) % 10 hits each row once: column 0 to row 1, column 3 to
    // row 0. Odd columns get -1, so every pivot candidate ties at magnitude 1.
    for (int i = 0; i < 10; ++i) permutation((3 * i + 1) % 10, i) = i % 2 ? -1.0 : 1.0;
    cases.emplace_back("signed permutation", permutation);
    cases.emplace_back("triangular", Matrix10(randomMatrix(rng, 1).triangularView<Eigen::Lower>()));
    // Scales near underflow, and on the next line near overflow, push the elimination's products
    // and quotients to the limits of double.
    cases.emplace_back("tiny", randomMatrix(rng, 0) * 1e-300);
    cases.emplace_back("huge", randomMatrix(rng, 0) * 1e300);
    Matrix10 withNan = randomMatrix(rng, 0);
    withNan(6, 2) = nan;
    cases.emplace_back("NaN entry", withNan);
    Matrix10 withInf = randomMatrix(rng, 0);
    withInf(0, 9) = -inf;
    cases.emplace_back("infinite entry", withInf);
    int failures = 0;
    for (std::size_t k = 0; k < cases.size(); ++k)
        failures += compare(cases[k].second, randomMatrix(rng, 0), cases[k].first, 0);
    Matrix10 rhsWithNan = randomMatrix(rng, 0);
    rhsWithNan(1, 1) = nan;
    failures += compare(randomMatrix(rng, 0), rhsWithNan, "NaN on the right", 0);
    EXPECT_EQ(failures, 0);
}

using Matrix59 = Eigen::Matrix<double, 5, 9>;
using Matrix94 = Eigen::Matrix<double, 9, 4>;

// Success of fullPivotKernel5x9 must agree with FullPivLU reaching rank 5, where the kernel of a 5
// x 9 matrix has exactly 4 columns. Bits are compared only when both succeed.
int compareKernel(const Matrix59& A, const std::string& kind, int index) {
    const Eigen::FullPivLU<Matrix59> lu(A);
    Matrix94 kernel;
    const bool ok = estimation::fullPivotKernel5x9(A, &kernel);
    if (ok != (lu.rank() == 5)) {
        ADD_FAILURE() << kind << " #" << index << ": " << ok << " for rank " << lu.rank();
        return 1;
    }
    if (!ok) return 0;
    const Matrix94 reference = lu.kernel();
    if (std::memcmp(kernel.data(), reference.data(), sizeof(double) * 36) != 0) {
        ADD_FAILURE() << kind << " #" << index << ": largest difference " << (kernel - reference).cwiseAbs().maxCoeff();
        return 1;
    }
    return 0;
}

// The five-point constraint rows (x2 x1, y2 x1, x1, x2 y1, y2 y1, y1, x2, y2, 1),
// random ones, integer ones (ties, lower rank) and special ones.
TEST(FullPivotKernel, SameBitsAsFullPivLu) {
    std::mt19937 rng(29);
    std::uniform_real_distribution<double> coordinate(-0.8, 0.8);
    std::normal_distribution<double> normal;
    std::uniform_int_distribution<int> value(-2, 2);
    int failures = 0;
    for (int k = 0; k < 20000 && failures < 5; ++k) {
        Matrix59 epipolar, dense, integer;
        for (int r = 0; r < 5; ++r) {
            const double x1 = coordinate(rng), y1 = coordinate(rng), x2 = coordinate(rng), y2 = coordinate(rng);
            // Each row has the same layout as the reference solver's nullSpace rows, built from
            // random point pairs in [-0.8, 0.8].
            epipolar.row(r) << x2 * x1, y2 * x1, x1, x2 * y1, y2 * y1, y1, x2, y2, 1.0;
            for (int c = 0; c < 9; ++c) {
                dense(r, c) = normal(rng);
                integer(r, c) = value(rng);
            }
        }
        failures += compareKernel(epipolar, "epipolar", k);
        failures += compareKernel(dense, "dense", k);
        failures += compareKernel(integer, "integer", k);
    }
    // Matrix59::Random draws from Eigen's global generator, not rng. Copying row 1 into row 3 caps
    // the rank at 4, so both sides must report failure.
    Matrix59 repeated = Matrix59::Random();
    repeated.row(3) = repeated.row(1);
    failures += compareKernel(repeated, "repeated row", 0);
    failures += compareKernel(Matrix59::Zero(), "zero", 0);
    Matrix59 withNan = Matrix59::Random();
    withNan(2, 6) = std::numeric_limits<double>::quiet_NaN();
    failures += compareKernel(withNan, "NaN entry", 0);
    failures += compareKernel(Matrix59::Random() * 1e-300, "tiny", 0);
    EXPECT_EQ(failures, 0);
}

}  // namespace
