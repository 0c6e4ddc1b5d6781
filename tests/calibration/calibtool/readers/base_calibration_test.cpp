// The base calibration reader on calibration.json files as the engine, the
// device plug-in and the calibration tool write them: models and parameters,
// transforms, IMU values, and the reports of what it cannot read.
#include <gtest/gtest.h>

#include <opencv2/calib3d.hpp>

#include <nlohmann/json.hpp>

#include "calibtool/readers/base_calibration.hpp"
#include "common/temp_folder.hpp"
#include "simulation/camera_rig.hpp"

namespace {

namespace calibration = quorvane::calibration;
using Json = nlohmann::json;
using Calib = calibcore::Calibration<double>;

// Writes `text` as calibration.json in a fresh temporary folder and reads it into a
// default-constructed Calib. Anything the file does not set keeps Calib's defaults, such as the
// imu_update_rate of 200 checked below.
Calib readText(const std::string& text) {
    test::TempFolder folder;
    Calib calib;
    calibration::readBaseCalibration(folder.write("calibration.json", text), calib);
    return calib;
}

// The tool's error message of reading `text`, and what went to standard error.
std::pair<std::string, std::string> readError(const std::string& text) {
    // Standard error is captured before reading so the tool's ERROR line is collected. "(no
    // exception)" remains the message when the read succeeds, so a missing throw shows up as a
    // mismatch. Catching std::exception also catches the JSON library's own errors.
    testing::internal::CaptureStderr();
    std::string message = "(no exception)";
    try {
        readText(text);
    } catch (const std::exception& e) {
        message = e.what();
    }
    return {message, testing::internal::GetCapturedStderr()};
}

Json identityRows() { return Json::parse("[[1,0,0,0],[0,1,0,0],[0,0,1,0],[0,0,0,1]]"); }

// A camera in the file's form with fx 400, fy 401, cx 320, cy 240 and an identity imuToCamera, but
// no image size. distortionCoefficients is left out when the list is empty, which is how the
// missing-field cases are made.
Json camera(const std::string& model, std::vector<double> coefficients) {
    Json c = {{"model", model}, {"focalLengthX", 400.0}, {"focalLengthY", 401.0}, {"principalPointX", 320.0},
        {"principalPointY", 240.0}, {"imuToCamera", identityRows()}};
    if (!coefficients.empty()) c["distortionCoefficients"] = coefficients;
    return c;
}

// Root object holding only the cameras list, as compact JSON.
std::string withCameras(const std::vector<Json>& cameras) { return Json{{"cameras", cameras}}.dump(); }

// The engine's own writer (the simulated rig of the end-to-end runs): two
// Brown-Conrady cameras with 8 coefficients. Projections agree with OpenCV's
// rational model of the same coefficients.
TEST(BaseCalibration, ReadsTheEnginesCalibrationJson) {
    const auto rig = simulation::defaultStereoRig();
    // The file as simulation::calibrationJson writes it for the default stereo rig.
    const Calib calib = readText(simulation::calibrationJson(rig));
    ASSERT_EQ(calib.intrinsics.size(), 2u);
    ASSERT_EQ(calib.T_i_c.size(), 2u);
    EXPECT_TRUE(calib.vignette.empty());
    for (std::size_t c = 0; c < 2; ++c) {
        const calibcore::CameraModelVariant& model = calib.intrinsics[c];
        EXPECT_EQ(model.model_name(), "pinhole-radtan8");
        EXPECT_EQ(model.active_parameter_count, -1);
        const auto& in = rig[c];
        Eigen::VectorXd expected(12);
        expected << in.focalLengthX, in.focalLengthY, in.principalPointX, in.principalPointY,
            in.distortionCoefficients[0], in.distortionCoefficients[1], in.distortionCoefficients[2],
            in.distortionCoefficients[3], in.distortionCoefficients[4], in.distortionCoefficients[5],
            in.distortionCoefficients[6], in.distortionCoefficients[7];
        // The 12-vector is fx, fy, cx, cy followed by the eight coefficients in file order,
        // unchanged.
        EXPECT_EQ(model.parameter_vector(), expected);
        const util::SE3 pose = simulation::imuToCameraPose(in);
        EXPECT_LT((calib.T_i_c[c].matrix() - pose.matrix()).norm(), 1e-12) << "camera " << c;

        const std::vector<Eigen::Vector4d> points = {{0.1, -0.2, 1, 1}, {-0.5, 0.3, 2, 1}, {0.3, 0.25, 0.8, 1}};
        std::vector<Eigen::Vector2d> pixels;
        std::vector<bool> valid;
        // The points are already in camera coordinates (identity pose), so the model's projection
        // can be compared with cv::projectPoints at zero rotation and translation. Eight
        // coefficients select OpenCV's rational model k1, k2, p1, p2, k3, k4, k5, k6.
        model.project_points(points, Eigen::Matrix4d::Identity(), pixels, valid);
        std::vector<cv::Point3d> cvPoints;
        for (const auto& p : points) cvPoints.emplace_back(p.x(), p.y(), p.z());
        const cv::Matx33d K(in.focalLengthX, 0, in.principalPointX, 0, in.focalLengthY, in.principalPointY, 0, 0, 1);
        std::vector<cv::Point2d> reference;
        cv::projectPoints(cvPoints, cv::Vec3d(0, 0, 0), cv::Vec3d(0, 0, 0), K, in.distortionCoefficients, reference);
        for (std::size_t i = 0; i < points.size(); ++i) {
            EXPECT_TRUE(valid[i]) << i;
            EXPECT_NEAR(pixels[i].x(), reference[i].x, 1e-9) << i;
            EXPECT_NEAR(pixels[i].y(), reference[i].y, 1e-9) << i;
        }
    }
    EXPECT_LT((calib.T_i_o.matrix() - calib.T_i_c[0].matrix()).norm(), 1e-15) << "no imuToOutput: camera 0's pose";
    EXPECT_EQ(calib.imu_update_rate, 200) << "untouched without a gyroscope block";
}

// The device plug-in writes compact JSON with 6 significant digits: pinhole
// cameras when rectified, else Brown-Conrady with 14 coefficients, which the
// tool cannot start from.
TEST(BaseCalibration, DevicePluginStyles) {
    const std::string rectified =
        R"({"cameras":[{"focalLengthX":451.5,"focalLengthY":451.5,"principalPointX":319.75,"principalPointY":200.25,)"
        R"("imageWidth":640,"imageHeight":400,"imuToCamera":[[0,-1,0,0.0075],[1,0,0,0.03],[0,0,1,-0.005],[0,0,0,1]],)"
        R"("model":"pinhole"},{"focalLengthX":451.5,"focalLengthY":451.5,"principalPointX":319.75,)"
        R"("principalPointY":200.25,"imageWidth":640,"imageHeight":400,)"
        R"("imuToCamera":[[0,-1,0,-0.0675],[1,0,0,0.03],[0,0,1,-0.005],[0,0,0,1]],"model":"pinhole"}],)"
        R"("auxiliary":[{"focalLengthX":1000,"model":"brown-conrady"}]})";
    // The auxiliary entry is not one of the cameras, so two intrinsics result.
    const Calib calib = readText(rectified);
    ASSERT_EQ(calib.intrinsics.size(), 2u);
    EXPECT_EQ(calib.intrinsics[1].model_name(), "pinhole");
    EXPECT_EQ(calib.intrinsics[1].parameter_vector(), Eigen::Vector4d(451.5, 451.5, 319.75, 200.25));
    // imuToCamera maps IMU to camera coordinates; its inverse maps the camera
    // origin to the IMU point R^T(-t).
    EXPECT_LT((calib.T_i_c[1].translation - Eigen::Vector3d(-0.03, -0.0675, 0.005)).norm(), 1e-15);

    Json unrectified = Json::parse(rectified);
    for (Json& c : unrectified["cameras"]) {
        c["model"] = "brown-conrady";
        // Fourteen zero coefficients, the unrectified form, where brown-conrady takes eight.
        c["distortionCoefficients"] = std::vector<double>(14, 0.0);
    }
    const auto error = readError(unrectified.dump());
    // The thrown text is the message prefixed by "Quorvane ", and the same message goes to
    // standard error after "Quorvane ERROR: ".
    EXPECT_EQ(error.first, "Quorvane Array `distortionCoefficients` length is 14, expected 8.");
    EXPECT_EQ(error.second, "Quorvane ERROR: Array `distortionCoefficients` length is 14, expected 8.\n");
}

// The calibration tool's own output (sorted keys, 4-space indentation):
// "doublesphere" with xi and alpha as its two coefficients reads back.
TEST(BaseCalibration, CalibrationToolStyleReadsBack) {
    // For doublesphere the two coefficients are xi then alpha, which follow the four intrinsics in
    // the parameter vector.
    Json ds = camera("doublesphere", {-0.2, 0.6});
    Json kb4 = camera("kannala-brandt4", {0.1, 0.01, -0.001, 0.0001});
    Json pinhole = camera("pinhole", {});
    for (Json* c : {&ds, &kb4, &pinhole}) {
        (*c)["imageWidth"] = 640;
        (*c)["imageHeight"] = 480;
        (*c)["imuToCameraShiftSeconds"] = 0.002;
    }
    const Json root = {{"cameras", {ds, kb4, pinhole}}, {"gyroscope", {{"additiveBias", {0.1, 0.2, 0.3}}}},
        {"accelerometer", {{"additiveBias", {0.1, 0.2, 0.3}}}}};
    testing::internal::CaptureStderr();
    // Pretty-printed with a trailing newline, as the tool writes its result.
    const Calib calib = readText(root.dump(4) + "\n");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "no warning for the tool's own double-sphere form";
    ASSERT_EQ(calib.intrinsics.size(), 3u);
    EXPECT_EQ(calib.intrinsics[0].model_name(), "ds");
    Eigen::VectorXd dsExpected(6);
    dsExpected << 400, 401, 320, 240, -0.2, 0.6;
    EXPECT_EQ(calib.intrinsics[0].parameter_vector(), dsExpected);
    EXPECT_EQ(calib.intrinsics[1].model_name(), "kb4");
    // The four kannala-brandt4 coefficients follow the intrinsics in file order.
    EXPECT_EQ(calib.intrinsics[1].parameter_vector().tail<4>(), Eigen::Vector4d(0.1, 0.01, -0.001, 0.0001));
    EXPECT_EQ(calib.intrinsics[2].model_name(), "pinhole");
    // No updateRate in the gyroscope block, so the default of 200 stays.
    EXPECT_EQ(calib.imu_update_rate, 200);
    EXPECT_EQ(calib.gyro_bias.values, Calib().gyro_bias.values) << "additiveBias is not read";
}

TEST(BaseCalibration, ModelsAndTheirRequirements) {
    struct Case {
        const char* name;
        Json camera;
        std::string error;    // empty: reads
        std::string warning;  // on standard error when reading
        const char* model;
    };
    // Named xi and alpha next to three coefficients: the read uses the named values and warns that
    // the coefficients are ignored.
    Json dsNamed = camera("doublesphere", {1, 2, 3});
    dsNamed["xi"] = -0.1;
    dsNamed["alpha"] = 0.55;
    Json kbNoCy = camera("kannala-brandt4", {0, 0, 0, 0});
    kbNoCy.erase("principalPointY");
    Json dsNoXi = camera("doublesphere", {});
    dsNoXi["alpha"] = 0.5;
    Json pinholeString = camera("pinhole", {});
    // A number given as a string.
    pinholeString["focalLengthX"] = "400";
    // File names accepted: brown-conrady and pinhole-radtan8 with exactly 8 coefficients,
    // kannala-brandt18 with 18, kannala-brandt4, pinhole and doublesphere. The short internal
    // names kb4 and ds, as well as eucm, ucm and omnidir, are unknown models in a file, even
    // though kannala-brandt4 and doublesphere read back as kb4 and ds.
    const Case cases[] = {
        {"brown-conrady, 8", camera("brown-conrady", {0.1, 0.01, 0, 0, 0, 0, 0, 0}), "", "", "pinhole-radtan8"},
        {"pinhole-radtan8, 8", camera("pinhole-radtan8", {0.1, 0.01, 0, 0, 0, 0, 0, 0}), "", "", "pinhole-radtan8"},
        {"brown-conrady, 7", camera("brown-conrady", {0, 0, 0, 0, 0, 0, 0}),
            "Array `distortionCoefficients` length is 7, expected 8.", "", nullptr},
        {"kannala-brandt18, 18", camera("kannala-brandt18", std::vector<double>(18, 0.01)), "", "", "kb18"},
        {"kannala-brandt4 without coefficients", camera("kannala-brandt4", {}),
            "Calibration is missing field `distortionCoefficients`", "", nullptr},
        {"kannala-brandt4 without principalPointY", kbNoCy, "Calibration is missing field `principalPointY`", "",
            nullptr},
        {"pinhole with coefficients", camera("pinhole", {0.1, 0.2}), "",
            "Quorvane WARN: Pinhole model distortion coefficients will be ignored.\n", "pinhole"},
        {"doublesphere with xi, alpha and coefficients", dsNamed, "",
            "Quorvane WARN: Doublesphere model distortion coefficients will be ignored.\n", "ds"},
        {"doublesphere without xi", dsNoXi, "Calibration is missing field `xi`", "", nullptr},
        {"kb4 (a short name)", camera("kb4", {0, 0, 0, 0}), "Unknown camera model: kb4", "", nullptr},
        {"ds", camera("ds", {0, 0}), "Unknown camera model: ds", "", nullptr},
        {"eucm", camera("eucm", {}), "Unknown camera model: eucm", "", nullptr},
        {"ucm", camera("ucm", {}), "Unknown camera model: ucm", "", nullptr},
        {"omnidir", camera("omnidir", {}), "Unknown camera model: omnidir", "", nullptr},
    };
    // A case expecting an error but reading fine fails at the first check. A case expecting a read
    // but throwing fails because the thrown text differs from "Quorvane " alone. Warnings printed
    // before an error come ahead of its ERROR line on standard error.
    for (const Case& c : cases) {
        testing::internal::CaptureStderr();
        try {
            const Calib calib = readText(withCameras({c.camera}));
            const std::string stderrText = testing::internal::GetCapturedStderr();
            EXPECT_TRUE(c.error.empty()) << c.name << " read";
            ASSERT_EQ(calib.intrinsics.size(), 1u) << c.name;
            EXPECT_EQ(calib.intrinsics[0].model_name(), c.model) << c.name;
            EXPECT_EQ(stderrText, c.warning) << c.name;
        } catch (const std::runtime_error& e) {
            const std::string stderrText = testing::internal::GetCapturedStderr();
            EXPECT_EQ(e.what(), "Quorvane " + c.error) << c.name;
            EXPECT_EQ(stderrText, c.warning + "Quorvane ERROR: " + c.error + "\n") << c.name;
        }
    }
    // Captured only so the ignored-coefficients warning stays out of the test log; the text is
    // discarded.
    testing::internal::CaptureStderr();
    EXPECT_EQ(readText(withCameras({dsNamed})).intrinsics[0].parameter_vector().tail<2>(), Eigen::Vector2d(-0.1, 0.55))
        << "named xi and alpha win over coefficients";
    testing::internal::GetCapturedStderr();
    // A string where a number belongs, and a camera without a model, surface as the JSON library's
    // exceptions rather than the tool's runtime_error naming the field.
    EXPECT_THROW(readText(withCameras({pinholeString})), nlohmann::json::type_error);
    Json noModel = camera("pinhole", {});
    noModel.erase("model");
    EXPECT_THROW(readText(withCameras({noModel})), nlohmann::json::exception);
}

TEST(BaseCalibration, TransformsAreInvertedAndTheirRotationOrthonormalised) {
    Json c = camera("pinhole", {});
    c["imuToCamera"] = Json::parse("[[1,0,0,0.1],[0,1,0,0],[0,0,1,0],[0,0,0,1]]");
    // Identity rotation with t = (0.1, 0, 0), so inverting gives the translation (-0.1, 0, 0).
    EXPECT_LT((readText(withCameras({c})).T_i_c[0].translation - Eigen::Vector3d(-0.1, 0, 0)).norm(), 1e-15);

    // A rotation block scaled by 1.01 comes back as a rotation near it (the
    // normalised trace-method quaternion of the scaled block); the
    // translation is -R^T t of the block as read.
    const Eigen::Matrix3d R = Eigen::AngleAxisd(0.7, Eigen::Vector3d(1, 2, 3).normalized()).toRotationMatrix();
    const Eigen::Vector3d t(0.3, -0.2, 0.05);
    Json rows = Json::array();
    // Every rotation entry is scaled by 1.01, so the columns stay orthogonal but have length 1.01
    // and the determinant is 1.01³.
    for (int r = 0; r < 3; ++r) rows.push_back({1.01 * R(r, 0), 1.01 * R(r, 1), 1.01 * R(r, 2), t(r)});
    rows.push_back({7, 7, 7, 7});  // the bottom row is not read
    c["imuToCamera"] = rows;
    Json root = {{"cameras", {c}}, {"imuToOutput", identityRows()}};
    // imuToOutput with identity rotation and translation x = 2, whose inverse has translation (-2,
    // 0, 0).
    root["imuToOutput"][0][3] = 2.0;
    const Calib calib = readText(root.dump());
    const Eigen::Matrix3d read = calib.T_i_c[0].rotationMatrix();
    EXPECT_LT((read.transpose() * read - Eigen::Matrix3d::Identity()).norm(), 1e-12);
    EXPECT_NEAR(read.determinant(), 1.0, 1e-12);
    EXPECT_LT((read - R.transpose()).norm(), 3e-3);
    EXPECT_LT((calib.T_i_c[0].translation - (-1.01 * R.transpose() * t)).norm(), 1e-12);
    EXPECT_LT((calib.T_i_o.translation - Eigen::Vector3d(-2, 0, 0)).norm(), 1e-15) << "imuToOutput, inverted";
}

// Files the run could not start from, refused naming the field: no camera,
// a camera without its pose (the lists would lose their alignment with the
// camera indices, or the output pose would have none to copy), and poses
// that are no rigid transforms (an all-zero matrix would start camera 1
// anywhere).
TEST(BaseCalibration, CamerasAndTheirPosesAreRequired) {
    Json bare = camera("pinhole", {});
    bare.erase("imuToCamera");
    const Json good = camera("pinhole", {});
    Json zero = camera("pinhole", {});
    zero["imuToCamera"] = Json::parse("[[0,0,0,0],[0,0,0,0],[0,0,0,0],[0,0,0,0]]");
    Json mirrored = camera("pinhole", {});
    // Negating one diagonal entry gives determinant -1: a reflection, not a rotation.
    mirrored["imuToCamera"][2][2] = -1;
    Json scaled = camera("pinhole", {});
    // Diagonal 2 in the rotation block: orthogonal directions, but not of unit length.
    for (int r = 0; r < 3; ++r) scaled["imuToCamera"][r][r] = 2.0;
    // A valid camera with an all-zero imuToOutput, so the rigidity check also covers the output
    // transform.
    const Json zeroOutput = {{"cameras", {good}}, {"imuToOutput", zero["imuToCamera"]}};
    const std::string notRigid = "` is not a rigid transform: its upper-left 3x3 block is not a rotation.";
    // An empty array and an empty object both count as listing no camera. The message names the
    // first camera without a pose by its index, whether it comes first or second.
    const std::pair<std::string, std::string> cases[] = {
        {"{}", "Calibration is missing field `cameras`"},
        {R"({"cameras":[]})", "Calibration field `cameras` lists no camera."},
        {R"({"cameras":{}})", "Calibration field `cameras` lists no camera."},
        {withCameras({bare}), "Calibration is missing field `cameras[0].imuToCamera`"},
        {withCameras({good, bare}), "Calibration is missing field `cameras[1].imuToCamera`"},
        {withCameras({bare, good}), "Calibration is missing field `cameras[0].imuToCamera`"},
        {withCameras({good, zero}), "Calibration field `cameras[1].imuToCamera" + notRigid},
        {withCameras({mirrored}), "Calibration field `cameras[0].imuToCamera" + notRigid},
        {withCameras({scaled}), "Calibration field `cameras[0].imuToCamera" + notRigid},
        {zeroOutput.dump(), "Calibration field `imuToOutput" + notRigid},
    };
    // Each file must be refused with the same message in the thrown text and in the ERROR line.
    for (const auto& [text, message] : cases) {
        const auto [thrown, printed] = readError(text);
        EXPECT_EQ(thrown, "Quorvane " + message) << text;
        EXPECT_EQ(printed, "Quorvane ERROR: " + message + "\n") << text;
    }
}

// Lists that would lose their alignment with the camera indices are refused.
TEST(BaseCalibration, PerCameraKeysAreGivenForAllCamerasOrNone) {
    const Json second = camera("pinhole", {});
    Json withVignette = camera("pinhole", {});
    // Three vignette knots on the second camera only.
    withVignette["vignette"] = {1.0, 0.9, 0.8};
    EXPECT_EQ(readError(withCameras({second, withVignette})).first,
        "Quorvane Calibration has `vignette` for some cameras only.");
    // Vignette on both cameras reads, with one entry per camera.
    const Calib calib = readText(withCameras({withVignette, withVignette}));
    ASSERT_EQ(calib.vignette.size(), 2u);
    // Knots are kept as given, with a spacing of 50 s (50,000,000,000 ns) starting at 0.
    EXPECT_EQ(calib.vignette[1].knots, std::deque<double>({1.0, 0.9, 0.8}));
    EXPECT_EQ(calib.vignette[1].spacing_ns, 50000000000);
    EXPECT_EQ(calib.vignette[1].start_ns, 0);
}

TEST(BaseCalibration, ImuBlocks) {
    const Json cameras = Json::array({camera("pinhole", {})});
    // Only noiseStd in the gyroscope block: it is read, while the update rate and bias std keep
    // their defaults.
    Calib calib = readText(Json{{"cameras", cameras}, {"gyroscope", {{"noiseStd", {1, 2, 3}}}}}.dump());
    EXPECT_EQ(calib.gyro_noise_std, Eigen::Vector3d(1, 2, 3));
    EXPECT_EQ(calib.imu_update_rate, 200) << "only noiseStd changes";
    EXPECT_EQ(calib.gyro_bias_std, Calib().gyro_bias_std);

    // Thirteen gyroscope values from 0.5 to 12.5 and nine accelerometer values from -0.5 to -8.5,
    // given as calibrationBias.
    std::vector<double> gyroBias(13), accelBias(9);
    for (std::size_t i = 0; i < gyroBias.size(); ++i) gyroBias[i] = 0.5 + i;
    for (std::size_t i = 0; i < accelBias.size(); ++i) accelBias[i] = -0.5 - i;
    calib = readText(Json{{"cameras", cameras},
        {"gyroscope", {{"updateRate", 400}, {"calibrationBias", gyroBias}, {"biasStd", {4, 5, 6}}}},
        {"accelerometer", {{"calibrationBias", accelBias}, {"biasStd", {7, 8, 9}}, {"noiseStd", {1, 1, 2}}}}}
                         .dump());
    EXPECT_EQ(calib.imu_update_rate, 400);
    for (int i = 0; i < 12; ++i) EXPECT_EQ(calib.gyro_bias.values[i], 0.5 + i) << "the 13th element is ignored";
    for (int i = 0; i < 9; ++i) EXPECT_EQ(calib.accel_bias.values[i], -0.5 - i);
    EXPECT_EQ(calib.gyro_bias_std, Eigen::Vector3d(4, 5, 6));
    EXPECT_EQ(calib.accel_bias_std, Eigen::Vector3d(7, 8, 9));
    EXPECT_EQ(calib.accel_noise_std, Eigen::Vector3d(1, 1, 2));

    // A noiseStd of two values, or a biasStd holding a string, throws the JSON library's
    // type_error instead of a tool message.
    EXPECT_THROW(
        readText(Json{{"cameras", cameras}, {"gyroscope", {{"noiseStd", {1, 2}}}}}.dump()), nlohmann::json::type_error);
    EXPECT_THROW(readText(Json{{"cameras", cameras}, {"accelerometer", {{"biasStd", {1, "2", 3}}}}}.dump()),
        nlohmann::json::type_error);
}

// Text that is not JSON, and a number beyond double's range, are the tool's
// errors naming the file and the field, not the JSON library's.
TEST(BaseCalibration, UnreadableTextNamesTheFileAndTheField) {
    const struct {
        const char* text;
        const char* reason;
    } cases[] = {
        {R"({"cameras":[{"focalLengthX":1e400}]})",
            "field `cameras[0].focalLengthX`: number overflow parsing '1e400' (beyond the range of a double)"},
        {R"({"cameras": [)", "not valid JSON (in or after field `cameras[0]`): parse error at line 1, column 14"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto [message, printed] = readError(c.text);
        // rfind at position 0 tests a prefix: the message must start with the tool's prefix
        // followed by the file's path, which begins with "/".
        EXPECT_EQ(message.rfind("Quorvane /", 0), 0u) << message;
        // The file name is followed by the reason, which names the field reached when the text
        // ended or the number overflowed.
        EXPECT_NE(message.find("/calibration.json: " + std::string(c.reason)), std::string::npos) << message;
        EXPECT_NE(printed.find("Quorvane ERROR: "), std::string::npos);
    }
}

}  // namespace
