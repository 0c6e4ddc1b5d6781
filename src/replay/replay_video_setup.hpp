// Which cameras a replay decodes from video, their video inputs, the frame
// subsampling factor and the size every camera's frames are delivered at;
// and the auxiliary colour video "rgb_video.mp4".
#ifndef QUORVANE_REPLAY_REPLAY_VIDEO_SETUP_HPP
#define QUORVANE_REPLAY_REPLAY_VIDEO_SETUP_HPP

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "parameters/command_line_parameters.hpp"
#include "replay/input_filter.hpp"
#include "replay/video_input.hpp"

namespace odometry {

// Made by setupVideoInputs, handed whole to the image-reading filter.
struct ReplayVideoSetup {
    struct CameraSize {
        int outputWidth = 0, outputHeight = 0;  // the size frames are delivered at
        int videoWidth = 0, videoHeight = 0;    // the size the video input reports
        double scale = 1.0;                     // output width / video width
    };

    // Every how many frames one is replayed; -1 when no factor was derived.
    int frameSubsampling = -1;
    std::map<int, CameraSize> cameraSizes;
    std::map<int, std::unique_ptr<VideoInput>> videoInputs;
};

// What setupVideoInputs makes.
struct ReplayVideoInputs {
    std::unique_ptr<ReplayVideoSetup> setup;
    // The cameras replayed from video, ascending; empty when the recording
    // has none (the image-reading filter then fills it at the first frames).
    std::vector<int> cameraIndices;
    // "rgb_video.mp4" of the folder, else null.
    std::unique_ptr<VideoInput> rgbVideoInput;
};

// Opens the video input of every replayed camera (camera 0 only without
// `useStereo`) with the video settings of the parameters, derives the frame
// subsampling factor from the recording's frame rate and the target frame
// rate, sizes every camera by `targetFrameWidthUpsample` / `targetFrameWidth`
// and preloads. `ffmpeg`: video files may be decoded by ffmpeg.
// `calibrationJson` (valid JSON) gives the image sizes of raw videos without
// a size description. Errors of the JSON library (a calibration of the wrong
// shape) and of the video inputs propagate.
ReplayVideoInputs setupVideoInputs(bool ffmpeg, const CommandLineParameters& parameters, InputI& input,
    const std::string& dataFolder, const std::string& calibrationJson);

// Throws std::invalid_argument naming the key `ffmpegFilter` unless `filter`
// is a chain of plain pixel filters (scale, crop, format, flips, rotations
// and the like, separated by ',', with arguments of letters, digits and
// ":=.-+*/_()"): filters that read or write files, quoting and filter-graph
// syntax are refused. Used for a filter that comes from a recording's own
// configuration, which is outside input.
void checkRecordingFfmpegFilter(const std::string& filter);

}  // namespace odometry

#endif
