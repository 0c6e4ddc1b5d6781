// Writes a rendered AprilGrid recording into a folder, for trying the
// calibration:
//   calibration_render <folder>             stereo, 12 still views
//                                           (--pattern_type aprilgrid-5x4 --tag_size 0.05 --visual_only)
//   calibration_render <folder> --inertial  stereo-inertial, 3 s hand-held
//                                           (--cam_model pinhole --tag_size 0.06 --opt_cam_time_offset)
//   calibration_render <folder> --simulation-rig [seconds]
//                                           stereo-inertial, hand-held (3 s by default), with the rig
//                                           and IMU of quorvane_simulate's sequences
//                                           (--cam_model pinhole-radtan4 --tag_size 0.06 --opt_cam_time_offset)
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>

#include "calibration/calibtool/imu_recording.hpp"
#include "calibration/calibtool/rendered_recording.hpp"

int main(int argc, char** argv) {
    const bool inertial = argc == 3 && std::strcmp(argv[2], "--inertial") == 0;
    const bool simulationRig = (argc == 3 || argc == 4) && std::strcmp(argv[2], "--simulation-rig") == 0;
    double seconds = 3.0;
    if (simulationRig && argc == 4) {
        char* end = nullptr;
        seconds = std::strtod(argv[3], &end);
        if (end == argv[3] || *end != '\0' || !(seconds >= 0.5 && seconds <= 60)) seconds = -1;
    }
    if ((argc != 2 && !inertial && !simulationRig) || seconds < 0) {
        std::fprintf(
            stderr, "Usage: %s <output folder> [--inertial | --simulation-rig [seconds, 0.5 to 60]]\n", argv[0]);
        return 2;
    }
    try {
        std::filesystem::create_directories(argv[1]);
        if (inertial) {
            calibtool_test::writeImuRecording(argv[1], 3.0);
        } else if (simulationRig) {
            calibtool_test::writeImuRecording(
                argv[1], seconds, calibtool_test::simulationRigScene(), calibtool_test::simulationImuNoise());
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
