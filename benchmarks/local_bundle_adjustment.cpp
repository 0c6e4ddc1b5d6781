// Local bundle adjustment on the two solver back ends, side by side in one
// run: the synthetic map of the map optimiser's tests (key frames on the
// simulated trajectory linked by preintegrated IMU factors, 40 new points per
// key frame, half a pixel of noise), grown to the window plus 8 older key
// frames and perturbed; windows of 10 and 30 key frames (6 fixed key frames
// behind them), solverMaxIterations 50. Each timed call is one
// localBundleAdjustment: slice selection, problem building, the solve, the
// write-back and the clean-up. The map is rebuilt outside the timing.
// Counters: solver iterations and slice map points per call.
#include <benchmark/benchmark.h>

#include <memory>

#include "slam/bundle_adjustment/bundle_adjuster.hpp"
#include "slam/map_optimizer/map_optimizer.hpp"
#include "slam/map_optimizer/synthetic_slice.hpp"

namespace {

constexpr int kOlderKeyFrames = 8;

void localAdjustment(benchmark::State& state, bool ownSolver) {
    const int window = static_cast<int>(state.range(0));
    odometry::Parameters parameters = maptest::sliceParameters();
    parameters.slam.vioWindowMode = ownSolver;
    parameters.slam.localBundleAdjustmentEnabled = true;
    parameters.slam.localWindowSize = window;
    parameters.slam.outlierThreshold = 4;
    const auto adjuster = slam::BundleAdjuster::build(parameters);
    double iterations = 0, points = 0;
    for (auto _ : state) {
        state.PauseTiming();
        maptest::SyntheticSlice map = maptest::syntheticSlice(parameters, true, true, window + kOlderKeyFrames);
        state.ResumeTiming();
        if (adjuster->localBundleAdjustment(*map.map, -1, nullptr) != slam::BundleAdjuster::OPTIMIZED) {
            state.SkipWithError("the local adjustment did not improve the map");
            break;
        }
        iterations += adjuster->mapOptimizer().lastSolveIterations();
        for (const slam::VariableId& v : adjuster->lastSlice().variables)
            points += v.kind == slam::VariableId::MAP_POINT;
    }
    state.counters["iterations"] = benchmark::Counter(iterations, benchmark::Counter::kAvgIterations);
    state.counters["mapPoints"] = benchmark::Counter(points, benchmark::Counter::kAvgIterations);
}

void Ceres(benchmark::State& state) { localAdjustment(state, false); }
void OwnSolver(benchmark::State& state) { localAdjustment(state, true); }

BENCHMARK(Ceres)->Arg(10)->Arg(30)->Unit(benchmark::kMillisecond);
BENCHMARK(OwnSolver)->Arg(10)->Arg(30)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
