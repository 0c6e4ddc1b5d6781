// An in-memory dataset of a camera rig looking at an AprilGrid: frame times,
// one image per camera and frame (rendered, blank or absent), an optional
// base calibration, and a count of image reads (a run that loads its corners
// from the cache reads none).
#ifndef QUORVANE_TESTS_CALIBRATION_CALIBCORE_CALIBRATION_RIG_DATASET_HPP
#define QUORVANE_TESTS_CALIBRATION_CALIBCORE_CALIBRATION_RIG_DATASET_HPP

#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <utility>
#include <vector>

#include "calibcore/records/vio_dataset.hpp"
#include "calibration/calibcore/calibration/aprilgrid_scene.hpp"

namespace test {

class RigDataset : public calibcore::VioDataset {
public:
    // `frames` frames 50 ms apart from 1 s, `cameras` cameras, no images.
    RigDataset(std::size_t frames, std::size_t cameras, int width, int height)
        : cameras_(cameras), width_(width), height_(height), images_(frames) {
        for (std::size_t i = 0; i < frames; ++i) {
            times_.push_back(1'000'000'000 + std::int64_t(i) * 50'000'000);
            images_[i].resize(cameras);
        }
    }

    std::size_t camera_count() const override { return cameras_; }
    bool imu_capable() const override { return false; }
    const std::vector<std::int64_t>& camera_timestamps(int) const override { return times_; }
    const std::vector<std::int64_t>& image_timestamps() const override { return times_; }
    const std::vector<std::int64_t>& recorded_timestamps() const override { return times_; }
    const std::vector<calibcore::AccelData>& accel_samples() const override { return accel_; }
    const std::vector<calibcore::GyroData>& gyro_samples() const override { return gyro_; }
    const std::vector<std::int64_t>& ground_truth_timestamps() const override { return none_; }
    const std::vector<util::SE3>& ground_truth_poses() const override { return poses_; }
    std::int64_t time_offset_ns() const override { return 0; }
    std::vector<calibcore::DatasetImage> images_at(std::int64_t t_ns) override {
        ++image_reads;
        for (std::size_t i = 0; i < times_.size(); ++i) {
            if (times_[i] == t_ns) return images_[i];
        }
        return std::vector<calibcore::DatasetImage>(cameras_);
    }
    void image_size(int& width, int& height) const override { width = width_, height = height_; }
    const calibcore::Calibration<double>* base_calibration() const override { return base ? &*base : nullptr; }

    std::int64_t time(std::size_t frame) const { return times_.at(frame); }
    void set_image(
        std::size_t frame, std::size_t camera, std::shared_ptr<calibcore::ManagedImage<std::uint16_t>> image) {
        images_.at(frame).at(camera).image = std::move(image);
    }

    std::optional<calibcore::Calibration<double>> base;
    int image_reads = 0;

private:
    std::size_t cameras_;
    int width_, height_;
    std::vector<std::int64_t> times_, none_;
    std::vector<std::vector<calibcore::DatasetImage>> images_;
    std::vector<calibcore::AccelData> accel_;
    std::vector<calibcore::GyroData> gyro_;
    std::vector<util::SE3> poses_;
};

// A uniformly white image as the dataset stores it.
inline std::shared_ptr<calibcore::ManagedImage<std::uint16_t>> blankImage(int width, int height) {
    auto image = std::make_shared<calibcore::ManagedImage<std::uint16_t>>(width, height);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) (*image)(x, y) = std::uint16_t(220 * 256);
    }
    return image;
}

// The rig: camera c's model and pose in the body frame (camera 0's is the
// identity, so the body is camera 0), and per frame the body's pose in the
// target frame, T_t_i.
struct RigScene {
    calibcore::Calibration<double> truth;
    std::vector<util::SE3> body_poses;

    // Target to camera c at frame i.
    util::SE3 T_c_t(std::size_t frame, std::size_t camera) const {
        return (body_poses.at(frame) * truth.T_i_c.at(camera)).inverse();
    }
};

// The target corners that `camera` sees at T_c_t inside a width × height
// image, 5 pixels from its border, as a detector reports them (radius 2),
// with Gaussian noise of `sigma` pixels; at most `limit` of them.
inline calibcore::DetectedCorners visibleCorners(const calibcore::CameraModelVariant& camera,
    const std::vector<Eigen::Vector4d>& target, const util::SE3& T_c_t, int width, int height, double sigma = 0.0,
    unsigned seed = 1, std::size_t limit = std::size_t(-1)) {
    std::mt19937 rng(seed);
    std::normal_distribution<double> noise(0.0, sigma > 0 ? sigma : 1.0);
    std::vector<Eigen::Vector2d> pixels;
    std::vector<bool> valid;
    camera.project_points(target, T_c_t.matrix(), pixels, valid);
    calibcore::DetectedCorners out;
    for (std::size_t id = 0; id < target.size() && out.corner_ids.size() < limit; ++id) {
        const Eigen::Vector2d& p = pixels[id];
        if (!valid[id] || p.x() < 5 || p.y() < 5 || p.x() > width - 6 || p.y() > height - 6) continue;
        const double nx = noise(rng), ny = noise(rng);
        out.corner_positions.push_back(sigma > 0 ? Eigen::Vector2d(p + Eigen::Vector2d(nx, ny)) : p);
        out.corner_ids.push_back(std::int32_t(id));
        out.radii.push_back(2.0);
    }
    return out;
}

// Renders every frame and camera of `scene` into `dataset` (images of
// `blank` (frame, camera) pairs left white), `samples` × `samples` jittered
// samples per pixel, blurred and noisy.
inline void renderRig(RigDataset& dataset, const RigScene& scene, const AprilGridSpec& grid, int width, int height,
    const std::vector<std::pair<std::size_t, std::size_t>>& blank, int samples) {
    AprilGridRender render;
    render.grid = grid;
    render.samples = samples;
    render.blur_sigma = 0.6;
    render.noise_sigma = 1.0;
    for (std::size_t i = 0; i < scene.body_poses.size(); ++i) {
        for (std::size_t c = 0; c < scene.truth.T_i_c.size(); ++c) {
            const bool is_blank = std::find(blank.begin(), blank.end(), std::make_pair(i, c)) != blank.end();
            render.seed = unsigned(100 + 7 * i + c);
            dataset.set_image(i, c,
                is_blank ? blankImage(width, height)
                         : render.render(scene.truth.intrinsics[c], scene.T_c_t(i, c), width, height));
        }
    }
}

}  // namespace test

#endif
