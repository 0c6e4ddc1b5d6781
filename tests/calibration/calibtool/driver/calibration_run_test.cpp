// The calibration run: its argument and target checks, and the whole run on
// a rendered stereo recording of an AprilGrid written by the engine's
// recorder, against the rig the images were rendered from; the engine reads
// the calibration.json the run writes.
#include "calibtool/driver/calibration_run.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "calibcore/camera/camera_model_variant.hpp"
#include "calibration/calibtool/calibtool_fixture.hpp"
#include "calibration/calibtool/imu_recording.hpp"
#include "calibration/calibtool/rendered_recording.hpp"
#include "common/temp_folder.hpp"
#include "parameters/calibration_json.hpp"
#include "parameters/command_line_parameters.hpp"
#include "simulation/camera_rig.hpp"

namespace {
namespace calibration_run_test {

namespace fs = std::filesystem;
using nlohmann::json;
using quorvane::calibration::Args;

// Runs `call` with both streams captured and discarded. It returns the std::exception message, or
// "no error" when the call returns.
std::string errorOf(const std::function<void()>& call) {
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    std::string message = "no error";
    try {
        call();
    } catch (const std::exception& e) {
        message = e.what();
    }
    testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    return message;
}

// Runs the tool with its standard output captured into `printed`; on an
// exception the output is shown before it propagates.
std::string runCapturing(Args& args, std::string& printed) {
    testing::internal::CaptureStdout();
    std::string result;
    try {
        result = quorvane::calibration::run(args);
    } catch (...) {
        // Reading the captured output also ends the capture, so it is not left active when the
        // exception leaves the test.
        std::cerr << testing::internal::GetCapturedStdout();
        throw;
    }
    printed = testing::internal::GetCapturedStdout();
    return result;
}

// A run expected to fail: what it threw, printed and wrote to standard error.
struct FailedRun {
    // `thrown` keeps "no error" when the run returns normally.
    std::string thrown = "no error", out, err;
};

// Both streams are captured for the whole run and released before returning, whether or not it
// threw.
FailedRun runFailing(Args& args) {
    FailedRun run;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    try {
        quorvane::calibration::run(args);
    } catch (const std::exception& e) {
        run.thrown = e.what();
    }
    run.out = testing::internal::GetCapturedStdout();
    run.err = testing::internal::GetCapturedStderr();
    return run;
}

TEST(CalibrationRun, PatternShorthand) {
    using quorvane::calibration::patternJsonFromType;
    // The exact text: two-space indent, keys in this order, and tagSpacing fixed at 0.3 whatever
    // the size.
    EXPECT_EQ(patternJsonFromType("aprilgrid-6x6", 0.05f),
        "{\n  \"kind\": \"aprilgrid\",\n  \"tagCols\": 6,\n  \"tagRows\": 6,\n  \"tagSize\": 0.05,\n"
        "  \"tagSpacing\": 0.3\n}");
    EXPECT_EQ(json::parse(patternJsonFromType("aprilgrid-6x6", 0.04f)),
        json({{"kind", "aprilgrid"}, {"tagCols", 6}, {"tagRows", 6}, {"tagSize", 0.04}, {"tagSpacing", 0.3}}));
    // For a checkerboard, N becomes targetCols and M becomes targetRows, and both spacings equal
    // the given size.
    EXPECT_EQ(json::parse(patternJsonFromType("checkerboard-9x6", 0.025f)),
        json({{"kind", "checkerboard"}, {"targetCols", 9}, {"targetRows", 6}, {"rowSpacingMeters", 0.025},
            {"colSpacingMeters", 0.025}}));
    // Text after the NxM part (here " extra") is ignored.
    EXPECT_EQ(json::parse(patternJsonFromType("circlegrid-4x11 extra", 0.02f)),
        json({{"kind", "circlegrid"}, {"cols", 4}, {"rows", 11}, {"pointDistanceMeters", 0.02}}));
    // Each malformed form gives an empty string rather than throwing: no dash, unknown kind, a
    // missing, non-numeric or zero dimension, a doubled dash, or no kind at all.
    for (const char* bad : {"aprilgrid6x6", "chessboard-8x6", "aprilgrid-6", "aprilgrid-x6", "aprilgrid-ax6",
             "aprilgrid-0x6", "aprilgrid--6x6", "-6x6", "aprilgrid-"}) {
        EXPECT_EQ(patternJsonFromType(bad, 0.05f), "") << bad;
    }
}

TEST(CalibrationRun, ArgumentAndTargetChecks) {
    using quorvane::calibration::checkPattern;
    test::TempFolder temp;
    // The target checks: (single camera, IMU) and the arguments -> message or size.
    struct Case {
        // single and imu describe the dataset; visual_only, tag_size and the two pattern fields
        // are the arguments; visual_after is the expected visual_only once checked.
        bool single, imu, visual_only;
        float tag_size;
        std::string pattern_path, pattern_type, error;
        bool visual_after;
    };
    // The file's content is passed on verbatim, not parsed into a full target (see from_file
    // below).
    const std::string file = temp.write("target.json", R"({"tagCols": 1})");
    // By these cases, a tag size of -1 or 0 counts as not given. That is accepted for a single
    // camera that has no IMU or is already visual-only, and refused otherwise. A pattern file
    // makes pattern_type irrelevant, and a non-finite tag size is refused. Visual-only is switched
    // on only for the single camera without an IMU.
    const std::vector<Case> cases = {
        {true, false, false, -1, "", "aprilgrid-6x6", "no error", true},
        {true, true, false, -1, "", "aprilgrid-6x6",
            "Quorvane No calibration pattern provided. Please provide --tag_size.", false},
        {true, true, true, -1, "", "aprilgrid-6x6", "no error", true},
        {false, false, true, 0, "", "aprilgrid-6x6",
            "Quorvane No calibration pattern provided. Please provide --tag_size.", true},
        {false, true, false, 0.04f, file, "aprilgrid-6x6",
            "Quorvane Both --tag_size and --calib_pattern_path provided. Please provide only one.", false},
        {false, true, false, 0.05f, "", "aprilgrid6x6",
            "Quorvane Invalid pattern definition: aprilgrid6x6, 0.050000. The forms are aprilgrid-NxM (N x M tags), "
            "checkerboard-NxM (N x M inner corners) and circlegrid-NxM, with N and M positive integers.",
            false},
        {true, false, false, INFINITY, "", "aprilgrid-6x6", "Quorvane --tag_size inf: must be a finite size in metres.",
            false},
        {true, false, false, NAN, "", "aprilgrid-6x6", "Quorvane --tag_size nan: must be a finite size in metres.",
            false},
        {false, true, false, -1, temp / "none.json", "",
            "Quorvane Could not read calibration pattern file: " + temp / "none.json", false},
        {false, true, false, -1, file, "ignored", "no error", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        Args args;
        args.visual_only = c.visual_only;
        args.tag_size = c.tag_size;
        args.calib_pattern_path = c.pattern_path;
        args.pattern_type = c.pattern_type;
        EXPECT_EQ(errorOf([&] { checkPattern(args, c.single, c.imu); }), c.error);
        EXPECT_EQ(args.visual_only, c.visual_after);
    }
    Args defaults;
    testing::internal::CaptureStdout();
    // Default Args on a single camera without an IMU switch to visual-only and fill in the default
    // size, 0.05, which also goes into the generated pattern JSON.
    checkPattern(defaults, true, false);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Enabling visual-only calibration mode.\n");
    EXPECT_EQ(defaults.tag_size, 0.05f);
    EXPECT_EQ(json::parse(defaults.calib_pattern_json)["tagSize"], 0.05);
    Args from_file;
    from_file.calib_pattern_path = file;
    checkPattern(from_file, false, true);
    EXPECT_EQ(from_file.calib_pattern_json, R"({"tagCols": 1})");

    // Folder checks.
    Args missing;
    missing.dataset_path = temp / "nothing";
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    // A missing dataset folder is not an exception: run prints to standard error and returns an
    // empty string.
    EXPECT_EQ(quorvane::calibration::run(missing), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "No such folder: " + missing.dataset_path + "\n");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

    Args video;
    video.dataset_path = temp.write("clip.mp4", "");
    // A lower-case .mp4 passes the folder check and forces visual-only mode, as a video has no
    // IMU.
    EXPECT_TRUE(quorvane::calibration::checkDatasetFolder(video));
    EXPECT_TRUE(video.visual_only);
    video.use_base_calibration = true;
    EXPECT_EQ(errorOf([&] { quorvane::calibration::checkDatasetFolder(video); }),
        "Quorvane --use_base_calibration is not supported for video file input.");
    Args upper;
    // An upper-case .MP4 is handled as a folder. The base calibration path is derived from it, and
    // the cache path gets a trailing slash and is created.
    upper.dataset_path = temp.write("clip.MP4", "");
    upper.use_base_calibration = true;
    upper.cache_path = temp / "cache";
    EXPECT_TRUE(quorvane::calibration::checkDatasetFolder(upper));
    EXPECT_FALSE(upper.visual_only);
    EXPECT_EQ(upper.base_calibration_path, upper.dataset_path + "/calibration.json");
    EXPECT_EQ(upper.cache_path, temp / "cache/");
    EXPECT_TRUE(fs::is_directory(upper.cache_path));
}

// A one-camera recording of three grey frames and an IMU sample, which loads
// (ffprobe reads its video) and shows no target.
struct SmallRecording {
    test::TempFolder folder;
    SmallRecording() {
        // The video holds three 64 x 48 grey frames. The data.jsonl lines put frame i at 0.1 * i
        // seconds and give each one an entry for camera 0.
        calibtool_test::encodeGreyStreams({calibtool_test::greyFrames(64, 48, 3)}, folder / "data.mkv");
        std::string lines;
        for (int i = 0; i < 3; ++i) {
            lines += json{{"time", 0.1 * i}, {"number", i}, {"frames", {{{"cameraInd", 0}}}}}.dump() + "\n";
        }
        folder.write("data.jsonl", lines);
    }
};

// Every argument that can be refused is refused before the corner detection
// starts (which on a long recording takes minutes): the thresholds, the
// output paths, the target and the camera model names.
TEST(CalibrationRun, ArgumentsAreCheckedBeforeTheCornerDetection) {
    QUORVANE_REQUIRE_FFMPEG();
    SmallRecording recording;
    test::TempFolder out;
    // This folder is never created, so output paths inside it must be refused.
    const std::string missing = out / "missing";
    struct Case {
        std::function<void(Args&)> change;
        std::string error;
    };
    const std::vector<Case> cases = {
        {[&](Args& a) { a.output = missing + "/calibration.json"; },
            "--output " + missing + "/calibration.json: the folder " + missing + " does not exist. Create it first."},
        {[&](Args& a) { a.report_path = missing + "/report.json"; },
            "--report_path " + missing + "/report.json: the folder " + missing + " does not exist. Create it first."},
        {[&](Args& a) { a.output = out.path(); },
            "--output " + out.path() + " is a folder: give the path of the file to write."},
        {[](Args& a) { a.tag_size = INFINITY; }, "--tag_size inf: must be a finite size in metres."},
        {[](Args& a) { a.pattern_type = "chessboard-8x6"; },
            "Invalid pattern definition: chessboard-8x6, 0.050000. The forms are aprilgrid-NxM (N x M tags), "
            "checkerboard-NxM (N x M inner corners) and circlegrid-NxM, with N and M positive integers."},
        {[](Args& a) { a.pattern_type = "aprilgrid-999999999x999999999"; },
            "tagCols and tagRows = 999999999, 999999999: 999999998000000001 tags, but the tag family has only 587"},
        {[](Args& a) { a.cam_model = "fisheye9"; },
            "invalid camera type fisheye9 (the models: " + calibcore::accepted_camera_model_names() + ")"},
        {[](Args& a) { a.cam_model = "pinhole,kb4"; }, "Number of cameras 1 does not match number of camera types 2."},
        {[](Args& a) { a.huber_thresh = 0; }, "huber_threshold = 0: must be positive and finite"},
        {[](Args& a) { a.max_mean_reprojection_error = NAN; }, "max_mean_reprojection_error = nan: must be positive"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        Args args;
        args.dataset_path = recording.folder.path();
        // A valid baseline (a tag size and visual-only), so each case fails on its own change
        // alone.
        args.tag_size = 0.05f;
        args.visual_only = true;
        c.change(args);
        const FailedRun run = runFailing(args);
        // Each refusal is printed as "Quorvane ERROR: " plus the message and thrown as "Quorvane "
        // plus the same message.
        EXPECT_EQ(run.err, "Quorvane ERROR: " + c.error + "\n");
        EXPECT_EQ(run.thrown, "Quorvane " + c.error);
        // The camera phase heading is never printed, so each refusal comes before the corner
        // detection.
        EXPECT_EQ(run.out.find("Camera calibration phase"), std::string::npos) << run.out;
    }
}

// The rendered stereo recording (rendered_recording.hpp) in a folder.
struct RenderedRecording {
    test::TempFolder folder;
    // Members initialise in declaration order, so `folder` exists before the recording is written
    // into it. The returned rig is the truth the results are compared with.
    calibtool_test::StereoRig rig = calibtool_test::writeRenderedRecording(folder.path());
};

TEST(CalibrationRun, StereoRecordingEndToEnd) {
    RenderedRecording recording;
    test::TempFolder out;
    Args args;
    args.dataset_path = recording.folder.path();
    // A 5 x 4 grid matches the rendered target; the 6 x 6 run below shows what a mismatch does.
    args.pattern_type = "aprilgrid-5x4";
    args.tag_size = 0.05f;
    args.visual_only = true;
    args.output = out / "calibration.json";
    args.report_path = out / "report.json";

    std::string printed;
    const std::string result = runCapturing(args, printed);
    EXPECT_NE(
        printed.find("Enabling visual-only calibration mode.\n\n--- Camera calibration phase\n"), std::string::npos);
    EXPECT_NE(printed.find("Iteration 1/70. "), std::string::npos);
    EXPECT_NE(
        printed.find("Skipping IMU-camera extrinsics calibration.\n\nCalibration written to: " + args.output + "\n"),
        std::string::npos);
    // The result is single-line JSON with exactly two keys, each equal to what was written to its
    // file.
    EXPECT_EQ(result.find('\n'), std::string::npos);
    const json parsed = json::parse(result);
    ASSERT_EQ(parsed.size(), 2u);
    std::ifstream written(args.output);
    const json calibration = json::parse(written);
    EXPECT_EQ(parsed["calibration"], calibration);
    std::ifstream report_file(args.report_path);
    const json report = json::parse(report_file);
    EXPECT_EQ(parsed["report"], report);
    // In visual-only mode the report has no camera-IMU errors. Every camera reprojection error
    // must stay under 1 px.
    EXPECT_EQ(report["data"].size(), 24u);
    EXPECT_FALSE(report["data"][0].contains("error_cam_imu"));
    double worst = 0;
    for (const json& entry : report["data"]) {
        for (const json& e : entry["error_cam"]) worst = std::max(worst, e.get<double>());
    }
    EXPECT_LT(worst, 1.0);
    EXPECT_FALSE(calibration.contains("gyroscope"));

    // Intrinsics and the camera-to-camera transform against the rig.
    ASSERT_EQ(calibration["cameras"].size(), 2u);
    for (std::size_t c = 0; c < 2; ++c) {
        SCOPED_TRACE(c);
        const json& cam = calibration["cameras"][c];
        const Eigen::VectorXd truth = recording.rig.cameras[c].parameter_vector();
        // brown-conrady comes from the default cam_model, which this run leaves unset. Focal
        // lengths must agree within 0.1% and principal points within 1 px.
        EXPECT_EQ(cam["model"], "brown-conrady");
        EXPECT_NEAR(cam["focalLengthX"].get<double>(), truth[0], 1e-3 * truth[0]);
        EXPECT_NEAR(cam["focalLengthY"].get<double>(), truth[1], 1e-3 * truth[1]);
        EXPECT_NEAR(cam["principalPointX"].get<double>(), truth[2], 1.0);
        EXPECT_NEAR(cam["principalPointY"].get<double>(), truth[3], 1.0);
        EXPECT_EQ(cam["imageWidth"], calibtool_test::kRigWidth);
    }
    // The engine reads the file; camera 1 relative to camera 0 is the rig's.
    CommandLineParameters commandLine(0, nullptr, true);
    std::ifstream again(args.output);
    odometry::loadCalibrationJson(commandLine, again);
    ASSERT_EQ(commandLine.cameras.size(), 2u);
    // Multiplying camera 0's imuToCamera by camera 1's inverse cancels the IMU frame. What is left
    // is camera 1 in camera 0's frame, comparable with the rig's T_c0_c1.
    const Eigen::Matrix4d c0_T_c1 = commandLine.cameras[0].imuToCamera * commandLine.cameras[1].imuToCamera.inverse();
    EXPECT_LT((c0_T_c1.topRightCorner<3, 1>() - recording.rig.T_c0_c1.translation).norm(), 1e-3);
    const Eigen::Quaterniond q(Eigen::Matrix3d(c0_T_c1.topLeftCorner<3, 3>()));
    // The limits are 1 mm of translation and 0.05 degree of rotation, converted to radians for
    // angularDistance.
    EXPECT_LT(q.angularDistance(recording.rig.T_c0_c1.rotation), 0.05 * M_PI / 180);

    // Without --visual_only the recording (it has an IMU) needs a target size
    // and the camera-IMU phase.
    Args imu;
    imu.dataset_path = recording.folder.path();
    // visual_only defaults to false, and the recording has an IMU, so a tag size must be given, as
    // in the target check cases.
    EXPECT_EQ(errorOf([&] { quorvane::calibration::run(imu); }),
        "Quorvane No calibration pattern provided. Please provide --tag_size.");

    // A target other than the recorded one: the 6 x 6 grid's detector finds
    // the 5 x 4 grid's tags (their ids are its too) at the wrong places. The
    // run fails with its mean error; the report is written, the calibration
    // (which a good one may stand in) is not.
    test::TempFolder wrongOut;
    Args wrong = args;
    wrong.pattern_type = "aprilgrid-6x6";
    wrong.output = wrongOut / "calibration.json";
    wrong.report_path = wrongOut / "report.json";
    const FailedRun failed = runFailing(wrong);
    const std::string& thrown = failed.thrown;
    const std::string start = "Mean reprojection error ";
    // rfind with position 0 only matches at the start, so this checks that the message begins with
    // the prefix.
    ASSERT_EQ(thrown.rfind("Quorvane " + start, 0), 0u) << thrown;
    // substr(9) drops "Quorvane " (nine characters), which the standard error line omits after
    // "ERROR: ".
    EXPECT_EQ(failed.err, "Quorvane ERROR: " + thrown.substr(9) + "\n");
    // stod reads the number after "Mean reprojection error " and stops at " px".
    const double mean = std::stod(thrown.substr(9 + start.size()));
    EXPECT_GT(mean, 10.0);
    EXPECT_NE(thrown.find(" px after the camera phase, beyond 4 px (where a corner counts as an outlier): calibration "
                          "not written. Check --pattern_type and --tag_size (or the target file) against the "
                          "recorded target, and --cam_model."),
        std::string::npos)
        << thrown;
    // The failed run leaves no calibration file, but the report is still written and has entries.
    EXPECT_FALSE(fs::exists(wrong.output));
    std::ifstream wrongReport(wrong.report_path);
    ASSERT_TRUE(wrongReport.good());
    EXPECT_FALSE(json::parse(wrongReport)["data"].empty());
    std::cout << "wrong target: mean reprojection error " << mean << " px\n";
}

}  // namespace calibration_run_test
}  // namespace

namespace {
namespace calibration_run_imu_test {

// The camera-IMU phase end to end: a rendered stereo-inertial recording
// (imu_recording.hpp) calibrated to the rig's IMU-to-camera transforms, time
// offset and biases.
TEST(CalibrationRun, StereoInertialRecordingEndToEnd) {
    test::TempFolder folder, out;
    const test::CamImuScene scene = calibtool_test::writeImuRecording(folder.path(), 3.0);
    quorvane::calibration::Args args;
    args.dataset_path = folder.path();
    args.cam_model = "pinhole";
    args.pattern_type = "aprilgrid-6x6";
    args.tag_size = 0.06f;
    // With the time offset optimised, the run must not print the time-synchronised assumption
    // checked below.
    args.opt_cam_time_offset = true;
    args.output = out / "calibration.json";
    args.report_path = out / "report.json";
    std::string printed;
    const std::string result = calibration_run_test::runCapturing(args, printed);
    EXPECT_NE(printed.find("\n--- IMU-camera extrinsics calibration phase\n"), std::string::npos);
    EXPECT_EQ(printed.find("Assuming the camera and IMU sensors are time-synchronized"), std::string::npos);
    const nlohmann::json parsed = nlohmann::json::parse(result);
    const nlohmann::json& calibration = parsed["calibration"];
    const nlohmann::json& report = parsed["report"];
    ASSERT_TRUE(calibration.contains("gyroscope") && calibration.contains("accelerometer"));
    ASSERT_FALSE(report["data"].empty());
    // Each camera reprojected through its own transform by the camera-IMU
    // phase: sub-pixel on average and nowhere far off (camera 1 through
    // camera 0's transform, 0.11 m beside it, would be tens of pixels off).
    double sum[2] = {0, 0}, worst[2] = {0, 0};
    int count[2] = {0, 0};
    // Sums are indexed by camera_ind, which this two-camera recording keeps at 0 or 1.
    for (const nlohmann::json& entry : report["data"]) {
        // Frames outside the spline's time span have no camera-IMU reprojection.
        if (!entry.contains("error_cam_imu")) continue;
        const int camera = entry["camera_ind"].get<int>();
        for (const nlohmann::json& e : entry["error_cam_imu"]) {
            sum[camera] += e.get<double>();
            worst[camera] = std::max(worst[camera], e.get<double>());
            ++count[camera];
        }
    }
    for (int c = 0; c < 2; ++c) {
        // Each camera needs more than 1000 corners, with a mean under 0.6 px and a largest error
        // under 3 px.
        ASSERT_GT(count[c], 1000) << c;
        EXPECT_LT(sum[c] / count[c], 0.6) << c;
        EXPECT_LT(worst[c], 3.0) << c;
        std::cout << "camera " << c << ": camera-IMU reprojection error mean " << sum[c] / count[c] << " px, largest "
                  << worst[c] << " px over " << count[c] << " corners\n";
    }

    CommandLineParameters commandLine(0, nullptr, true);
    std::ifstream written(args.output);
    odometry::loadCalibrationJson(commandLine, written);
    ASSERT_EQ(commandLine.cameras.size(), 2u);
    for (std::size_t c = 0; c < 2; ++c) {
        SCOPED_TRACE(c);
        const auto& camera = commandLine.cameras[c];
        // T_i_c is inverted to give the same IMU-to-camera direction as imuToCamera.
        const Eigen::Matrix4d truth = scene.truth.T_i_c[c].matrix().inverse();
        // dR is the identity when the rotations agree. Its angle must stay under 0.2 degree and
        // the translation difference under 5 mm.
        const Eigen::Matrix3d dR = camera.imuToCamera.topLeftCorner<3, 3>() * truth.topLeftCorner<3, 3>().transpose();
        const double angle = Eigen::AngleAxisd(dR).angle() * 180 / M_PI;
        const double shift = (camera.imuToCamera.topRightCorner<3, 1>() - truth.topRightCorner<3, 1>()).norm();
        EXPECT_LT(angle, 0.2);
        EXPECT_LT(shift, 0.005);
        const Eigen::VectorXd p = scene.truth.intrinsics[c].parameter_vector();
        // The focal length must agree within 0.2% and principal point x within 1.5 px.
        EXPECT_NEAR(camera.focalLengthX, p[0], 2e-3 * p[0]);
        EXPECT_NEAR(camera.principalPointX, p[2], 1.5);
        // imuToCameraShiftSeconds = -(offset): the truth's offset is 3.2 ms.
        EXPECT_NEAR(camera.imuToCameraShiftSeconds, -3.2e-3, 1e-3);
        std::cout << "camera " << c << ": rotation error " << angle << " deg, translation error " << shift * 1e3
                  << " mm, time shift " << camera.imuToCameraShiftSeconds * 1e3 << " ms\n";
    }
    // Only the first three values of the truth's gyroscope bias are compared. The accelerometer
    // bias is only printed.
    EXPECT_LT((commandLine.parameters.gyroscopeAdditiveBias - scene.truth.gyro_bias.values.head<3>()).norm(), 0.005);
    std::cout << "gyroscope bias " << commandLine.parameters.gyroscopeAdditiveBias.transpose()
              << ", accelerometer bias " << commandLine.parameters.accelerometerAdditiveBias.transpose() << "\n";
}

// The rig and IMU of the synthetic odometry sequences (Brown-Conrady cameras
// with strong barrel distortion, 752 × 480): calibrated as four-coefficient
// radial-tangential cameras, the engine reads back the sequence's rig,
// distortion within 0.4 px over the whole image (the corners included).
TEST(CalibrationRun, SimulationRigRecording) {
    test::TempFolder folder, out;
    const test::CamImuScene scene = calibtool_test::writeImuRecording(
        folder.path(), 3.0, calibtool_test::simulationRigScene(), calibtool_test::simulationImuNoise());
    quorvane::calibration::Args args;
    args.dataset_path = folder.path();
    args.cam_model = "pinhole-radtan4";
    args.pattern_type = "aprilgrid-6x6";
    args.tag_size = 0.06f;
    args.opt_cam_time_offset = true;
    args.output = out / "calibration.json";
    std::string printed;
    const std::string result = calibration_run_test::runCapturing(args, printed);
    ASSERT_FALSE(result.empty());

    CommandLineParameters commandLine(0, nullptr, true);
    std::ifstream written(args.output);
    odometry::loadCalibrationJson(commandLine, written);
    const std::vector<api::CameraCalibration> rig = simulation::defaultStereoRig();
    ASSERT_EQ(commandLine.cameras.size(), rig.size());
    for (std::size_t c = 0; c < rig.size(); ++c) {
        SCOPED_TRACE(c);
        const api::CameraCalibration& camera = commandLine.cameras[c];
        EXPECT_EQ(camera.model, 2);
        EXPECT_EQ(camera.imageWidth, 752);
        ASSERT_EQ(camera.distortionCoefficients.size(), 8u);
        // A grid of rays through the truth's and the calibrated model, where
        // the truth's projection falls inside the image.
        Eigen::VectorXd values(12);
        // The 12 values are four intrinsics followed by the eight stored coefficients, in the
        // order radtanCamera is given them.
        values << camera.focalLengthX, camera.focalLengthY, camera.principalPointX, camera.principalPointY,
            Eigen::Map<const Eigen::VectorXd>(camera.distortionCoefficients.data(), 8);
        const calibcore::CameraModelVariant calibrated =
            calibtool_test::radtanCamera(std::vector<double>(values.data(), values.data() + values.size()));
        std::vector<Eigen::Vector4d> rays;
        // A grid of homogeneous rays on the z = 1 plane, 0.02 apart, with x in [-1.1, 1.1] and y
        // in [-0.7, 0.7] (about 111 x 71 rays).
        for (double y = -0.7; y <= 0.7; y += 0.02) {
            for (double x = -1.1; x <= 1.1; x += 0.02) rays.emplace_back(x, y, 1, 1);
        }
        std::vector<Eigen::Vector2d> expected, pixels;
        std::vector<bool> expectedValid, valid;
        scene.truth.intrinsics[c].project_points(rays, Eigen::Matrix4d::Identity(), expected, expectedValid);
        calibrated.project_points(rays, Eigen::Matrix4d::Identity(), pixels, valid);
        double largest = 0;
        int inside = 0;
        for (std::size_t i = 0; i < rays.size(); ++i) {
            const Eigen::Vector2d& e = expected[i];
            // Rays the truth cannot project, or projects outside the 752 x 480 image, are skipped.
            // Every remaining ray must also project through the calibrated model.
            if (!expectedValid[i] || e.x() < 0 || e.y() < 0 || e.x() >= 752 || e.y() >= 480) continue;
            ++inside;
            ASSERT_TRUE(valid[i]);
            largest = std::max(largest, (pixels[i] - e).norm());
        }
        EXPECT_GT(inside, 1000);
        EXPECT_LT(largest, 0.4);
        // delta is the identity when the transforms agree. The rotation must be within 0.05
        // degree, the translation within 2 mm, and the time shift within 0.2 ms of zero.
        const Eigen::Matrix4d delta = camera.imuToCamera * rig[c].imuToCamera.inverse();
        const Eigen::Matrix3d rotation = delta.topLeftCorner<3, 3>();
        EXPECT_LT(Eigen::AngleAxisd(rotation).angle() * 180 / M_PI, 0.05);
        const Eigen::Vector3d translation = delta.topRightCorner<3, 1>();
        EXPECT_LT(translation.norm(), 0.002);
        EXPECT_NEAR(camera.imuToCameraShiftSeconds, 0, 2e-4);
        std::cout << "camera " << c << ": largest pixel difference " << largest << " px\n";
    }
    // Both bias norms must stay small: under 0.03 for the accelerometer and 0.001 for the
    // gyroscope.
    EXPECT_LT(commandLine.parameters.accelerometerAdditiveBias.norm(), 0.03);
    EXPECT_LT(commandLine.parameters.gyroscopeAdditiveBias.norm(), 0.001);
}

}  // namespace calibration_run_imu_test
}  // namespace
