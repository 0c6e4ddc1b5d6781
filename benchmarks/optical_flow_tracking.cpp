// Optical-flow tracking of about 200 corners between two real frames through
// the tracker's pooled pyramids, and the pyramid build on its own.
#include <benchmark/benchmark.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "tracker/detection/optical_flow.hpp"
#include "tracker/kernels/image_pyramid.hpp"

namespace {

// Holds the two grey frames and the corners found in the first one, shared by both benchmarks in
// this file.
struct Frames {
    cv::Mat from, to;
    std::vector<cv::Point2f> points;
};

// The lambda runs once, on the first call, so the images are read and the corners found only once.
// If the first image fails to load, no corners are searched and callers skip.
const Frames& frames() {
    static const Frames f = [] {
        Frames r;
        const std::string dir = "/usr/share/doc/opencv-doc/examples/data/";
        r.from = cv::imread(dir + "rubberwhale1.png", cv::IMREAD_GRAYSCALE);
        r.to = cv::imread(dir + "rubberwhale2.png", cv::IMREAD_GRAYSCALE);
        // Finds at most 200 corners in the first frame only: quality at least 0.01 of the
        // strongest corner, and at least 8 px apart. Tracking therefore runs from `from` to `to`.
        if (!r.from.empty()) cv::goodFeaturesToTrack(r.from, r.points, 200, 0.01, 8);
        return r;
    }();
    return f;
}

void BM_TrackTwoHundredPoints(benchmark::State& state) {
    const Frames& f = frames();
    if (f.from.empty()) {
        state.SkipWithError("OpenCV sample images missing");
        return;
    }
    odometry::ParametersTracker parameters;
    auto factory = tracker::ImagePyramid::Factory::build(parameters);
    auto flow = tracker::OpticalFlow::build(parameters);
    // Both pyramids are built before the timed loop, so each iteration times only the tracking.
    auto from = factory->build(f.from);
    auto to = factory->build(f.to);
    std::vector<cv::Point2f> flowed;
    std::vector<int> statuses;
    for (auto _ : state) {
        flow->track(*from, *to, f.points, flowed, statuses, false, -1);
        benchmark::DoNotOptimize(flowed.data());
    }
    // Counts the corners actually found, which may be fewer than 200. Items per second are then
    // points tracked per second.
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(f.points.size()));
}
BENCHMARK(BM_TrackTwoHundredPoints)->Unit(benchmark::kMicrosecond);

void BM_BuildPyramid(benchmark::State& state) {
    const Frames& f = frames();
    if (f.from.empty()) {
        state.SkipWithError("OpenCV sample images missing");
        return;
    }
    odometry::ParametersTracker parameters;
    auto factory = tracker::ImagePyramid::Factory::build(parameters);
    for (auto _ : state) {
        auto pyramid = factory->build(f.from);  // back to the pool at scope end
        benchmark::DoNotOptimize(pyramid.get());
    }
}
BENCHMARK(BM_BuildPyramid)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
