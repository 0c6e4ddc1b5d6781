/*
 * Picks the frame decoder from the config, with a frame folder taking precedence over the ffmpeg
 * flag.
 */
#include "replay/reader.hpp"

#include "replay/ffmpeg_reader.hpp"
#include "replay/image_reader.hpp"
#include "util/error.hpp"

namespace odometry {

std::unique_ptr<Reader> Reader::build(const VideoInputConfig& config) {
    std::unique_ptr<Reader> reader;
    if (config.imageFolder) {
        reader = ImageReader::build(config.path);
    } else if (!config.ffmpeg) {
        util::throwError("Only ImageReader is supported in this build.");
    } else {
        reader = FFMpegReader::build(config);
    }
    // Checked for both reader kinds, so a caller never receives a reader that failed to open.
    if (!reader->isOpen()) util::throwError("Could not open video: %s", config.path.c_str());
    return reader;
}

}  // namespace odometry
