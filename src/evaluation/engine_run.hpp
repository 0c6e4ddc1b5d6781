// The end-to-end run the way a user runs the engine: a quorvane::Vio built
// through its public builder from the sequence's calibration.json and a YAML
// configuration, fed the IMU samples (addGyro, addAcc) and stereo frames
// (addStereoFrames, each handed over when the IMU reaches its time; a
// sequence with depth runs as an RGB-D camera instead: camera 0's image and
// its aligned depth through addFrameRGBD, the second image unused), with its
// frame outputs collected from the output callback.
#ifndef QUORVANE_EVALUATION_ENGINE_RUN_HPP
#define QUORVANE_EVALUATION_ENGINE_RUN_HPP

#include <functional>
#include <string>
#include <utility>

#include "evaluation/run_result.hpp"
#include "evaluation/sequence_input.hpp"

namespace quorvane {
class Vio;
}

namespace evaluation {

// OpenCV's thread count set while guards live, from any threads: the first
// guard sets it (its count holds until the last one ends) and the last one
// restores the count before the first. OpenCV's setter must not run on two
// threads at once, so guards never call it concurrently.
class OpenCvThreads {
public:
    explicit OpenCvThreads(int threads);
    ~OpenCvThreads();
    OpenCvThreads(const OpenCvThreads&) = delete;
    OpenCvThreads& operator=(const OpenCvThreads&) = delete;
};

// A picture of one frame (drawFramePicture) written as PNG by runEngine;
// none when `frame` is negative.
struct FramePictureRequest {
    int frame = -1;
    std::string path;
};

struct EngineRunOptions {
    EngineRunOptions(std::string configuration_, std::string recordingFolder_ = "", bool timeStages_ = false)
        : configuration(std::move(configuration_)),
          recordingFolder(std::move(recordingFolder_)),
          timeStages(timeStages_) {}

    // YAML; outputs must be delivered on the caller's thread for the CPU
    // times to be the frames' own (endToEndConfiguration).
    std::string configuration;
    // When set, the engine also records its inputs there without dropping
    // any: a recording to replay.
    std::string recordingFolder;
    // Enables the process-wide timing tables for the run and returns the
    // odometry's stage times, in sum and for every frame.
    bool timeStages = false;
    // The recording's images as raw image streams (replayed exactly), or
    // else as videos the external ffmpeg encodes (lossy).
    bool rawImages = true;
    // With a picture request the engine's visualisation is on and the
    // picture of that frame is written once its output arrives; the
    // trajectory stays the same.
    FramePictureRequest picture;
    // Sets a mapper callback (which turns SLAM and its mapper on) and keeps a
    // MapperEvent of each mapper output (RunResult::mapperEvents); the
    // trajectory stays the same.
    bool watchMap = false;
    // Called with the engine once it is built, before any input (for
    // example to connect a debug host through its own interface).
    std::function<void(quorvane::Vio&)> onBuilt;
};

// Runs the engine over the sequence. The frame results hold the output pose
// of every frame (the IMU pose when the calibration has no imuToOutput);
// OpenCV runs single-threaded.
RunResult runEngine(const SequenceInput& input, const EngineRunOptions& options);

}  // namespace evaluation

#endif
