// The own solver on bundle-adjustment problems: its Levenberg-Marquardt
// steps against a dense solve of the same normal equations, the float twin
// against the double one, and the minimum against Ceres'.
#include <gtest/gtest.h>

#include <ceres/ceres.h>

#include <Eigen/Dense>
#include <cmath>
#include <memory>
#include <vector>

#include "parameters/parameters.hpp"
#include "slam/optimization/residuals/quaternion_routines.hpp"
#include "slam/optimization/solver/bundle_adjustment_scene.hpp"
#include "slam/optimization/solver/own_problem_adapter.hpp"

namespace {

using Scene = test::BundleAdjustmentScene;

std::unique_ptr<slam::ProblemAdapter> makeSolverAdapter(bool singlePrecision) {
    odometry::Parameters parameters;
    parameters.slam.singlePrecisionSolver = singlePrecision;
    return aft::buildProblemAdapter(parameters, 1);
}

// The tangent step from the values `before` to the scene's current ones, in
// the solver's order (variable key frames' position and orientation, then
// the points): differences, and for orientations the τ of q ⊗ Exp(2τ).
Eigen::VectorXd tangentStep(const Scene& scene, const std::vector<Scene::Pose>& keyFramesBefore,
    const std::vector<std::array<double, 3>>& pointsBefore) {
    Eigen::VectorXd step(6 * (scene.keyFrames.size() - 1) + 3 * scene.points.size());
    int i = 0;
    for (size_t k = 1; k < scene.keyFrames.size(); ++k) {
        for (int j = 0; j < 3; ++j) step[i++] = scene.keyFrames[k].position[j] - keyFramesBefore[k].position[j];
        const Eigen::Vector3d tau =
            aft::quaternionBoxMinus<double>(Eigen::Map<const Eigen::Vector4d>(scene.keyFrames[k].orientation),
                Eigen::Map<const Eigen::Vector4d>(keyFramesBefore[k].orientation));
        step.segment<3>(i) = tau;
        i += 3;
    }
    for (size_t p = 0; p < scene.points.size(); ++p) {
        for (int j = 0; j < 3; ++j) step[i++] = scene.points[p][j] - pointsBefore[p][j];
    }
    return step;
}

// One Levenberg-Marquardt step equals the damped Gauss-Newton step of a dense
// solve of the normal equations built from the same Jacobian.
TEST(OwnSolver, StepAgreesWithDenseSolve) {
    for (const bool single : {false, true}) {
        for (unsigned seed = 1; seed <= 3; ++seed) {
            SCOPED_TRACE(std::string(single ? "float" : "double") + ", seed " + std::to_string(seed));
            Scene::Options options;
            options.seed = seed;
            Scene scene(options);
            const auto adapter = makeSolverAdapter(single);
            scene.addTo(*adapter);
            Eigen::MatrixXd J;
            Eigen::VectorXd r;
            adapter->debugEvaluate(&J, &r, nullptr, nullptr);
            const double lambda = 1e-3;
            Eigen::MatrixXd H = J.transpose() * J;
            H.diagonal() *= 1 + lambda;
            const Eigen::VectorXd expected = H.ldlt().solve(-J.transpose() * r);

            const std::vector<Scene::Pose> keyFrames = scene.keyFrames;
            const std::vector<std::array<double, 3>> points = scene.points;
            ASSERT_EQ(adapter->solve(1, lambda), 0);
            const Eigen::VectorXd step = tangentStep(scene, keyFrames, points);
            ASSERT_EQ(step.size(), expected.size());
            EXPECT_LT((step - expected).norm() / expected.norm(), single ? 1e-3 : 1e-8);
        }
    }
}

double solvedCost(slam::ProblemAdapter& adapter) { return adapter.debugEvaluate(nullptr, nullptr, nullptr, nullptr); }

// The float twin reaches the double twin's minimum within float precision:
// the double cost at the float solution exceeds the minimum by a fraction of
// the order of float rounding, and the values agree far inside their
// uncertainty.
TEST(OwnSolver, FloatAndDoubleAgree) {
    Scene scene({});
    const auto twin = makeSolverAdapter(false);
    scene.addTo(*twin);
    EXPECT_EQ(twin->solve(30, 1e-4), 0);
    const Eigen::VectorXd doubleSolution = scene.values();
    const double doubleCost = solvedCost(*twin);

    scene.reset();
    const auto single = makeSolverAdapter(true);
    scene.addTo(*single);
    EXPECT_EQ(single->solve(30, 1e-4), 0);
    const Eigen::VectorXd floatSolution = scene.values();
    const double floatCost = solvedCost(*single);
    const double costAtFloatSolution = solvedCost(*twin);  // in double, at the float twin's values
    EXPECT_NEAR(floatCost, doubleCost, 1e-5 * doubleCost);
    EXPECT_GE(costAtFloatSolution, doubleCost * (1 - 1e-12));
    EXPECT_LT(costAtFloatSolution - doubleCost, 1e-6 * doubleCost);
    const double largest = (floatSolution - doubleSolution).cwiseAbs().maxCoeff();
    EXPECT_LT(largest, 1e-2);
    RecordProperty("largest_float_double_difference", std::to_string(largest));
    RecordProperty("cost_excess_at_float_solution", std::to_string(costAtFloatSolution / doubleCost - 1));
}

// The same problem through Ceres (the same evaluators, its own sparse Schur
// solver and quaternion manifold) reaches the same minimum.
TEST(OwnSolver, SameMinimumAsCeres) {
    Scene::Options options;
    options.keyFrames = 8;
    options.points = 150;
    Scene scene(options);
    const auto own = makeSolverAdapter(false);
    scene.addTo(*own);
    EXPECT_EQ(own->solve(50, 1e-4), 0);
    const Eigen::VectorXd ownSolution = scene.values();
    const double ownCost = solvedCost(*own);

    scene.reset();
    ceres::Problem::Options problemOptions;
    problemOptions.loss_function_ownership = ceres::DO_NOT_TAKE_OWNERSHIP;
    problemOptions.manifold_ownership = ceres::DO_NOT_TAKE_OWNERSHIP;
    ceres::Problem problem(problemOptions);
    ceres::EigenQuaternionManifold quaternion;
    ceres::HuberLoss huber(1.5);
    scene.addTo(problem, &quaternion, &huber);
    ceres::Solver::Options solverOptions;
    solverOptions.linear_solver_type = ceres::SPARSE_SCHUR;
    solverOptions.max_num_iterations = 100;
    solverOptions.function_tolerance = 1e-15;
    solverOptions.gradient_tolerance = 1e-15;
    solverOptions.parameter_tolerance = 1e-15;
    ceres::Solver::Summary summary;
    ceres::Solve(solverOptions, &problem, &summary);
    ASSERT_TRUE(summary.IsSolutionUsable()) << summary.FullReport();
    const Eigen::VectorXd ceresSolution = scene.values();

    EXPECT_NEAR(ownCost, summary.final_cost, 1e-9 * summary.final_cost);
    EXPECT_LT((ownSolution - ceresSolution).cwiseAbs().maxCoeff(), 1e-6);
    EXPECT_LT(summary.final_cost, 0.1 * summary.initial_cost);
    RecordProperty("costs", std::to_string(ownCost) + " own, " + std::to_string(summary.final_cost) + " Ceres");
}

}  // namespace
