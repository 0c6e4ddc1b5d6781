// Cost of one synthetic 752x480 image: ray-cast rendering of the photo room,
// and the PNG encoding the sequence writer adds per image.
#include <benchmark/benchmark.h>

#include <opencv2/imgcodecs.hpp>

#include "simulation/camera_rig.hpp"
#include "simulation/renderer.hpp"
#include "simulation/sequence.hpp"
#include "tracker/cameras/camera.hpp"
#include "util/files.hpp"

namespace {

// The scene holds the photo room, a renderer for the first camera of the default stereo rig, a
// default trajectory and the fixed IMU-to-camera pose.
struct Scene {
    std::shared_ptr<const simulation::Room> room;
    std::unique_ptr<simulation::Renderer> renderer;
    simulation::Trajectory trajectory;
    util::SE3 imu_T_camera;

    Scene() {
        room = simulation::buildPhotoRoom(simulation::RoomParameters(), simulation::kDefaultPhotoDirectory);
        const api::CameraCalibration calibration = simulation::defaultStereoRig()[0];
        const auto camera = tracker::Camera::build(calibration, calibration.imageWidth, calibration.imageHeight);
        renderer = simulation::Renderer::build(room, *camera);
        imu_T_camera = simulation::imuToCameraPose(calibration);
    }

    // The camera's world pose is the trajectory's IMU pose at time t composed with imu_T_camera.
    util::SE3 pose(double t) const {
        const simulation::TrajectoryState s = trajectory.state(t);
        return util::SE3(s.world_p_imu, s.world_q_imu) * imu_T_camera;
    }
};

// This returns nullptr when the sample image is missing. Otherwise the scene is built once, on the
// first call that finds it.
const Scene* scene() {
    if (!util::fileExists(std::string(simulation::kDefaultPhotoDirectory) + "/graf1.png")) return nullptr;
    static const Scene instance;
    return &instance;
}

void renderFrame(benchmark::State& state) {
    const Scene* s = scene();
    if (!s) {
        state.SkipWithError("OpenCV sample images not installed");
        return;
    }
    cv::Mat image;
    int frame = 0;
    for (auto _ : state) {
        // Poses cycle through t = 0 to 19.95 s in 0.05 s steps and repeat after 400 frames.
        s->renderer->render(s->pose(0.05 * (frame++ % 400)), image);
        benchmark::DoNotOptimize(image.data);
    }
}
BENCHMARK(renderFrame)->Unit(benchmark::kMillisecond);

void encodePng(benchmark::State& state) {
    const Scene* s = scene();
    if (!s) {
        state.SkipWithError("OpenCV sample images not installed");
        return;
    }
    cv::Mat image;
    // The image is rendered once, outside the loop, so only the encoding is timed.
    s->renderer->render(s->pose(1.0), image);
    std::vector<uchar> png;
    const std::vector<int> options{cv::IMWRITE_PNG_COMPRESSION, 1};  // as the sequence writer
    for (auto _ : state) {
        // The encoder uses compression level 1 and reuses the output buffer.
        cv::imencode(".png", image, png, options);
        benchmark::DoNotOptimize(png.data());
    }
}
BENCHMARK(encodePng)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
