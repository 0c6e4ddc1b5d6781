// Shared pieces of the residual tests: random poses and quaternions, the own
// solver's quaternion update, a callback that records what it receives, and
// a finite-difference check of every block Jacobian an evaluator writes.
#ifndef QUORVANE_TESTS_SLAM_OPTIMIZATION_RESIDUAL_TEST_SUPPORT_HPP
#define QUORVANE_TESTS_SLAM_OPTIMIZATION_RESIDUAL_TEST_SUPPORT_HPP

#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <Eigen/Geometry>
#include <cmath>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "common/numeric_diff.hpp"
#include "common/random_draws.hpp"
#include "slam/optimization/problem/optimization_problem.hpp"
#include "slam/optimization/ray_rotation.hpp"
#include "slam/optimization/residuals/quaternion_routines.hpp"
#include "util/lie_group.hpp"

namespace test {

using Quaternion4d = aft::QuaternionCoefficients<double>;

inline Quaternion4d randomUnitQuaternion(std::mt19937& rng) {
    std::normal_distribution<double> normal;
    const double x = normal(rng);
    const double y = normal(rng);
    const double z = normal(rng);
    const double w = normal(rng);
    return Quaternion4d(x, y, z, w).normalized();
}

inline Eigen::Vector3d randomVector(std::mt19937& rng, double low, double high) {
    std::uniform_real_distribution<double> uniform(low, high);
    return drawVector3(uniform, rng);
}

// Exp(v) of a rotation vector as a quaternion (x, y, z, w).
inline Quaternion4d quaternionExp(const Eigen::Vector3d& v) { return util::expSO3<double>(v).coeffs(); }

// The own solver's update q ⊗ Exp(2τ).
inline Quaternion4d quaternionPlus(const Quaternion4d& q, const Eigen::Vector3d& tau) {
    return aft::quaternionProduct<double>(q, quaternionExp(2 * tau));
}

inline Eigen::Matrix3d rotationOf(const Quaternion4d& q) {
    return Eigen::Quaterniond(q[3], q[0], q[1], q[2]).toRotationMatrix();
}

// Checks every Jacobian an evaluator writes against central differences in
// the precision T. `evaluate(values, residual, jacobians)` is the evaluator;
// `blocks` the blocks' values, `quaternion[i]` marks 4-value orientation
// blocks, whose R x 4 Jacobian times the plus-Jacobian is compared with the
// derivative along q ⊗ Exp(2τ) (the tangent directions in which the solvers
// move them; the homogeneous rotation derivative is exact only there).
// Blocks marked in `skip` are left unchecked.
template <typename T, int R, typename Evaluate>
void expectJacobiansMatchFiniteDifferences(const Evaluate& evaluate, const std::vector<std::vector<double>>& blocks,
    const std::vector<bool>& quaternion, const std::vector<bool>& skip = {}) {
    const int count = static_cast<int>(blocks.size());
    using Residual = Eigen::Matrix<T, R, 1>;
    const auto run = [&](const std::vector<std::vector<double>>& at, std::vector<std::vector<T>>* jacobians) {
        std::vector<const double*> values;
        for (const auto& b : at) values.push_back(b.data());
        Residual residual;
        std::vector<T*> outputs;
        if (jacobians != nullptr) {
            jacobians->resize(count);
            for (int i = 0; i < count; ++i) {
                (*jacobians)[i].assign(R * at[i].size(), T(0));
                outputs.push_back((*jacobians)[i].data());
            }
        }
        evaluate(values.data(), residual.data(), jacobians != nullptr ? outputs.data() : nullptr);
        return residual;
    };
    std::vector<std::vector<T>> analytic;
    run(blocks, &analytic);
    for (int i = 0; i < count; ++i) {
        if (i < static_cast<int>(skip.size()) && skip[i]) continue;
        const int size = static_cast<int>(blocks[i].size());
        const Eigen::Matrix<double, R, Eigen::Dynamic> J =
            Eigen::Map<const Eigen::Matrix<T, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>>(
                analytic[i].data(), R, size)
                .template cast<double>();
        using Point = Eigen::Matrix<T, Eigen::Dynamic, 1>;
        if (quaternion[i]) {
            const Quaternion4d q = Eigen::Map<const Quaternion4d>(blocks[i].data());
            const Eigen::MatrixXd tangent = J * aft::quaternionPlusJacobian<double>(q);
            const auto f = [&](const Point& tau) {
                std::vector<std::vector<double>> at = blocks;
                const Quaternion4d moved = quaternionPlus(q, tau.template cast<double>());
                at[i].assign(moved.data(), moved.data() + 4);
                return run(at, nullptr);
            };
            EXPECT_TRUE(jacobianMatches(tangent, f, Point::Zero(3))) << "block " << i << " (tangent)";
        } else {
            const auto f = [&](const Point& x) {
                std::vector<std::vector<double>> at = blocks;
                for (int k = 0; k < size; ++k) at[i][k] = static_cast<double>(x[k]);
                return run(at, nullptr);
            };
            const Point x0 = Eigen::Map<const Eigen::VectorXd>(blocks[i].data(), size).template cast<T>();
            EXPECT_TRUE(jacobianMatches(J, f, x0)) << "block " << i;
        }
    }
}

// Records every callback call in order, with copies of what it was given.
template <typename T>
class RecordingCallback : public aft::OptimizationProblem<T>::ResidualBlockCallback {
public:
    using Problem = aft::OptimizationProblem<T>;
    struct Block {
        int rows = 0;
        int cols = 0;
        int tangentOffset = 0;
        const T* address = nullptr;
        Eigen::Matrix<T, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor> values;
    };

    std::vector<std::string> calls;
    std::vector<Eigen::Matrix<T, Eigen::Dynamic, 1>> residuals;
    std::vector<int> rowOffsets;
    std::vector<Block> jacobians;

    void beginBlock(const typename Problem::ResidualInfo& info) override {
        calls.push_back("begin " + std::to_string(info.size) + " @" + std::to_string(info.rowOffset));
        residuals.push_back(Eigen::Map<const Eigen::Matrix<T, Eigen::Dynamic, 1>>(info.residual, info.size));
        rowOffsets.push_back(info.rowOffset);
    }
    void addJacobianBlock(const typename Problem::JacobianBlockView& block) override {
        calls.push_back("jacobian " + std::to_string(block.rows) + "x" + std::to_string(block.cols) + " @" +
            std::to_string(block.tangentOffset));
        Block copy;
        copy.rows = block.rows;
        copy.cols = block.cols;
        copy.tangentOffset = block.tangentOffset;
        copy.address = block.values;
        copy.values = Eigen::Map<const Eigen::Matrix<T, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>>(
            block.values, block.rows, block.cols);
        jacobians.push_back(copy);
    }
    void endBlock() override { calls.push_back("end"); }
    void addHessianBlock(int row, int col, const typename Problem::MatrixView&) override {
        calls.push_back("hessian " + std::to_string(row) + "," + std::to_string(col));
    }
    void addGradientBlock(int offset, const typename Problem::VectorView&) override {
        calls.push_back("gradient " + std::to_string(offset));
    }

    std::string sequence() const {
        std::ostringstream text;
        for (size_t i = 0; i < calls.size(); ++i) text << (i ? "; " : "") << calls[i];
        return text.str();
    }
};

}  // namespace test

#endif
