// The data.jsonl writer: what a record call costs the caller's thread, how
// many lines per second the writer thread builds and writes, and, beside them,
// the reference a recorder without a writer thread would cost its caller:
// building and writing each line synchronously.
//
// Input kinds: "gyro" (the most frequent line), "stereo_features" (200
// stereo features, two camera entries) and "frame_set" (two cameras with 200
// features each and 256 FREAK descriptors written to a descriptor file).
//
// - BM_RecordCall: the record call alone (copy into a task, queue it), timed
//   in batches of 1000 with the writer drained between batches; "call_ns" is
//   the time of one call.
// - BM_WriterLines: lines built and written per second by the writer thread
//   ("items_per_second"), for 20,000 queued inputs.
// - BM_SynchronousLine: the reference: the same line built, serialised,
//   written and flushed on the caller's thread.
// - BM_FirstStereoFrame: the first 752x480 stereo frame of a recording (it
//   starts two ffmpeg pipes) right after the engine's build, whose
//   short-lived recorder answers the ffmpeg probe; each iteration uses a new
//   PATH value, so no probe answer is kept from an earlier iteration.
//   BM_FfmpegProbe is one probe, which the first frame used to run twice.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "parameters/parameters.hpp"
#include "recorder/frame_lines.hpp"
#include "recorder/json_lines.hpp"
#include "recorder/recorder_impl.hpp"
#include "util/process.hpp"

namespace {

using quorvane::ColorFormat;

class Folder {
public:
    Folder() : path_(std::filesystem::temp_directory_path() / ("quorvane_lines_bench_" + std::to_string(getpid()))) {
        std::filesystem::create_directories(path_);
    }
    ~Folder() { std::filesystem::remove_all(path_); }
    std::string path() const { return path_.string(); }

private:
    std::filesystem::path path_;
};

odometry::Parameters rawParameters() {
    odometry::Parameters parameters;
    parameters.odometry.rawRecording = true;
    return parameters;
}

enum Kind { kGyro, kStereoFeatures, kFrameSet };

// The inputs of one kind; `record` feeds input i to a recorder.
class Inputs {
public:
    Inputs() {
        for (int i = 0; i < 200; ++i) {
            const float x = 10.0f + 3.1f * i, y = 20.0f + 1.7f * i;
            stereo_.push_back({i, {x, y}, {x - 12.5f, y}});
            mono_.push_back({i, {x, y}});
        }
        for (int i = 0; i < 256; ++i) {
            quorvane::FreakFeature f{};
            for (int b = 0; b < 64; ++b) f.descriptor[b] = static_cast<std::uint8_t>(b * i);
            f.x = 1.5f * i;
            f.y = 0.5f * i;
            f.id = i;
            freak_.push_back(f);
        }
        list_ = {freak_.data(), freak_.size()};
        for (int c = 0; c < 2; ++c) {
            frames_[c].width = 752;
            frames_[c].height = 480;
            frames_[c].colorFormat = ColorFormat::GRAY;
            frames_[c].depthScale = 1.0f;
            frames_[c].features = mono_.data();
            frames_[c].featureCount = mono_.size();
        }
        frames_[1].extraData = &list_;
        frames_[1].extraDataType = 7;
    }

    void record(recorder::Recorder& r, Kind kind, int i) {
        const double t = 0.005 * i;
        switch (kind) {
            case kGyro: r.recordGyro(t, quorvane::Vector3d{0.01 * i, -0.2, 0.03}); break;
            case kStereoFeatures: r.recordStereoFeatures(t, 752, 480, stereo_.data(), stereo_.size()); break;
            case kFrameSet: {
                quorvane::InputFrameSet set;
                set.frames = frames_;
                set.frameCount = 2;
                set.time = t;
                r.recordFrameSet(set, 30.0);
                break;
            }
        }
    }

    // The line of input i built and serialised as the writer does it.
    std::string line(recorder::JsonLineTemplates& templates, recorder::FrameLineWriter& frames, Kind kind, int i) {
        const double t = 0.005 * i;
        switch (kind) {
            case kGyro:
                return recorder::serializeLine(recorder::sensorLine(templates.gyroscope, t, {0.01 * i, -0.2, 0.03}));
            case kStereoFeatures: {
                recorder::FeatureLine l{t, 752, 480, true, {}};
                for (const quorvane::StereoFeature& f : stereo_) {
                    l.features[0].push_back({f.id, f.firstPoint});
                    l.features[1].push_back({f.id, f.secondPoint});
                }
                return recorder::serializeLine(frames.features(l));
            }
            case kFrameSet: {
                recorder::FrameSetLine l;
                l.t = t;
                l.frames.resize(2);
                for (int c = 0; c < 2; ++c) {
                    l.frames[c].width = 752;
                    l.frames[c].height = 480;
                    l.frames[c].depthScale = 1.0f;
                    l.frames[c].missing = true;
                    l.frames[c].features = mono_;
                }
                l.frames[1].descriptors = recorder::descriptorRecords(frames_[1]);
                return recorder::serializeLine(frames.frameSet(l));
            }
        }
        return {};
    }

private:
    std::vector<quorvane::StereoFeature> stereo_;
    std::vector<quorvane::MonocularFeature> mono_;
    std::vector<quorvane::FreakFeature> freak_;
    quorvane::FreakFeatureList list_{};
    quorvane::InputFrame frames_[2];
};

void BM_RecordCall(benchmark::State& state) {
    const Kind kind = static_cast<Kind>(state.range(0));
    Folder folder;
    Inputs inputs;
    recorder::RecorderImpl recorder(folder.path(), rawParameters(), "data.jsonl");
    constexpr int kBatch = 1000;
    int i = 0;
    double seconds = 0.0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        for (int k = 0; k < kBatch; ++k) inputs.record(recorder, kind, i++);
        const auto end = std::chrono::steady_clock::now();
        const double batch = std::chrono::duration<double>(end - start).count();
        state.SetIterationTime(batch);
        seconds += batch;
        recorder.waitForLines();
    }
    // The time per iteration is that of a batch; "call_ns" is one call.
    state.counters["call_ns"] = 1e9 * seconds / (double(kBatch) * double(state.iterations()));
}

void BM_WriterLines(benchmark::State& state) {
    const Kind kind = static_cast<Kind>(state.range(0));
    Folder folder;
    Inputs inputs;
    recorder::RecorderImpl recorder(folder.path(), rawParameters(), "data.jsonl");
    constexpr int kLines = 20000;
    int i = 0;
    for (auto _ : state) {
        for (int k = 0; k < kLines; ++k) inputs.record(recorder, kind, i++);
        recorder.waitForLines();
    }
    state.SetItemsProcessed(state.iterations() * kLines);
}

void BM_SynchronousLine(benchmark::State& state) {
    const Kind kind = static_cast<Kind>(state.range(0));
    Folder folder;
    Inputs inputs;
    recorder::JsonLineTemplates templates;
    recorder::FrameLineWriter frames(templates, folder.path());
    std::ofstream file(folder.path() + "/data.jsonl");
    int i = 0;
    for (auto _ : state) {
        const std::string text = inputs.line(templates, frames, kind, i++) + '\n';
        file.write(text.data(), static_cast<std::streamsize>(text.size()));
        file.flush();
    }
    state.SetItemsProcessed(state.iterations());
}

void kinds(benchmark::internal::Benchmark* b) {
    b->ArgName("kind");
    for (int kind : {kGyro, kStereoFeatures, kFrameSet}) b->Arg(kind);
}

BENCHMARK(BM_RecordCall)->Apply(kinds)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WriterLines)->Apply(kinds)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SynchronousLine)->Apply(kinds);

void BM_FirstStereoFrame(benchmark::State& state) {
    if (!util::isExecutableAvailable("ffmpeg")) {
        state.SkipWithError("ffmpeg is not installed");
        return;
    }
    const std::string path = std::getenv("PATH");
    const std::vector<std::uint8_t> image(752 * 480, 128);
    odometry::Parameters parameters;
    int iteration = 0;
    for (auto _ : state) {
        state.PauseTiming();
        setenv("PATH", (path + ":/nonexistent-" + std::to_string(iteration++)).c_str(), 1);
        Folder folder;
        // The engine's build writes the configuration copies through a
        // short-lived recorder, then builds its own.
        recorder::Recorder::build(folder.path(), parameters)->recordCalibration("{}");
        std::unique_ptr<recorder::Recorder> recorder = recorder::Recorder::build(folder.path(), parameters);
        state.ResumeTiming();
        recorder->recordStereoFrame(
            0.0, 752, 480, image.data(), image.data(), nullptr, nullptr, ColorFormat::GRAY, 30.0);
        state.PauseTiming();
        recorder.reset();
        state.ResumeTiming();
    }
    setenv("PATH", path.c_str(), 1);
}
BENCHMARK(BM_FirstStereoFrame)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_FfmpegProbe(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(util::isExecutableAvailable("ffmpeg"));
}
BENCHMARK(BM_FfmpegProbe)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
