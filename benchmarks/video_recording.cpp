// Recording 752x480 grey stereo (the main program's cameras) with the default
// video settings: x264 through one ffmpeg child per camera, write buffer on.
//
// - BM_RecordStereoFlatOut: frames handed over as fast as the recorder takes
//   them, so the caller waits on ffmpeg: "stereo_fps" is the sustained
//   recording rate, which must stay above the cameras' 20 Hz.
// - BM_RecordStereoAt20Hz: frames paced at 20 Hz as a camera delivers them;
//   the time per iteration is the cost on the caller's thread per stereo
//   frame (wall and CPU), "refused" counts frames the recorder did not take
//   and "ffmpeg_cpu_ms" is the children's CPU per stereo frame (both
//   encoders, all their threads).
// - "first_frame_ms": the first stereo frame, which starts both streams, is
//   kept out of the timing and reported on its own.
// - BM_RecordStereoRaw: the raw recorder on the same frames, for scale (the
//   caller writes the pixels to the file itself).
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "recorder/video_recorder.hpp"
#include "util/process.hpp"

namespace {

constexpr int kWidth = 752;
constexpr int kHeight = 480;
constexpr int kFrames = 40;  // distinct frames per camera, cycled

// Textured frames that move one pixel per frame with a grey level of noise,
// so the encoder sees motion and noise as from a camera.
std::vector<cv::Mat> cameraFrames(unsigned seed) {
    cv::Mat texture(kHeight, kWidth + kFrames, CV_32F);
    cv::RNG rng(seed);
    rng.fill(texture, cv::RNG::UNIFORM, 0, 255);
    cv::Mat coarse;
    cv::GaussianBlur(texture, coarse, cv::Size(0, 0), 8);
    cv::GaussianBlur(texture, texture, cv::Size(0, 0), 1.5);
    texture = 0.5 * texture + 2.0 * (coarse - 127.5) + 64;
    std::vector<cv::Mat> frames;
    for (int i = 0; i < kFrames; ++i) {
        cv::Mat noise(kHeight, kWidth, CV_32F);
        rng.fill(noise, cv::RNG::NORMAL, 0, 1);
        cv::Mat frame;
        cv::Mat(texture(cv::Rect(i, 0, kWidth, kHeight)) + noise).convertTo(frame, CV_8U);
        frames.push_back(frame);
    }
    return frames;
}

const std::vector<cv::Mat>& leftFrames() {
    static const std::vector<cv::Mat> frames = cameraFrames(1);
    return frames;
}
const std::vector<cv::Mat>& rightFrames() {
    static const std::vector<cv::Mat> frames = cameraFrames(2);
    return frames;
}

// A fresh recording folder, removed afterwards.
class Folder {
public:
    Folder() : path_(std::filesystem::temp_directory_path() / ("quorvane_video_bench_" + std::to_string(getpid()))) {
        std::filesystem::create_directories(path_);
    }
    ~Folder() { std::filesystem::remove_all(path_); }
    std::string path() const { return path_.string(); }

private:
    std::filesystem::path path_;
};

double childrenCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_CHILDREN, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + 1e-6 * (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}

// Writes stereo frames; `paced` waits for each 50 ms tick outside the timing.
void recordStereo(benchmark::State& state, bool raw, bool paced) {
    if (!raw && !util::isExecutableAvailable("ffmpeg")) {
        state.SkipWithError("ffmpeg is not installed");
        return;
    }
    const std::vector<cv::Mat>& left = leftFrames();
    const std::vector<cv::Mat>& right = rightFrames();
    Folder folder;
    const double childrenBefore = childrenCpuSeconds();
    auto recorder = recorder::VideoRecorder::build(folder.path(), recorder::VideoRecorderSettings(), raw, false);
    std::int64_t frame = 0;
    std::int64_t refused = 0;
    // The first stereo frame starts both streams (ffmpeg is probed and
    // started once per camera); it is timed apart from the steady state.
    const auto start = std::chrono::steady_clock::now();
    recorder->writeStereoFrames(kWidth, kHeight, left[0].data, right[0].data, quorvane::ColorFormat::GRAY, 20.0);
    auto tick = std::chrono::steady_clock::now();
    const double firstFrameMs = std::chrono::duration<double, std::milli>(tick - start).count();
    ++frame;
    const auto period = std::chrono::milliseconds(50);
    for (auto _ : state) {
        if (paced) {
            state.PauseTiming();
            tick += period;
            std::this_thread::sleep_until(tick);
            state.ResumeTiming();
        }
        const std::size_t i = static_cast<std::size_t>(frame++ % kFrames);
        const auto recorded = recorder->writeStereoFrames(
            kWidth, kHeight, left[i].data, right[i].data, quorvane::ColorFormat::GRAY, 20.0);
        refused += !recorded[0] + !recorded[1];
    }
    // Closing finishes both videos; the children's CPU is known once they are reaped.
    recorder.reset();
    if (!paced) {
        state.counters["stereo_fps"] = benchmark::Counter(static_cast<double>(frame - 1), benchmark::Counter::kIsRate);
    }
    state.counters["first_frame_ms"] = firstFrameMs;
    state.counters["refused"] = static_cast<double>(refused);
    if (!raw)
        state.counters["ffmpeg_cpu_ms"] = 1e3 * (childrenCpuSeconds() - childrenBefore) / static_cast<double>(frame);
}

void BM_RecordStereoFlatOut(benchmark::State& state) { recordStereo(state, false, false); }
void BM_RecordStereoAt20Hz(benchmark::State& state) { recordStereo(state, false, true); }
void BM_RecordStereoRaw(benchmark::State& state) { recordStereo(state, true, false); }

BENCHMARK(BM_RecordStereoFlatOut)->Iterations(400)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RecordStereoAt20Hz)->Iterations(200)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RecordStereoRaw)->Iterations(400)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
