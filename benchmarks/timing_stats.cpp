// Cost of the stage timing per stereo frame: the scopes one frame of the
// odometry opens (stages and the parts within them, nested as in the
// engine), with the process-wide tables off and on, beside the thread CPU
// clock alone (two readings per scope), which is the floor of any timing
// that keeps the thread CPU time.
#include <benchmark/benchmark.h>

#include "util/timing_stats.hpp"

namespace {

using util::GlobalTiming;
using util::ScopedCpuTiming;

// The scopes of one frame, in the engine's nesting.
void frameOfScopes() {
    { const ScopedCpuTiming timing(GlobalTiming::VIO_FUNCTIONS, "propagation"); }
    { const ScopedCpuTiming timing(GlobalTiming::VIO_FUNCTIONS, "duplicate check and pyramids"); }
    {
        const ScopedCpuTiming timing(GlobalTiming::VIO_FUNCTIONS, "tracking");
        { const ScopedCpuTiming part(GlobalTiming::EXTRA_OVERLAPPING, "flow"); }
        { const ScopedCpuTiming part(GlobalTiming::EXTRA_OVERLAPPING, "RANSAC"); }
        { const ScopedCpuTiming part(GlobalTiming::EXTRA_OVERLAPPING, "detection"); }
        { const ScopedCpuTiming part(GlobalTiming::EXTRA_OVERLAPPING, "stereo matching"); }
    }
    {
        const ScopedCpuTiming timing(GlobalTiming::VIO_FUNCTIONS, "visual update");
        { const ScopedCpuTiming part(GlobalTiming::EXTRA_OVERLAPPING, "track order"); }
        { const ScopedCpuTiming part(GlobalTiming::EXTRA_OVERLAPPING, "track geometry"); }
        { const ScopedCpuTiming part(GlobalTiming::EXTRA_OVERLAPPING, "gate"); }
        { const ScopedCpuTiming part(GlobalTiming::EXTRA_OVERLAPPING, "filter update"); }
    }
    { const ScopedCpuTiming timing(GlobalTiming::VIO_FUNCTIONS, "output"); }
}

constexpr int kScopesPerFrame = 13;

// Per frame also the frame counts of the tables, as the odometry does.
void timedFrame(benchmark::State& state) {
    const bool on = state.range(0) == 1;
    if (on) {
        util::enableGlobalTimingStats(false);
    } else {
        util::disableGlobalTimingStats();
    }
    for (auto _ : state) {
        for (GlobalTiming table :
            {GlobalTiming::VIO_FUNCTIONS, GlobalTiming::VIO_TOTAL, GlobalTiming::EXTRA_OVERLAPPING}) {
            if (const auto stats = util::globalTimingStats(table)) stats->nextFrame();
        }
        frameOfScopes();
    }
    util::disableGlobalTimingStats();
}
BENCHMARK(timedFrame)->ArgName("tables_on")->Arg(0)->Arg(1);

void clockReadingsOfAFrame(benchmark::State& state) {
    for (auto _ : state) {
        double sum = 0;
        for (int i = 0; i < kScopesPerFrame; ++i) sum -= util::threadCpuSeconds() - util::threadCpuSeconds();
        benchmark::DoNotOptimize(sum);
    }
}
BENCHMARK(clockReadingsOfAFrame);

}  // namespace

BENCHMARK_MAIN();
