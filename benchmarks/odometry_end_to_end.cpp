// CPU time per stereo frame of the whole odometry (tracking, visual update,
// propagation, outputs) on the end-to-end synthetic sequence (752x480 stereo
// at 20 Hz, 200 Hz IMU), single-threaded, with each stage's share. The
// images are rendered once before timing; only the odometry's own calls are
// counted (thread CPU time). The slowest frames with their stages are
// printed, and the parts timed within the stages are counters "in_...".
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "evaluation/frame_timing.hpp"
#include "evaluation/odometry_run.hpp"
#include "evaluation/sequence_input.hpp"
#include "simulation/room.hpp"
#include "simulation/sequence.hpp"
#include "util/files.hpp"

namespace {

// The generated sequence with every image rendered in advance.
class RenderedInput : public evaluation::SequenceInput {
public:
    explicit RenderedInput(double duration)
        : generator_(simulation::SequenceGenerator::build(evaluation::endToEndSequence(duration, 1))),
          source_(SequenceInput::fromGenerator(*generator_, 4)) {
        images_.resize(source_->frameTimes().size());
        for (std::size_t k = 0; k < images_.size(); ++k) source_->images(static_cast<int>(k), images_[k]);
    }

    const std::vector<api::CameraCalibration>& cameras() const override { return source_->cameras(); }
    const std::vector<evaluation::ImuReading>& imu() const override { return source_->imu(); }
    const std::vector<double>& frameTimes() const override { return source_->frameTimes(); }
    void images(int frame, std::vector<cv::Mat>& out) const override {
        out = images_.at(static_cast<std::size_t>(frame));
    }
    evaluation::TruePose truth(int frame) const override { return source_->truth(frame); }
    double pathLength() const override { return source_->pathLength(); }

private:
    std::unique_ptr<simulation::SequenceGenerator> generator_;
    std::unique_ptr<evaluation::SequenceInput> source_;
    std::vector<std::vector<cv::Mat>> images_;
};

const RenderedInput* input() {
    if (!util::fileExists(std::string(simulation::kDefaultPhotoDirectory) + "/graf1.png")) return nullptr;
    static const RenderedInput instance(10.0);
    return &instance;
}

void wholeOdometryPerStereoFrame(benchmark::State& state) {
    const RenderedInput* sequence = input();
    if (!sequence) {
        state.SkipWithError("OpenCV sample images not installed");
        return;
    }
    double frames = 0, cpu = 0, p99 = 0, max = 0, median = 0;
    std::map<std::string, double> stages;
    evaluation::RunResult slowest;
    for (auto _ : state) {
        evaluation::RunResult run = evaluation::runOdometry(*sequence, evaluation::endToEndParameters(), true);
        for (const evaluation::FrameResult& frame : run.frames) cpu += frame.cpuSeconds;
        frames += static_cast<double>(run.frames.size());
        for (const auto& [stage, seconds] : run.stageSeconds) stages[stage] += seconds;
        for (const auto& [part, seconds] : run.detailSeconds) stages["in_" + part] += seconds;
        // The worst frames of the run whose slowest frame is the fastest:
        // a frame slowed by another process shows in one run only.
        const evaluation::CpuDistribution distribution = evaluation::cpuDistribution(run);
        if (slowest.frames.empty() || distribution.max < max) {
            max = distribution.max;
            p99 = distribution.p99;
            median = distribution.median;
            slowest = std::move(run);
        }
    }
    std::printf("Slowest frames of the run with the lowest maximum (CPU ms, by stage):\n%s",
        evaluation::slowestFrames(slowest, 10).c_str());
    state.counters["cpu_ms_per_frame"] = 1e3 * cpu / frames;
    state.counters["median_ms"] = 1e3 * median;
    state.counters["p99_ms"] = 1e3 * p99;
    state.counters["max_ms"] = 1e3 * max;
    double staged = 0;
    for (const auto& [stage, seconds] : stages) {
        if (stage.rfind("in_", 0) != 0) staged += seconds;
        std::string name = stage;
        for (char& c : name) c = c == ' ' ? '_' : c;
        state.counters[name + "_ms"] = 1e3 * seconds / frames;
    }
    state.counters["rest_ms"] = 1e3 * (cpu - staged) / frames;
}
BENCHMARK(wholeOdometryPerStereoFrame)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
