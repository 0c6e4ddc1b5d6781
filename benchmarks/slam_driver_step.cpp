// One step of the classic SLAM driver (the SLAM thread's work per key frame)
// over the key frames of the synthetic trajectory of the driver's tests: the
// stereo rig in the room, every fifth frame of 20 s as one input with the
// visible wall points as odometry tracks with descriptors, the odometry
// drifting 4 mm/s. Inputs are made and the driver is rebuilt outside the
// timing; each timed call is one process() on the next input.
//   Default: the engine's own modules, default parameters (no bundle
//     adjustment in the step).
//   LocalAdjustment: the same with local bundle adjustment on.
// Counters: key frames in the map and map points at the end of a pass.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "slam/driver/driver_rig.hpp"

namespace {

void slamStep(benchmark::State& state, bool localAdjustment) {
    drivertest::DriverRig scene;
    scene.driftPerFrame = 2e-4;
    scene.yawDriftPerFrame = 1e-4;
    scene.parameters().slam.localBundleAdjustmentEnabled = localAdjustment;
    std::vector<std::shared_ptr<slam::Slam::Input>> inputs;
    for (int n = 0; n < 400; n += 5) inputs.push_back(scene.input(n));
    slam::SyncSlam::Modules modules;
    modules.mapper = scene.modules().mapper;
    std::unique_ptr<slam::SyncSlam> driver;
    std::size_t next = inputs.size();
    slam::Slam::Result result;
    // The last driver's shutdown runs after the timed loop, when `driver`
    // goes out of scope.
    for (auto _ : state) {
        if (next == inputs.size()) {
            state.PauseTiming();
            driver.reset();
            driver = slam::SyncSlam::build(scene.parameters(), *inputs[0], &scene.processor, nullptr, modules);
            next = 0;
            state.ResumeTiming();
        }
        driver->process(*inputs[next++], result);
    }
    state.counters["keyFrames"] = static_cast<double>(scene.mapperLog.latest.keyFrames.size());
    state.counters["mapPoints"] = static_cast<double>(scene.mapperLog.latest.mapPoints);
}

void Default(benchmark::State& state) { slamStep(state, false); }
void LocalAdjustment(benchmark::State& state) { slamStep(state, true); }

BENCHMARK(Default)->Unit(benchmark::kMillisecond)->Iterations(160);
BENCHMARK(LocalAdjustment)->Unit(benchmark::kMillisecond)->Iterations(160);

}  // namespace

BENCHMARK_MAIN();
