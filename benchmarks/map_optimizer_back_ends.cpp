// The map optimiser on its two back ends, side by side in one run: the
// synthetic slice of the map optimiser's tests (8 key frames on the simulated
// trajectory linked by preintegrated IMU factors, 320 points with about 1,500
// observations, the first key frame held) optimised from its perturbed start
// with solverMaxIterations 50. Each timed call is one optimize(), which
// builds the slice's problem and solves it until the back end's own stopping
// rule; the slice is rebuilt outside the timing. Counters: iterations of the
// solve (Ceres: accepted and rejected steps; own solver: steps run) and the
// time per iteration.
#include <benchmark/benchmark.h>

#include <memory>

#include "slam/map_optimizer/map_optimizer.hpp"
#include "slam/map_optimizer/synthetic_slice.hpp"

namespace {

void optimizeSlice(benchmark::State& state, int request) {
    const odometry::Parameters parameters = maptest::sliceParameters();
    const auto optimizer = slam::MapOptimizer::build(parameters, request);
    double iterations = 0;
    for (auto _ : state) {
        state.PauseTiming();
        maptest::SyntheticSlice slice = maptest::syntheticSlice(parameters, true);
        state.ResumeTiming();
        if (optimizer->optimize(*slice.map, &slice.slice) != slam::MapOptimizer::OPTIMIZED) {
            state.SkipWithError("the slice did not improve");
            break;
        }
        iterations += optimizer->lastSolveIterations();
    }
    state.counters["iterations"] = benchmark::Counter(iterations, benchmark::Counter::kAvgIterations);
    state.counters["perIteration"] =
        benchmark::Counter(iterations, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void Ceres(benchmark::State& state) { optimizeSlice(state, slam::MapOptimizer::CERES); }
void OwnSolver(benchmark::State& state) { optimizeSlice(state, slam::MapOptimizer::OWN_SCHUR); }

BENCHMARK(Ceres)->Unit(benchmark::kMillisecond);
BENCHMARK(OwnSolver)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
