// Bundle adjustment solved by the own Schur-complement Levenberg-Marquardt
// solver (double and float twins) beside Ceres with SPARSE_SCHUR, on the same
// synthetic stereo problems (tests/slam/optimization/solver/bundle_adjustment_scene.hpp):
// 10 key frames with 2,000 points and 30 key frames with 10,000 points, each
// point tracked over 3 to 6 key frames, the first key frame and the cameras
// constant. Both sides evaluate the same residuals with the same analytic
// Jacobians and Huber loss, Ceres with num_threads 1. Ceres' SPARSE_SCHUR
// factorises its reduced system with CHOLMOD (SuiteSparse), which Debian's
// build runs on OpenMP threads of its own (the CPU column counts the main
// thread only), or with Eigen's sparse Cholesky; DENSE_SCHUR is Ceres'
// choice for a reduced system of this size.
//
// Every timed solve starts from the same perturbed values and runs a fixed
// number of iterations (Ceres' tolerances off); the counters report the
// iterations run and the time per iteration. "Solve" reuses a built problem;
// "BuildAndSolve" also fills the adapter (after clear) or builds the Ceres
// problem, as an engine optimisation does every time. Before timing, both
// solve the problem to convergence and must reach the same cost.
#include <benchmark/benchmark.h>

#include <ceres/ceres.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>

#include "parameters/parameters.hpp"
#include "slam/optimization/solver/bundle_adjustment_scene.hpp"
#include "slam/optimization/solver/own_problem_adapter.hpp"

namespace {

using Scene = test::BundleAdjustmentScene;

constexpr int kIterations = 10;

Scene& scene(int keyFrames, int points) {
    static std::map<std::pair<int, int>, std::unique_ptr<Scene>> scenes;
    std::unique_ptr<Scene>& cached = scenes[{keyFrames, points}];
    if (!cached) {
        Scene::Options options;
        options.keyFrames = keyFrames;
        options.points = points;
        options.seed = 7;
        cached = std::make_unique<Scene>(options);
    }
    return *cached;
}

std::unique_ptr<slam::ProblemAdapter> makeAdapter(bool singlePrecision) {
    odometry::Parameters parameters;
    parameters.slam.singlePrecisionSolver = singlePrecision;
    return aft::buildProblemAdapter(parameters, 1);
}

// Ceres' problem of a scene; owns its manifold and loss.
struct CeresProblem {
    ceres::EigenQuaternionManifold quaternion;
    ceres::HuberLoss huber{1.5};
    std::unique_ptr<ceres::Problem> problem;

    explicit CeresProblem(Scene& s) {
        ceres::Problem::Options options;
        options.loss_function_ownership = ceres::DO_NOT_TAKE_OWNERSHIP;
        options.manifold_ownership = ceres::DO_NOT_TAKE_OWNERSHIP;
        problem = std::make_unique<ceres::Problem>(options);
        s.addTo(*problem, &quaternion, &huber);
    }
};

// Ceres' linear solvers compared.
enum class CeresSolver { SPARSE_SCHUR_SUITE_SPARSE, SPARSE_SCHUR_EIGEN, DENSE_SCHUR };

ceres::Solver::Options ceresOptions(int iterations, bool toConvergence, CeresSolver solver) {
    ceres::Solver::Options options;
    options.linear_solver_type = solver == CeresSolver::DENSE_SCHUR ? ceres::DENSE_SCHUR : ceres::SPARSE_SCHUR;
    options.sparse_linear_algebra_library_type =
        solver == CeresSolver::SPARSE_SCHUR_EIGEN ? ceres::EIGEN_SPARSE : ceres::SUITE_SPARSE;
    options.max_num_iterations = iterations;
    options.num_threads = 1;
    options.logging_type = ceres::SILENT;
    // To convergence: tolerances far below the defaults; timed: none.
    options.function_tolerance = toConvergence ? 1e-15 : 0;
    options.gradient_tolerance = toConvergence ? 1e-15 : 0;
    options.parameter_tolerance = toConvergence ? 1e-15 : 0;
    return options;
}

double ownCost(slam::ProblemAdapter& adapter) { return adapter.debugEvaluate(nullptr, nullptr, nullptr, nullptr); }

// Both solvers reach the same minimum from the scene's start (once per scene).
void checkAgreement(Scene& s, int keyFrames, int points) {
    static std::set<std::pair<int, int>> checked;
    if (!checked.insert({keyFrames, points}).second) return;
    s.reset();
    const auto adapter = makeAdapter(false);
    s.addTo(*adapter);
    adapter->solve(50, 1e-4);
    const double own = ownCost(*adapter);
    s.reset();
    CeresProblem reference(s);
    ceres::Solver::Summary summary;
    ceres::Solve(ceresOptions(50, true, CeresSolver::SPARSE_SCHUR_SUITE_SPARSE), reference.problem.get(), &summary);
    s.reset();
    if (!(std::abs(own - summary.final_cost) <= 1e-6 * summary.final_cost)) {
        throw std::runtime_error("the own solver and Ceres disagree: cost " + std::to_string(own) + " against " +
            std::to_string(summary.final_cost));
    }
    std::fprintf(stderr, "%d key frames, %d points, %d observations: minimum cost %.6f (own), %.6f (Ceres)\n",
        keyFrames, points, s.observationCount(), own, summary.final_cost);
}

void reportIterations(benchmark::State& state, long iterations) {
    state.counters["iterations"] = benchmark::Counter(static_cast<double>(iterations) / state.iterations());
    state.counters["per_iteration"] =
        benchmark::Counter(static_cast<double>(iterations), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

template <bool SinglePrecision, bool Build>
void BM_OwnSolver(benchmark::State& state) {
    const int keyFrames = static_cast<int>(state.range(0));
    const int points = static_cast<int>(state.range(1));
    Scene& s = scene(keyFrames, points);
    checkAgreement(s, keyFrames, points);
    const auto adapter = makeAdapter(SinglePrecision);
    s.addTo(*adapter);
    adapter->solve(kIterations, 1e-4);  // warm-up: every buffer sized
    long iterations = 0;
    for (auto _ : state) {
        state.PauseTiming();
        s.reset();
        state.ResumeTiming();
        if (Build) {
            adapter->clear();
            s.addTo(*adapter);
        }
        const int result = adapter->solve(kIterations, 1e-4);
        if (result != 0) state.SkipWithError("no improvement");
        iterations += kIterations;
    }
    reportIterations(state, iterations);
}

template <CeresSolver Solver, bool Build>
void BM_Ceres(benchmark::State& state) {
    const int keyFrames = static_cast<int>(state.range(0));
    const int points = static_cast<int>(state.range(1));
    Scene& s = scene(keyFrames, points);
    checkAgreement(s, keyFrames, points);
    std::unique_ptr<CeresProblem> built;
    if (!Build) built = std::make_unique<CeresProblem>(s);
    const ceres::Solver::Options options = ceresOptions(kIterations, false, Solver);
    long iterations = 0;
    for (auto _ : state) {
        state.PauseTiming();
        s.reset();
        state.ResumeTiming();
        std::unique_ptr<CeresProblem> fresh;
        if (Build) fresh = std::make_unique<CeresProblem>(s);
        ceres::Solver::Summary summary;
        ceres::Solve(options, (Build ? fresh : built)->problem.get(), &summary);
        if (!summary.IsSolutionUsable()) state.SkipWithError("Ceres failed");
        iterations += static_cast<long>(summary.iterations.size()) - 1;  // after the start
    }
    reportIterations(state, iterations);
}

void sizes(benchmark::internal::Benchmark* b) { b->Args({10, 2000})->Args({30, 10000})->Unit(benchmark::kMillisecond); }

BENCHMARK_TEMPLATE(BM_OwnSolver, false, false)->Name("Solve/Own/double")->Apply(sizes);
BENCHMARK_TEMPLATE(BM_OwnSolver, true, false)->Name("Solve/Own/float")->Apply(sizes);
BENCHMARK_TEMPLATE(BM_Ceres, CeresSolver::SPARSE_SCHUR_SUITE_SPARSE, false)
    ->Name("Solve/Ceres/SPARSE_SCHUR/SuiteSparse")
    ->Apply(sizes);
BENCHMARK_TEMPLATE(BM_Ceres, CeresSolver::SPARSE_SCHUR_EIGEN, false)
    ->Name("Solve/Ceres/SPARSE_SCHUR/Eigen")
    ->Apply(sizes);
BENCHMARK_TEMPLATE(BM_Ceres, CeresSolver::DENSE_SCHUR, false)->Name("Solve/Ceres/DENSE_SCHUR")->Apply(sizes);
BENCHMARK_TEMPLATE(BM_OwnSolver, false, true)->Name("BuildAndSolve/Own/double")->Apply(sizes);
BENCHMARK_TEMPLATE(BM_OwnSolver, true, true)->Name("BuildAndSolve/Own/float")->Apply(sizes);
BENCHMARK_TEMPLATE(BM_Ceres, CeresSolver::SPARSE_SCHUR_SUITE_SPARSE, true)
    ->Name("BuildAndSolve/Ceres/SPARSE_SCHUR/SuiteSparse")
    ->Apply(sizes);

}  // namespace

BENCHMARK_MAIN();
