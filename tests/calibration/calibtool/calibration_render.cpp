// Writes a rendered AprilGrid recording into a folder, for trying the
// calibration:
//   calibration_render <folder>             stereo, 12 still views
//                                           (--pattern_type aprilgrid-5x4 --tag_size 0.05 --visual_only)
//   calibration_render <folder> --inertial [seconds]
//                                           stereo-inertial, hand-held (3 s by default)
//                                           (--cam_model pinhole --tag_size 0.06 --opt_cam_time_offset)
//   calibration_render <folder> --simulation-rig [seconds] [--camera-time-offset S] [--turn-scale F]
//                                           stereo-inertial, hand-held (3 s by default), with the rig
//                                           and IMU of quorvane_simulate's sequences
//                                           (--cam_model pinhole-radtan4 --tag_size 0.06 --opt_cam_time_offset);
//                                           frames stamped t taken at IMU time t + S (default 0, at most
//                                           0.04 s in size), the turns' amplitudes times F (default 1, 0.5 to 3)
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <string>

#include "calibration/calibtool/imu_recording.hpp"
#include "calibration/calibtool/rendered_recording.hpp"

namespace {

// The number in `text` if it lies in [low, high], else NaN.
double numberIn(const char* text, double low, double high) {
    char* end = nullptr;
    const double value = std::strtod(text, &end);
    if (end == text || *end != '\0' || !(value >= low && value <= high)) return std::nan("");
    return value;
}

// The options after --simulation-rig (argv[3] on); false for a bad one.
bool simulationRigOptions(int argc, char** argv, double& seconds, calibtool_test::SimulationRigMotion& motion) {
    for (int i = 3; i < argc; ++i) {
        const std::string option = argv[i];
        if ((option == "--camera-time-offset" || option == "--turn-scale") && i + 1 < argc) {
            const bool offset = option == "--camera-time-offset";
            const double value = offset ? numberIn(argv[++i], -0.04, 0.04) : numberIn(argv[++i], 0.5, 3);
            (offset ? motion.cameraTimeOffsetSeconds : motion.turnScale) = value;
            if (std::isnan(value)) return false;
        } else if (i == 3) {
            seconds = numberIn(argv[i], 0.5, 60);
            if (std::isnan(seconds)) return false;
        } else {
            return false;
        }
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const bool inertial = (argc == 3 || argc == 4) && std::strcmp(argv[2], "--inertial") == 0;
    const bool simulationRig = argc >= 3 && std::strcmp(argv[2], "--simulation-rig") == 0;
    double seconds = 3.0;
    if (inertial && argc == 4) seconds = numberIn(argv[3], 0.5, 60);
    calibtool_test::SimulationRigMotion motion;
    const bool valid = simulationRig ? simulationRigOptions(argc, argv, seconds, motion)
                                     : argc == 2 || (inertial && !std::isnan(seconds));
    if (!valid) {
        std::fprintf(stderr,
            "Usage: %s <output folder> [--inertial [seconds, 0.5 to 60] | --simulation-rig [seconds, 0.5 to 60] "
            "[--camera-time-offset S, at most 0.04] [--turn-scale F, 0.5 to 3]]\n",
            argv[0]);
        return 2;
    }
    try {
        std::filesystem::create_directories(argv[1]);
        if (inertial) {
            calibtool_test::writeImuRecording(argv[1], seconds);
        } else if (simulationRig) {
            calibtool_test::writeImuRecording(
                argv[1], seconds, calibtool_test::simulationRigScene(motion), calibtool_test::simulationImuNoise());
        } else {
            calibtool_test::writeRenderedRecording(argv[1]);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    std::printf("Wrote the rendered recording to %s\n", argv[1]);
    return 0;
}
