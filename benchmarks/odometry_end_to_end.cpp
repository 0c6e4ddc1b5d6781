// CPU time per stereo frame of the whole engine on the end-to-end synthetic
// sequence (752x480 stereo at 20 Hz, 200 Hz IMU), single-threaded, on the
// caller's thread: through the engine's front door (built from
// calibration.json and a configuration, fed through its public inputs)
// beside the reference run straight through odometry::Control, whose
// difference is the front door's own cost; the split of the front door's
// time into the odometry's stages, from a separate run with the timing
// tables on (so that the headline figures carry none of their cost); and
// the front door with
// recording on (raw image streams, nothing dropped) beside it without, whose
// difference is what recording costs the caller's thread; the front door
// with the SLAM on its own thread (the default) and in the caller's thread
// beside it with the SLAM off, whose differences are what the SLAM costs the
// caller's thread (with the SLAM in the caller's thread also its slowest
// frame). Each pair must
// give the same trajectory bit for bit before it is timed. The images are
// rendered once before timing; only the engine's own calls are counted
// (thread CPU time). Last, the replay of a recording through
// quorvane::Replay as fast as the engine goes, reading raw image streams or
// decoding ffmpeg-encoded videos: its real-time factor (seconds of data per
// wall-clock second, reading and decoding included).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/control_run.hpp"
#include "evaluation/end_to_end_settings.hpp"
#include "evaluation/engine_run.hpp"
#include "evaluation/replay_run.hpp"
#include "evaluation/run_result.hpp"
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
    std::string calibrationJson() const override { return source_->calibrationJson(); }
    const std::vector<evaluation::ImuReading>& imu() const override { return source_->imu(); }
    const std::vector<double>& frameTimes() const override { return source_->frameTimes(); }
    void images(int frame, std::vector<cv::Mat>& out) const override {
        out = images_.at(static_cast<std::size_t>(frame));
    }
    evaluation::TruePose truth(int frame) const override { return source_->truth(frame); }
    double pathLength() const override { return source_->pathLength(); }
    double pathLengthBetween(double from, double to) const override { return source_->pathLengthBetween(from, to); }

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

// One recording folder at a time (about 150 MB of raw images), removed after
// each run and before the first, so that an interrupted run's is too.
class RecordingFolder {
public:
    RecordingFolder() : path_((std::filesystem::temp_directory_path() / "quorvane_benchmark_recording").string()) {
        std::filesystem::remove_all(path_);
    }
    ~RecordingFolder() { std::filesystem::remove_all(path_); }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

double cpuSeconds(const evaluation::RunResult& run) {
    double cpu = 0;
    for (const evaluation::FrameResult& frame : run.frames) cpu += frame.cpuSeconds;
    return cpu;
}

// With `timeStages` the run fills the process-wide timing tables, whose
// own cost then counts in its CPU time.
evaluation::RunResult frontDoorRun(
    const RenderedInput& sequence, const std::string& recordingFolder = "", bool timeStages = false) {
    return evaluation::runEngine(sequence, {evaluation::endToEndConfiguration(), recordingFolder, timeStages});
}

// Per frame, from runs without timing tables: the reference (Control), the
// front door, their ratio and difference. Then, from a third run with the
// tables on, its stages with the parts timed within them ("in_..."), the
// rest of that run's time, its total (timed_front_door_ms) and what the
// tables cost it (timing_cost_ms, against the untimed front door).
void frontDoorAgainstControl(benchmark::State& state) {
    const RenderedInput* sequence = input();
    if (!sequence) {
        state.SkipWithError("OpenCV sample images not installed");
        return;
    }
    if (!evaluation::sameTrajectory(frontDoorRun(*sequence), test::runControl(*sequence, test::endToEndParameters()))) {
        state.SkipWithError("the front door's trajectory differs from the reference run's");
        return;
    }
    double frames = 0, control = 0, frontDoor = 0, timedFrontDoor = 0;
    std::map<std::string, double> stages;
    for (auto _ : state) {
        control += cpuSeconds(test::runControl(*sequence, test::endToEndParameters()));
        const evaluation::RunResult run = frontDoorRun(*sequence);
        frontDoor += cpuSeconds(run);
        frames += static_cast<double>(run.frames.size());
        const evaluation::RunResult timed = frontDoorRun(*sequence, "", true);
        timedFrontDoor += cpuSeconds(timed);
        for (const auto& [stage, seconds] : timed.stageSeconds) stages[stage] += seconds;
        for (const auto& [part, seconds] : timed.detailSeconds) stages["in_" + part] += seconds;
    }
    state.counters["control_ms"] = 1e3 * control / frames;
    state.counters["front_door_ms"] = 1e3 * frontDoor / frames;
    state.counters["front_door_own_ms"] = 1e3 * (frontDoor - control) / frames;
    state.counters["ratio"] = frontDoor / control;
    state.counters["timed_front_door_ms"] = 1e3 * timedFrontDoor / frames;
    state.counters["timing_cost_ms"] = 1e3 * (timedFrontDoor - frontDoor) / frames;
    double staged = 0;
    for (const auto& [stage, seconds] : stages) {
        if (stage.rfind("in_", 0) != 0) staged += seconds;
        std::string name = stage;
        for (char& c : name) c = c == ' ' ? '_' : c;
        state.counters[name + "_ms"] = 1e3 * seconds / frames;
    }
    state.counters["rest_ms"] = 1e3 * (timedFrontDoor - staged) / frames;
}
BENCHMARK(frontDoorAgainstControl)->Unit(benchmark::kMillisecond)->Iterations(2);

// Per frame on the caller's thread: the front door without and with
// recording, and the difference (the recorder's writer threads excluded).
void recordingCostOnTheCallersThread(benchmark::State& state) {
    const RenderedInput* sequence = input();
    if (!sequence) {
        state.SkipWithError("OpenCV sample images not installed");
        return;
    }
    const RecordingFolder folder;
    if (!evaluation::sameTrajectory(frontDoorRun(*sequence), frontDoorRun(*sequence, folder.path()))) {
        state.SkipWithError("recording changed the trajectory");
        return;
    }
    double frames = 0, plain = 0, recording = 0;
    for (auto _ : state) {
        plain += cpuSeconds(frontDoorRun(*sequence));
        const evaluation::RunResult run = frontDoorRun(*sequence, folder.path());
        recording += cpuSeconds(run);
        frames += static_cast<double>(run.frames.size());
        std::filesystem::remove_all(folder.path());
    }
    state.counters["front_door_ms"] = 1e3 * plain / frames;
    state.counters["recording_ms"] = 1e3 * recording / frames;
    state.counters["recording_cost_ms"] = 1e3 * (recording - plain) / frames;
}
BENCHMARK(recordingCostOnTheCallersThread)->Unit(benchmark::kMillisecond)->Iterations(2);

double slowestFrameSeconds(const evaluation::RunResult& run) {
    double slowest = 0;
    for (const evaluation::FrameResult& frame : run.frames) slowest = std::max(slowest, frame.cpuSeconds);
    return slowest;
}

// Per frame on the caller's thread: the front door with the SLAM off, on its
// own thread (`useSlam: true`) and in the caller's thread (`slamThread:
// false`), the costs against off, and the slowest frame with the SLAM in the
// caller's thread. The SLAM's own thread is not the caller's and is not
// counted.
void slamCostOnTheCallersThread(benchmark::State& state) {
    const RenderedInput* sequence = input();
    if (!sequence) {
        state.SkipWithError("OpenCV sample images not installed");
        return;
    }
    const std::string off = evaluation::endToEndConfiguration();
    const std::string ownThread = off + "useSlam: true\n";
    const std::string callersThread = ownThread + "slamThread: false\n";
    double frames = 0, plain = 0, slamThread = 0, inCaller = 0, slowestOff = 0, slowest = 0;
    for (auto _ : state) {
        const evaluation::RunResult base = evaluation::runEngine(*sequence, {off});
        plain += cpuSeconds(base);
        slowestOff = std::max(slowestOff, slowestFrameSeconds(base));
        slamThread += cpuSeconds(evaluation::runEngine(*sequence, {ownThread}));
        const evaluation::RunResult run = evaluation::runEngine(*sequence, {callersThread});
        inCaller += cpuSeconds(run);
        slowest = std::max(slowest, slowestFrameSeconds(run));
        frames += static_cast<double>(run.frames.size());
    }
    state.counters["slam_off_ms"] = 1e3 * plain / frames;
    state.counters["slam_thread_ms"] = 1e3 * slamThread / frames;
    state.counters["slam_thread_cost_pct"] = 100 * (slamThread - plain) / plain;
    state.counters["slam_in_caller_ms"] = 1e3 * inCaller / frames;
    state.counters["slam_in_caller_cost_pct"] = 100 * (inCaller - plain) / plain;
    state.counters["slowest_frame_slam_off_ms"] = 1e3 * slowestOff;
    state.counters["slowest_frame_slam_in_caller_ms"] = 1e3 * slowest;
}
BENCHMARK(slamCostOnTheCallersThread)->Unit(benchmark::kMillisecond)->Iterations(2);

// Wall time of the replay (building it included) of a recording made by the
// front-door run, and the real-time factor; with raw images the replay must give the recorded
// run's trajectory bit for bit.
void replayRealTimeFactor(benchmark::State& state) {
    const RenderedInput* sequence = input();
    if (!sequence) {
        state.SkipWithError("OpenCV sample images not installed");
        return;
    }
    const bool rawImages = state.range(0) == 1;
    const RecordingFolder folder;
    evaluation::EngineRunOptions recording(evaluation::endToEndConfiguration(), folder.path());
    recording.rawImages = rawImages;
    const evaluation::RunResult live = evaluation::runEngine(*sequence, recording);
    evaluation::ReplayRunSettings settings;
    settings.playbackSpeed = 0;
    settings.frameTimes = sequence->frameTimes();
    if (rawImages && !evaluation::sameTrajectory(live, evaluation::runReplay(folder.path(), settings).run)) {
        state.SkipWithError("the replay's trajectory differs from the recorded run's");
        return;
    }
    const double span = sequence->frameTimes().back() - sequence->frameTimes().front();
    double wall = 0, replays = 0;
    for (auto _ : state) {
        const evaluation::ReplayRunResult replayed = evaluation::runReplay(folder.path(), settings);
        wall += replayed.buildSeconds + replayed.wallSeconds;
        ++replays;
    }
    state.counters["wall_ms_per_frame"] = 1e3 * wall / (replays * static_cast<double>(settings.frameTimes.size()));
    state.counters["real_time_factor"] = span * replays / wall;
}
BENCHMARK(replayRealTimeFactor)->ArgName("raw")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
