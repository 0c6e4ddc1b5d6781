#include "evaluation/end_to_end_settings.hpp"

#include <cstdio>
#include <fstream>
#include <sstream>

#include "util/error.hpp"
#include "util/files.hpp"

namespace evaluation {

std::string endToEndConfiguration() {
    return "vioThread: false\n"
           "deliverAllOutputs: true\n"
           "startupZeroVelocityDuration: 0.3\n"
           "asyncOutputs: false\n";
}

simulation::SequenceParameters endToEndSequence(double duration, std::uint64_t seed) {
    simulation::SequenceParameters p;
    p.duration = duration;
    p.seed = seed;
    p.trajectory.restSeconds = 0.4;
    p.trajectory.rampSeconds = 0.6;
    // Sensor noise of one grey level: a camera at rest never repeats an
    // image exactly (the duplicate-frame check drops repeated ones).
    p.imageNoiseStd = 1.0;
    return p;
}

simulation::SequenceParameters harderSequence(double duration, std::uint64_t seed, double readout) {
    simulation::SequenceParameters p = endToEndSequence(duration, seed);
    simulation::TrajectoryParameters lively = simulation::TrajectoryParameters::lively();
    lively.restSeconds = p.trajectory.restSeconds;
    lively.rampSeconds = p.trajectory.rampSeconds;
    p.trajectory = lively;
    for (api::CameraCalibration& camera : p.cameras) camera.shutterRollTimeSeconds = readout;
    return p;
}

namespace {

// Writes `parameters` into `folder` unless its settings.txt already names
// `settings` (and `regenerate` is false).
bool writeSequence(const std::string& folder, const simulation::SequenceParameters& parameters,
    const std::string& settings, int threads, bool regenerate) {
    const std::string settingsPath = util::joinPath(folder, "settings.txt");
    if (!regenerate) {
        std::ifstream file(settingsPath);
        std::ostringstream text;
        text << file.rdbuf();
        if (file && text.str() == settings) return false;
    }
    // The old settings go first, so that a folder half rewritten is never
    // taken for a finished one.
    std::remove(settingsPath.c_str());
    simulation::SequenceGenerator::build(parameters)->write(folder, threads);
    std::ofstream file(settingsPath);
    file << settings;
    file.close();
    if (!file) util::throwError("cannot write %s", settingsPath.c_str());
    return true;
}

std::string sequenceSettings(const simulation::SequenceParameters& parameters, double duration, std::uint64_t seed) {
    return util::format("end-to-end sequence: duration %.6g s, seed %llu, rest %.6g s, ramp %.6g s\n", duration,
        static_cast<unsigned long long>(seed), parameters.trajectory.restSeconds, parameters.trajectory.rampSeconds);
}

}  // namespace

bool writeEndToEndSequence(
    const std::string& folder, double duration, std::uint64_t seed, int threads, bool regenerate) {
    const simulation::SequenceParameters parameters = endToEndSequence(duration, seed);
    return writeSequence(folder, parameters, sequenceSettings(parameters, duration, seed), threads, regenerate);
}

bool writeHarderSequence(
    const std::string& folder, double duration, std::uint64_t seed, double readout, int threads, bool regenerate) {
    const simulation::SequenceParameters parameters = harderSequence(duration, seed, readout);
    const std::string settings = sequenceSettings(parameters, duration, seed) +
        util::format("lively motion, rolling shutter readout %.6g s\n", readout);
    return writeSequence(folder, parameters, settings, threads, regenerate);
}

}  // namespace evaluation
