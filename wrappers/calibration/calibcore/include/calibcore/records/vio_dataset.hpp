// The calibration's input: camera frames, IMU samples and ground-truth poses
// of one recording, behind an interface the tool's datasets (a recording
// folder, a video file) implement and the engine reads.
#ifndef QUORVANE_CALIBCORE_RECORDS_VIO_DATASET_HPP
#define QUORVANE_CALIBCORE_RECORDS_VIO_DATASET_HPP

#include <cstddef>
#include <cstdint>
#include <vector>

#include "calibcore/records/calibration_records.hpp"
#include "util/rigid_transform.hpp"

namespace calibcore {

// Times are signed 64-bit nanoseconds in the dataset's time (camera frame
// times after the dataset's frame-time shift). Every returned list is owned
// by the dataset and lives as long as it; only images_at changes the
// dataset after loading.
class VioDataset {
public:
    virtual ~VioDataset() = default;

    virtual std::size_t camera_count() const = 0;
    // Whether the dataset can carry IMU samples at all (a video file cannot).
    virtual bool imu_capable() const = 0;
    // The frame times at which camera `camera` has an image, increasing.
    virtual const std::vector<std::int64_t>& camera_timestamps(int camera) const = 0;
    // Every frame's time, strictly increasing.
    virtual const std::vector<std::int64_t>& image_timestamps() const = 0;
    // Index-aligned with image_timestamps: each frame's time as the
    // recording gave it, before the frame-time shift.
    virtual const std::vector<std::int64_t>& recorded_timestamps() const = 0;
    virtual const std::vector<AccelData>& accel_samples() const = 0;
    virtual const std::vector<GyroData>& gyro_samples() const = 0;
    // Motion-capture poses of the tracked body (body to motion-capture
    // frame), index-aligned with their times; both empty when there are none.
    virtual const std::vector<std::int64_t>& ground_truth_timestamps() const = 0;
    virtual const std::vector<util::SE3>& ground_truth_poses() const = 0;
    virtual std::int64_t time_offset_ns() const = 0;
    // One image per camera, in camera order, of the frame at time t_ns.
    virtual std::vector<DatasetImage> images_at(std::int64_t t_ns) = 0;
    // The size every camera's images have.
    virtual void image_size(int& width, int& height) const = 0;
    // The base calibration the dataset read, owned by it, or null.
    virtual const Calibration<double>* base_calibration() const = 0;
};

}  // namespace calibcore

#endif
