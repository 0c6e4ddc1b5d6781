// Where a replay's configuration and calibration come from, and in which
// order they are loaded.
#ifndef QUORVANE_REPLAY_DRIVER_REPLAY_CONFIGURATION_HPP
#define QUORVANE_REPLAY_DRIVER_REPLAY_CONFIGURATION_HPP

#include <memory>
#include <string>

#include "front_door/builder_data.hpp"
#include "parameters/command_line_parameters.hpp"
#include "replay_driver/replay_builder_data.hpp"

namespace api {

// The engine builder's record inside the replay builder's; an error saying
// to pass quorvane::Vio::builder() when the engine builder was not made by it.
BuilderData& engineBuilderData(ReplayBuilderData& data);

// The replay's parameter record, later sources overriding earlier ones: the
// given record or a new one (defaults and ../data/cmd.json); the builder's
// start and stop times, target frame rate and widths; the folder's
// vio_config.yaml (or the one of its parent directory, or the custom
// parameter file) followed by the engine builder's YAML; five values forced
// off so that the replay is deterministic and loses no output (the
// synchroniser's thread, dropping of old outputs, output polling, withheld
// outputs, the SLAM thread); the engine builder's JSON; the key-value items;
// with `liveReplay` the synchroniser's thread, dropping and the SLAM thread
// back on. The merged YAML text becomes the engine builder's configuration
// and the record its preset parameters.
//
// Throws "Custom parameters not found at PATH."; errors of the loaders
// propagate. An ffmpeg filter that comes from the recording's own
// configuration must be a chain of plain pixel filters
// (odometry::checkRecordingFfmpegFilter).
std::shared_ptr<CommandLineParameters> loadReplayParameters(ReplayBuilderData& data);

// The calibration text: the engine builder's calibration JSON, else the file
// `calibrationPath` (must exist: "Custom calibration not found at PATH."),
// else calibration.json of the folder or its parent. Throws "No calibration
// found. Place `calibration.json` in the data folder." when there is none or
// it is empty, "The calibration is not valid JSON." when it does not parse.
std::string replayCalibration(ReplayBuilderData& data, const CommandLineParameters& parameters);

}  // namespace api

#endif
