// ORB keypoints and descriptors of one 752x480 frame with a budget of 500
// keypoints: the own ORB detector beside OpenCV's ORB with the same budget,
// pyramid (8 levels, factor 1.2) and patch size. OpenCV runs on one thread,
// as the odometry does.
#include <benchmark/benchmark.h>

#include <opencv2/core/utility.hpp>
#include <opencv2/features2d.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "slam/descriptors/descriptors.hpp"

namespace {

// The same keypoint budget goes to both detectors, so their timings compare equal work.
constexpr int kBudget = 500;

const cv::Mat& frame() {
    static const cv::Mat image = [] {
        // This runs inside the one-time initialiser, and both benchmarks call frame() first.
        // OpenCV is therefore single-threaded before any detection is timed.
        cv::setNumThreads(1);
        cv::Mat grey = cv::imread("/usr/share/doc/opencv-doc/examples/data/graf1.png", cv::IMREAD_GRAYSCALE);
        // INTER_AREA downsizes to the fixed 752x480 that the detector is created for. A missing
        // file leaves the image empty, and both benchmarks skip on that.
        if (!grey.empty()) cv::resize(grey, grey, cv::Size(752, 480), 0, 0, cv::INTER_AREA);
        return grey;
    }();
    return image;
}

void BM_OwnOrb(benchmark::State& state) {
    if (frame().empty()) {
        state.SkipWithError("OpenCV sample images missing");
        return;
    }
    odometry::Parameters parameters;
    auto family = slam::Descriptors::build(parameters);
    auto detector = family->createDetector(752, 480, kBudget, 0.0f, parameters);
    slam::KeyPointDescriptors out;
    // An untimed warm-up run. It also gives a check: below 250 keypoints (half the budget) the run
    // is skipped rather than timing a nearly empty detection.
    detector->detect(frame(), out, nullptr);
    if (out.size() < kBudget / 2) {
        state.SkipWithError("own ORB found too few keypoints");
        return;
    }
    for (auto _ : state) {
        detector->detect(frame(), out, nullptr);
        benchmark::DoNotOptimize(out.descriptorBytesData().data());
    }
    // Reports the keypoint count from the last iteration. The `out` container is reused by every
    // call.
    state.counters["keypoints"] = static_cast<double>(out.size());
}
BENCHMARK(BM_OwnOrb)->Unit(benchmark::kMillisecond);

void BM_OpenCVOrb(benchmark::State& state) {
    if (frame().empty()) {
        state.SkipWithError("OpenCV sample images missing");
        return;
    }
    // Arguments in order: 500 features, scale 1.2, 8 levels, edge threshold 31, first level 0,
    // WTA_K 2, Harris score, patch size 31, FAST threshold 20.
    cv::Ptr<cv::ORB> orb = cv::ORB::create(kBudget, 1.2f, 8, 31, 0, 2, cv::ORB::HARRIS_SCORE, 31, 20);
    std::vector<cv::KeyPoint> keyPoints;
    cv::Mat descriptors;
    for (auto _ : state) {
        orb->detectAndCompute(frame(), cv::noArray(), keyPoints, descriptors);
        benchmark::DoNotOptimize(descriptors.data);
    }
    state.counters["keypoints"] = static_cast<double>(keyPoints.size());
}
BENCHMARK(BM_OpenCVOrb)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
