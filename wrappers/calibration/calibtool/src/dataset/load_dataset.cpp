/*
 * Picks the reader by the path: a video file goes to loadVideo, and any other path goes to the
 * JSONL reader, with the same arguments.
 */
#include "calibtool/dataset/load_dataset.hpp"

#include "calibtool/dataset/dataset_io_jsonl.hpp"
#include "calibtool/dataset/dataset_io_video.hpp"
#include "calibtool/util/util.hpp"

namespace calibcore {

std::shared_ptr<VioDataset> loadDataset(const LoadDatasetArgs& args) {
    if (quorvane::calibration::isVideoFile(args.dataset_path)) return quorvane::calibration::loadVideo(args);
    return quorvane::calibration::load_jsonl(args);
}

}  // namespace calibcore
