// CPU time per stereo frame of the sliding-window back end with the SLAM
// behind it on the caller's thread (the window's SLAM steps run inside the
// frames that send to it), through the engine's front door, on the main
// program's three sequences: 20 s, 60 s lively with rolling-shutter cameras,
// 120 s returning. Beside it the window alone and the filter, on the same
// images. Per run: the mean, 99th percentile and largest CPU time of a
// frame, and the number of frames above 100 ms. Only the engine's own calls
// are timed (thread CPU time); the images are rendered between them.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "evaluation/end_to_end_settings.hpp"
#include "evaluation/engine_run.hpp"
#include "evaluation/run_result.hpp"
#include "evaluation/sequence_input.hpp"
#include "simulation/room.hpp"
#include "simulation/sequence.hpp"
#include "simulation/trajectory.hpp"
#include "util/files.hpp"

namespace {

constexpr double kFrameBudgetSeconds = 0.1;

simulation::SequenceParameters mainProgramSequence(int index) {
    switch (index) {
        case 0: return evaluation::endToEndSequence(20, 1);
        case 1: return evaluation::harderSequence(60, 1, 0.02);
        default: {
            simulation::SequenceParameters p = evaluation::endToEndSequence(120, 1);
            simulation::TrajectoryParameters returning = simulation::TrajectoryParameters::returning();
            returning.restSeconds = p.trajectory.restSeconds;
            returning.rampSeconds = p.trajectory.rampSeconds;
            p.trajectory = returning;
            return p;
        }
    }
}

const char* const kSequenceNames[] = {"20 s", "60 s lively", "120 s returning"};

std::string configuration(int backEnd) {
    std::string yaml = evaluation::endToEndConfiguration();
    if (backEnd >= 1) yaml += "\naftBackEndEnabled: true";
    if (backEnd == 2) yaml += "\nuseSlam: true\nslamThread: false";
    return yaml;
}

// Per run: frames, mean, 99th percentile, largest (ms), frames over 100 ms.
void countFrames(benchmark::State& state, const evaluation::RunResult& run, const std::string& prefix) {
    std::vector<double> cpu;
    for (const evaluation::FrameResult& frame : run.frames) cpu.push_back(frame.cpuSeconds);
    std::sort(cpu.begin(), cpu.end());
    double sum = 0;
    int over = 0;
    for (const double c : cpu) {
        sum += c;
        over += c > kFrameBudgetSeconds ? 1 : 0;
    }
    const auto n = static_cast<double>(cpu.size());
    state.counters[prefix + "mean_ms"] = 1e3 * sum / n;
    state.counters[prefix + "p99_ms"] = 1e3 * cpu[static_cast<std::size_t>(0.99 * (n - 1))];
    state.counters[prefix + "max_ms"] = 1e3 * cpu.back();
    state.counters[prefix + "over_100ms"] = over;
}

// range(0): the sequence (0: 20 s, 1: 60 s lively, 2: 120 s returning).
void windowWithSlamOnTheCallersThread(benchmark::State& state) {
    if (!util::fileExists(std::string(simulation::kDefaultPhotoDirectory) + "/graf1.png")) {
        state.SkipWithError("OpenCV sample images not installed");
        return;
    }
    const int index = static_cast<int>(state.range(0));
    state.SetLabel(kSequenceNames[index]);
    const auto generator = simulation::SequenceGenerator::build(mainProgramSequence(index));
    const auto input = evaluation::SequenceInput::fromGenerator(*generator, 1);
    for (auto _ : state) {
        countFrames(state, evaluation::runEngine(*input, {configuration(0)}), "filter_");
        countFrames(state, evaluation::runEngine(*input, {configuration(1)}), "window_");
        const evaluation::RunResult run = evaluation::runEngine(*input, {configuration(2)});
        countFrames(state, run, "");
        state.counters["frames"] = static_cast<double>(run.frames.size());
    }
}
BENCHMARK(windowWithSlamOnTheCallersThread)
    ->ArgName("sequence")
    ->DenseRange(0, 2)
    ->Unit(benchmark::kSecond)
    ->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
