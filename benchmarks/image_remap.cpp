// Undistortion of a 752x480 frame on one core, ours beside OpenCV's in one
// run: resampling through the same map (util::ImageRemap against cv::remap
// with the fixed-point maps of cv::initUndistortRectifyMap), and the first
// frame's map build (tracker::Undistorter against cv::initUndistortRectifyMap,
// each followed by its first remap); and ImageRemap's table build alone at
// each kernel level. After the table, each pair's time ratio
// is printed (ours / OpenCV; below 1 means ours is faster), and the map
// build's alone, from the first frames less each side's remap.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "parameters/parameters.hpp"
#include "tracker/cameras/camera.hpp"
#include "tracker/cameras/undistorter.hpp"
#include "util/engine_bitmap.hpp"
#include "util/image_remap.hpp"
#include "util/simd.hpp"

namespace {

constexpr int kWidth = 752;
constexpr int kHeight = 480;

// A wide-angle lens of about the size of common VIO cameras, Brown-Conrady in
// OpenCV's order k1 k2 p1 p2 k3 k4 k5 k6.
tracker::Camera::Parameters lens() {
    tracker::Camera::Parameters p;
    p.focalLengthX = 458.7;
    p.focalLengthY = 457.3;
    p.principalPointX = 367.2;
    p.principalPointY = 248.4;
    p.model = 2;
    p.distortionCoefficients = {-0.283, 0.0739, 0.00019, 1.76e-05, 0, 0, 0, 0};
    return p;
}

cv::Mat cameraMatrix(const tracker::Camera::Parameters& p) {
    return (
        cv::Mat_<double>(3, 3) << p.focalLengthX, 0, p.principalPointX, 0, p.focalLengthY, p.principalPointY, 0, 0, 1);
}

// The undistorter's target: a distortion-free pinhole camera with the lens's
// mean focal length, centred.
tracker::Camera::Parameters target() {
    const tracker::Camera::Parameters source = lens();
    tracker::Camera::Parameters p;
    p.focalLengthX = p.focalLengthY = (source.focalLengthX + source.focalLengthY) / 2;
    p.principalPointX = kWidth * 0.5;
    p.principalPointY = kHeight * 0.5;
    return p;
}

cv::Mat frame(int channels) {
    cv::Mat image(kHeight, kWidth, CV_8UC(channels));
    cv::randu(image, 0, 256);
    cv::GaussianBlur(image, image, cv::Size(5, 5), 1.5);
    return image;
}

// OpenCV's undistortion maps for the lens and the target, as floats and in the
// fixed-point form cv::remap is fastest with.
struct Maps {
    cv::Mat x, y, fixed, fraction;
};

const Maps& maps() {
    static const Maps kMaps = [] {
        Maps m;
        const cv::Mat K = cameraMatrix(lens());
        const cv::Mat newK = cameraMatrix(target());
        const cv::Size size(kWidth, kHeight);
        cv::initUndistortRectifyMap(K, lens().distortionCoefficients, cv::Mat(), newK, size, CV_32FC1, m.x, m.y);
        cv::convertMaps(m.x, m.y, m.fixed, m.fraction, CV_16SC2);
        return m;
    }();
    return kMaps;
}

// ---- Resampling through one map ------------------------------------------

void remapQuorvane(benchmark::State& state, bool bilinear, int channels) {
    cv::setNumThreads(1);
    const Maps& m = maps();
    const auto mapping = [&m](int x, int y) {
        return util::ImageRemap::Point{m.x.at<float>(y, x), m.y.at<float>(y, x)};
    };
    const auto remap = util::ImageRemap::create(kWidth, kHeight, kWidth, kHeight, mapping, bilinear, false);
    const cv::Mat source = frame(channels);
    cv::Mat output(kHeight, kWidth, source.type());
    for (auto _ : state) {
        remap->applyStrided(source.data, source.step, channels, 1, output.data, output.step);
        benchmark::DoNotOptimize(output.data);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kWidth * kHeight);
}

void remapOpenCv(benchmark::State& state, bool bilinear, int channels) {
    cv::setNumThreads(1);
    const Maps& m = maps();
    const cv::Mat source = frame(channels);
    cv::Mat output(kHeight, kWidth, source.type());
    for (auto _ : state) {
        if (bilinear) {
            cv::remap(source, output, m.fixed, m.fraction, cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar());
        } else {
            cv::remap(source, output, m.fixed, cv::Mat(), cv::INTER_NEAREST, cv::BORDER_CONSTANT, cv::Scalar());
        }
        benchmark::DoNotOptimize(output.data);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kWidth * kHeight);
}

BENCHMARK_CAPTURE(remapQuorvane, bilinear_grey, true, 1)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(remapOpenCv, bilinear_grey, true, 1)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(remapQuorvane, bilinear_colour, true, 3)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(remapOpenCv, bilinear_colour, true, 3)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(remapQuorvane, nearest_grey, false, 1)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(remapOpenCv, nearest_grey, false, 1)->Unit(benchmark::kMicrosecond);

// ---- The table build alone, at each kernel level ---------------------------

// ImageRemap's bilinear table from OpenCV's float map, row by row, at the
// kernel level of the argument (util::KernelLevel: 0 portable, 1 SSE2, 2
// AVX2); skips a level the processor lacks.
void tableBuild(benchmark::State& state) {
    const auto level = static_cast<util::KernelLevel>(state.range(0));
    if (!util::kernelLevelSupported(level)) {
        state.SkipWithError("kernel level not supported by this processor");
        return;
    }
    const util::KernelLevel previous = util::kernelLevel();
    util::setKernelLevel(level);
    const Maps& m = maps();
    const auto rows = [&m](int y, float* xy) {
        const float* mx = m.x.ptr<float>(y);
        const float* my = m.y.ptr<float>(y);
        for (int x = 0; x < kWidth; ++x) {
            xy[2 * x] = mx[x];
            xy[2 * x + 1] = my[x];
        }
    };
    const auto remap = util::ImageRemap::createFromRows(kWidth, kHeight, kWidth, kHeight, rows, true, false);
    for (auto _ : state) {
        remap->buildRows(kWidth, kHeight, kWidth, kHeight, rows, true, false);
        benchmark::ClobberMemory();
    }
    util::setKernelLevel(previous);
    state.SetItemsProcessed(state.iterations() * kWidth * kHeight);
}
BENCHMARK(tableBuild)->DenseRange(0, 2)->ArgName("level")->Unit(benchmark::kMicrosecond);

// ---- First frame: map build and one remap --------------------------------

void firstFrameQuorvane(benchmark::State& state) {
    cv::setNumThreads(1);
    const std::shared_ptr<const tracker::Camera> source = tracker::Camera::build(lens(), kWidth, kHeight);
    const std::shared_ptr<const tracker::Camera> pinhole = tracker::Camera::build(target(), kWidth, kHeight);
    odometry::ParametersTracker parameters;
    parameters.useRectification = true;
    const cv::Mat grey = frame(1);
    std::unique_ptr<util::Bitmap> image = util::Bitmap::createLike(grey);
    grey.copyTo(image->asMat());
    for (auto _ : state) {
        std::unique_ptr<tracker::Undistorter> undistorter =
            tracker::Undistorter::build(kWidth, kHeight, pinhole, parameters);
        const tracker::Undistorter::Result result = undistorter->undistort(*image, source);
        benchmark::DoNotOptimize(result.bitmap.get());
    }
}

void firstFrameOpenCv(benchmark::State& state) {
    cv::setNumThreads(1);
    const cv::Mat K = cameraMatrix(lens());
    const cv::Mat newK = cameraMatrix(target());
    const cv::Mat grey = frame(1);
    for (auto _ : state) {
        cv::Mat fixed, fraction, output;
        cv::initUndistortRectifyMap(
            K, lens().distortionCoefficients, cv::Mat(), newK, cv::Size(kWidth, kHeight), CV_16SC2, fixed, fraction);
        cv::remap(grey, output, fixed, fraction, cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar());
        benchmark::DoNotOptimize(output.data);
    }
}

BENCHMARK(firstFrameQuorvane)->Unit(benchmark::kMicrosecond);
BENCHMARK(firstFrameOpenCv)->Unit(benchmark::kMicrosecond);

// The console table, then ours / OpenCV per pair (names differ only in the
// side: "...Quorvane..." against "...OpenCv...").
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        // With repetitions the median stands for the benchmark.
        for (const Run& run : runs) {
            if (run.error_occurred) continue;
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if (run.run_type == Run::RT_Iteration && !medians_.count(run.run_name.str())) {
                cpuTimes_[run.run_name.str()] = run.GetAdjustedCPUTime();
            } else if (median) {
                cpuTimes_[run.run_name.str()] = run.GetAdjustedCPUTime();
                medians_.insert(run.run_name.str());
            }
        }
    }

    void Finalize() override {
        ConsoleReporter::Finalize();
        std::printf("\nours / OpenCV (CPU time):\n");
        for (const auto& [name, ours] : cpuTimes_) {
            const std::size_t at = name.find("Quorvane");
            if (at == std::string::npos) continue;
            const std::string other = std::string(name).replace(at, 8, "OpenCv");
            const auto reference = cpuTimes_.find(other);
            if (reference == cpuTimes_.end()) continue;
            std::printf("  %-40s %.2f\n", name.c_str(), ours / reference->second);
        }
        // The map build alone: each side's first frame less its grey remap.
        const char* const kNeeded[] = {
            "firstFrameQuorvane", "firstFrameOpenCv", "remapQuorvane/bilinear_grey", "remapOpenCv/bilinear_grey"};
        for (const char* name : kNeeded) {
            if (!cpuTimes_.count(name)) return;
        }
        const double ours = cpuTimes_["firstFrameQuorvane"] - cpuTimes_["remapQuorvane/bilinear_grey"];
        const double reference = cpuTimes_["firstFrameOpenCv"] - cpuTimes_["remapOpenCv/bilinear_grey"];
        std::printf("  %-40s %.2f\n", "map build (first frame less one remap)", ours / reference);
    }

private:
    std::map<std::string, double> cpuTimes_;
    std::set<std::string> medians_;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
