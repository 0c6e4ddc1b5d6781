// The end-to-end run through the engine's public interface: a quorvane::Vio
// built from the sequence's calibration.json and a YAML configuration, fed
// the IMU samples (addGyro, addAcc) and stereo frames (addStereoFrames) in
// the order runOdometry feeds Control, with its frame outputs collected from
// the output callback.
#ifndef QUORVANE_EVALUATION_ENGINE_RUN_HPP
#define QUORVANE_EVALUATION_ENGINE_RUN_HPP

#include <string>

#include "evaluation/odometry_run.hpp"
#include "evaluation/sequence_input.hpp"

namespace evaluation {

// The YAML form of endToEndParameters, with outputs delivered on the
// caller's thread.
std::string endToEndConfiguration();

// Runs the engine over the sequence with `configuration` (YAML). The frame
// results hold the output pose of every frame (the IMU pose when the
// calibration has no imuToOutput); OpenCV runs single-threaded. No stage
// times. With a `recordingFolder` the engine also records its inputs there,
// as raw image streams and without dropping any (a recording to replay).
RunResult runEngine(const SequenceInput& input, const std::string& calibrationJson, const std::string& configuration,
    const std::string& recordingFolder = "");

}  // namespace evaluation

#endif
