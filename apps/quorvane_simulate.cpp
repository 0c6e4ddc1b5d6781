// Writes a synthetic stereo-inertial sequence folder (see
// src/simulation/sequence.hpp for the format).
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <functional>
#include <iostream>
#include <map>
#include <string>

#include <Eigen/Core>

#include "simulation/imu_simulator.hpp"
#include "simulation/sequence.hpp"
#include "simulation/sequence_folder.hpp"
#include "util/error.hpp"

namespace {

// The start of the settings.txt of every folder this program writes; it
// writes only into a missing or empty folder or one so marked.
const char* const kSettingsMark = "quorvane_simulate sequence";

// Printed to standard output for --help (exit 0) and to standard error when no output folder is
// given (exit 2). The options it lists are matched in two places in main: the flag tests in the
// argument loop and the keys of valueOptions. A new option therefore needs an entry in one of
// those as well as a line here.
const char* const kUsage =
    "usage: quorvane_simulate OUTPUT_FOLDER [options]\n"
    "  OUTPUT_FOLDER must be missing, empty or written by this program (its\n"
    "  settings.txt); any other folder is refused, never overwritten.\n"
    "  --duration SECONDS       sequence length (default 20)\n"
    "  --seed N                 IMU and image noise seed (default 1)\n"
    "  --threads N              rendering threads (default 2)\n"
    "  --photos FOLDER          OpenCV's sample images (default /usr/share/doc/opencv-doc/examples/data)\n"
    "  --gyro-noise DENSITY     gyroscope white noise, rad/s/sqrt(Hz) (default 1.7e-4)\n"
    "  --acc-noise DENSITY      accelerometer white noise, m/s^2/sqrt(Hz) (default 2e-3)\n"
    "  --gyro-bias-walk DENSITY gyroscope bias random walk, rad/s^2/sqrt(Hz) (default 1.9e-5)\n"
    "  --acc-bias-walk DENSITY  accelerometer bias random walk, m/s^3/sqrt(Hz) (default 3e-3)\n"
    "  --turn-on-bias G,A       turn-on biases: each axis's initial gyroscope and accelerometer\n"
    "                           bias a normal number of deviation G rad/s and A m/s^2 drawn\n"
    "                           from the seed, written to settings.txt (default 0,0: none)\n"
    "  --exact-imu              no IMU noise and no bias walk (a turn-on bias only if given)\n"
    "  --camera-time-offset S   frames stamped t show the scene at IMU time t + S\n"
    "                           (calibration.json: imuToCameraShiftSeconds -S; default 0)\n"
    "  --depth                  also the depth images of camera 0 (depth/, 16-bit millimetres)\n"
    "  --image-noise STD        white pixel noise, grey levels (default 0)\n"
    "  --rest SECONDS           hold still this long before moving (default 0: moving at t = 0)\n"
    "  --ramp SECONDS           then reach full motion over this long (default 0)\n"
    "  --lift METRES            take off: start this far below the path and rise onto it\n"
    "                           after the rest (default 0)\n"
    "  --lift-seconds SECONDS   over this long, accelerating upwards for the first half\n"
    "                           (default 1)\n"
    "  --lively                 livelier motion with quick yaw turns\n"
    "  --returning              the lively motion on a wide loop, once a minute: the device\n"
    "                           leaves its start and comes back to it (for loop closures)\n"
    "  --readout SECONDS        rolling shutter: rows read out top to bottom over this long,\n"
    "                           the frame time at the middle row (default 0: global shutter)\n"
    "  --readout-columns        the rolling shutter reads columns left to right instead\n"
    "  --exposure SECONDS       motion blur over this exposure time (default 0: none)\n"
    "  --blur-samples N         renders averaged per exposure (default 5)\n"
    "  --brightness AMPLITUDE   slow exposure/gain change, relative (default 0)\n"
    "  --brightness-period S    its period, seconds (default 8)\n"
    "  --gain-noise STD         relative gain jitter per frame and camera (default 0)\n"
    "  --plain-wall FACE        paint a face plain (0 to 3: walls at x min, x max, y min,\n"
    "                           y max; 4 floor, 5 ceiling)\n";

double number(const std::string& option, const char* text) {
    char* end = nullptr;
    const double value = std::strtod(text, &end);
    // strtod must consume the whole text. Empty text leaves end at text, and trailing characters
    // leave *end non-zero, so "2e-3" gives 0.002 while "2e-3 " and "" both throw with the option's
    // name.
    if (end == text || *end != '\0') util::throwError("%s: not a number: %s", option.c_str(), text);
    return value;
}

// "G,A": two numbers.
void numberPair(const std::string& option, const char* text, double& first, double& second) {
    const std::string pair = text;
    // The split is at the first comma. "1e-4,0.02" gives 1e-4 and 0.02; "1e-4" alone throws.
    // "1,2,3" reaches number with "2,3" for the second half and throws there.
    const size_t comma = pair.find(',');
    if (comma == std::string::npos) util::throwError("%s: not two numbers G,A: %s", option.c_str(), text);
    first = number(option, pair.substr(0, comma).c_str());
    second = number(option, pair.substr(comma + 1).c_str());
}

// The settings line of the turn-on biases the sequence starts with.
std::string turnOnBiasSettings(const simulation::ImuSample& first) {
    // Reads the biases of the first IMU sample, the drawn turn-on values before any bias walk has
    // moved them. %.9g keeps nine significant digits of each axis in settings.txt.
    const Eigen::Vector3d& g = first.gyroBias;
    const Eigen::Vector3d& a = first.accBias;
    return util::format("turn-on biases: gyroscope %.9g %.9g %.9g rad/s, accelerometer %.9g %.9g %.9g m/s^2\n", g.x(),
        g.y(), g.z(), a.x(), a.y(), a.z());
}

uint64_t unsignedInteger(const std::string& option, const char* text) {
    char* end = nullptr;
    // errno is cleared first so that only a range error from this strtoull call, not one left by
    // an earlier call, rejects the value.
    errno = 0;
    const unsigned long long value = std::strtoull(text, &end, 10);
    // strtoull accepts a leading minus and negates in unsigned arithmetic, so "-1" would otherwise
    // parse as the largest value; the explicit text[0] test refuses it.
    if (end == text || *end != '\0' || errno != 0 || text[0] == '-') {
        util::throwError("%s: not a non-negative integer: %s", option.c_str(), text);
    }
    return static_cast<uint64_t>(value);
}

}  // namespace

int main(int argc, char** argv) {
    try {
        simulation::SequenceParameters parameters;
        std::string folder;
        int folderIndex = 0;
        int threads = 2;
        bool lively = false, returning = false, readoutColumns = false, turnOnBias = false;
        double turnOnGyroBiasStd = 0, turnOnAccBiasStd = 0;
        double restSeconds = 0, rampSeconds = 0, liftHeight = 0, liftSeconds = 1, readout = 0;
        // The option setters write through these references straight into parameters, so no
        // copying back is needed after parsing.
        simulation::CameraEffects& effects = parameters.effects;
        simulation::ImuNoise& imuNoise = parameters.imuNoise;
        // Each setter holds target by reference. The targets are locals of main or parts of
        // parameters, all alive for as long as the map is used.
        const auto real = [](double& target) {
            return [&target](const std::string& option, const char* value) { target = number(option, value); };
        };
        // The parsed value is clamped to most before the cast to int, so it always fits.
        // "--threads 1000" gives 256, "--blur-samples 5000" gives 1000, and 0 passes through
        // unchanged.
        const auto count = [](int& target, uint64_t most) {
            return [&target, most](const std::string& option, const char* value) {
                target = static_cast<int>(std::min<uint64_t>(unsignedInteger(option, value), most));
            };
        };
        // The options that take a value, each with what it sets.
        const std::map<std::string, std::function<void(const std::string&, const char*)>> valueOptions = {
            {"--duration", real(parameters.duration)},
            {"--seed", [&](const std::string& o, const char* v) { parameters.seed = unsignedInteger(o, v); }},
            {"--threads", count(threads, 256)},
            {"--photos", [&](const std::string&, const char* v) { parameters.photoDirectory = v; }},
            {"--gyro-noise", real(imuNoise.gyroNoiseDensity)},
            {"--acc-noise", real(imuNoise.accNoiseDensity)},
            {"--gyro-bias-walk", real(imuNoise.gyroBiasRandomWalk)},
            {"--acc-bias-walk", real(imuNoise.accBiasRandomWalk)},
            {"--turn-on-bias",
                [&](const std::string& o, const char* v) {
                    // turnOnBias records that the option was given, even as "0,0". The turn-on
                    // bias line is then appended to settings.txt.
                    numberPair(o, v, turnOnGyroBiasStd, turnOnAccBiasStd);
                    turnOnBias = true;
                }},
            {"--camera-time-offset", real(parameters.cameraTimeOffset)},
            {"--image-noise", real(parameters.imageNoiseStd)},
            {"--rest", real(restSeconds)},
            {"--ramp", real(rampSeconds)},
            {"--lift", real(liftHeight)},
            {"--lift-seconds", real(liftSeconds)},
            {"--readout", real(readout)},
            {"--exposure", real(effects.exposureSeconds)},
            {"--blur-samples", count(effects.blurSamples, 1000)},
            {"--brightness", real(effects.brightnessAmplitude)},
            {"--brightness-period", real(effects.brightnessPeriod)},
            {"--gain-noise", real(effects.gainNoiseStd)},
            {"--plain-wall", count(parameters.room.plainFace, 1000)},
        };
        // Value-less flags are matched first. Any other argument starting with "--" must be a key
        // of valueOptions and consumes the next argument as its value. Everything else is the
        // output folder; "-h" is the only single-dash option.
        for (int i = 1; i < argc; ++i) {
            const std::string arg = argv[i];
            if (arg == "--help" || arg == "-h") {
                std::cout << kUsage;
                return 0;
            }
            if (arg == "--exact-imu") {
                // Replaces the whole noise struct. Noise options given before --exact-imu are
                // discarded, while those after it still apply, since they write into the same
                // imuNoise. The turn-on deviations survive either way because they are assigned
                // after the loop.
                parameters.imuNoise = simulation::ImuNoise::none();
                continue;
            }
            if (arg == "--depth") {
                parameters.depth = true;
                continue;
            }
            if (arg == "--lively") {
                lively = true;
                continue;
            }
            if (arg == "--returning") {
                returning = true;
                continue;
            }
            if (arg == "--readout-columns") {
                readoutColumns = true;
                continue;
            }
            // rfind at position 0 is a prefix test, so "--" followed by anything is treated as an
            // option name.
            if (arg.rfind("--", 0) == 0) {
                const auto option = valueOptions.find(arg);
                if (option == valueOptions.end())
                    util::throwError("unknown option %s (--help lists them)", arg.c_str());
                // The value's presence is checked before ++i, so a trailing option with no value
                // is an error and argv is never read past argc.
                if (i + 1 >= argc) util::throwError("%s needs a value", arg.c_str());
                option->second(arg, argv[++i]);
                continue;
            }
            // Only one positional argument is allowed.
            if (!folder.empty()) util::throwError("more than one output folder: %s", arg.c_str());
            folder = arg;
            // Its index is kept so that the folder can be left out of the settings line.
            folderIndex = i;
        }
        // A missing folder exits with 2, apart from the 1 that main returns for errors.
        if (folder.empty()) {
            std::cerr << kUsage;
            return 2;
        }
        // Both presets replace the whole trajectory, so allowing both would silently keep only the
        // second.
        if (lively && returning) util::throwError("--lively and --returning exclude each other");
        parameters.imuNoise.turnOnGyroBiasStd = turnOnGyroBiasStd;
        parameters.imuNoise.turnOnAccBiasStd = turnOnAccBiasStd;
        // The presets overwrite the trajectory, so the rest, ramp and lift values are assigned
        // after them. liftSeconds is always written, so its default of 1 replaces any preset
        // value.
        if (lively) parameters.trajectory = simulation::TrajectoryParameters::lively();
        if (returning) parameters.trajectory = simulation::TrajectoryParameters::returning();
        parameters.trajectory.restSeconds = restSeconds;
        parameters.trajectory.rampSeconds = rampSeconds;
        parameters.trajectory.liftHeight = liftHeight;
        parameters.trajectory.liftSeconds = liftSeconds;
        // One readout time and direction is applied to every camera.
        for (api::CameraCalibration& camera : parameters.cameras) {
            camera.shutterRollTimeSeconds = readout;
            camera.rollingShutterLeftToRight = readoutColumns;
        }

        // The reported time covers building the generator as well as writing.
        const auto start = std::chrono::steady_clock::now();
        // The generator is built before the folder is begun, so the folder is only prepared once
        // building has returned.
        const auto generator = simulation::SequenceGenerator::build(parameters);
        // As kSettingsMark's comment states, this writes only into a missing or empty folder or
        // one marked with that mark.
        simulation::beginSequenceFolder(folder, kSettingsMark);
        generator->write(folder, threads);
        // The settings line is the mark, a colon, and every argument but the program name and the
        // folder. For example, "out --seed 3 --depth" gives "quorvane_simulate sequence: --seed 3
        // --depth".
        std::string settings = std::string(kSettingsMark) + ":";
        for (int i = 1; i < argc; ++i) {
            if (i != folderIndex) settings += std::string(" ") + argv[i];
        }
        settings += "\n";
        // The drawn biases are recorded only when --turn-on-bias was given.
        if (turnOnBias) settings += turnOnBiasSettings(generator->imu().front());
        // settings.txt is written only after the sequence, so an interrupted run leaves a folder
        // without it.
        simulation::finishSequenceFolder(folder, settings);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::cout << util::format(
            "%s: %.1f s, %zu frame sets of %zu cameras, %zu IMU samples, path %.2f m; written in %.1f s\n",
            folder.c_str(), parameters.duration, generator->frameTimes().size(), parameters.cameras.size(),
            generator->imu().size(), generator->pathLength(), seconds);
        return 0;
    } catch (const std::exception& e) {
        std::cerr << e.what() << "\n";
        return 1;
    }
}
