// The end-to-end run through the engine's public interface: a quorvane::Vio
// built from the sequence's calibration.json and a YAML configuration, fed
// the IMU samples (addGyro, addAcc) and stereo frames (addStereoFrames) in
// the order runOdometry feeds Control, with its frame outputs collected from
// the output callback.
#ifndef QUORVANE_EVALUATION_ENGINE_RUN_HPP
#define QUORVANE_EVALUATION_ENGINE_RUN_HPP

#include <string>

#include <quorvane/output.hpp>

#include "evaluation/odometry_run.hpp"
#include "evaluation/sequence_input.hpp"

namespace evaluation {

// OpenCV's thread count set for a scope.
class OpenCvThreads {
public:
    explicit OpenCvThreads(int threads);
    ~OpenCvThreads();
    OpenCvThreads(const OpenCvThreads&) = delete;
    OpenCvThreads& operator=(const OpenCvThreads&) = delete;

private:
    int previous_;
};

// Keeps a frame output (its tag indexes result.frames; others are ignored):
// status, IMU position and the filter's orientation.
void keepFrameOutput(const quorvane::VioOutput& output, RunResult& result);

// The YAML form of endToEndParameters, with outputs delivered on the
// caller's thread.
std::string endToEndConfiguration();

// A picture of one frame (drawFramePicture) written as PNG by runEngine;
// none when `frame` is negative.
struct FramePictureRequest {
    int frame = -1;
    std::string path;
};

// Runs the engine over the sequence with `configuration` (YAML). The frame
// results hold the output pose of every frame (the IMU pose when the
// calibration has no imuToOutput); OpenCV runs single-threaded. No stage
// times. With a `recordingFolder` the engine also records its inputs there,
// as raw image streams and without dropping any (a recording to replay).
// With a picture request the engine's visualisation is on and the picture
// of that frame is written once its output arrives; the trajectory stays
// the same.
RunResult runEngine(const SequenceInput& input, const std::string& calibrationJson, const std::string& configuration,
    const std::string& recordingFolder = "", const FramePictureRequest& picture = {});

}  // namespace evaluation

#endif
