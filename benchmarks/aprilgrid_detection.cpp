// Detection time per image of a 6 x 6 AprilGrid (640 x 480, tilted, blurred,
// noisy): the calibration's AprilGrid detector (a detector built for the
// image, the tag search, corner refinement) against OpenCV's ArUco detector
// of the same family and border, without and with its sub-pixel corner
// refinement. The counter "tags" gives how many of the 36 tags each found
// (the grid's corner squares, which touch the tags, hinder both).
#include <benchmark/benchmark.h>

#include <vector>

#include <opencv2/aruco.hpp>

#include "calibcore/calibration/aprilgrid_pattern.hpp"
#include "calibration/calibcore/calibration/aprilgrid_scene.hpp"

namespace {

struct GridImage {
    calibcore::DatasetImage image;
    cv::Mat grey;
};

const GridImage& gridImage() {
    static const GridImage grid = [] {
        test::AprilGridRender render;
        render.grid.tag_size = 0.05;
        render.blur_sigma = 1.0;
        render.noise_sigma = 1.5;
        const util::SE3 T_c_t = test::gridView(render.grid, 0.6, Eigen::Vector3d(0.5, 0, 0), 0.0);
        GridImage g;
        g.image.image = render.render(test::pinholeCamera(500, 640, 480), T_c_t, 640, 480);
        g.grey = cv::Mat(480, 640, CV_8U);
        for (int y = 0; y < 480; ++y)
            for (int x = 0; x < 640; ++x) g.grey.at<std::uint8_t>(y, x) = std::uint8_t((*g.image.image)(x, y) >> 8);
        return g;
    }();
    return grid;
}

void BM_AprilGridDetector(benchmark::State& state) {
    const calibcore::CalibrationPattern pattern = calibcore::make_aprilgrid_pattern(6, 6, 0.05, 0.3);
    const auto detector = pattern.create_pattern();
    calibcore::DetectedCorners detected, rejected;
    detector->detect_corners(gridImage().image, detected, rejected, 0, 0);
    state.counters["tags"] = double(detected.corner_ids.size() + rejected.corner_ids.size()) / 4;
    for (auto _ : state) {
        detector->detect_corners(gridImage().image, detected, rejected, 0, 0);
        benchmark::DoNotOptimize(detected.corner_positions.data());
    }
}
BENCHMARK(BM_AprilGridDetector)->Unit(benchmark::kMillisecond);

void BM_OpenCvAruco(benchmark::State& state) {
    const auto dictionary = cv::aruco::getPredefinedDictionary(cv::aruco::DICT_APRILTAG_36h11);
    cv::Ptr<cv::aruco::DetectorParameters> params = cv::aruco::DetectorParameters::create();
    params->markerBorderBits = 2;
    params->cornerRefinementMethod = int(state.range(0));
    std::vector<int> ids;
    std::vector<std::vector<cv::Point2f>> corners;
    cv::aruco::detectMarkers(gridImage().grey, dictionary, corners, ids, params);
    state.counters["tags"] = double(ids.size());
    for (auto _ : state) {
        cv::aruco::detectMarkers(gridImage().grey, dictionary, corners, ids, params);
        benchmark::DoNotOptimize(corners.data());
    }
}
BENCHMARK(BM_OpenCvAruco)
    ->Arg(cv::aruco::CORNER_REFINE_NONE)
    ->Arg(cv::aruco::CORNER_REFINE_SUBPIX)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
