// Writes the rendered stereo AprilGrid recording (rendered_recording.hpp)
// into the folder given as the only argument, for trying the calibration:
//   calibration_render <folder>
#include <cstdio>
#include <exception>
#include <filesystem>

#include "calibration/calibtool/rendered_recording.hpp"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "Usage: %s <output folder>\n", argv[0]);
        return 2;
    }
    try {
        std::filesystem::create_directories(argv[1]);
        calibtool_test::writeRenderedRecording(argv[1]);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    std::printf("Wrote the rendered recording to %s (target: --pattern_type aprilgrid-5x4 --tag_size 0.05)\n", argv[1]);
    return 0;
}
