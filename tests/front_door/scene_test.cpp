// Monocular and RGB-D frames of a rendered scene through the engine's
// public inputs reach TRACKING. The scene is the synthetic sequence's room
// seen by its left camera; the depth images are the exact distances along
// the optical axis to the room's walls.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "common/photos.hpp"
#include "common/test_data.hpp"
#include "engine_fixture.hpp"
#include "evaluation/end_to_end_settings.hpp"
#include "simulation/camera_rig.hpp"
#include "simulation/room.hpp"
#include "simulation/sequence.hpp"
#include "tracker/cameras/camera.hpp"
#include "util/files.hpp"

namespace {

constexpr double kDepthScale = 0.001;  // metres per depth unit

// Depth images of one camera in an axis-aligned box room.
class DepthRenderer {
public:
    DepthRenderer(const api::CameraCalibration& calibration, const Eigen::Vector3d& min, const Eigen::Vector3d& max)
        : width_(calibration.imageWidth), height_(calibration.imageHeight), min_(min), max_(max) {
        const auto camera = tracker::Camera::build(calibration, width_, height_);
        rays_.resize(static_cast<std::size_t>(width_ * height_));
        for (int y = 0; y < height_; ++y) {
            for (int x = 0; x < width_; ++x) {
                Eigen::Vector3d ray = Eigen::Vector3d::Zero();
                if (!camera->pixelToRay(Eigen::Vector2d(x, y), ray)) ray.setZero();
                rays_[static_cast<std::size_t>(y * width_ + x)] = ray;
            }
        }
    }

    // 16-bit depth (z in camera coordinates over kDepthScale); 0 where unknown.
    void render(const util::SE3& world_T_camera, cv::Mat& depth) const {
        depth.create(height_, width_, CV_16UC1);
        const Eigen::Matrix3d R = world_T_camera.rotationMatrix();
        const Eigen::Vector3d c = world_T_camera.translation;
        for (int y = 0; y < height_; ++y) {
            auto* row = depth.ptr<std::uint16_t>(y);
            for (int x = 0; x < width_; ++x) {
                const Eigen::Vector3d& ray = rays_[static_cast<std::size_t>(y * width_ + x)];
                row[x] = ray.z() > 0 ? encode(ray.z() * distanceToWall(c, R * ray)) : 0;
            }
        }
    }

private:
    // Length along the unit direction d from c (inside the box) to the box.
    double distanceToWall(const Eigen::Vector3d& c, const Eigen::Vector3d& d) const {
        double t = std::numeric_limits<double>::infinity();
        for (int i = 0; i < 3; ++i) {
            if (d[i] > 0) t = std::min(t, (max_[i] - c[i]) / d[i]);
            if (d[i] < 0) t = std::min(t, (min_[i] - c[i]) / d[i]);
        }
        return t;
    }

    static std::uint16_t encode(double z) {
        const double units = std::round(z / kDepthScale);
        return units > 0 && units < 65535 ? static_cast<std::uint16_t>(units) : 0;
    }

    int width_;
    int height_;
    Eigen::Vector3d min_;
    Eigen::Vector3d max_;
    std::vector<Eigen::Vector3d> rays_;
};

enum class Input { MONO, RGBD };

// Feeds the left camera of a stereo sequence and counts TRACKING frame
// outputs. The RGB-D depth is aligned to the left image; the calibration's
// second camera (the right one) is the depth camera, into which the tracker
// moves every feature's depth point for its second observation.
int trackingOutputs(const simulation::SequenceGenerator& generator, Input input) {
    const std::vector<api::CameraCalibration>& cameras = generator.parameters().cameras;
    const api::CameraCalibration& camera = cameras.at(0);
    const std::string configuration = std::string(
                                          "vioThread: false\n"
                                          "asyncOutputs: false\n"
                                          "deliverAllOutputs: true\n"
                                          "startupZeroVelocityDuration: 0.3\n") +
        (input == Input::MONO ? "useStereo: false\n" : "");
    auto engine = test::buildEngine(configuration, test::calibrationJson(cameras));
    int tracking = 0;
    engine->setOutputCallback([&](std::shared_ptr<const quorvane::VioOutput> output) {
        tracking += output->status == quorvane::TrackingStatus::TRACKING;
    });
    const simulation::RoomParameters room;
    const DepthRenderer depthRenderer(camera, room.min, room.max);
    const std::vector<double>& frameTimes = generator.frameTimes();
    std::size_t next = 0;
    cv::Mat image, depth;
    for (const simulation::ImuSample& s : generator.imu()) {
        for (; next < frameTimes.size() && frameTimes[next] <= s.t; ++next) {
            const int k = static_cast<int>(next);
            generator.render(k, 0, image);
            if (input == Input::MONO) {
                engine->addMonoFrame(
                    frameTimes[next], image.cols, image.rows, image.data, quorvane::ColorFormat::GRAY, k);
            } else {
                depthRenderer.render(generator.cameraPose(0, frameTimes[next]), depth);
                engine->addFrameRGBD(frameTimes[next], image.cols, image.rows, image.data, depth.data,
                    quorvane::ColorFormat::GRAY, quorvane::ColorFormat::GRAY16, kDepthScale, k);
            }
        }
        engine->addGyro(s.t, {s.gyroscope.x(), s.gyroscope.y(), s.gyroscope.z()});
        engine->addAcc(s.t, {s.accelerometer.x(), s.accelerometer.y(), s.accelerometer.z()});
    }
    return tracking;
}

class Scene : public ::testing::Test {
protected:
    void SetUp() override {
        QUORVANE_REQUIRE_TEST_DATA(test::photosAvailable(), "OpenCV sample images");
        generator_ = simulation::SequenceGenerator::build(evaluation::endToEndSequence(8, 5));
    }
    std::unique_ptr<simulation::SequenceGenerator> generator_;
};

TEST_F(Scene, RgbdFramesReachTracking) {
    const int tracking = trackingOutputs(*generator_, Input::RGBD);
    EXPECT_GT(tracking, static_cast<int>(generator_->frameTimes().size()) / 2);
    std::printf("RGB-D: %d of %zu frames tracking\n", tracking, generator_->frameTimes().size());
}

TEST_F(Scene, MonoFramesReachTracking) {
    const int tracking = trackingOutputs(*generator_, Input::MONO);
    EXPECT_GT(tracking, static_cast<int>(generator_->frameTimes().size()) / 2);
    std::printf("mono: %d of %zu frames tracking\n", tracking, generator_->frameTimes().size());
}

}  // namespace
