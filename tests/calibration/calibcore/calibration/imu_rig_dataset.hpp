// An in-memory camera-IMU dataset: frame times, IMU samples, ground-truth
// poses, an optional base calibration and optional images, all public so
// that a test fills in what it needs.
#ifndef QUORVANE_TESTS_CALIBRATION_CALIBCORE_CALIBRATION_IMU_RIG_DATASET_HPP
#define QUORVANE_TESTS_CALIBRATION_CALIBCORE_CALIBRATION_IMU_RIG_DATASET_HPP

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "calibcore/records/vio_dataset.hpp"

namespace test {

// Every accessor hands back a public member as it stands, so a test sets up the rig by assigning
// members before the code under test reads them; camera_timestamps, image_timestamps and
// recorded_timestamps all return the same `times` vector, for every camera index.
class ImuRigDataset : public calibcore::VioDataset {
public:
    std::size_t camera_count() const override { return cameras; }
    bool imu_capable() const override { return true; }
    const std::vector<std::int64_t>& camera_timestamps(int) const override { return times; }
    const std::vector<std::int64_t>& image_timestamps() const override { return times; }
    const std::vector<std::int64_t>& recorded_timestamps() const override { return times; }
    const std::vector<calibcore::AccelData>& accel_samples() const override { return accel; }
    const std::vector<calibcore::GyroData>& gyro_samples() const override { return gyro; }
    const std::vector<std::int64_t>& ground_truth_timestamps() const override { return ground_truth_times; }
    const std::vector<util::SE3>& ground_truth_poses() const override { return ground_truth; }
    std::int64_t time_offset_ns() const override { return 0; }
    std::vector<calibcore::DatasetImage> images_at(std::int64_t t_ns) override {
        const auto found = images.find(t_ns);
        // A time with no entry in `images` yields `cameras` default-constructed images, one per
        // camera; a listed time returns its stored vector as is, whatever its length.
        return found != images.end() ? found->second : std::vector<calibcore::DatasetImage>(cameras);
    }
    void image_size(int& w, int& h) const override { w = width, h = height; }
    // The returned pointer aims into the optional, so it stays valid only while this dataset lives
    // and `base` is not reset or reassigned.
    const calibcore::Calibration<double>* base_calibration() const override { return base ? &*base : nullptr; }

    // Defaults: two cameras with 640 × 480 images; all the lists start empty.
    std::size_t cameras = 2;
    int width = 640, height = 480;
    std::vector<std::int64_t> times;
    std::vector<calibcore::AccelData> accel;
    std::vector<calibcore::GyroData> gyro;
    std::vector<std::int64_t> ground_truth_times;
    std::vector<util::SE3> ground_truth;
    std::map<std::int64_t, std::vector<calibcore::DatasetImage>> images;
    std::optional<calibcore::Calibration<double>> base;
};

}  // namespace test

#endif
