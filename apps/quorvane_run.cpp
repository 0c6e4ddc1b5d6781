// The main program: runs the odometry end to end on a synthetic
// stereo-inertial sequence (generated into a folder on the first run and
// reused afterwards) through the odometry's public-facing inputs, writes the
// estimated trajectory and a top view of it against the truth, and prints the
// trajectory error after a rigid alignment, the status sequence and the CPU
// time per frame with its stages and the slowest frames.
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <iostream>
#include <limits>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "evaluation/engine_run.hpp"
#include "evaluation/frame_timing.hpp"
#include "evaluation/odometry_run.hpp"
#include "evaluation/replay_run.hpp"
#include "evaluation/sequence_input.hpp"
#include "evaluation/trajectory_error.hpp"
#include "simulation/sequence.hpp"
#include "util/error.hpp"
#include "util/files.hpp"

namespace {

const char* const kUsage =
    "usage: quorvane_run [options]\n"
    "  --sequence FOLDER   sequence folder; generated when it holds no sequence of these\n"
    "                      settings (default build/sequence)\n"
    "  --output FOLDER     trajectory.txt and top_view.png go here (default build/run)\n"
    "  --duration SECONDS  length of a generated sequence, 0.1 to 3600 (default 20)\n"
    "  --seed N            noise seed of a generated sequence, an integer >= 0 (default 1)\n"
    "  --lively            generate the harder sequence: lively motion with quick yaw turns\n"
    "                      and rolling-shutter cameras (default folder build/sequence-lively)\n"
    "  --readout SECONDS   its rolling-shutter readout, 0 to 0.05 (default 0.02)\n"
    "  --threads N         rendering threads when generating, 1 to 256 (default 2)\n"
    "  --regenerate        generate the sequence even when the folder holds it\n"
    "  --front-door        feed the sequence through the engine's public interface\n"
    "                      (quorvane::Vio) instead of odometry::Control; same trajectory\n"
    "  --slowest N         list the N slowest frames with their stages (default 10)\n"
    "  --record FOLDER     with --front-door: also record the inputs into FOLDER (raw image\n"
    "                      streams, nothing dropped), a recording for the replay\n"
    "  --replay FOLDER     replay FOLDER, a recording of the sequence (see --record), through\n"
    "                      quorvane::Replay instead; same trajectory as the recorded run\n"
    "  --speed S           with --replay: playback speed (1 real time; default 0, as fast\n"
    "                      as the engine takes the data)\n"
    "  --replay-json TEXT  with --replay: configuration JSON on top of the recording's, values\n"
    "                      as texts (e.g. {\"pauseData\": \"freeze,8,9:occlusion,12,13\"})\n"
    "  --picture INDEX     with --front-door: also write frame INDEX's visualisation (camera\n"
    "                      images with the tracked points, their trails and the output's\n"
    "                      points projected) to OUTPUT/frame_INDEX.png; same trajectory\n";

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

std::string readFileOrEmpty(const std::string& path) {
    std::ifstream file(path);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

void printCpuTimes(const evaluation::RunResult& run, std::size_t count) {
    const evaluation::CpuDistribution cpu = evaluation::cpuDistribution(run);
    const auto ms = [](double seconds) { return 1e3 * seconds; };
    const double frames = static_cast<double>(std::max<std::size_t>(cpu.frames, 1));
    const double total = cpu.mean * frames;
    // The sequence reader refuses a folder without frame sets.
    if (cpu.frames == 0 || !(total > 0)) util::throwError("no frame set was processed");
    std::cout << util::format(
        "CPU time per stereo frame (one thread, IMU propagation included): mean %.2f ms, "
        "median %.2f ms, 95th percentile %.2f ms, 99th percentile %.2f ms, max %.2f ms\n",
        ms(cpu.mean), ms(cpu.median), ms(cpu.p95), ms(cpu.p99), ms(cpu.max));
    double staged = 0;
    for (const auto& [stage, seconds] : run.stageSeconds) {
        staged += seconds;
        std::cout << util::format(
            "  %-30s %6.2f ms/frame (%4.1f %%)\n", stage.c_str(), ms(seconds / frames), 100 * seconds / total);
    }
    std::cout << util::format("  %-30s %6.2f ms/frame (%4.1f %%)\n", "synchronisation and the rest",
        ms((total - staged) / frames), 100 * (total - staged) / total);
    if (!run.detailSeconds.empty()) std::cout << "  within them:\n";
    for (const auto& [part, seconds] : run.detailSeconds) {
        std::cout << util::format(
            "    %-28s %6.2f ms/frame (%4.1f %%)\n", part.c_str(), ms(seconds / frames), 100 * seconds / total);
    }
    if (count > 0 && !run.stageSeconds.empty()) {
        std::cout << "Slowest frames (CPU ms, by stage):\n" << evaluation::slowestFrames(run, count);
    }
}

}  // namespace

int main(int argc, char** argv) {
    try {
        std::string sequenceFolder;
        std::string outputFolder = "build/run";
        double duration = 20;
        std::uint64_t seed = 1;
        int threads = 2;
        bool regenerate = false;
        bool frontDoor = false;
        bool lively = false;
        double readout = 0.02;
        std::size_t slowest = 10;
        std::string recordingFolder;
        std::string replayFolder;
        double speed = 0;
        std::string replayJson;
        int pictureFrame = -1;
        for (int i = 1; i < argc; ++i) {
            const std::string arg = argv[i];
            if (arg == "--help" || arg == "-h") {
                std::cout << kUsage;
                return 0;
            }
            if (arg == "--regenerate") {
                regenerate = true;
                continue;
            }
            if (arg == "--front-door") {
                frontDoor = true;
                continue;
            }
            if (arg == "--lively") {
                lively = true;
                continue;
            }
            if (i + 1 >= argc) util::throwError("unknown option or missing value: %s", arg.c_str());
            const char* value = argv[++i];
            if (arg == "--sequence") {
                sequenceFolder = value;
            } else if (arg == "--output") {
                outputFolder = value;
            } else if (arg == "--duration") {
                duration = number(arg, value, 0.1, 3600);
            } else if (arg == "--seed") {
                seed = integer(arg, value, 0, std::numeric_limits<std::uint64_t>::max());
            } else if (arg == "--readout") {
                readout = number(arg, value, 0, 0.05);
            } else if (arg == "--slowest") {
                slowest = static_cast<std::size_t>(integer(arg, value, 0, 1000000));
            } else if (arg == "--record") {
                recordingFolder = value;
            } else if (arg == "--replay") {
                replayFolder = value;
            } else if (arg == "--replay-json") {
                replayJson = value;
            } else if (arg == "--speed") {
                speed = number(arg, value, 0, 1000);
            } else if (arg == "--picture") {
                pictureFrame = static_cast<int>(integer(arg, value, 0, 999999));
            } else if (arg == "--threads") {
                threads = static_cast<int>(integer(arg, value, 1, 256));
            } else {
                util::throwError("unknown option %s", arg.c_str());
            }
        }
        if (!(readout < 0.05)) util::throwError("--readout must be below 0.05 s");
        if (sequenceFolder.empty()) sequenceFolder = lively ? "build/sequence-lively" : "build/sequence";
        if (!recordingFolder.empty() && !frontDoor) util::throwError("--record needs --front-door");
        if (!replayFolder.empty() && frontDoor) util::throwError("--replay and --front-door exclude each other");
        if (pictureFrame >= 0 && !frontDoor) util::throwError("--picture needs --front-door");

        // The folder is reused only when it was generated with these settings.
        const auto start = std::chrono::steady_clock::now();
        std::cout << "Sequence " << sequenceFolder << " (" << duration << " s) ..." << std::endl;
        const bool generated = lively
            ? evaluation::writeHarderSequence(sequenceFolder, duration, seed, readout, threads, regenerate)
            : evaluation::writeEndToEndSequence(sequenceFolder, duration, seed, threads, regenerate);
        if (generated) {
            std::cout << util::format("  generated in %.1f s\n",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        } else {
            std::cout << "  reused\n";
        }

        const auto input = evaluation::SequenceInput::loadFolder(sequenceFolder);
        const odometry::Parameters parameters = evaluation::endToEndParameters();
        std::cout << util::format("Running the odometry on %zu stereo frame sets, %zu IMU samples ...\n",
            input->frameTimes().size(), input->imu().size());
        if (!util::createDirectories(outputFolder)) util::throwError("cannot create %s", outputFolder.c_str());
        evaluation::FramePictureRequest picture;
        if (pictureFrame >= 0) {
            picture.frame = pictureFrame;
            picture.path = util::joinPath(outputFolder, util::format("frame_%d.png", pictureFrame));
        }
        evaluation::RunResult run;
        double replaySeconds = -1;
        if (!replayFolder.empty()) {
            evaluation::ReplayRunSettings replaySettings;
            replaySettings.playbackSpeed = speed;
            replaySettings.configurationJson = replayJson;
            evaluation::ReplayRunResult replayed =
                evaluation::runReplay(replayFolder, input->frameTimes(), replaySettings);
            run = std::move(replayed.run);
            replaySeconds = replayed.wallSeconds;
        } else if (frontDoor) {
            run = evaluation::runEngine(*input, readFileOrEmpty(util::joinPath(sequenceFolder, "calibration.json")),
                evaluation::endToEndConfiguration(), recordingFolder, picture);
        } else {
            run = evaluation::runOdometry(*input, parameters, true);
        }

        const std::string trajectoryPath = util::joinPath(outputFolder, "trajectory.txt");
        const std::string pngPath = util::joinPath(outputFolder, "top_view.png");
        evaluation::writeTrajectory(run, trajectoryPath);
        const evaluation::AlignedError error = evaluation::alignedTrajectoryError(run, *input);
        evaluation::writeTopView(error, pngPath);

        const double distance = input->pathLength();
        std::cout << "Status sequence: " << evaluation::statusSequence(run) << "\n";
        for (const evaluation::FrameResult& frame : run.frames) {
            if (frame.hasOutput && frame.status == odometry::STATUS_TRACKING) {
                std::cout << util::format("First TRACKING output at t = %.2f s\n", frame.time);
                break;
            }
        }
        std::cout << util::format(
            "Aligned trajectory error (Umeyama, %d poses): RMS %.3f m, max %.3f m, "
            "%.2f %% of the %.1f m travelled\n",
            error.poses, error.rmsError, error.maxError, 100 * error.rmsError / distance, distance);

        if (replaySeconds >= 0) {
            const double span =
                input->frameTimes().empty() ? 0 : input->frameTimes().back() - input->frameTimes().front();
            std::cout << util::format("Replay wall time %.2f s for %.2f s of data (real-time factor %.2f)\n",
                replaySeconds, span, span / replaySeconds);
        } else {
            printCpuTimes(run, slowest);
        }
        std::string written = trajectoryPath + ", " + pngPath;
        if (!run.stageSeconds.empty()) {
            const std::string timesPath = util::joinPath(outputFolder, "frame_times.txt");
            evaluation::writeFrameTimes(run, timesPath);
            written += " and " + timesPath;
        }
        if (!picture.path.empty()) written += " and " + picture.path;
        std::cout << "Wrote " << written << "\n";
        return 0;
    } catch (const std::exception& e) {
        std::cerr << e.what() << "\n";
        return 1;
    }
}
