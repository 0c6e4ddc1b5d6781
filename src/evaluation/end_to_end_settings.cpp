/*
 * Builds the end-to-end settings: a fixed engine YAML, SLAM key and value pairs (also turned into
 * YAML lines), and synthetic sequence parameters, where the harder and depth sequences start from
 * endToEndSequence and change it. Each writer builds a settings text from its parameters and
 * passes it to writeSequence. That function does nothing when the folder's settings.txt already
 * equals that text. Otherwise it marks the folder, renders the sequence, and only then writes the
 * settings text.
 */
#include "evaluation/end_to_end_settings.hpp"

#include "simulation/sequence_folder.hpp"
#include "util/error.hpp"
#include "util/files.hpp"

namespace evaluation {

std::string endToEndConfiguration() {
    return "vioThread: false\n"
           "deliverAllOutputs: true\n"
           "startupZeroVelocityDuration: 0.3\n"
           "asyncOutputs: false\n";
}

std::vector<std::pair<std::string, std::string>> endToEndSlamSettings(bool window) {
    std::vector<std::pair<std::string, std::string>> settings = {{"useSlam", "true"}, {"slamThread", "false"}};
    // With the window, only useSlam and slamThread are returned; every entry added below is for
    // runs without the window.
    if (window) return settings;
    settings.insert(settings.end(),
        {
            {"reRecognitionMinReprojectionMatches", "40"},
            {"reRecognitionMinInliers", "40"},
            {"enableSlamFeedback", "true"},
            {"slamFeedbackMode", "5"},
            {"alignmentUpdateThreshold", "0.005"},
            {"finalGlobalBundleAdjustment", "true"},
            {"lostFramesLimit", "10"},
        });
    return settings;
}

std::string endToEndSlamConfiguration(bool window) {
    std::string yaml;
    // Each pair becomes one line "key: value\n", so {"lostFramesLimit", "10"} gives
    // "lostFramesLimit: 10".
    for (const auto& [key, value] : endToEndSlamSettings(window)) yaml += key + ": " + value + "\n";
    return yaml;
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
    // Copying lively wholesale would replace the 0.4 s rest and 0.6 s ramp of endToEndSequence, so
    // both are carried over and only the motion changes.
    lively.restSeconds = p.trajectory.restSeconds;
    lively.rampSeconds = p.trajectory.rampSeconds;
    p.trajectory = lively;
    // The same readout goes to every camera in the parameters.
    for (api::CameraCalibration& camera : p.cameras) camera.shutterRollTimeSeconds = readout;
    return p;
}

namespace {

// Every settings.txt of these writers starts so.
const char* const kSettingsMark = "end-to-end sequence";

// Writes `parameters` into `folder` unless its settings.txt already names
// `settings` (and `regenerate` is false).
bool writeSequence(const std::string& folder, const simulation::SequenceParameters& parameters,
    const std::string& settings, int threads, bool regenerate) {
    // The whole text must match, so a change in duration, seed, rest, ramp or any appended line
    // makes the folder be written again.
    if (!regenerate && simulation::sequenceSettingsText(folder) == settings) return false;
    simulation::beginSequenceFolder(folder, kSettingsMark);
    simulation::SequenceGenerator::build(parameters)->write(folder, threads);
    simulation::finishSequenceFolder(folder, settings);
    return true;
}

std::string sequenceSettings(const simulation::SequenceParameters& parameters, double duration, std::uint64_t seed) {
    // %.6g drops trailing zeros: a duration of 60 prints "60" and a rest of 0.4 prints "0.4". The
    // seed is cast so that its type matches %llu.
    return util::format("end-to-end sequence: duration %.6g s, seed %llu, rest %.6g s, ramp %.6g s\n", duration,
        static_cast<unsigned long long>(seed), parameters.trajectory.restSeconds, parameters.trajectory.rampSeconds);
}

}  // namespace

bool generatedSequenceFolder(const std::string& folder) {
    return simulation::writableSequenceFolder(folder, kSettingsMark);
}

std::vector<std::string> missingSequenceFiles(const std::string& folder) {
    std::vector<std::string> missing;
    // Only these five files are checked, and cam0/000000.png is the first image alone, so later
    // images can be missing without being reported.
    for (const char* name : {"calibration.json", "imu.txt", "ground_truth.txt", "frames.txt", "cam0/000000.png"}) {
        if (!util::fileExists(util::joinPath(folder, name))) missing.push_back(name);
    }
    return missing;
}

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

bool writeDepthSequence(const std::string& folder, double duration, std::uint64_t seed, int threads, bool regenerate) {
    simulation::SequenceParameters parameters = endToEndSequence(duration, seed);
    parameters.depth = true;
    // sequenceSettings does not mention the depth flag, so this appended line is the only thing
    // that tells this folder's settings apart from writeEndToEndSequence's.
    const std::string settings = sequenceSettings(parameters, duration, seed) + "depth images of camera 0\n";
    return writeSequence(folder, parameters, settings, threads, regenerate);
}

}  // namespace evaluation
