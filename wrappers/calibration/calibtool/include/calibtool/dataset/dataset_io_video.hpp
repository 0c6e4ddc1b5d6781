// The dataset of a single video file: one camera, no IMU data, no base
// calibration, synthetic frame times 0.1 s apart (one per packet ffprobe
// counts in the first video stream).
#ifndef QUORVANE_CALIBTOOL_DATASET_DATASET_IO_VIDEO_HPP
#define QUORVANE_CALIBTOOL_DATASET_DATASET_IO_VIDEO_HPP

#include <memory>

#include "calibtool/dataset/load_dataset.hpp"

namespace quorvane {
namespace calibration {

// Probes `args.dataset_path` ("Failed to determine input video
// resolution.", "Failed to count frames in input video.") and, with
// `args.preload_images`, decodes every frame now. images_at decodes the next
// frame of the video whatever time it is given (uncached calls must come in
// increasing time order, each once); a frame the video no longer delivers
// gives an empty list. The frame-time shift, base calibration and pose name
// are not used.
std::shared_ptr<calibcore::VioDataset> loadVideo(const calibcore::LoadDatasetArgs& args);

}  // namespace calibration
}  // namespace quorvane

#endif
