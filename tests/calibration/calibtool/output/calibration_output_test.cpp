/*
 * Checks the calibration output step: calibrationToJson turns a Calibration<double> into the
 * engine's calibration.json object, writeCalibrationJson decides whether that object is printed,
 * written to the given output or written below the cache folder, and writeReport builds the
 * per-frame corner report. Helpers build camera models with known parameters and poses from an
 * angle and an axis, and matrixOf reads written 4×4 row lists back so they can be compared with
 * the inverse of T_i_c. Standard output and error are captured with googletest's internal capture
 * to pin the exact messages, and one test feeds the written JSON to the engine's own loader.
 */
#include "calibtool/output/calibration_output.hpp"

#include <cmath>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "calibration/calibcore/calibration/rig_dataset.hpp"
#include "common/temp_folder.hpp"
#include "parameters/calibration_json.hpp"
#include "parameters/command_line_parameters.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace quorvane::calibration;

// Fills every parameter with 0.01 × (index + 1), then overwrites the first four with fx = f, fy =
// f + 1, cx = 320, cy = 240. The first distortion value is therefore 0.05, and for count 12 the
// last is 0.12. count must be at least 4 for head<4>.
calibcore::CameraModelVariant model(const std::string& name, int count, double f = 300) {
    calibcore::CameraModelVariant camera = calibcore::camera_model_from_name(name);
    Eigen::VectorXd p(count);
    for (int k = 0; k < count; ++k) p[k] = 0.01 * (k + 1);
    p.head<4>() << f, f + 1, 320, 240;
    camera.set_parameter_vector(p);
    return camera;
}

// Rotation of `angle` radians about `axis` after normalising it, so axes such as {1, 2, 3} need
// not be unit length.
util::SE3 pose(double angle, const Eigen::Vector3d& axis, const Eigen::Vector3d& t) {
    return util::SE3(t, Eigen::Quaterniond(Eigen::AngleAxisd(angle, axis.normalized())));
}

// Two cameras, 640 × 480: radial-tangential and Kannala-Brandt.
calibcore::Calibration<double> twoCameras() {
    calibcore::Calibration<double> calib;
    calib.intrinsics = {model("pinhole-radtan8", 12), model("kb4", 8)};
    calib.resolution = {{640, 480}, {640, 480}};
    calib.T_i_c = {pose(0.1, {1, 2, 3}, {0.01, 0.02, -0.03}), pose(0.2, {-1, 0.5, 2}, {0.11, 0.0, 0.01})};
    return calib;
}

std::string readAll(const fs::path& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// Reads a JSON list of four rows of four numbers, row r and column c. at() throws on a short row,
// so a malformed matrix fails the test instead of being read past its end.
Eigen::Matrix4d matrixOf(const json& rows) {
    Eigen::Matrix4d m;
    for (int r = 0; r < 4; ++r) {
        for (int c = 0; c < 4; ++c) m(r, c) = rows.at(r).at(c).get<double>();
    }
    return m;
}

// Six models with their parameter counts. pinhole-radtan8 with 12 must be written as brown-conrady
// with 8 coefficients, kb4 with 8 as kannala-brandt4 with 4, and ds with 6 as doublesphere with 2.
// pinhole gets none, kb18 with 22 becomes kannala-brandt18 with 18, and eucm has no file form.
TEST(CalibrationOutput, CameraModelsAndTheirFileForm) {
    calibcore::Calibration<double> calib;
    calib.intrinsics = {model("pinhole-radtan8", 12), model("kb4", 8), model("ds", 6), model("pinhole", 4),
        model("eucm", 6), model("kb18", 22)};
    calib.resolution.assign(6, Eigen::Vector2i(640, 480));
    calib.T_i_c.assign(6, util::SE3());
    testing::internal::CaptureStderr();
    // With no kept calibration, no IMU calibration and a zero shift, the cameras carry no
    // imuToCameraShiftSeconds and the object has no gyroscope or accelerometer block, as checked
    // below.
    const json out = calibrationToJson(calib, nullptr, nullptr, 0.0);
    // Only eucm fails to convert, so exactly one message line appears and the other five convert
    // silently.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Camera model conversion not supported: eucm\n");
    const json& cams = out.at("cameras");
    ASSERT_EQ(cams.size(), 6u);
    // Expected model name and coefficient count per camera. "" stands for eucm, whose model reads
    // as empty through value("model", ""), and a count of 0 means the coefficients key must be
    // absent.
    const std::vector<std::pair<std::string, std::size_t>> expected = {{"brown-conrady", 8}, {"kannala-brandt4", 4},
        {"doublesphere", 2}, {"pinhole", 0}, {"", 0}, {"kannala-brandt18", 18}};
    for (std::size_t i = 0; i < cams.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(cams[i].value("model", ""), expected[i].first);
        EXPECT_EQ(cams[i].contains("distortionCoefficients"), expected[i].second > 0);
        if (expected[i].second > 0) {
            ASSERT_EQ(cams[i]["distortionCoefficients"].size(), expected[i].second);
            // Coefficients start at parameter index 4, which model() set to 0.01 × 5 = 0.05, so
            // the fx, fy, cx, cy prefix must not be copied into them.
            EXPECT_DOUBLE_EQ(cams[i]["distortionCoefficients"][0].get<double>(), 0.05);  // p4
        }
        EXPECT_EQ(cams[i]["focalLengthX"], 300.0);
        EXPECT_EQ(cams[i]["focalLengthY"], 301.0);
        EXPECT_EQ(cams[i]["principalPointX"], 320.0);
        EXPECT_EQ(cams[i]["imageWidth"], 640);
        EXPECT_EQ(cams[i]["imageHeight"], 480);
        EXPECT_FALSE(cams[i].contains("imuToCameraShiftSeconds"));
    }
    EXPECT_FALSE(out.contains("gyroscope") || out.contains("accelerometer"));
}

TEST(CalibrationOutput, ExtrinsicsTimeShiftAndBiases) {
    calibcore::Calibration<double> calib = twoCameras();
    calib.cam_time_offset_ns = 5'000'000;
    calib.gyro_bias.values.head<3>() << 0.1, -0.2, 0.3;
    calib.accel_bias.values.head<3>() << -0.5, 0.25, 1.0;
    calib.accel_bias.values[3] = 9;  // a scale term: not written

    // With &calib as the third argument the IMU blocks are written from its biases, and -0.025
    // becomes every camera's imuToCameraShiftSeconds.
    const json plain = calibrationToJson(calib, nullptr, &calib, -0.025);
    for (int i = 0; i < 2; ++i) {
        const Eigen::Matrix4d written = matrixOf(plain["cameras"][i]["imuToCamera"]);
        // imuToCamera is the inverse of T_i_c, and its bottom row must be exactly 0 0 0 1.
        EXPECT_LT((written - calib.T_i_c[i].matrix().inverse()).norm(), 1e-12);
        EXPECT_EQ(written.row(3), Eigen::RowVector4d(0, 0, 0, 1));
        EXPECT_EQ(plain["cameras"][i]["imuToCameraShiftSeconds"], -0.025);
    }
    // Only the first three values of each bias vector become additiveBias, so the 9 at
    // accelerometer index 3 is left out.
    EXPECT_EQ(plain["gyroscope"], json({{"additiveBias", {0.1, -0.2, 0.3}}}));
    EXPECT_EQ(plain["accelerometer"], json({{"additiveBias", {-0.5, 0.25, 1.0}}}));
    // Keys in byte order.
    const std::string text = plain.dump(4);
    // nlohmann::json's default object keeps its keys sorted, so accelerometer, cameras and
    // gyroscope appear in that order in the dump.
    EXPECT_LT(text.find("\"accelerometer\""), text.find("\"cameras\""));
    EXPECT_LT(text.find("\"cameras\""), text.find("\"gyroscope\""));

    // Kept extrinsics: camera-to-camera from the kept record, camera 0 to the
    // IMU from the final one.
    calibcore::Calibration<double> kept = twoCameras();
    kept.T_i_c[1] = pose(0.3, {0, 1, 0}, {0.2, 0.1, 0});
    const json composite = calibrationToJson(calib, &kept, nullptr, 0.0);
    const Eigen::Matrix4d c0_T_i = matrixOf(composite["cameras"][0]["imuToCamera"]);
    const Eigen::Matrix4d c1_T_i = matrixOf(composite["cameras"][1]["imuToCamera"]);
    EXPECT_LT((c0_T_i - calib.T_i_c[0].matrix().inverse()).norm(), 1e-12);
    // Camera 1 relative to camera 0 as written, c1_T_i · i_T_c0, must equal kept's inverse T_i_c1
    // times T_i_c0. Camera 0 on its own matches the final calibration.
    EXPECT_LT((c1_T_i * c0_T_i.inverse() - kept.T_i_c[1].matrix().inverse() * kept.T_i_c[0].matrix()).norm(), 1e-12);

    // writeCalibrationJson: shift = -(offset + shift_frame_timestamps_seconds).
    Args args;
    // With cam_time_offset_ns 5,000,000 (0.005 s) and this 0.02 s, the expected shift is -(0.005 +
    // 0.02) = -0.025. EXPECT_NEAR allows for the rounding of that sum.
    args.shift_frame_timestamps_seconds = 0.02;
    testing::internal::CaptureStdout();
    const json written = writeCalibrationJson(args, calib, nullptr, nullptr);
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_NEAR(written["cameras"][1]["imuToCameraShiftSeconds"].get<double>(), -0.025, 1e-15);
    // With neither an output path nor a cache path, the result is only printed, after a blank line
    // and a heading.
    EXPECT_EQ(printed, "\nCalibration result:\n" + written.dump(4) + "\n");
}

TEST(CalibrationOutput, PoseMatrixAgainstEigen) {
    // Identity, a turn of 2.5 rad about an unnormalised axis and a negative turn about z.
    // poseToMatrixJson must write the same 4×4 matrix as SE3::matrix(), row by row.
    for (const util::SE3& p : {util::SE3(), pose(2.5, {1, -1, 0.2}, {1, 2, 3}), pose(-0.7, {0, 0, 1}, {0, -4, 0.5})}) {
        EXPECT_LT((matrixOf(poseToMatrixJson(p)) - p.matrix()).norm(), 1e-14);
    }
}

TEST(CalibrationOutput, WhereCalibrationJsonGoes) {
    test::TempFolder temp;
    const fs::path folder = temp.path();
    const calibcore::Calibration<double> calib = twoCameras();
    Args args;
    args.output = (folder / "out.json").string();
    args.cache_path = (folder / "cache").string() + "/";
    testing::internal::CaptureStdout();
    const json object = writeCalibrationJson(args, calib, nullptr, nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "\nCalibration written to: " + args.output + "\n");
    EXPECT_EQ(readAll(args.output), object.dump(4) + "\n");
    // With an output path given, the cache folder is not created.
    EXPECT_FALSE(fs::exists(folder / "cache"));

    // Only the cache folder (which the driver created, with its "/").
    fs::create_directory(folder / "cache");
    args.output.clear();
    testing::internal::CaptureStdout();
    writeCalibrationJson(args, calib, nullptr, nullptr);
    // The cache path already ends in "/", so appending "/output/calibration.json" yields the
    // double slash pinned below. Only cache itself was created here, so writeCalibrationJson makes
    // the output subfolder.
    const std::string path = args.cache_path + "/output/calibration.json";
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "\nCalibration written to: " + path + "\n");
    EXPECT_NE(path.find("cache//output"), std::string::npos);
    EXPECT_EQ(readAll(path), object.dump(4) + "\n");

    // A file that cannot be written is an error, not a success message.
    args.output = (folder / "missing" / "out.json").string();
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    // The parent folder does not exist, so the write fails. The result is a runtime_error, nothing
    // on standard output and one ERROR line naming the path.
    EXPECT_THROW(writeCalibrationJson(args, calib, nullptr, nullptr), std::runtime_error);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Quorvane ERROR: Could not write " + args.output + "\n");
}

TEST(CalibrationOutput, TheEngineReadsTheWrittenCalibration) {
    calibcore::Calibration<double> calib = twoCameras();
    calib.gyro_bias.values.head<3>() << 0.01, 0.02, 0.03;
    calib.accel_bias.values.head<3>() << 0.1, 0.2, 0.3;
    // Written with a 0.004 s shift and nonzero biases, then parsed by
    // odometry::loadCalibrationJson from the dump(4) text, as a file would be.
    const json object = calibrationToJson(calib, nullptr, &calib, 0.004);
    CommandLineParameters commandLine(0, nullptr, true);
    std::istringstream stream(object.dump(4) + "\n");
    odometry::loadCalibrationJson(commandLine, stream);
    ASSERT_EQ(commandLine.cameras.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        const auto& camera = commandLine.cameras[i];
        EXPECT_LT((camera.imuToCamera - calib.T_i_c[i].matrix().inverse()).norm(), 1e-9);
        const Eigen::VectorXd p = calib.intrinsics[i].parameter_vector();
        EXPECT_EQ(camera.focalLengthX, p[0]);
        EXPECT_EQ(camera.principalPointY, p[3]);
        EXPECT_EQ(camera.imageWidth, 640);
        EXPECT_EQ(camera.imuToCameraShiftSeconds, 0.004);
        // 8 coefficients for the radial-tangential camera and 4 for kb4, matching the conversion
        // in the first test.
        EXPECT_EQ(camera.distortionCoefficients.size(), i == 0 ? 8u : 4u);
    }
    EXPECT_EQ(commandLine.parameters.gyroscopeAdditiveBias, Eigen::Vector3d(0.01, 0.02, 0.03));
    EXPECT_EQ(commandLine.parameters.accelerometerAdditiveBias, Eigen::Vector3d(0.1, 0.2, 0.3));
}

TEST(CalibrationOutput, FieldOfView) {
    calibcore::Calibration<double> calib;
    calib.intrinsics = {
        calibcore::CameraModelVariant(calibcore::PinholeCamera<double>(Eigen::Vector4d(320, 320, 320, 240)))};
    calib.resolution = {{640, 480}};
    // Pinhole with fx = fy = 320, cx = 320, cy = 240 on 640 × 480 gives hfov = 2·atan(320/320) =
    // 90° and vfov = 2·atan(240/320) ≈ 73.7°. The diagonal uses the half-diagonal 400 = √(320² +
    // 240²), giving 2·atan(400/320) ≈ 102.7°.
    const json fov = fieldOfViewDegrees(calib, 0);
    EXPECT_NEAR(fov["hfov_degrees"].get<double>(), 90.0, 1e-12);
    EXPECT_NEAR(fov["vfov_degrees"].get<double>(), 2 * std::atan(240.0 / 320) * 180 / M_PI, 1e-12);
    EXPECT_NEAR(fov["dfov_degrees"].get<double>(), 2 * std::atan(400.0 / 320) * 180 / M_PI, 1e-12);
    // Only camera index 0 exists, so index 1 throws std::out_of_range.
    EXPECT_THROW(fieldOfViewDegrees(calib, 1), std::out_of_range);
}

TEST(CalibrationOutput, Report) {
    test::TempFolder temp;
    const fs::path folder = temp.path();
    test::RigDataset dataset(3, 2, 640, 480);
    calibcore::Calibration<double> calib = twoCameras();
    ReportCornerMap corners;
    ReportCorners full;
    full.corner_ids = {2, 0};
    full.corner_radii = {2, 2};
    full.corner_positions = {{10, 20}, {30, 40}};
    // Reprojections are indexed by corner id: id 2 → (10, 21) and id 0 → (33, 44). For detections
    // (10, 20) and (30, 40) the errors are therefore 1 and √(3² + 4²) = 5, as checked below.
    full.reprojected_cam = {{33, 44}, {0, 0}, {10, 21}};
    // Keys are (frame time, camera index), and the report gives each entry the frame index whose
    // dataset time matches.
    corners[{dataset.time(0), 1}] = full;
    corners[{dataset.time(2), 0}] = full;
    ReportCorners unprojected = full;
    unprojected.reprojected_cam.clear();
    corners[{dataset.time(1), 0}] = unprojected;      // no camera-phase reprojections: no entry
    corners[{dataset.time(1), 1}] = ReportCorners();  // no corners: no entry

    Args args;
    args.dataset_path = "/data/rec";
    args.cam_model = "pinhole-radtan8,kb4";
    args.report_path = (folder / "report.json").string();
    args.base_calibration_path = (folder / "base.json").string();
    // Base calibration file whose content must reappear unchanged under base_calibration.
    std::ofstream(args.base_calibration_path) << R"({"imuToOutput": [[1]]})";
    testing::internal::CaptureStdout();
    const json report = writeReport(args, dataset, calib, corners);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(readAll(args.report_path), report.dump(4) + "\n");
    EXPECT_EQ(report["base_calibration"]["imuToOutput"][0][0], 1);
    EXPECT_EQ(report["dataset_path"], "/data/rec");
    EXPECT_EQ(report["cam_model"], "pinhole-radtan8,kb4");
    EXPECT_EQ(report["cameras"].size(), 2u);
    EXPECT_TRUE(std::regex_match(report["date"].get<std::string>(), std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")));
    const std::string text = report.dump();
    // Each key must appear after the previous one in the compact dump, so the report's top-level
    // keys come out sorted.
    std::size_t last = 0;
    for (const char* key :
        {"\"base_calibration\"", "\"cam_model\"", "\"cameras\"", "\"data\"", "\"dataset_path\"", "\"date\""}) {
        const std::size_t at = text.find(key);
        EXPECT_GT(at, last) << key;
        last = at;
    }

    const json& data = report["data"];
    ASSERT_EQ(data.size(), 2u);  // frame 0 camera 1, frame 2 camera 0, in frame order
    EXPECT_EQ(data[0]["frame_ind"], 0u);
    EXPECT_EQ(data[0]["camera_ind"], 1u);
    EXPECT_EQ(data[1]["frame_ind"], 2u);
    EXPECT_EQ(data[1]["camera_ind"], 0u);
    EXPECT_DOUBLE_EQ(data[1]["time"].get<double>(), 1.1);
    EXPECT_EQ(data[0]["corner_ids"], json({2, 0}));
    EXPECT_EQ(data[0]["detected_px"], json({10.0, 30.0}));
    EXPECT_EQ(data[0]["detected_py"], json({20.0, 40.0}));
    EXPECT_EQ(data[0]["reprojected_cam_px"], json({10.0, 33.0}));
    EXPECT_EQ(data[0]["reprojected_cam_py"], json({21.0, 44.0}));
    EXPECT_EQ(data[0]["error_cam"], json({1.0, 5.0}));
    EXPECT_FALSE(data[0].contains("reprojected_cam_imu_px") || data[0].contains("error_cam_imu"));

    // Camera-IMU reprojections add their three lists; no report path: no file.
    for (auto& entry : corners) entry.second.reprojected_cam_imu = {{30, 40}, {0, 0}, {13, 24}};
    args.report_path.clear();
    args.base_calibration_path.clear();
    const json with_imu = writeReport(args, dataset, calib, corners);
    // Without a base calibration path, the report has no base_calibration key.
    EXPECT_FALSE(with_imu.contains("base_calibration"));
    EXPECT_EQ(with_imu["data"][0]["error_cam_imu"], json({5.0, 0.0}));
    EXPECT_EQ(with_imu["data"][0]["reprojected_cam_imu_px"], json({13.0, 30.0}));

    // A corner id beyond the reprojections is out of range.
    corners[{dataset.time(0), 1}].corner_ids = {7, 0};
    EXPECT_THROW(writeReport(args, dataset, calib, corners), std::out_of_range);
}

}  // namespace
