// The dataset of a recording folder: data.jsonl for frame times, IMU
// samples and ground-truth poses, and one video per camera (data.<ext>,
// data2.<ext>, ... up to 8 cameras; ext ts, mov, avi, mp4 or mkv, tried in
// that order) decoded through ffmpeg.
#ifndef QUORVANE_CALIBTOOL_DATASET_DATASET_IO_JSONL_HPP
#define QUORVANE_CALIBTOOL_DATASET_DATASET_IO_JSONL_HPP

#include <memory>

#include "calibtool/dataset/load_dataset.hpp"

namespace quorvane {
namespace calibration {

// Reads the folder `args.dataset_path` (and the base calibration when
// `args.base_calibration_path` is set), decoding every image now when
// `args.preload_images`, else frame by frame in images_at.
//
// Times are nanoseconds from the first time data.jsonl delivers (IMU pair,
// pose or frames line), truncated toward zero; frame times add the shift.
// Frames lines whose time is not above the previous one stay out of
// image_timestamps (their video frames are skipped); IMU samples come paired
// (ImuPairing); poses not newer than the previous one are dropped with
// "Warning: duplicate timestamp in pose data" on standard error.
//
// Lines data.jsonl cannot use are skipped and counted with their file and
// line (JsonlReader), also frames lines listing fewer cameras than the
// recording has, poses whose orientation has zero length and times out of
// range. The frames lines' "number" keeps the videos aligned: a line lost
// between two numbered lines counts as one with an image of every camera
// (as in the engine's replay), so later lines still get their own frames.
//
// images_at must be asked in increasing time order, each time once (the
// decoders only move forward): a time before the next undecoded frame, or
// after the last one, is the tool's error "Unexpected timestamp after
// skipping frames.". A camera without an image in a frames line gives an
// all-zero image; a video that ends early gives an empty list.
//
// Load errors (the tool's): "No dataset found in: <path>", "Base calibration
// not found at: <path>", "Failed to determine input video resolution.",
// "Multiple cameras with different resolutions are not supported. Found
// <w>x<h> and <w>x<h>", "Failed to find any input video data.", "data.jsonl
// has images of cameraInd <i>, but the recording has no video of that
// camera (...): it is incomplete." (a stereo recording without data2.mkv);
// a camera given as an image folder ("video", "video2", ...) loads, but its
// images are "Built without image inputs support.". The reader's, the base
// calibration reader's and the decoders' errors pass through.
std::shared_ptr<calibcore::VioDataset> load_jsonl(const calibcore::LoadDatasetArgs& args);

}  // namespace calibration
}  // namespace quorvane

#endif
