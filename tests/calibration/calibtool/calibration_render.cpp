// Writes a rendered AprilGrid recording into a folder, for trying the
// calibration:
//   calibration_render <folder>             stereo, 12 still views
//                                           (--pattern_type aprilgrid-5x4 --tag_size 0.05 --visual_only)
//   calibration_render <folder> --inertial  stereo-inertial, 3 s hand-held
//                                           (--cam_model pinhole --tag_size 0.06 --opt_cam_time_offset)
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>

#include "calibration/calibtool/imu_recording.hpp"
#include "calibration/calibtool/rendered_recording.hpp"

int main(int argc, char** argv) {
    const bool inertial = argc == 3 && std::strcmp(argv[2], "--inertial") == 0;
    if (argc != 2 && !inertial) {
        std::fprintf(stderr, "Usage: %s <output folder> [--inertial]\n", argv[0]);
        return 2;
    }
    try {
        std::filesystem::create_directories(argv[1]);
        if (inertial) {
            calibtool_test::writeImuRecording(argv[1], 3.0);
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
