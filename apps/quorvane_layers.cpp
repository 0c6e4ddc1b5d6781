// Exercises the engine's layers that exist so far and prints what they did.
#include <algorithm>
#include <atomic>
#include <iostream>
#include <vector>

#include <opencv2/core.hpp>
#include <quorvane/bitmap.hpp>

#include <opencv2/imgcodecs.hpp>

#include "parameters/command_line_parameters.hpp"
#include "parameters/engine_configuration.hpp"
#include "tracker/cameras/camera.hpp"
#include "tracker/detection/feature_detector.hpp"
#include "tracker/detection/optical_flow.hpp"
#include "tracker/kernels/image_pyramid.hpp"
#include "util/engine_bitmap.hpp"
#include "util/error.hpp"
#include "util/thread_pool.hpp"

namespace {

// util::format takes printf-style arguments, and util::throwError's exception is caught here as a
// std::runtime_error so its message can be printed instead of ending the program.
void formattingAndErrors() {
    std::cout << util::format("quorvane: formatting %s\n", "ok");
    try {
        util::throwError("sample error %d", 1);
    } catch (const std::runtime_error& e) {
        std::cout << "error path: " << e.what() << "\n";
    }
}

// A gradient over caller memory with padded rows, viewed through OpenCV and
// encoded as PNG.
void bitmaps() {
    // The stride of 80 bytes exceeds the width of 64, so each row ends in 16 padding bytes that
    // the loop never writes.
    const int width = 64, height = 48, stride = 80;
    // Sized stride × height = 3840 bytes and zero-filled, so the padding stays 0.
    std::vector<std::uint8_t> pixels(stride * height);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) pixels[y * stride + x] = static_cast<std::uint8_t>(x * 4);
    // The bitmap refers to `pixels` rather than owning it, so the vector must outlive both
    // `bitmap` and `view`.
    auto bitmap = quorvane::Bitmap::createReference(width, height, quorvane::ColorFormat::GRAY, pixels.data(), stride);
    // If the view covers only the 64 real columns, cv::mean gives the gradient's average 4 × 31.5
    // = 126.0, and step[0] reports the padded stride of 80.
    const cv::Mat view = bitmap->asOpenCV(false);
    std::vector<std::uint8_t> png;
    // A reference dynamic_cast throws std::bad_cast when the bitmap is not a util::Bitmap; main's
    // std::exception handler reports that.
    const bool encoded = dynamic_cast<util::Bitmap&>(*bitmap).encodePng(png);
    std::cout << util::format("bitmap: %dx%d gray, stride %zu, mean %.1f, png %s (%zu bytes)\n", view.cols, view.rows,
        view.step[0], cv::mean(view)[0], encoded ? "ok" : "failed", png.size());
}

// Sums on a pool of workers; one task fails and its error reaches its future.
void threadPool() {
    auto pool = util::createThreadPool(4);
    std::atomic<long> sum{0};
    std::vector<util::Future> futures;
    // Each task captures `sum` by reference, so all futures are waited on below before `sum` goes
    // out of scope; the expected total is 1 + … + 100 = 5050.
    for (int i = 1; i <= 100; ++i) futures.push_back(pool->enqueue([&sum, i] { sum += i; }));
    const util::Future failing = pool->enqueue([] { util::throwError("task %d failed", 101); });
    // The failing future is left out of this loop so its error cannot interrupt the sum's report;
    // it is read separately afterwards.
    for (const auto& future : futures) future.get();
    std::cout << "thread pool: 100 tasks on 4 workers, sum " << sum << "\n";
    try {
        failing.get();
    } catch (const std::runtime_error& e) {
        std::cout << "thread pool: failing task reported: " << e.what() << "\n";
    }
}

// One camera whose image size, 584 × 388, matches the size passed to Camera::build below.
const char* const kCalibration = R"({
  "cameras": [{
    "focalLengthX": 460.0, "focalLengthY": 460.0,
    "principalPointX": 292.0, "principalPointY": 194.0,
    "imageWidth": 584, "imageHeight": 388,
    "model": "kannala-brandt4", "distortionCoefficients": [0.01, -0.002, 0.0005, 0.0],
    "imuToCamera": [[1,0,0,0],[0,1,0,0],[0,0,1,0],[0,0,0,1]]
  }]
})";

// Configuration and calibration text into the parameter record, then the
// first camera projects and unprojects a point.
void configuration(CommandLineParameters& commandLine) {
    odometry::loadConfigurationTexts(commandLine.parameters, "maxTracks: 150\nfeatureDetector: FAST\n", "");
    odometry::loadCalibrationText(commandLine, kCalibration);
    const api::CameraCalibration& calibration = commandLine.cameras.at(0);
    const auto camera = tracker::Camera::build(calibration, 584, 388);
    Eigen::Vector2d pixel;
    Eigen::Vector3d ray;
    const bool projected = camera->rayToPixel(Eigen::Vector3d(0.3, -0.2, 1.0), pixel);
    // pixelToRay is attempted only when the projection succeeded.
    const bool unprojected = projected && camera->pixelToRay(pixel, ray);
    std::cout << util::format(
        "camera: model %d, ray (0.3, -0.2, 1) -> pixel (%.2f, %.2f) -> ray direction (%.3f, %.3f, %.3f)%s\n",
        calibration.model, pixel.x(), pixel.y(), ray.x() / ray.z(), ray.y() / ray.z(), 1.0,
        unprojected ? "" : " (failed)");
}

// Corners of one frame of OpenCV's sample sequence tracked into the next.
void tracking(const odometry::ParametersTracker& parameters) {
    // OpenCV's documentation package path; when the images are absent, the step is skipped rather
    // than failing.
    const std::string folder = "/usr/share/doc/opencv-doc/examples/data/";
    const cv::Mat first = cv::imread(folder + "rubberwhale1.png", cv::IMREAD_GRAYSCALE);
    const cv::Mat second = cv::imread(folder + "rubberwhale2.png", cv::IMREAD_GRAYSCALE);
    if (first.empty() || second.empty()) {
        std::cout << "tracking: sample images not found, skipped\n";
        return;
    }
    auto detector = tracker::FeatureDetector::build(first.cols, first.rows, parameters, nullptr, 0);
    std::vector<tracker::Feature::Point> corners, tracked;
    detector->detect(first, corners, {}, 10, nullptr);
    auto pyramids = tracker::ImagePyramid::Factory::build(parameters);
    const auto from = pyramids->build(first);
    const auto to = pyramids->build(second);
    std::vector<std::int32_t> statuses;
    tracker::OpticalFlow::build(parameters)->track(*from, *to, corners, tracked, statuses, false, 0);
    // Only status entries equal to 1 count as tracked.
    const auto found = std::count(statuses.begin(), statuses.end(), 1);
    std::cout << util::format(
        "tracking: %zu corners detected, %ld tracked into the next frame\n", corners.size(), static_cast<long>(found));
}

}  // namespace

int main() {
    try {
        formattingAndErrors();
        bitmaps();
        threadPool();
        const char* argv[] = {"quorvane_layers"};
        // Only the program name is passed, so no options are given on this command line; the
        // configuration step fills in the parameters that tracking then uses.
        CommandLineParameters commandLine(1, argv, true);
        configuration(commandLine);
        // Runs after configuration() so the detector and flow see the loaded settings (maxTracks
        // 150, FAST detector).
        tracking(commandLine.parameters.tracker);
    } catch (const std::exception& e) {
        // Any std::exception from the steps above ends the run with exit status 1, and the
        // remaining steps are skipped.
        std::cerr << e.what() << "\n";
        return 1;
    }
    return 0;
}
