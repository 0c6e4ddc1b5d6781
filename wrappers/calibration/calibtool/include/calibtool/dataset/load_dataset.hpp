// Loading the calibration tool's input: a video file becomes the video
// dataset (one camera, no IMU), anything else a recording folder's dataset.
#ifndef QUORVANE_CALIBTOOL_DATASET_LOAD_DATASET_HPP
#define QUORVANE_CALIBTOOL_DATASET_LOAD_DATASET_HPP

#include <memory>
#include <string>

#include "calibcore/records/vio_dataset.hpp"

namespace calibcore {

// What the driver asks of a dataset; each dataset keeps a copy.
struct LoadDatasetArgs {
    // Recording folder, or a video file.
    std::string dataset_path;
    // Decode every image while loading and keep them all in memory.
    bool preload_images = false;
    // Seconds added to every camera frame time (not to IMU or pose times).
    double shift_frame_timestamps_seconds = 0;
    // Tolerance of the repeated-image test; negative: no test.
    double duplicate_frame_threshold = -1;
    // Base calibration.json to read; empty: none.
    std::string base_calibration_path;
    // Name of the recording's "pose" objects to use; empty: all.
    std::string pose_name;
    // ffmpeg filter for every decoder; empty: none.
    std::string video_filter;
};

// The video dataset when `args.dataset_path` ends in a video file's
// extension (quorvane::calibration::isVideoFile), else the recording
// folder's (quorvane::calibration::load_jsonl).
std::shared_ptr<VioDataset> loadDataset(const LoadDatasetArgs& args);

}  // namespace calibcore

#endif
