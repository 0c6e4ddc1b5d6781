// The main program: runs the odometry end to end on a synthetic
// stereo-inertial sequence (generated into a folder on the first run and
// reused afterwards) through the odometry's public-facing inputs, writes the
// estimated trajectory and a top view of it against the truth, and prints the
// trajectory error after a rigid alignment, the status sequence and the CPU
// time per frame.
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
#include "evaluation/odometry_run.hpp"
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
    "  --threads N         rendering threads when generating, 1 to 256 (default 2)\n"
    "  --regenerate        generate the sequence even when the folder holds it\n"
    "  --front-door        feed the sequence through the engine's public interface\n"
    "                      (quorvane::Vio) instead of odometry::Control; same trajectory\n"
    "  --record FOLDER     with --front-door: also record the inputs into FOLDER (raw image\n"
    "                      streams, nothing dropped), a recording for the replay\n";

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

}  // namespace

int main(int argc, char** argv) {
    try {
        std::string sequenceFolder = "build/sequence";
        std::string outputFolder = "build/run";
        double duration = 20;
        std::uint64_t seed = 1;
        int threads = 2;
        bool regenerate = false;
        bool frontDoor = false;
        std::string recordingFolder;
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
            } else if (arg == "--record") {
                recordingFolder = value;
            } else if (arg == "--threads") {
                threads = static_cast<int>(integer(arg, value, 1, 256));
            } else {
                util::throwError("unknown option %s", arg.c_str());
            }
        }
        if (!recordingFolder.empty() && !frontDoor) util::throwError("--record needs --front-door");

        // The folder is reused only when it was generated with these settings.
        const auto start = std::chrono::steady_clock::now();
        std::cout << "Sequence " << sequenceFolder << " (" << duration << " s) ..." << std::endl;
        if (evaluation::writeEndToEndSequence(sequenceFolder, duration, seed, threads, regenerate)) {
            std::cout << util::format("  generated in %.1f s\n",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        } else {
            std::cout << "  reused\n";
        }

        const auto input = evaluation::SequenceInput::loadFolder(sequenceFolder);
        const odometry::Parameters parameters = evaluation::endToEndParameters();
        std::cout << util::format("Running the odometry on %zu stereo frame sets, %zu IMU samples ...\n",
            input->frameTimes().size(), input->imu().size());
        const evaluation::RunResult run = frontDoor
            ? evaluation::runEngine(*input, readFileOrEmpty(util::joinPath(sequenceFolder, "calibration.json")),
                  evaluation::endToEndConfiguration(), recordingFolder)
            : evaluation::runOdometry(*input, parameters, true);

        if (!util::createDirectories(outputFolder)) util::throwError("cannot create %s", outputFolder.c_str());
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

        // The sequence reader refuses a folder without frame sets; a run
        // without CPU time prints no split.
        std::vector<double> cpu;
        double total = 0;
        for (const evaluation::FrameResult& frame : run.frames) {
            cpu.push_back(frame.cpuSeconds);
            total += frame.cpuSeconds;
        }
        std::sort(cpu.begin(), cpu.end());
        if (cpu.empty() || !(total > 0)) util::throwError("no frame set was processed");
        const auto ms = [](double seconds) { return 1e3 * seconds; };
        std::cout << util::format(
            "CPU time per stereo frame (one thread, IMU propagation included): mean %.2f ms, "
            "median %.2f ms, 95th percentile %.2f ms\n",
            ms(total / static_cast<double>(cpu.size())), ms(cpu[cpu.size() / 2]), ms(cpu[cpu.size() * 95 / 100]));
        double staged = 0;
        for (const auto& [stage, seconds] : run.stageSeconds) {
            staged += seconds;
            std::cout << util::format("  %-30s %6.2f ms/frame (%4.1f %%)\n", stage.c_str(),
                ms(seconds / static_cast<double>(cpu.size())), 100 * seconds / total);
        }
        std::cout << util::format("  %-30s %6.2f ms/frame (%4.1f %%)\n", "synchronisation and the rest",
            ms((total - staged) / static_cast<double>(cpu.size())), 100 * (total - staged) / total);
        std::cout << "Wrote " << trajectoryPath << " and " << pngPath << "\n";
        return 0;
    } catch (const std::exception& e) {
        std::cerr << e.what() << "\n";
        return 1;
    }
}
