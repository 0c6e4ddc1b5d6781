// The settings of the end-to-end runs: the synthetic sequences and the
// engine configuration the main program and the end-to-end tests use.
#ifndef QUORVANE_EVALUATION_END_TO_END_SETTINGS_HPP
#define QUORVANE_EVALUATION_END_TO_END_SETTINGS_HPP

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "simulation/sequence.hpp"

namespace evaluation {

// The engine configuration (YAML) of the end-to-end runs: the defaults, with
// processing and output delivery on the caller's thread (deterministic),
// every frame output delivered (the initialising ones too), and start-up
// zero-velocity updates only while the sequence's device is known to rest
// (endToEndSequence holds it still for 0.4 s).
std::string endToEndConfiguration();

// The SLAM settings of the main program's runs with SLAM (--slam), as key and
// value texts: SLAM on the caller's thread (repeatable runs whose CPU time
// per frame includes the SLAM's). Behind the filter, on top of the engine's
// defaults: re-recognition that accepts a place on the match counts these
// sequences' key frames give (about 200 map points with descriptors each,
// where the defaults ask for 75 matches), the SLAM's key-frame poses fed
// back into the filter as relative pose-trail constraints (feedback mode 5;
// the default mode 2, map points measured in the SLAM's frame, drags the
// filter on the lively sequence), and the outputs' odometry-to-map
// alignment kept to 5 mm instead of 5 cm, and a global bundle adjustment of
// the map before it is saved (without it the saved map's points disagree with
// its key frames by several pixels, and tracking in the loaded map follows
// the points 5 to 15 cm off the key frames on the lively sequence), and in a
// loaded, fixed map ten failed tracking steps before tracking counts as lost
// instead of three (the lively sequence's fast turns fail a few steps in a
// row, and its relocalisation then took seconds where tracking would have
// caught the map again). Behind the window only the first two.
std::vector<std::pair<std::string, std::string>> endToEndSlamSettings(bool window);

// The same as YAML lines.
std::string endToEndSlamConfiguration(bool window);

// The sequence of the end-to-end runs: the generator's defaults (IMU noise
// and bias walk included) started from rest (0.4 s still, full motion 0.6 s
// later), so that gravity is seen undisturbed at initialisation and the
// motion is lively within the first second, with image noise of one grey
// level.
simulation::SequenceParameters endToEndSequence(double duration, std::uint64_t seed);

// A harder sequence: endToEndSequence with the lively motion (quick yaw
// turns, simulation::TrajectoryParameters::lively) seen by rolling-shutter
// cameras that read their rows out over `readout` seconds (written to
// calibration.json as each camera's shutterRollTimeSeconds).
simulation::SequenceParameters harderSequence(double duration, std::uint64_t seed, double readout);

// Whether the sequence writers below may write into `folder`: it is missing
// or empty, or its settings.txt says that they wrote it. Any other folder is
// someone else's and is never written into.
bool generatedSequenceFolder(const std::string& folder);

// What a sequence folder lacks to be run as it is (simulation/sequence.hpp):
// the names of the missing files among calibration.json, imu.txt,
// ground_truth.txt, frames.txt and cam0/000000.png; empty when none.
std::vector<std::string> missingSequenceFiles(const std::string& folder);

// Writes endToEndSequence(duration, seed) into `folder`, rendering on
// `threads` workers, unless the folder already holds that sequence (its
// settings.txt, written last, names these settings) and `regenerate` is
// false. The main program and the fault-injection suite share the folder
// this way. True when the sequence was written; std::runtime_error when a
// file cannot be written or the folder is not generatedSequenceFolder.
bool writeEndToEndSequence(
    const std::string& folder, double duration, std::uint64_t seed, int threads, bool regenerate = false);

// The same for harderSequence(duration, seed, readout); its settings.txt adds
// the motion and readout, so the two sequences never take each other's folder.
bool writeHarderSequence(const std::string& folder, double duration, std::uint64_t seed, double readout, int threads,
    bool regenerate = false);

// The same for endToEndSequence(duration, seed) with camera 0's depth images
// (simulation::SequenceParameters::depth); the grey images are those of
// writeEndToEndSequence.
bool writeDepthSequence(
    const std::string& folder, double duration, std::uint64_t seed, int threads, bool regenerate = false);

}  // namespace evaluation

#endif
