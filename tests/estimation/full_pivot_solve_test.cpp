// The five-point solver's elimination solve against Eigen::FullPivLU, which
// it must reproduce bit for bit (the solver's results stay the same), on the
// solver's own constraint blocks' shape (dense), on matrices with ties of
// magnitude (integer entries: the pivot search's order decides), graded
// and permuted ones, and on those that take FullPivLU's own path: rank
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
    const Matrix10 reference = Eigen::FullPivLU<Matrix10>(A).solve(B);
    Matrix10 X;
    estimation::fullPivotSolve10(A, B, &X);
    if (std::memcmp(X.data(), reference.data(), sizeof(double) * 100) != 0) {
        ADD_FAILURE() << kind << " #" << index << ": largest difference " << (X - reference).cwiseAbs().maxCoeff();
        return 1;
    }
    return 0;
}

Matrix10 randomMatrix(std::mt19937& rng, int spread) {
    std::normal_distribution<double> normal;
    std::uniform_int_distribution<int> exponent(-spread, spread);
    Matrix10 m;
    for (int c = 0; c < 10; ++c)
        for (int r = 0; r < 10; ++r) m(r, c) = normal(rng) * std::pow(10.0, exponent(rng));
    return m;
}

Matrix10 integerMatrix(std::mt19937& rng) {
    std::uniform_int_distribution<int> value(-3, 3);
    Matrix10 m;
    for (int c = 0; c < 10; ++c)
        for (int r = 0; r < 10; ++r) m(r, c) = value(rng);
    return m;
}

TEST(FullPivotSolve, SameBitsAsFullPivLu) {
    std::mt19937 rng(17);
    int failures = 0;
    for (int k = 0; k < 20000 && failures < 5; ++k)
        failures += compare(randomMatrix(rng, 0), randomMatrix(rng, 0), "dense", k);
    for (int k = 0; k < 5000 && failures < 5; ++k)
        failures += compare(randomMatrix(rng, 4), randomMatrix(rng, 4), "graded", k);
    // Ties of magnitude, and singular ones among them.
    for (int k = 0; k < 5000 && failures < 5; ++k)
        failures += compare(integerMatrix(rng), integerMatrix(rng), "integer", k);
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
    rank9.col(4) = rank9.col(2) * 3.0 - rank9.col(7);
    cases.emplace_back("rank 9", rank9);
    Matrix10 nearlySingular = randomMatrix(rng, 0);
    nearlySingular.col(5) = nearlySingular.col(1) * (1 + 1e-15);
    cases.emplace_back("nearly singular", nearlySingular);
    Matrix10 permutation = Matrix10::Zero();
    for (int i = 0; i < 10; ++i) permutation((3 * i + 1) % 10, i) = i % 2 ? -1.0 : 1.0;
    cases.emplace_back("signed permutation", permutation);
    cases.emplace_back("triangular", Matrix10(randomMatrix(rng, 1).triangularView<Eigen::Lower>()));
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

}  // namespace
