// Calibrates a stereo-inertial AprilGrid recording (6 × 6 tags of 6 cm, as
// calibration_render writes) with the calibration driver, without Python:
//   calibration_calibrate <recording> <calibration.json> [camera model]
// The camera model defaults to pinhole-radtan4; the camera time offset is
// estimated. The report goes beside the calibration.json as report.json.
#include <cstdio>
#include <exception>
#include <filesystem>

#include "calibtool/driver/calibration_run.hpp"

int main(int argc, char** argv) {
    if (argc != 3 && argc != 4) {
        std::fprintf(stderr, "Usage: %s <recording> <calibration.json> [camera model]\n", argv[0]);
        return 2;
    }
    try {
        quorvane::calibration::Args args;
        args.dataset_path = argv[1];
        args.cam_model = argc == 4 ? argv[3] : "pinhole-radtan4";
        args.pattern_type = "aprilgrid-6x6";
        args.tag_size = 0.06f;
        args.opt_cam_time_offset = true;
        args.output = argv[2];
        const std::filesystem::path output(argv[2]);
        args.report_path = (output.parent_path() / "report.json").string();
        if (quorvane::calibration::run(args).empty()) return 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
