// The normal-equation accumulator: block keys and their hash, summing of
// repeated and overlapping blocks, the seeded diagonal, and solves against a
// dense factorisation of the same symmetric matrix.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <random>

#include <Eigen/Dense>

#include "calibcore/optimization/sparse_hash_accumulator.hpp"
#include "common/error_text.hpp"

namespace {

using Accumulator = calibcore::SparseHashAccumulator<double>;
constexpr double kSeed = 2.2250738585072014e-308;

// The symmetric matrix whose lower triangle `lower` holds.
Eigen::MatrixXd symmetricFromLower(const Accumulator::SparseMatrix& lower) {
    const Eigen::MatrixXd L = Eigen::MatrixXd(lower).triangularView<Eigen::Lower>();
    return L + L.transpose() - Eigen::MatrixXd(L.diagonal().asDiagonal());
}

TEST(SparseHashAccumulator, BlockKeyHash) {
    EXPECT_EQ(calibcore::block_key_hash({0, 0, 6, 6}), 0x71f7b9a43bb86797ull);
    EXPECT_NE(calibcore::block_key_hash({0, 6, 6, 6}), calibcore::block_key_hash({6, 0, 6, 6}));
    EXPECT_NE(calibcore::block_key_hash({0, 0, 3, 3}), calibcore::block_key_hash({0, 0, 6, 6}));
}

TEST(SparseHashAccumulator, RepeatedKeysSumAndShapesAreSeparateEntries) {
    Accumulator accum;
    accum.reset(12);
    const Eigen::Matrix<double, 6, 6> a = Eigen::Matrix<double, 6, 6>::Constant(1.5);
    accum.add_hessian_block(6, 0, a);
    accum.add_hessian_block(6, 0, 2 * a);
    ASSERT_EQ(accum.hessian_blocks().size(), 1u);
    EXPECT_EQ(accum.hessian_blocks().at({6, 0, 6, 6}), Eigen::MatrixXd::Constant(6, 6, 4.5));

    // A 3x3 block inside the 6x6 one is its own entry; assembly sums both.
    accum.add_hessian_block(9, 3, Eigen::Matrix3d::Constant(10));
    EXPECT_EQ(accum.hessian_blocks().size(), 2u);
    accum.assemble_hessian();
    const Eigen::MatrixXd H = accum.hessian();
    EXPECT_EQ(H.block(9, 3, 3, 3), Eigen::MatrixXd::Constant(3, 3, 14.5));
    EXPECT_EQ(H.block(6, 0, 3, 3), Eigen::MatrixXd::Constant(3, 3, 4.5));
    EXPECT_EQ(H(11, 11), kSeed);  // only the seed: the blocks lie below the diagonal

    accum.add_gradient_segment(2, Eigen::Vector3d(1, 2, 3));
    accum.add_gradient_segment(3, Eigen::Vector2d(10, 10));
    EXPECT_EQ(accum.gradient().segment<4>(1), Eigen::Vector4d(0, 1, 12, 13));
}

TEST(SparseHashAccumulator, EmptyProblemAndUntouchedParameters) {
    Accumulator accum;
    accum.reset(4);
    accum.assemble_hessian();
    EXPECT_EQ(accum.hessian_diagonal(), Eigen::Vector4d::Constant(kSeed));
    EXPECT_EQ(accum.hessian().nonZeros(), 4);
    EXPECT_EQ(accum.solve_normal_equations(Eigen::Vector4d::Constant(1e-12)), Eigen::Vector4d::Zero());

    // Parameter 2 has no residual: its damping is the floor and its step 0.
    accum.reset(4);
    Eigen::Matrix2d h;
    h << 4, 1, 1, 3;
    accum.add_hessian_block(0, 0, h);
    accum.add_hessian_block(3, 3, Eigen::Matrix<double, 1, 1>(2.0));
    accum.add_gradient_segment(0, Eigen::Vector2d(1, 2));
    accum.add_gradient_segment(3, Eigen::Matrix<double, 1, 1>(4.0));
    accum.assemble_hessian();
    const Eigen::VectorXd x = accum.solve_normal_equations(Eigen::Vector4d::Constant(1e-12));
    EXPECT_EQ(x[2], 0);
    EXPECT_NEAR(x[3], 2, 1e-11);

    // A dimension of 0 solves to nothing.
    accum.reset(0);
    accum.assemble_hessian();
    EXPECT_EQ(accum.solve_normal_equations().size(), 0);
    EXPECT_EQ(accum.hessian_diagonal().size(), 0);
}

// The camera phase's pattern: pose blocks, then extrinsic and intrinsic
// blocks coupled to them below the diagonal, from random residual Jacobians.
TEST(SparseHashAccumulator, SolvesLikeADenseFactorisation) {
    std::mt19937 rng(7);
    std::normal_distribution<double> normal;
    const int poses = 4, n = 6 * poses + 6 + 5;
    const int co = 6 * poses, io = co + 6;
    Accumulator accum;
    accum.reset(n);
    for (int p = 0; p < poses; ++p) {
        // One residual block r = Jp·δp + Je·δe + Ji·δi of 12 rows.
        const Eigen::MatrixXd Jp = Eigen::MatrixXd::NullaryExpr(12, 6, [&] { return normal(rng); });
        const Eigen::MatrixXd Je = Eigen::MatrixXd::NullaryExpr(12, 6, [&] { return normal(rng); });
        const Eigen::MatrixXd Ji = Eigen::MatrixXd::NullaryExpr(12, 5, [&] { return normal(rng); });
        const Eigen::VectorXd r = Eigen::VectorXd::NullaryExpr(12, [&] { return normal(rng); });
        accum.add_hessian_block(6 * p, 6 * p, Jp.transpose() * Jp);
        accum.add_hessian_block(co, 6 * p, Je.transpose() * Jp);
        accum.add_hessian_block(co, co, Je.transpose() * Je);
        accum.add_hessian_block(io, 6 * p, Ji.transpose() * Jp);
        accum.add_hessian_block(io, co, Ji.transpose() * Je);
        accum.add_hessian_block(io, io, Ji.transpose() * Ji);
        accum.add_gradient_segment(6 * p, Jp.transpose() * r);
        accum.add_gradient_segment(co, Je.transpose() * r);
        accum.add_gradient_segment(io, Ji.transpose() * r);
    }
    accum.assemble_hessian();
    const Eigen::MatrixXd H = symmetricFromLower(accum.hessian());
    const Eigen::VectorXd gradient = accum.gradient();
    const Accumulator::SparseMatrix hessian = accum.hessian();

    const Eigen::VectorXd damping = (1e-3 * accum.hessian_diagonal()).cwiseMax(1e-12);
    const Eigen::VectorXd x = accum.solve_normal_equations(damping);
    const Eigen::MatrixXd damped = H + Eigen::MatrixXd(damping.asDiagonal());
    const Eigen::VectorXd reference = damped.ldlt().solve(gradient);
    EXPECT_LT((x - reference).norm(), 1e-10 * reference.norm());
    EXPECT_LT((damped * x - gradient).norm(), 1e-10 * gradient.norm());

    // Undamped (the seeds alone), the matrix is still positive definite here.
    const Eigen::VectorXd undamped = accum.solve_normal_equations();
    EXPECT_LT((H * undamped - gradient).norm(), 1e-9 * gradient.norm());

    // Solving changes nothing and repeats exactly.
    EXPECT_EQ(accum.solve_normal_equations(damping), x);
    EXPECT_EQ(accum.gradient(), gradient);
    EXPECT_EQ(Eigen::MatrixXd(accum.hessian()), Eigen::MatrixXd(hessian));

    // An entry above the diagonal is not read.
    accum.add_hessian_block(0, co, Eigen::Matrix<double, 6, 6>::Constant(100));
    accum.assemble_hessian();
    EXPECT_EQ(accum.solve_normal_equations(damping), x);
}

TEST(SparseHashAccumulator, SingularSystemGivesNaN) {
    Accumulator accum;
    accum.reset(2);
    accum.add_hessian_block(0, 0, Eigen::Matrix2d::Ones());
    accum.add_gradient_segment(0, Eigen::Vector2d(1, 1));
    accum.assemble_hessian();
    const Eigen::VectorXd x = accum.solve_normal_equations();
    ASSERT_EQ(x.size(), 2);
    EXPECT_TRUE(std::isnan(x[0]) && std::isnan(x[1]));
    // Damped, the same system solves.
    EXPECT_TRUE(accum.solve_normal_equations(Eigen::Vector2d::Constant(1e-12)).allFinite());
}

TEST(SparseHashAccumulator, OutOfRangeUseIsRefused) {
    Accumulator accum;
    accum.reset(6);
    const auto refused = [&](const std::function<void()>& f) {
        return test::errorText(f).rfind("Quorvane assert failed: '", 0) == 0;
    };
    EXPECT_TRUE(refused([&] { accum.add_hessian_block(3, 0, Eigen::Matrix<double, 6, 6>::Zero()); }));
    EXPECT_TRUE(refused([&] { accum.add_hessian_block(-1, 0, Eigen::Matrix2d::Zero()); }));
    EXPECT_TRUE(refused([&] { accum.add_hessian_block(0, 5, Eigen::Matrix2d::Zero()); }));
    EXPECT_TRUE(refused([&] { accum.add_gradient_segment(4, Eigen::Vector3d::Zero()); }));
    EXPECT_TRUE(refused([&] { accum.add_gradient_segment(-1, Eigen::Vector3d::Zero()); }));
    accum.assemble_hessian();
    EXPECT_TRUE(refused([&] { accum.solve_normal_equations(Eigen::Vector3d::Ones()); }));
    // Nothing was added by the refused calls.
    EXPECT_TRUE(accum.hessian_blocks().empty());
    EXPECT_EQ(accum.gradient(), Eigen::VectorXd::Zero(6));
}

}  // namespace
