// The main program: runs the engine the way a user runs it on a synthetic
// stereo-inertial sequence (generated into a folder on the first run and
// reused afterwards): (1) live, built through its public builder from the
// sequence's calibration.json and a configuration, fed through its input
// operations with recording on, its outputs read from the output callback;
// (2) replayed from that recording through quorvane::Replay. Writes the
// trajectory and a top view of it against the truth for both runs, and
// prints the status sequence and the trajectory error after a rigid
// alignment of each, whether the two trajectories agree, the live run's CPU
// time per frame with its split into stages and the replay's real-time
// factor. With --replay FOLDER it replays a recording of one's own instead.
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <limits>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "evaluation/end_to_end_settings.hpp"
#include "evaluation/engine_run.hpp"
#include "evaluation/frame_timing.hpp"
#include "evaluation/map_summary.hpp"
#include "evaluation/recording_summary.hpp"
#include "evaluation/relocalization.hpp"
#include "evaluation/replay_run.hpp"
#include "evaluation/run_result.hpp"
#include "evaluation/sequence_input.hpp"
#include "evaluation/trajectory_error.hpp"
#include "evaluation/trajectory_plots.hpp"
#include "parameters/parameter_loading.hpp"
#include "simulation/sequence.hpp"
#include "util/error.hpp"
#include "util/files.hpp"

namespace {

const char* const kUsage =
    "usage: quorvane_run [options]\n"
    "  --sequence FOLDER   sequence folder; generated when it holds no sequence of these\n"
    "                      settings (default build/sequence). A folder this program did not\n"
    "                      write is run as it is when complete, else refused; never overwritten\n"
    "  --output FOLDER     trajectory.txt (TUM order), top_view.png, error_over_time.png,\n"
    "                      height_over_time.png and alignment.txt (the trajectory's alignment\n"
    "                      onto the truth and its error) go here (default build/run); with\n"
    "                      SLAM on also pose_trail.jsonl, the map's key frames at shutdown\n"
    "                      (unless poseTrailPath is configured)\n"
    "  --record FOLDER     the live run records its inputs here: data.jsonl, raw image\n"
    "                      streams, calibration.json, vio_config.yaml (default build/recording)\n"
    "                      and the replay replays them\n"
    "  --no-record         live run only, without recording and replay\n"
    "  --replay FOLDER     only replay FOLDER, a recording of one's own (or of the sequence:\n"
    "                      then compared with its truth), through quorvane::Replay\n"
    "  --speed S           replay speed: 1 real time, 0 (default) as fast as the engine goes\n"
    "  --replay-json TEXT  replay configuration JSON on top of the recording's, values as\n"
    "                      texts (e.g. {\"pauseData\": \"freeze,8,9:occlusion,12,13\"})\n"
    "  --duration SECONDS  length of a generated sequence, 0.1 to 3600 (default 20)\n"
    "  --seed N            noise seed of a generated sequence, an integer >= 0 (default 1)\n"
    "  --lively            generate the harder sequence: lively motion with quick yaw turns\n"
    "                      and rolling-shutter cameras (default folder build/sequence-lively)\n"
    "  --readout SECONDS   its rolling-shutter readout (default 0.02)\n"
    "  --depth             generate the sequence with camera 0's depth images (default folder\n"
    "                      build/sequence-depth); the engine gets them with the stereo pairs\n"
    "  --threads N         rendering threads when generating, 1 to 256 (default 2)\n"
    "  --regenerate        generate the sequence even when the folder holds it\n"
    "  --slowest N         list the live run's N slowest frames with their stages (default 10)\n"
    "  --picture INDEX     also write frame INDEX's visualisation in the live run (camera\n"
    "                      images with the tracked points, their trails and the output's\n"
    "                      points projected) to OUTPUT/frame_INDEX.png; same trajectory\n"
    "  --window            run the optimiser back end (the sliding-window VIO) instead of\n"
    "                      the filter (aftBackEndEnabled), live and in the replay\n"
    "  --filter            run the filter back end (the default; for a replay of a recording\n"
    "                      made with --window)\n"
    "  --slam, --no-slam   SLAM behind the odometry on (useSlam, with the program's SLAM\n"
    "                      settings: on the caller's thread; behind the filter also\n"
    "                      re-recognition, feedback and output alignment tuned to these\n"
    "                      sequences, the map bundle-adjusted before it is saved, and\n"
    "                      ten failed steps before tracking in a fixed map is lost) or\n"
    "                      off, live and in the replay (default: off live, the\n"
    "                      recording's own setting replayed). With SLAM on the live run\n"
    "                      ends with the map at shutdown: its key frames and loop-closure\n"
    "                      links (from its pose trail), and the final mapper output's key\n"
    "                      frames and map points\n"
    "  --map-run FOLDER    this run loads and holds the map that the run written to FOLDER\n"
    "                      made (give it with --config \"fixedMap: true\" and \"mapLoadPath: ...\"):\n"
    "                      reports when it relocalised in the map, and its outputs' error from\n"
    "                      then on in the map's frame under that run's alignment onto the truth\n"
    "                      (FOLDER/alignment.txt), against that run's own aligned error\n"
    "  --config TEXT       further engine configuration (YAML lines, e.g. \"cameraTrailLength: 12\")\n"
    "                      on top of the program's own\n"
    "  --front-door        accepted for older command lines: the engine's public interface\n"
    "                      is the only road\n";

struct Options {
    std::string sequenceFolder;  // build/sequence, or build/sequence-lively with --lively
    std::string outputFolder = "build/run";
    std::string recordingFolder = "build/recording";
    std::string replayFolder;
    double speed = 0;
    std::string replayJson;
    int pictureFrame = -1;
    double duration = 20;
    std::uint64_t seed = 1;
    int threads = 2;
    bool regenerate = false;
    bool lively = false;
    bool depth = false;
    bool window = false;
    bool filter = false;
    int slam = -1;  // --slam 1, --no-slam 0, neither -1
    std::string mapRunFolder;
    std::string configuration;  // --config
    double readout = 0.02;
    std::size_t slowest = 10;
};

// A finite number in [low, high], the whole text.
double number(const std::string& option, const char* text, double low, double high) {
    char* end = nullptr;
    const double value = std::strtod(text, &end);
    if (end == text || *end != '\0' || !std::isfinite(value) || value < low || value > high) {
        util::throwError("%s: not a number from %g to %g: %s", option.c_str(), low, high, text);
    }
    return value;
}

// An integer in [low, high] written in decimal digits, the whole text (no
// sign, no fraction, no exponent).
std::uint64_t integer(const std::string& option, const char* text, std::uint64_t low, std::uint64_t high) {
    const char* last = text + std::strlen(text);
    std::uint64_t value = 0;
    const std::from_chars_result result = std::from_chars(text, last, value);
    if (result.ec != std::errc() || result.ptr != last || value < low || value > high) {
        util::throwError("%s: not an integer from %llu to %llu: %s", option.c_str(),
            static_cast<unsigned long long>(low), static_cast<unsigned long long>(high), text);
    }
    return value;
}

// Returns false when only the usage was asked for.
bool parseOptions(int argc, char** argv, Options& options) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::cout << kUsage;
            return false;
        }
        if (arg == "--regenerate") {
            options.regenerate = true;
            continue;
        }
        if (arg == "--no-record") {
            options.recordingFolder.clear();
            continue;
        }
        if (arg == "--front-door") continue;
        if (arg == "--window" || arg == "--filter") {
            (arg == "--window" ? options.window : options.filter) = true;
            if (options.window && options.filter) util::throwError("--window and --filter: pick one back end");
            continue;
        }
        if (arg == "--slam" || arg == "--no-slam") {
            const int slam = arg == "--slam" ? 1 : 0;
            if (options.slam >= 0 && options.slam != slam) util::throwError("--slam and --no-slam: pick one");
            options.slam = slam;
            continue;
        }
        if (arg == "--lively") {
            options.lively = true;
            continue;
        }
        if (arg == "--depth") {
            options.depth = true;
            continue;
        }
        if (i + 1 >= argc) util::throwError("unknown option or missing value: %s", arg.c_str());
        const char* value = argv[++i];
        if (arg == "--sequence") {
            options.sequenceFolder = value;
        } else if (arg == "--output") {
            options.outputFolder = value;
        } else if (arg == "--record") {
            options.recordingFolder = value;
            if (options.recordingFolder.empty()) util::throwError("--record needs a folder");
        } else if (arg == "--replay") {
            options.replayFolder = value;
            if (options.replayFolder.empty()) util::throwError("--replay needs a folder");
        } else if (arg == "--config") {
            options.configuration += std::string(value) + "\n";
        } else if (arg == "--map-run") {
            options.mapRunFolder = value;
            if (options.mapRunFolder.empty()) util::throwError("--map-run needs a folder");
        } else if (arg == "--replay-json") {
            options.replayJson = value;
        } else if (arg == "--speed") {
            options.speed = number(arg, value, 0, 1000);
        } else if (arg == "--picture") {
            options.pictureFrame = static_cast<int>(integer(arg, value, 0, 999999));
        } else if (arg == "--readout") {
            options.readout = number(arg, value, 0, 0.05);
        } else if (arg == "--slowest") {
            options.slowest = static_cast<std::size_t>(integer(arg, value, 0, 1000000));
        } else if (arg == "--duration") {
            options.duration = number(arg, value, 0.1, 3600);
        } else if (arg == "--seed") {
            options.seed = integer(arg, value, 0, std::numeric_limits<std::uint64_t>::max());
        } else if (arg == "--threads") {
            options.threads = static_cast<int>(integer(arg, value, 1, 256));
        } else {
            util::throwError("unknown option %s", arg.c_str());
        }
    }
    if (!(options.readout < 0.05)) util::throwError("--readout must be below 0.05 s");
    if (options.lively && options.depth) util::throwError("--lively and --depth: choose one sequence");
    if (options.sequenceFolder.empty()) {
        options.sequenceFolder = options.lively ? "build/sequence-lively"
            : options.depth                     ? "build/sequence-depth"
                                                : "build/sequence";
    }
    return true;
}

// A sequence folder this program did not write is run as it is, when it is
// complete, and never written into.
bool useForeignSequence(const Options& options) {
    const std::string& folder = options.sequenceFolder;
    if (evaluation::generatedSequenceFolder(folder)) return false;
    if (util::fileExists(folder)) util::throwError("--sequence %s: a file, not a sequence folder", folder.c_str());
    const std::vector<std::string> missing = evaluation::missingSequenceFiles(folder);
    if (!missing.empty()) {
        std::string names;
        for (const std::string& name : missing) names += (names.empty() ? "" : ", ") + name;
        // Longer than the engine's errors may be.
        throw std::runtime_error(util::format(
            "Quorvane error: --sequence %s: a folder this program did not write (no settings.txt of its own) "
            "lacking %s to be run as it is; it is left untouched. Give an empty or new folder to generate a "
            "sequence in, or a complete sequence folder (docs/formats.md).",
            folder.c_str(), names.c_str()));
    }
    if (options.regenerate) {
        util::throwError(
            "--regenerate: %s is a sequence folder this program did not write; it is not overwritten", folder.c_str());
    }
    std::cout << "Sequence " << folder << ": not written by this program, run as it is\n";
    return true;
}

// Generates the sequence folder unless it holds one of these settings or is
// someone else's.
void prepareSequence(const Options& options) {
    if (useForeignSequence(options)) return;
    const auto start = std::chrono::steady_clock::now();
    std::cout << "Sequence " << options.sequenceFolder << " (" << options.duration << " s) ..." << std::endl;
    bool generated = false;
    if (options.lively) {
        generated = evaluation::writeHarderSequence(options.sequenceFolder, options.duration, options.seed,
            options.readout, options.threads, options.regenerate);
    } else if (options.depth) {
        generated = evaluation::writeDepthSequence(
            options.sequenceFolder, options.duration, options.seed, options.threads, options.regenerate);
    } else {
        generated = evaluation::writeEndToEndSequence(
            options.sequenceFolder, options.duration, options.seed, options.threads, options.regenerate);
    }
    if (generated) {
        std::cout << util::format(
            "  generated in %.1f s\n", std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    } else {
        std::cout << "  reused\n";
    }
}

int outputCount(const evaluation::RunResult& run) {
    int count = 0;
    for (const evaluation::FrameResult& frame : run.frames) count += frame.hasOutput ? 1 : 0;
    return count;
}

// Writes trajectory.txt (with `suffix` before the extension) and prints the
// statuses. A run without any output is an error.
void reportStatuses(const evaluation::RunResult& run, const std::string& outputFolder, const std::string& suffix) {
    std::cout << "  Status sequence: " << evaluation::statusSequence(run) << "\n";
    if (outputCount(run) == 0) util::throwError("the run gave no output: nothing to write or compare");
    const std::string trajectoryPath = util::joinPath(outputFolder, "trajectory" + suffix + ".txt");
    evaluation::writeTrajectory(run, trajectoryPath);
    for (const evaluation::FrameResult& frame : run.frames) {
        if (frame.hasOutput && frame.status == quorvane::TrackingStatus::TRACKING) {
            std::cout << util::format("  First TRACKING output at t = %.2f s\n", frame.time);
            break;
        }
    }
    std::cout << "  Wrote " << trajectoryPath << "\n";
}

// How far a TRACKING output is off when each stretch of consecutive TRACKING
// outputs of one world, or all of one world, is aligned by itself.
void reportHonesty(const evaluation::RunResult& run, const evaluation::SequenceInput& input) {
    const evaluation::TrackingError stretch = evaluation::worstTrackingError(run, input, false);
    const evaluation::TrackingError world = evaluation::worstTrackingError(run, input, true);
    std::cout << util::format(
        "  Worst TRACKING error, each stretch of one world aligned by itself: %.3f m (t = %.2f s); all TRACKING "
        "outputs of each world aligned together: %.3f m (t = %.2f s)\n",
        stretch.error, stretch.time, world.error, world.time);
}

// Also prints the aligned error against the truth and writes the pictures
// (top view, error and height over time).
void reportTrajectory(const evaluation::RunResult& run, const evaluation::SequenceInput& input,
    const std::string& outputFolder, const std::string& suffix) {
    reportStatuses(run, outputFolder, suffix);
    const evaluation::AlignedError error = evaluation::alignedTrajectoryError(run, input);
    // The distance between the first and the last compared frame: a replay
    // of part of the sequence is measured against the part it replayed.
    const double distance = error.distance;
    std::cout << util::format(
        "  Aligned trajectory error (Umeyama, %d poses): RMS %.3f m, max %.3f m, "
        "%.2f %% of the %.1f m travelled\n",
        error.poses, error.rmsError, error.maxError, distance > 0 ? 100 * error.rmsError / distance : 0.0, distance);
    std::cout << util::format("  Orientation error after the alignment: RMS %.2f deg, max %.2f deg\n",
        error.rmsRotationError, error.maxRotationError);
    if (error.stretches > 0) {
        std::cout << util::format(
            "  Relative error over 1 m stretches of the path: RMS %.2f %% (%.4f m per m, %d stretches)\n",
            100 * error.relativeErrorPerMetre, error.relativeErrorPerMetre, error.stretches);
    }
    reportHonesty(run, input);
    const std::string alignmentPath = util::joinPath(outputFolder, "alignment" + suffix + ".txt");
    evaluation::writeAlignment(error, alignmentPath);
    const std::string topView = util::joinPath(outputFolder, "top_view" + suffix + ".png");
    const std::string errorPlot = util::joinPath(outputFolder, "error_over_time" + suffix + ".png");
    const std::string heightPlot = util::joinPath(outputFolder, "height_over_time" + suffix + ".png");
    evaluation::writeTopView(error, topView);
    evaluation::writeErrorOverTime(error, errorPlot);
    evaluation::writeHeightOverTime(error, heightPlot);
    std::cout << "  Wrote " << topView << ", " << errorPlot << ", " << heightPlot << ", " << alignmentPath << "\n";
}

// A run in the loaded map of the run written to `mapRunFolder`: when it
// relocalised (the aim: within a second of data), and its outputs from then
// on in the map's frame, placed by that run's alignment onto the truth (the
// aim: within that run's aligned error).
void reportRelocalization(
    const evaluation::RunResult& run, const evaluation::SequenceInput& input, const std::string& mapRunFolder) {
    const evaluation::AlignmentRecord mapRun = evaluation::readAlignment(util::joinPath(mapRunFolder, "alignment.txt"));
    const evaluation::Relocalization relocalization = evaluation::findRelocalization(run);
    if (!relocalization.found) {
        std::size_t withKeyFrames = 0;
        for (const evaluation::MapperEvent& event : run.mapperEvents) withKeyFrames += event.keyFrames > 0 ? 1 : 0;
        std::cout << util::format(
            "  Relocalisation in the loaded map: NONE (%zu mapper outputs, %zu of them with a key frame of this run, "
            "none followed by an output)\n",
            run.mapperEvents.size(), withKeyFrames);
        return;
    }
    std::cout << util::format(
        "  Relocalised in the loaded map after %.2f s of data (its key frame at %.2f s; first output in the "
        "map's frame at %.2f s): %s 1 s\n",
        relocalization.firstOutputSeconds, relocalization.keyFrameSeconds, relocalization.firstOutputSeconds,
        relocalization.firstOutputSeconds <= 1.0 ? "within" : "NOT within");
    const evaluation::AlignedError inMap =
        evaluation::errorUnderAlignment(run, input, mapRun.alignment, relocalization.firstOutputFrame);
    std::cout << util::format(
        "  Error in the loaded map's frame (%d outputs from the relocalisation on, placed by the alignment of "
        "%s): RMS %.3f m, max %.3f m, orientation RMS %.2f deg: %s the map's run's aligned RMS error of %.3f m\n",
        inMap.poses, mapRunFolder.c_str(), inMap.rmsError, inMap.maxError, inMap.rmsRotationError,
        inMap.rmsError <= mapRun.rmsError ? "within" : "NOT within", mapRun.rmsError);
}

// A SLAM run's map at shutdown: key frames and loop-closure links from its
// pose trail, and what its final mapper output held.
void reportMap(const evaluation::RunResult& run, const evaluation::MapSummaryPlan& plan) {
    if (!evaluation::poseTrailWritten(plan)) {
        std::cout << "  No pose trail of this run at " << plan.poseTrailPath << ": the SLAM wrote no map\n";
        return;
    }
    std::cout << evaluation::describeMap(evaluation::readPoseTrailSummary(plan.poseTrailPath), plan, run);
}

// The replay's wall time against the span of the data it replayed.
void reportReplaySpeed(const evaluation::ReplayRunResult& replayed) {
    double first = 0, last = 0;
    bool any = false;
    for (const evaluation::FrameResult& frame : replayed.run.frames) {
        if (!frame.hasOutput) continue;
        if (!any) first = frame.time;
        last = frame.time;
        any = true;
    }
    const double wall = replayed.buildSeconds + replayed.wallSeconds;
    std::cout << util::format(
        "  Replay wall time %.2f s (%.2f s of it building the replay) for %.2f s of data (real-time factor %.2f)\n",
        wall, replayed.buildSeconds, last - first, wall > 0 ? (last - first) / wall : 0.0);
}

void reportAgreement(const evaluation::RunResult& live, const evaluation::RunResult& replayed) {
    if (evaluation::sameTrajectory(live, replayed)) {
        std::cout << "The live and replayed trajectories agree bit for bit.\n";
        return;
    }
    const double difference = evaluation::largestPositionDifference(live, replayed);
    if (difference < 0) {
        std::cout << "The live and replayed trajectories DIFFER: outputs on different frames.\n";
    } else {
        std::cout << util::format(
            "The live and replayed trajectories DIFFER: positions up to %.3g m apart.\n", difference);
    }
}

// The frame sets of the sequence that the replay covered.
void reportCoverage(const evaluation::RunResult& run) {
    int first = -1, last = -1;
    for (std::size_t k = 0; k < run.frames.size(); ++k) {
        if (!run.frames[k].hasOutput) continue;
        if (first < 0) first = static_cast<int>(k);
        last = static_cast<int>(k);
    }
    std::cout << util::format("  Outputs from frame set %d to %d of the sequence's %zu (t = %.2f to %.2f s)\n", first,
        last, run.frames.size(), run.frames[static_cast<std::size_t>(first)].time,
        run.frames[static_cast<std::size_t>(last)].time);
}

// What says that a recording was cut short, or empty when nothing does: its
// data.jsonl ends in a cut-off line, or the replay's outputs end more than a
// second before its frame lines do (a camera stream that ends early).
std::string truncationMessage(
    const std::string& folder, const evaluation::RecordingSummary& recording, const evaluation::RunResult& run) {
    double lastOutput = 0;
    for (const evaluation::FrameResult& frame : run.frames) {
        if (frame.hasOutput) lastOutput = frame.time;
    }
    if (recording.cutOff) {
        return util::format(
            "%s/data.jsonl ends in a cut-off line: the recording is truncated; replayed what was read "
            "(%s), outputs up to t = %.2f s",
            folder.c_str(), recording.describe().c_str(), lastOutput);
    }
    if (recording.lastFrameTime - lastOutput > 1.0) {
        return util::format(
            "the replay of %s ended %.2f s before its recording: outputs up to t = %.2f s, frame lines "
            "up to %.2f s (%s); a camera stream ends early (see the warnings above)",
            folder.c_str(), recording.lastFrameTime - lastOutput, lastOutput, recording.lastFrameTime,
            recording.describe().c_str());
    }
    return "";
}

// An output file the run's engine was asked to write (a map, a pose trail, a
// mesh) and could not, or a recording that failed as it closed: said, and the
// exit status is 1.
int reportOutputFailure(const evaluation::RunResult& run) {
    if (run.outputFailure.empty()) return 0;
    std::cerr << run.outputFailure << "\n";
    return 1;
}

// The back end and SLAM choices on top of the replayed recording's own.
std::vector<std::pair<std::string, std::string>> replayValues(const Options& options) {
    std::vector<std::pair<std::string, std::string>> values;
    if (options.window || options.filter) values.emplace_back("aftBackEndEnabled", options.window ? "true" : "false");
    if (options.slam == 0) values.emplace_back("useSlam", "false");
    if (options.slam == 1) {
        for (const auto& value : evaluation::endToEndSlamSettings(options.window)) values.push_back(value);
    }
    return values;
}

// --replay FOLDER: the replay alone; compared with the truth when the
// recording is one of the sequence folder. A replay without any output is an
// error; so is a truncated recording (its last line cut off), once what was
// read has been replayed and reported, and a replay that ends early (a
// camera stream shorter than data.jsonl). Returns the exit status.
int replayOnly(const Options& options) {
    std::cout << "Replay of " << options.replayFolder << " through quorvane::Replay ..." << std::endl;
    evaluation::ReplayRunSettings settings;
    settings.playbackSpeed = options.speed;
    // --config lines on top of the recording's configuration, the switches
    // and --replay-json on top of both.
    settings.configurationYaml = options.configuration;
    settings.configurationJson = options.replayJson;
    settings.configurationValues = replayValues(options);
    evaluation::ReplayRunResult replayed = evaluation::runReplay(options.replayFolder, settings);
    const evaluation::RecordingSummary recording = evaluation::summarizeRecording(options.replayFolder);
    std::cout << "  Read data.jsonl: " << recording.describe() << "\n";
    if (outputCount(replayed.run) == 0) {
        util::throwError("the replay of %s gave no output (its data.jsonl: %s)", options.replayFolder.c_str(),
            recording.describe().c_str());
    }
    const std::string truncation = truncationMessage(options.replayFolder, recording, replayed.run);
    if (!truncation.empty()) util::warn(truncation);
    std::unique_ptr<evaluation::SequenceInput> input;
    if (util::fileExists(util::joinPath(options.sequenceFolder, "frames.txt"))) {
        input = evaluation::SequenceInput::loadFolder(options.sequenceFolder);
        if (!evaluation::fitFrameTimes(replayed.run, input->frameTimes())) input.reset();
    }
    // The only run: its files carry no suffix.
    if (input) {
        reportCoverage(replayed.run);
        reportTrajectory(replayed.run, *input, options.outputFolder, "");
    } else {
        std::cout << "  (not a recording of " << options.sequenceFolder << ": no truth to compare with)\n";
        reportStatuses(replayed.run, options.outputFolder, "");
    }
    reportReplaySpeed(replayed);
    const int status = reportOutputFailure(replayed.run);
    if (truncation.empty()) return status;
    std::cerr << "Quorvane error: the recording " << options.replayFolder
              << " is cut short: the results above cover only what was read (see the warning above)\n";
    return 1;
}

// The CPU time per frame on the caller's thread and its split into the
// odometry's stages, with the parts timed within them; what no stage covers
// (the front door's own work, recording, synchronisation) is the rest. Then
// the `count` slowest frames, and every frame's split into frame_times.txt.
void reportCpu(const evaluation::RunResult& run, std::size_t count, const std::string& outputFolder) {
    const evaluation::CpuDistribution cpu = evaluation::cpuDistribution(run);
    if (cpu.frames == 0 || !(cpu.mean > 0)) return;
    const auto ms = [](double seconds) { return 1e3 * seconds; };
    const double frames = static_cast<double>(cpu.frames);
    const double total = cpu.mean * frames;
    std::cout << util::format(
        "  CPU time per stereo frame (one thread, IMU propagation included): mean %.2f ms, median %.2f ms, "
        "95th percentile %.2f ms, 99th percentile %.2f ms, max %.2f ms\n",
        ms(cpu.mean), ms(cpu.median), ms(cpu.p95), ms(cpu.p99), ms(cpu.max));
    double staged = 0;
    for (const auto& [stage, seconds] : run.stageSeconds) {
        staged += seconds;
        std::cout << util::format(
            "    %-36s %6.2f ms/frame (%4.1f %%)\n", stage.c_str(), ms(seconds / frames), 100 * seconds / total);
    }
    std::cout << util::format("    %-36s %6.2f ms/frame (%4.1f %%)\n", "front door, recording and the rest",
        ms((total - staged) / frames), 100 * (total - staged) / total);
    if (!run.detailSeconds.empty()) std::cout << "    within them:\n";
    for (const auto& [part, seconds] : run.detailSeconds) {
        std::cout << util::format(
            "      %-34s %6.2f ms/frame (%4.1f %%)\n", part.c_str(), ms(seconds / frames), 100 * seconds / total);
    }
    if (run.stageSeconds.empty()) return;
    if (count > 0) std::cout << "  Slowest frames (CPU ms, by stage):\n" << evaluation::slowestFrames(run, count);
    const std::string timesPath = util::joinPath(outputFolder, "frame_times.txt");
    evaluation::writeFrameTimes(run, timesPath);
    std::cout << "  Wrote " << timesPath << "\n";
}

}  // namespace

int main(int argc, char** argv) {
    try {
        Options options;
        if (!parseOptions(argc, argv, options)) return 0;
        if (!util::createDirectories(options.outputFolder)) {
            util::throwError("cannot create %s", options.outputFolder.c_str());
        }
        if (!options.replayFolder.empty()) return replayOnly(options);
        prepareSequence(options);

        const auto input = evaluation::SequenceInput::loadFolder(options.sequenceFolder);
        std::cout << util::format(
            "Live run through the engine's public interface on %zu stereo frame sets%s, %zu IMU "
            "samples%s ...\n",
            input->frameTimes().size(), input->hasDepth() ? " with depth" : "", input->imu().size(),
            options.recordingFolder.empty() ? "" : (", recording into " + options.recordingFolder).c_str());
        // Later layers replace what earlier ones set (--config lines the
        // defaults, the switches both).
        const std::string configuration =
            odometry::layeredYaml({evaluation::endToEndConfiguration(), options.configuration,
                options.window ? "aftBackEndEnabled: true\n" : "", options.filter ? "aftBackEndEnabled: false\n" : "",
                options.slam >= 0
                    ? (options.slam ? evaluation::endToEndSlamConfiguration(options.window) : "useSlam: false\n")
                    : ""});
        // A SLAM run tells of its map at the end: its pose trail and mapper
        // outputs are kept.
        const evaluation::MapSummaryPlan mapPlan =
            evaluation::planMapSummary(configuration, util::joinPath(options.outputFolder, "pose_trail.jsonl"));
        evaluation::EngineRunOptions live(configuration + mapPlan.addedConfiguration, options.recordingFolder);
        // Behind the sliding window the SLAM gives no mapper outputs: no
        // callback to wait for them (the engine would warn of it).
        live.watchMap = !options.mapRunFolder.empty() || (mapPlan.slam && mapPlan.mapperOutputs);
        // The stage split needs the timing tables, whose own cost is then in
        // the CPU times: two thread-clock readings per timed scope (about 13
        // scopes a frame, a few microseconds of CPU), below the printed
        // precision (benchmarks/timing_stats measures it).
        live.timeStages = true;
        if (options.pictureFrame >= 0) {
            live.picture.frame = options.pictureFrame;
            live.picture.path =
                util::joinPath(options.outputFolder, util::format("frame_%d.png", options.pictureFrame));
        }
        const evaluation::RunResult run = evaluation::runEngine(*input, live);
        reportTrajectory(run, *input, options.outputFolder, "");
        if (!options.mapRunFolder.empty()) reportRelocalization(run, *input, options.mapRunFolder);
        if (mapPlan.slam) reportMap(run, mapPlan);
        if (!live.picture.path.empty()) std::cout << "  Wrote " << live.picture.path << "\n";
        reportCpu(run, options.slowest, options.outputFolder);
        const int liveStatus = reportOutputFailure(run);
        if (options.recordingFolder.empty()) return liveStatus;

        std::cout << "Replay of " << options.recordingFolder << " through quorvane::Replay ..." << std::endl;
        evaluation::ReplayRunSettings settings;
        settings.playbackSpeed = options.speed;
        settings.configurationJson = options.replayJson;
        settings.configurationValues = replayValues(options);
        settings.frameTimes = input->frameTimes();
        const evaluation::ReplayRunResult replayed = evaluation::runReplay(options.recordingFolder, settings);
        reportTrajectory(replayed.run, *input, options.outputFolder, "_replay");
        reportReplaySpeed(replayed);
        reportAgreement(run, replayed.run);
        return std::max(liveStatus, reportOutputFailure(replayed.run));
    } catch (const std::exception& e) {
        std::cerr << e.what() << "\n";
        return 1;
    }
}
