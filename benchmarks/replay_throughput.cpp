// The replay of a recording of the 20 s end-to-end sequence (752x480 stereo
// at 20 Hz as raw image streams, 200 Hz IMU), decoding included: the
// real-time factor of the whole replay as fast as the engine takes the data
// (data seconds per wall second), and the pace actually reached when paced
// at speeds 0.5, 1 and 2 (wall-clock pace over the asked speed; 1 is
// exact). The recording is made once, in a temporary folder removed at exit.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "evaluation/end_to_end_settings.hpp"
#include "evaluation/engine_run.hpp"
#include "evaluation/replay_run.hpp"
#include "evaluation/sequence_input.hpp"
#include "simulation/room.hpp"
#include "simulation/sequence.hpp"
#include "util/files.hpp"

namespace {

class Recording {
public:
    Recording() {
        std::string pattern = (std::filesystem::temp_directory_path() / "quorvane_replay_bench_XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) return;
        root_ = pattern;
        const std::string sequence = root_ + "/sequence";
        folder_ = root_ + "/recording";
        simulation::SequenceGenerator::build(evaluation::endToEndSequence(20.0, 1))->write(sequence, 4);
        const auto input = evaluation::SequenceInput::loadFolder(sequence);
        frameTimes_ = input->frameTimes();
        evaluation::runEngine(*input, {evaluation::endToEndConfiguration(), folder_});
        // Only the recording is needed from here on.
        std::filesystem::remove_all(sequence);
    }
    ~Recording() {
        std::error_code ignored;
        if (!root_.empty()) std::filesystem::remove_all(root_, ignored);
    }
    bool ready() const { return !frameTimes_.empty(); }
    const std::string& folder() const { return folder_; }
    const std::vector<double>& frameTimes() const { return frameTimes_; }
    double span() const { return frameTimes_.back() - frameTimes_.front(); }

private:
    std::string root_, folder_;
    std::vector<double> frameTimes_;
};

const Recording* recording() {
    if (!util::fileExists(std::string(simulation::kDefaultPhotoDirectory) + "/graf1.png")) return nullptr;
    static const Recording instance;
    return instance.ready() ? &instance : nullptr;
}

void replayAsFastAsPossible(benchmark::State& state) {
    const Recording* r = recording();
    if (!r) {
        state.SkipWithError("OpenCV sample images not installed");
        return;
    }
    evaluation::ReplayRunSettings settings;
    settings.frameTimes = r->frameTimes();
    double wall = 0, data = 0;
    for (auto _ : state) {
        wall += evaluation::runReplay(r->folder(), settings).wallSeconds;
        data += r->span();
    }
    state.counters["real_time_factor"] = data / wall;
    state.counters["wall_s"] = wall / static_cast<double>(state.iterations());
}
BENCHMARK(replayAsFastAsPossible)->Unit(benchmark::kSecond)->Iterations(3)->UseRealTime();

// Argument: the speed in tenths.
void replayPaced(benchmark::State& state) {
    const Recording* r = recording();
    if (!r) {
        state.SkipWithError("OpenCV sample images not installed");
        return;
    }
    evaluation::ReplayRunSettings settings;
    settings.playbackSpeed = static_cast<double>(state.range(0)) / 10.0;
    settings.frameTimes = r->frameTimes();
    double wall = 0;
    for (auto _ : state) wall = evaluation::runReplay(r->folder(), settings).wallSeconds;
    // The first frame is dispatched at once; the rest follow at the pace.
    state.counters["pace_over_speed"] = r->span() / wall / settings.playbackSpeed;
}
BENCHMARK(replayPaced)->Arg(5)->Arg(10)->Arg(20)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
