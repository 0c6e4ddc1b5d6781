// Per-camera settings of a recording's frame source.
#ifndef QUORVANE_REPLAY_VIDEO_INPUT_CONFIG_HPP
#define QUORVANE_REPLAY_VIDEO_INPUT_CONFIG_HPP

#include <string>

namespace odometry {

struct VideoInputConfig {
    std::string path;  // the video file or frame folder (findRecordingVideo)
    // Decode a video whose own pixel format is not kept (rgb32, gray16le,
    // gray) to "rgb24" rather than "gray".
    bool rgb = false;
    bool readAhead = false;    // decode up to four frames ahead on a worker thread
    bool ffmpeg = true;        // video files may be decoded with ffmpeg (else frame folders only)
    std::string ffmpegFilter;  // an ffmpeg video filter expression; empty for none
    bool ffmpegVerbose = false;
    bool imageFolder = false;  // `path` is a folder of numbered PNG files
    bool preload = false;      // decode every frame at preload and serve them from memory
    int maxFrames = -1;        // highest frame index to preload; below 1 means all
    // Image size from the calibration, -1 when unknown; used only for raw
    // videos without a size description.
    int width = -1, height = -1;
};

}  // namespace odometry

#endif
