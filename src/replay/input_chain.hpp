// The replay's input filter chain, stacked over the data.jsonl reader in a
// fixed order, each filter only when its option or parameter asks for it.
#ifndef QUORVANE_REPLAY_INPUT_CHAIN_HPP
#define QUORVANE_REPLAY_INPUT_CHAIN_HPP

#include <memory>
#include <string>
#include <vector>

#include "parameters/command_line_parameters.hpp"
#include "replay/input_filter.hpp"
#include "replay/replay_video_setup.hpp"

namespace odometry {

// The chain over `source`, bottom to top: input repetition, image reading
// (always; it takes `setup` and shares `cameraIndices` with the caller),
// the frame-number check, frame and IMU subsampling, data pauses, time
// shifts, pose offsets, the heading offset, velocity offsets, the stop and
// start windows, the frame limit, temporal and stereo intensity matching,
// descriptor detection and recorded descriptors, key-frame bitmaps and the
// recording-initialisation window. Returns the head.
//
// Every filter parses its option when it is built, so an invalid value is
// refused here, before anything is read. Throws "Compiled without OpenVX
// support." (option `openvx`) and "Compiled without OpenCV frontend
// support." (`openCvFrontend`); errors of the filters' constructors
// propagate. `parameters` must outlive the chain.
std::shared_ptr<InputFilter> buildInputChain(std::shared_ptr<InputFilter> source,
    std::shared_ptr<std::vector<int>> cameraIndices, std::unique_ptr<ReplayVideoSetup> setup,
    const CommandLineParameters& parameters, const std::string& dataFolder);

}  // namespace odometry

#endif
