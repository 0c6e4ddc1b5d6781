// The calibration.json reader: good files as a table of snippets with the
// values and warnings they must give, bad files with their exact errors, and
// the rotation checks.
#include "parameters/calibration_json.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <Eigen/Geometry>
#include <Eigen/LU>
#include <Eigen/SVD>

#include "parameters/command_line_parameters.hpp"

namespace {

// A 4x4 identity as JSON text, used wherever a transform must pass every rigidity check unchanged.
const std::string kIdentity4 = "[[1,0,0,0],[0,1,0,0],[0,0,1,0],[0,0,0,1]]";
// A camera with the fields that silence the warnings.
std::string camera(const std::string& model, const std::string& extra = "") {
    // Builds one camera object that carries focal lengths and image size, the fields whose absence
    // triggers warnings. extra is spliced in before the closing brace, so it must begin with a
    // comma, e.g. R"(, "x": 1)".
    return R"({"imuToCamera": )" + kIdentity4 + R"(, "model": ")" + model +
        R"(", "focalLengthX": 400, "focalLengthY": 401, "imageWidth": 640, "imageHeight": 480)" + extra + "}";
}
// Wraps a single camera in the top-level cameras array, giving a complete file.
std::string oneCamera(const std::string& model, const std::string& extra = "") {
    return R"({"cameras": [)" + camera(model, extra) + "]}";
}
// Appends a bottom row to three 4-element rows to make a 4x4 JSON matrix. The default row is the
// rigid one; any other row lets a case probe the rigidity tolerance.
std::string rigid(const std::string& rotationRows, const std::string& bottomRow = "0, 0, 0, 1") {
    return "[" + rotationRows + ", [" + bottomRow + "]]";
}
// Rotation about z by 90 degrees with a translation, as three 4-element rows.
const std::string kRotZ = "[0, -1, 0, 0.1], [1, 0, 0, 0.2], [0, 0, 1, 0.3]";
// The same rotation scaled by 1.001 (determinant about 1.003).
const std::string kRotZScaled = "[0, -1.001, 0, 0.1], [1.001, 0, 0, 0.2], [0, 0, 1.001, 0.3]";
// The rotation part of kRotZ as an Eigen matrix, for comparing what the reader stored.
Eigen::Matrix3d rotZ() {
    Eigen::Matrix3d r;
    r << 0, -1, 0, 1, 0, 0, 0, 0, 1;
    return r;
}

// The result of one load: the parameters it filled and everything it wrote to standard error.
struct Loaded {
    std::shared_ptr<CommandLineParameters> commandLine;
    std::string warnings;
};

Loaded load(const std::string& text) {
    // Each load starts from a new CommandLineParameters, so no case sees values left by another.
    auto commandLine = std::make_shared<CommandLineParameters>(0, nullptr, true);
    std::istringstream stream(text);
    // Standard error is captured so warnings can be compared exactly. On a throw the capture is
    // ended before rethrowing, because gtest allows only one capture at a time and the next load
    // would otherwise abort.
    testing::internal::CaptureStderr();
    try {
        // Reads the stream and fills commandLine in place.
        odometry::loadCalibrationJson(*commandLine, stream);
    } catch (...) {
        testing::internal::GetCapturedStderr();
        throw;
    }
    return {commandLine, testing::internal::GetCapturedStderr()};
}

// Returns the message of a std::runtime_error, or a marker text when the load succeeds, so a
// failed comparison shows a readable value. std::invalid_argument derives from std::logic_error,
// so those errors are not caught here and leave errorOf.
std::string errorOf(const std::string& text) {
    try {
        load(text);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "(no error)";
}

// Formats one warning line exactly as the reader prints it, with prefix and trailing newline, so
// several warnings concatenate into the expected standard error.
std::string warning(const std::string& text) { return "Quorvane WARN: " + text + "\n"; }
// Printed when imuForward differs from the first row of imuToOutput; the cases below trigger it
// both with an identity imuToOutput and with a rotated one whose forward vector is off by 2e-12.
const std::string kFrdWarning = warning(
    "It is recommended to use IMU to FRD (Front-Right-Down) convention for imuToOutput. In such case the first row "
    "of imuToOutput should be equal to imuForward vector.");

// ---------------------------------------------------------------- good files

struct GoodCase {
    // Also used as the gtest parameter name, so it must be unique and hold only letters, digits
    // and underscores.
    const char* name;
    std::string json;
    // Empty when the file must load silently.
    std::string warnings;  // exact standard error output
    // Runs after the warnings check, against the loaded parameters; an empty lambda means only the
    // warnings matter.
    std::function<void(const CommandLineParameters&)> check;
};

// Instantiated once with kGoodCases.
class GoodFiles : public testing::TestWithParam<GoodCase> {};

TEST_P(GoodFiles, GiveTheirValuesAndWarnings) {
    // Warnings are compared before the values, as exact strings, so an added or reordered warning
    // fails the case.
    const Loaded loaded = load(GetParam().json);
    EXPECT_EQ(loaded.warnings, GetParam().warnings);
    GetParam().check(*loaded.commandLine);
}

// The values a file leaves in place when it does not name them: identity transforms, zero vectors,
// no lidars and fisheye off.
void expectHeadDefaults(const odometry::Parameters& p) {
    EXPECT_EQ(p.imuToOutput, Eigen::Matrix4d::Identity());
    EXPECT_EQ(p.imuToMagnetometer, Eigen::Matrix3d::Identity());
    EXPECT_EQ(p.imuToGnss, Eigen::Vector3d::Zero());
    EXPECT_EQ(p.imuForward, Eigen::Vector3d::Zero());
    EXPECT_EQ(p.gyroscopeAdditiveBias, Eigen::Vector3d::Zero());
    EXPECT_TRUE(p.lidars.empty());
    EXPECT_FALSE(p.tracker.fisheye);
}

// Each case is a complete JSON text, the exact standard error it must give and checks on the
// parsed values.
const GoodCase kGoodCases[] = {
    {"MonoWithEveryCameraField", R"({"cameras": [{"imuToCamera": )" + rigid(kRotZ) + R"(, "model": "pinhole",
            "focalLengthX": 400.5, "focalLengthY": 401, "principalPointX": 320, "principalPointY": 240.25,
            "imageWidth": 640, "imageHeight": 480, "shutterRollTimeSeconds": 0.01,
            "rollingShutterLeftToRight": true, "imuToCameraShiftSeconds": -0.002, "notAKey": [1]}]})",
        "",
        [](const CommandLineParameters& c) {
            // Every camera key appears once in this case, plus the unknown key notAKey, which must
            // be ignored without a warning.
            ASSERT_EQ(c.cameras.size(), 1u);
            const api::CameraCalibration& cam = c.cameras[0];
            Eigen::Matrix4d expected = Eigen::Matrix4d::Identity();
            expected.topLeftCorner(3, 3) = rotZ();
            expected.topRightCorner<3, 1>() << 0.1, 0.2, 0.3;
            EXPECT_EQ(cam.imuToCamera, expected);
            EXPECT_EQ(cam.focalLengthX, 400.5);
            EXPECT_EQ(cam.focalLengthY, 401);
            EXPECT_EQ(cam.principalPointX, 320);
            EXPECT_EQ(cam.principalPointY, 240.25);
            // The pinhole model maps to code 0, and with no coefficients given the list stays
            // empty.
            EXPECT_EQ(cam.model, 0);
            EXPECT_TRUE(cam.distortionCoefficients.empty());
            // fieldOfViewDegrees is not in the file; 180 is the value the reader leaves for this
            // camera.
            EXPECT_EQ(cam.fieldOfViewDegrees, 180.0f);
            EXPECT_EQ(cam.imageWidth, 640);
            EXPECT_EQ(cam.imageHeight, 480);
            EXPECT_EQ(cam.shutterRollTimeSeconds, 0.01);
            EXPECT_TRUE(cam.rollingShutterLeftToRight);
            EXPECT_EQ(cam.imuToCameraShiftSeconds, -0.002);
            // Camera fields alone leave the head-level transforms and biases at their defaults.
            expectHeadDefaults(c.parameters);
        }},
    {"StereoInFileOrder",
        R"({"cameras": [)" + camera("pinhole") + "," + R"({"imuToCamera": )" +
            rigid("[1,0,0,-0.05], [0,1,0,0], [0,0,1,0]") + R"(, "model": "brown-conrady",
            "focalLengthX": 410, "focalLengthY": 411, "imageWidth": 1280, "imageHeight": 720.0,
            "distortionCoefficients": [0.1, -0.2, 0.001, 0.002, 0.03, 0, 0, 0]}]})",
        "",
        [](const CommandLineParameters& c) {
            // Cameras keep the file's order; the first omits principal points and gets -1 for
            // both.
            ASSERT_EQ(c.cameras.size(), 2u);
            EXPECT_EQ(c.cameras[0].focalLengthX, 400);
            EXPECT_EQ(c.cameras[0].principalPointX, -1);
            EXPECT_EQ(c.cameras[1].focalLengthX, 410);
            EXPECT_EQ(c.cameras[1].imuToCamera(0, 3), -0.05);
            // brown-conrady maps to code 2, and all eight coefficients are kept in order.
            EXPECT_EQ(c.cameras[1].model, 2);
            EXPECT_EQ(c.cameras[1].distortionCoefficients.size(), 8u);
            EXPECT_EQ(c.cameras[1].distortionCoefficients[1], -0.2);
            // The height is written as 720.0 yet accepted as the integer 720, while a width of
            // 640.5 is refused in the bad cases.
            EXPECT_EQ(c.cameras[1].imageHeight, 720);
        }},
    {"SingularCoefficientKeyWins",
        oneCamera("pinhole", R"(, "distortionCoefficient": [0.5, 0.25, 0.125], "distortionCoefficients": [1, 2])"), "",
        [](const CommandLineParameters& c) {
            // When both spellings are present, the singular key distortionCoefficient supplies the
            // values and the plural one is ignored.
            EXPECT_EQ(c.cameras[0].distortionCoefficients, (std::vector<double>{0.5, 0.25, 0.125}));
        }},
    {"TwoLidarsInFileOrder",
        R"({"lidars": [{"model": "Ouster OS0-64", "imuToLidar": )" + rigid(kRotZ) +
            R"(}, {"model": "Livox MID-70", "imuToLidar": )" + kIdentity4 + "}]}",
        "",
        [](const CommandLineParameters& c) {
            // A file with lidars only leaves the camera list empty.
            EXPECT_TRUE(c.cameras.empty());
            ASSERT_EQ(c.parameters.lidars.size(), 2u);
            // The first lidar's model maps to code 1 and the second's to 0; the first transform
            // keeps its rotation and translation as written.
            EXPECT_EQ(c.parameters.lidars[0].model, 1);
            EXPECT_EQ(c.parameters.lidars[0].imuToLidar.topLeftCorner(3, 3), rotZ());
            EXPECT_EQ(c.parameters.lidars[0].imuToLidar(2, 3), 0.3);
            EXPECT_EQ(c.parameters.lidars[1].model, 0);
            EXPECT_EQ(c.parameters.lidars[1].imuToLidar, Eigen::Matrix4d::Identity());
        }},
    {"HeadTransformsAndBiases",
        R"({"imuToOutput": [[0,1,0,1], [-1,0,0,2], [0,0,1,3], [0,0,0,1]], "imuForward": [0, 1, 0],
            "imuToMagnetometer": [[0,-1,0], [1,0,0], [0,0,1]], "imuToGnss": [0.5, -0.25, 2],
            "accelerometer": {"additiveBias": [0.1, 0.2, 0.3]}, "gyroscope": {"additiveBias": [-1, -2, -3]},
            "magnetometer": {"additiveBias": [7, 8, 9], "other": 1}})",
        "",
        [](const CommandLineParameters& c) {
            const odometry::Parameters& p = c.parameters;
            // Row 0 and column 3 together show that imuToOutput is stored in the file's row order,
            // not transposed.
            EXPECT_EQ(p.imuToOutput.row(0), Eigen::RowVector4d(0, 1, 0, 1));
            EXPECT_EQ(p.imuToOutput.col(3), Eigen::Vector4d(1, 2, 3, 1));
            EXPECT_EQ(p.imuForward, Eigen::Vector3d(0, 1, 0));
            // The 3x3 imuToMagnetometer is read row by row like the 4x4 matrices.
            EXPECT_EQ(p.imuToMagnetometer, rotZ());
            EXPECT_EQ(p.imuToGnss, Eigen::Vector3d(0.5, -0.25, 2));
            EXPECT_EQ(p.accelerometerAdditiveBias, Eigen::Vector3d(0.1, 0.2, 0.3));
            EXPECT_EQ(p.gyroscopeAdditiveBias, Eigen::Vector3d(-1, -2, -3));
            // The magnetometer object also carries the unknown key other, which is ignored.
            EXPECT_EQ(p.magnetometerAdditiveBias, Eigen::Vector3d(7, 8, 9));
        }},
    {"ImuForwardWithinRelativePrecision",
        R"({"imuToOutput": [[0,1,0,0], [-1,0,0,0], [0,0,1,0], [0,0,0,1]], "imuForward": [0, 1.0000000000001, 0]})", "",
        [](const CommandLineParameters&) {}},
    {"ImuForwardBeyondRelativePrecision",
        R"({"imuToOutput": [[0,1,0,0], [-1,0,0,0], [0,0,1,0], [0,0,0,1]], "imuForward": [0, 1.000000000002, 0]})",
        kFrdWarning, [](const CommandLineParameters&) {}},
    {"ImuForwardAgainstIdentityOutput", R"({"imuToOutput": )" + kIdentity4 + R"(, "imuForward": [0, 1, 0]})",
        kFrdWarning, [](const CommandLineParameters&) {}},
    {"ImuForwardWithoutImuToOutput", R"({"imuForward": [0, 1, 0]})", "",
        [](const CommandLineParameters& c) {
            // With no imuToOutput to compare against, imuForward is stored without the FRD warning
            // and imuToOutput stays identity.
            EXPECT_EQ(c.parameters.imuForward, Eigen::Vector3d(0, 1, 0));
            EXPECT_EQ(c.parameters.imuToOutput, Eigen::Matrix4d::Identity());
        }},
    {"EmptyObject", "{}", "",
        [](const CommandLineParameters& c) {
            // An empty object is a valid file: no cameras and every head-level default.
            EXPECT_TRUE(c.cameras.empty());
            expectHeadDefaults(c.parameters);
        }},
    {"FocalLengthYOnly",
        R"({"cameras": [{"imuToCamera": )" + kIdentity4 +
            R"(, "model": "pinhole", "focalLengthY": 500, "imageWidth": 640, "imageHeight": 480}]})",
        warning("calibration.json: Field `focalLengthX` or `focalLengthY` is missing for camera 0.\n"
                "  Focal lengths must be provided either in the calibration or per each frame."),
        [](const CommandLineParameters& c) {
            // A missing focalLengthX is stored as -1 and warned about once, while the given
            // focalLengthY is kept.
            EXPECT_EQ(c.cameras[0].focalLengthX, -1);
            EXPECT_EQ(c.cameras[0].focalLengthY, 500);
            EXPECT_EQ(c.cameras[0].principalPointX, -1);
            EXPECT_EQ(c.cameras[0].principalPointY, -1);
        }},
    {"ImageWidthOnly",
        R"({"cameras": [)" + camera("pinhole") + R"(, {"imuToCamera": )" + kIdentity4 +
            R"(, "model": "pinhole", "focalLengthX": 1, "focalLengthY": 1, "imageWidth": 640}]})",
        warning("Camera #1 in calibration.json is missing `imageWidth` and `imageHeight` fields."),
        [](const CommandLineParameters& c) {
            // A width without a height counts as both missing: both become -1, and the warning
            // names camera #1, the second camera.
            EXPECT_EQ(c.cameras[1].imageWidth, -1);
            EXPECT_EQ(c.cameras[1].imageHeight, -1);
        }},
    {"BottomRowWithinTolerance",
        R"({"cameras": [{"imuToCamera": )" + rigid(kRotZ, "0, 0, 0.0005, 1") +
            R"(, "model": "pinhole", "focalLengthX": 1, "focalLengthY": 1, "imageWidth": 1, "imageHeight": 1}]})",
        "", [](const CommandLineParameters& c) { EXPECT_EQ(c.cameras[0].imuToCamera(3, 2), 0.0005); }},
    {"BottomRowOff",
        R"({"cameras": [{"imuToCamera": )" + rigid(kRotZ, "0, 0, 0, 1.01") +
            R"(, "model": "pinhole", "focalLengthX": 1, "focalLengthY": 1, "imageWidth": 1, "imageHeight": 1}]})",
        warning("Calibration: camera0 imuToCamera is not valid rigid transformation!"),
        [](const CommandLineParameters& c) {
            // A bottom-row entry off by 0.01 is warned about, while 0.0005 in the case above
            // passes silently.
            EXPECT_EQ(c.cameras[0].imuToCamera(3, 3), 1.01);  // reported, not changed
            EXPECT_EQ(c.cameras[0].imuToCamera.topLeftCorner(3, 3), rotZ());
        }},
    {"ScaledRotationsAreNormalized",
        R"({"cameras": [{"imuToCamera": )" + rigid(kRotZScaled) +
            R"(, "model": "pinhole", "focalLengthX": 1, "focalLengthY": 1, "imageWidth": 1, "imageHeight": 1}],
            "lidars": [{"model": "RoboSense M1", "imuToLidar": )" +
            rigid(kRotZScaled) + R"(}],
            "imuToOutput": )" +
            rigid(kRotZScaled) + R"(,
            "imuToMagnetometer": [[0, -1.001, 0], [1.001, 0, 0], [0, 0, 1.001]]})",
        warning("Calibration: camera0 imuToCamera has invalid rotation matrix (automatically normalized)") +
            warning("Calibration: lidar0 imuToLidar has invalid rotation matrix (automatically normalized)") +
            warning("Calibration: imuToOutput has invalid rotation matrix (automatically normalized)") +
            warning("Calibration: imuToMagnetometer has invalid rotation matrix (automatically normalized)"),
        [](const CommandLineParameters& c) {
            // Every block is replaced by the same exact rotation close to rotZ.
            const Eigen::Matrix3d mended = c.parameters.imuToMagnetometer;
            // Each scaled block fails the rotation check and is warned about, in the order camera,
            // lidar, imuToOutput, imuToMagnetometer. The replacement must be orthonormal to 1e-12
            // and within 1e-3 of rotZ.
            EXPECT_LT((mended.transpose() * mended - Eigen::Matrix3d::Identity()).norm(), 1e-12);
            EXPECT_LT((mended - rotZ()).norm(), 1e-3);
            EXPECT_EQ(c.cameras[0].imuToCamera.topLeftCorner(3, 3), mended);
            // Only the 3x3 block is replaced; the translation column and bottom row keep their
            // file values.
            EXPECT_EQ(c.cameras[0].imuToCamera.col(3), Eigen::Vector4d(0.1, 0.2, 0.3, 1));
            EXPECT_EQ(c.parameters.lidars[0].imuToLidar.topLeftCorner(3, 3), mended);
            EXPECT_EQ(c.parameters.imuToOutput.topLeftCorner(3, 3), mended);
        }},
};

// Test names come from each case's name field.
INSTANTIATE_TEST_SUITE_P(Cases, GoodFiles, testing::ValuesIn(kGoodCases),
    [](const testing::TestParamInfo<GoodCase>& info) { return std::string(info.param.name); });

// ------------------------------------------------------------- camera models

struct ModelCase {
    // The model string as written in the file.
    const char* model;
    // How many distortion coefficients are written for the tested camera.
    int coefficientCount;
    // Position of the tested camera; pinhole cameras fill the positions before it.
    int cameraIndex;
    // The numeric model code the reader must store.
    int expectedCode;
    // False where the reader drops the coefficients it was given.
    bool keepsCoefficients;
    // Whether the load must turn tracker.fisheye on. In the cases below, kannala-brandt and
    // omnidir set it at camera 0 or 1 but not at camera 2.
    bool setsFisheye;
};

class CameraModels : public testing::TestWithParam<ModelCase> {};

TEST_P(CameraModels, MapToCodesCoefficientsAndFisheyeFlag) {
    const ModelCase& m = GetParam();
    std::string coefficients;
    std::vector<double> values;
    for (int k = 0; k < m.coefficientCount; ++k) {
        // Multiples of 1/16 survive the six decimals of std::to_string and the parse back, e.g. k
        // = 2 gives 0.1875, written as 0.187500, so the values can be compared with ==.
        values.push_back(0.0625 * (k + 1));  // exact in decimal and binary
        coefficients += (k ? ", " : "") + std::to_string(values.back());
    }
    std::string cameras;
    // Cameras before the tested one are pinhole, so any fisheye flag comes only from the tested
    // camera.
    for (int i = 0; i < m.cameraIndex; ++i) cameras += camera("pinhole") + ", ";
    cameras += camera(m.model, R"(, "distortionCoefficients": [)" + coefficients + "]");
    const Loaded loaded = load(R"({"cameras": [)" + cameras + "]}");

    // No case here may warn, because every camera carries focal lengths and an image size.
    EXPECT_EQ(loaded.warnings, "");
    const api::CameraCalibration& cam = loaded.commandLine->cameras.at(m.cameraIndex);
    EXPECT_EQ(cam.model, m.expectedCode);
    // Dropped coefficients leave an empty list, not the values written.
    EXPECT_EQ(cam.distortionCoefficients, m.keepsCoefficients ? values : std::vector<double>());
    EXPECT_EQ(loaded.commandLine->parameters.tracker.fisheye, m.setsFisheye);
}

// A pinhole camera with 8 coefficients maps to code 2, the same as brown-conrady, while 0 or 5
// coefficients keep code 0.
INSTANTIATE_TEST_SUITE_P(Cases, CameraModels,
    testing::Values(ModelCase{"pinhole", 0, 0, 0, true, false}, ModelCase{"pinhole", 5, 0, 0, true, false},
        ModelCase{"pinhole", 8, 0, 2, true, false}, ModelCase{"brown-conrady", 14, 0, 2, true, false},
        ModelCase{"kannala-brandt4", 4, 0, 1, true, true}, ModelCase{"kannala-brandt18", 18, 1, 1, true, true},
        ModelCase{"kannala-brandt4", 4, 2, 1, true, false}, ModelCase{"omnidir", 6, 0, 4, true, true},
        ModelCase{"omnidir", 6, 2, 4, true, false}, ModelCase{"RS2_INVERSE_BROWN_CONRADY", 5, 0, 0, false, false},
        ModelCase{"RS2_", 5, 1, 0, false, false}),
    [](const testing::TestParamInfo<ModelCase>& info) {
        // Joins model, coefficient count and camera index, e.g. kannala-brandt4_4_camera2, which
        // the loop turns into kannala_brandt4_4_camera2 so it is a valid gtest name.
        std::string name = std::string(info.param.model) + "_" + std::to_string(info.param.coefficientCount) +
            "_camera" + std::to_string(info.param.cameraIndex);
        for (char& ch : name) {
            // The cast to unsigned char keeps std::isalnum defined for every char value.
            if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        }
        return name;
    });

// ----------------------------------------------------------------- bad files

struct BadCase {
    // Also the test name.
    const char* name;
    std::string json;
    std::string message;  // after "Quorvane error: "
};

// Instantiated once with kBadCases.
class BadFiles : public testing::TestWithParam<BadCase> {};

// errorOf catches only std::runtime_error, so every case here must fail with that type; the full
// message, prefix included, is compared.
TEST_P(BadFiles, FailWithTheirMessage) { EXPECT_EQ(errorOf(GetParam().json), "Quorvane error: " + GetParam().message); }

const std::string kUnknownModel =
    "Unknown camera model `%` in calibration.json. To disable distortion set the model to \"pinhole\" and remove "
    "\"distortionCoefficients\" field.";
// Replaces the single % in the template with the model name.
std::string unknownModel(const std::string& name) {
    std::string text = kUnknownModel;
    return text.replace(text.find('%'), 1, name);
}
const std::string kVector = "Failed to parse calibration.json field `%`, expected vector with 3 values.";
// The same substitution, for the key that must hold three numbers.
std::string badVector(const std::string& key) {
    std::string text = kVector;
    return text.replace(text.find('%'), 1, key);
}
// A lidar entry of the given model with an identity transform, so only the model can make it fail.
std::string lidar(const std::string& model) {
    return R"({"model": ")" + model + R"(", "imuToLidar": )" + kIdentity4 + "}";
}

// Parse errors carry the JSON parser's own text with line and column, and the reader adds the
// field path it had reached, as `cameras[0]` in the truncated case.
const BadCase kBadCases[] = {
    {"Truncated", R"({"cameras": [)",
        "Malformed calibration.json file: not valid JSON (in or after field `cameras[0]`): parse error at line 1, "
        "column 14: syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal"},
    {"Empty", "",
        "Malformed calibration.json file: not valid JSON: parse error at line 1, column 1: syntax error while parsing "
        "value - unexpected end of input; expected '[', '{', or a literal"},
    {"Comment", "// rig\n{}",
        "Malformed calibration.json file: not valid JSON: parse error at line 1, column 1: syntax error while parsing "
        "value - invalid literal; last read: '/'"},
    {"TrailingText", "{} x",
        "Malformed calibration.json file: not valid JSON: parse error at line 1, column 4: syntax error while parsing "
        "value - invalid literal; last read: '{} x'; expected end of input"},
    {"NumberOutOfRange", R"({"imuToGnss": [1e999, 0, 0]})",
        "Malformed calibration.json file: field `imuToGnss[0]`: number overflow parsing '1e999' (beyond the range of a "
        "double)"},
    {"FileNameInPlaceOfTheText", "/home/user/recording/calibration.json",
        "Malformed calibration.json file: the calibration is read from its JSON text, and "
        "`/home/user/recording/calibration.json` looks like a file name: read the file and pass its contents "
        "(setCalibrationJSON takes the text, not a path)"},
    {"MissingImuToCamera", R"({"cameras": [)" + camera("pinhole") + R"(, {"model": "pinhole"}]})",
        "calibration.json: Field `imuToCamera` is missing for camera 1."},
    {"MissingModel", R"({"cameras": [{"imuToCamera": )" + kIdentity4 + "}]}",
        "calibration.json: Field `model` missing for camera 0. For no distortion use `pinhole`."},
    {"UnknownModel", oneCamera("fisheye"), unknownModel("fisheye")},
    {"ModelNamesAreCaseSensitive", oneCamera("Pinhole"), unknownModel("Pinhole")},
    {"Rs2WithoutUnderscore", oneCamera("RS2"), unknownModel("RS2")},
    {"CylindricalIsNoFileModel", oneCamera("cylindrical"), unknownModel("cylindrical")},
    {"ImuToCameraThreeRows", R"({"cameras": [{"imuToCamera": [[1,0,0,0],[0,1,0,0],[0,0,1,0]], "model": "pinhole"}]})",
        "Expected 4 rows in matrix `imuToCamera`, got 3."},
    {"MagnetometerShortRow", R"({"imuToMagnetometer": [[1,0,0],[0,1],[0,0,1]]})",
        "Expected 3 cols in row #1 of matrix `imuToMagnetometer`, got 2."},
    {"ImuToOutputNull", R"({"imuToOutput": null})", "Expected 4 rows in matrix `imuToOutput`, got 0."},
    {"LidarWithoutTransform", R"({"lidars": [{"model": "Livox MID-70"}]})", "Json has no key: imuToLidar"},
    {"LidarUnknownModel", R"({"lidars": [)" + lidar("Velodyne VLP-16") + "]}",
        "Unknown lidar model `Velodyne VLP-16`."},
    {"LidarsOfOneModel", R"({"lidars": [)" + lidar("Hesai PandarXT-32") + "," + lidar("Hesai PandarXT-32") + "]}",
        "Multiple lidars with the same model are not supported."},
    {"BiasOfTwoNumbers", R"({"gyroscope": {"additiveBias": [1, 2]}})", badVector("additiveBias")},
    {"ImuForwardOfStrings", R"({"imuForward": ["1", "0", "0"]})", badVector("imuForward")},
    {"ImuToGnssOfFour", R"({"imuToGnss": [0, 0, 0, 0]})", badVector("imuToGnss")},
    {"ImuToGnssNumber", R"({"imuToGnss": 3})", badVector("imuToGnss")},
    // Values of the wrong JSON type.
    {"TopLevelArray", "[]", "calibration.json: the top level must be a JSON object."},
    {"CamerasObject", R"({"cameras": {}})", "calibration.json: Field `cameras` must be an array."},
    {"CameraNotObject", R"({"cameras": [5]})", "calibration.json: camera 0 must be a JSON object."},
    {"FocalLengthString", oneCamera("pinhole", R"(, "principalPointX": "320")"),
        "calibration.json: Field `principalPointX` of camera 0 must be a number."},
    {"RollingShutterNumber", oneCamera("pinhole", R"(, "rollingShutterLeftToRight": 1)"),
        "calibration.json: Field `rollingShutterLeftToRight` of camera 0 must be true or false."},
    {"CoefficientsString", oneCamera("pinhole", R"(, "distortionCoefficients": "0.1")"),
        "calibration.json: Field `distortionCoefficients` of camera 0 must be an array."},
    {"CoefficientNull", oneCamera("pinhole", R"(, "distortionCoefficient": [0.1, null])"),
        "calibration.json: Field `distortionCoefficient` of camera 0 must be an array of numbers."},
    {"ModelNumber", R"({"cameras": [{"imuToCamera": )" + kIdentity4 + R"(, "model": 3}]})",
        "calibration.json: Field `model` of camera 0 must be a string."},
    {"ImageWidthFraction",
        R"({"cameras": [{"imuToCamera": )" + kIdentity4 +
            R"(, "model": "pinhole", "focalLengthX": 1, "focalLengthY": 1, "imageWidth": 640.5, "imageHeight": 480}]})",
        "calibration.json: Field `imageWidth` of camera 0 must be an integer."},
    {"LidarsNumber", R"({"lidars": 1})", "calibration.json: Field `lidars` must be an array."},
    {"LidarModelMissing", R"({"lidars": [{"imuToLidar": )" + kIdentity4 + "}]}",
        "calibration.json: Field `model` is missing for lidar 0."},
    {"AccelerometerNumber", R"({"accelerometer": 0})", "calibration.json: Field `accelerometer` must be an object."},
};

// Test names come from each case's name field.
INSTANTIATE_TEST_SUITE_P(Cases, BadFiles, testing::ValuesIn(kBadCases),
    [](const testing::TestParamInfo<BadCase>& info) { return std::string(info.param.name); });

// These errors are std::invalid_argument, which errorOf would not catch, so each is caught here by
// type; a snippet that loads without throwing is reported as accepted.
TEST(CalibrationJson, CameraValuesNoFrameCouldUseAreRefusedNamingTheKey) {
    // Each snippet follows focal lengths of 1 and 1, so a repeated key such as focalLengthY
    // replaces the earlier value. The principal point range follows the image size: width 640
    // gives -640 to 1280, and with no size given the bound 65536 gives -65536 to 131072.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"(, "imageWidth": 2147483647, "imageHeight": 480)",
            "Quorvane error: `cameras[0].imageWidth` = 2147483647: must be between 1 and 65536 pixels"},
        {R"(, "imageWidth": 640, "imageHeight": 0)",
            "Quorvane error: `cameras[0].imageHeight` = 0: must be between 1 and 65536 pixels"},
        {R"(, "imuToCameraShiftSeconds": 1e9)",
            "Quorvane error: `cameras[0].imuToCameraShiftSeconds` = 1e+09: must be finite and at most 0.5 s in size"},
        {R"(, "imuToCameraShiftSeconds": -0.6)",
            "Quorvane error: `cameras[0].imuToCameraShiftSeconds` = -0.6: must be finite and at most 0.5 s in size"},
        {R"(, "focalLengthX": 1e300)",
            "Quorvane error: `cameras[0].focalLengthX` = 1e+300: must be a positive focal length in pixels, at most "
            "4e+07"},
        {R"(, "focalLengthY": 0)",
            "Quorvane error: `cameras[0].focalLengthY` = 0: must be a positive focal length in pixels, at most 4e+07"},
        {R"(, "principalPointX": 1e12, "imageWidth": 640, "imageHeight": 480)",
            "Quorvane error: `cameras[0].principalPointX` = 1e+12: must be a pixel position near the image: between "
            "-640 and 1280"},
        {R"(, "principalPointY": -2e5)",
            "Quorvane error: `cameras[0].principalPointY` = -200000: must be a pixel position near the image: between "
            "-65536 and "
            "131072"},
        {R"(, "distortionCoefficients": [0.1, 1e300])",
            "Quorvane error: `cameras[0].distortionCoefficients` = 1e+300: must hold finite numbers of at most 1e+06 "
            "in size"},
        {R"(, "shutterRollTimeSeconds": -0.01)",
            "Quorvane error: `cameras[0].shutterRollTimeSeconds` = -0.01: must be between 0 and 1 s (the readout time "
            "of one frame)"},
    };
    for (const auto& c : cases) {
        // The snippet is spliced in after focalLengthY, just before the camera's closing brace.
        const std::string json = R"({"cameras": [{"imuToCamera": )" + kIdentity4 +
            R"(, "model": "pinhole", "focalLengthX": 1, "focalLengthY": 1)" + c.first + "}]}";
        try {
            load(json);
            ADD_FAILURE() << c.first << " was accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()), c.second);
        }
    }
    // Transforms no frame could be placed with; the JSON's duplicate keys
    // keep the last value, so the second imuToCamera replaces the first.
    const std::string zero = "[[0,0,0,0],[0,0,0,0],[0,0,0,0],[0,0,0,0]]";
    // A translation of 1e6 m along x, beyond the 1000 m limit.
    const std::string far = "[[1,0,0,1e6],[0,1,0,0],[0,0,1,0],[0,0,0,1]]";
    // The zero matrix as the reader prints it back in its message, with a space after each comma.
    const std::string zeroText = "[[0, 0, 0, 0], [0, 0, 0, 0], [0, 0, 0, 0], [0, 0, 0, 0]]";
    const std::vector<std::pair<std::string, std::string>> transforms = {
        {oneCamera("pinhole", R"(, "imuToCamera": )" + zero),
            "Quorvane error: `cameras[0].imuToCamera` = " + zeroText +
                ": must be a rigid transform: its upper-left 3x3 block must be a rotation (orthonormal, determinant "
                "1)"},
        {oneCamera("pinhole", R"(, "imuToCamera": )" + far),
            "Quorvane error: `cameras[0].imuToCamera` = [[1, 0, 0, 1e+06], [0, 1, 0, 0], [0, 0, 1, 0], [0, 0, 0, 1]]: "
            "its translation "
            "(last column) must be at most 1000 m long"},
        {R"({"imuToOutput": )" + zero + "}",
            "Quorvane error: `imuToOutput` = " + zeroText +
                ": must be a rigid transform: its upper-left 3x3 block must be a rotation (orthonormal, determinant "
                "1)"},
        {R"({"imuToMagnetometer": [[0,0,0],[0,0,0],[0,0,0]]})",
            "Quorvane error: `imuToMagnetometer` = [[0, 0, 0], [0, 0, 0], [0, 0, 0]]: must be a rotation (orthonormal, "
            "determinant 1)"},
    };
    // Caught by type as above; each message repeats the matrix as the reader printed it.
    for (const auto& c : transforms) {
        try {
            load(c.first);
            ADD_FAILURE() << c.first << " was accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()), c.second);
        }
    }
    // The bounds are inclusive: a shift of exactly -0.5 s and a width of 65536 are accepted.
    EXPECT_NO_THROW(load(oneCamera("pinhole", R"(, "imuToCameraShiftSeconds": -0.5)")));
    EXPECT_NO_THROW(load(oneCamera("pinhole", R"(, "imageWidth": 65536, "imageHeight": 1)")));
}

// ------------------------------------------------------- repeated loads

TEST(CalibrationJson, EachLoadReplacesCamerasLidarsAndTransforms) {
    // One CommandLineParameters loaded twice shows which fields a second load resets and which it
    // leaves.
    auto commandLine = std::make_shared<CommandLineParameters>(0, nullptr, true);
    std::istringstream first(R"({"cameras": [)" + camera("kannala-brandt4") + ", " + camera("pinhole") +
        R"(], "lidars": [)" + lidar("RoboSense M1") + R"(], "imuToOutput": )" + rigid(kRotZ) +
        R"(, "imuToGnss": [1, 2, 3]})");
    // The first load sets two cameras with kannala-brandt4 at index 0, which turns fisheye on,
    // plus a lidar, a rotated imuToOutput and a GNSS offset.
    odometry::loadCalibrationJson(*commandLine, first);
    ASSERT_EQ(commandLine->cameras.size(), 2u);
    std::istringstream second(oneCamera("pinhole"));
    // The second file holds one pinhole camera and nothing else.
    odometry::loadCalibrationJson(*commandLine, second);
    EXPECT_EQ(commandLine->cameras.size(), 1u);
    EXPECT_TRUE(commandLine->parameters.lidars.empty());
    // imuToOutput returns to identity although the second file omits it, unlike imuToGnss below.
    EXPECT_EQ(commandLine->parameters.imuToOutput, Eigen::Matrix4d::Identity());
    EXPECT_EQ(commandLine->parameters.imuToGnss, Eigen::Vector3d(1, 2, 3));  // absent vectors stay
    EXPECT_TRUE(commandLine->parameters.tracker.fisheye);                    // never cleared
}

// ------------------------------------------------------------ rotation checks

Eigen::Matrix3d axisAngle(double angle, const Eigen::Vector3d& axis) {
    // The axis is normalized first, since AngleAxisd expects a unit axis.
    return Eigen::AngleAxisd(angle, axis.normalized()).toRotationMatrix();
}

// isValidRotation bounds both the orthonormality error and the determinant error; these cases
// bracket each limit.
TEST(RotationChecks, ValidityLimits) {
    Eigen::Matrix3d shear = Eigen::Matrix3d::Identity();
    shear(0, 1) = 0.005;  // ||R^T R - I|| about 0.0071
    EXPECT_TRUE(odometry::isValidRotation(shear));
    shear(0, 1) = 0.05;  // about 0.071, determinant still 1
    EXPECT_FALSE(odometry::isValidRotation(shear));
    // With 1.001 the orthonormality error is only about 0.0035, below the 0.0071 the shear passes
    // with, so that case fails on its determinant of 1.003.
    EXPECT_TRUE(odometry::isValidRotation(1.0003 * Eigen::Matrix3d::Identity()));  // det 1.0009
    EXPECT_FALSE(odometry::isValidRotation(1.001 * Eigen::Matrix3d::Identity()));  // det 1.003
    // A reflection is orthonormal but has determinant -1, and must fail.
    EXPECT_FALSE(odometry::isValidRotation(Eigen::Vector3d(1, 1, -1).asDiagonal().toDenseMatrix()));
    // An angle of 3.1 rad, close to pi, is still valid.
    EXPECT_TRUE(odometry::isValidRotation(axisAngle(3.1, Eigen::Vector3d(1, -2, 0.5))));
}

// Nearest rotation in the Frobenius norm (polar decomposition), the
// reference the quaternion-based orthonormalisation must come close to.
Eigen::Matrix3d nearestRotation(const Eigen::Matrix3d& m) {
    // With full U and V, U V^T is the orthogonal polar factor; for the small disturbances used
    // here its determinant is +1.
    const Eigen::JacobiSVD<Eigen::Matrix3d> svd(m, Eigen::ComputeFullU | Eigen::ComputeFullV);
    return svd.matrixU() * svd.matrixV().transpose();
}

TEST(RotationChecks, OrthonormalizationOnBothBranches) {
    // Small angles take the trace branch, angles near pi the diagonal pivot.
    for (const double angle : {0.0, 0.3, 2.0, 3.0, 3.14159}) {
        for (const Eigen::Vector3d& axis :
            {Eigen::Vector3d(1, 0, 0), Eigen::Vector3d(0.2, -1, 0.4), Eigen::Vector3d(-0.3, 0.1, 1)}) {
            // Exact rotations must come back unchanged to 1e-12.
            const Eigen::Matrix3d R = axisAngle(angle, axis);
            EXPECT_TRUE(odometry::orthonormalizeRotation(R).isApprox(R, 1e-12)) << angle;
            // A disturbed rotation becomes an exact one near the polar reference.
            Eigen::Matrix3d disturbed = 1.001 * R;
            disturbed(0, 1) += 0.003;
            const Eigen::Matrix3d mended = odometry::orthonormalizeRotation(disturbed);
            EXPECT_LT((mended.transpose() * mended - Eigen::Matrix3d::Identity()).norm(), 1e-12) << angle;
            EXPECT_NEAR(mended.determinant(), 1.0, 1e-12) << angle;
            // The quaternion route need not give the Frobenius-nearest rotation, so it is held
            // only within 5e-3 of it, while orthonormality and determinant are held to 1e-12.
            EXPECT_LT((mended - nearestRotation(disturbed)).norm(), 5e-3) << angle;
        }
    }
}

// validateRotation changes its argument in place and writes to standard error only when it
// replaces the matrix or cannot.
TEST(RotationChecks, ValidateRotationReplacesOrKeeps) {
    Eigen::Matrix3d valid = axisAngle(0.7, Eigen::Vector3d(1, 2, 3));
    const Eigen::Matrix3d before = valid;
    testing::internal::CaptureStderr();
    odometry::validateRotation(valid, "valid");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(valid, before);

    Eigen::Matrix3d reflection = Eigen::Vector3d(1, 1, -1).asDiagonal();
    testing::internal::CaptureStderr();
    // A reflection is replaced by a proper rotation with determinant 1, with the
    // automatically-normalized warning.
    odometry::validateRotation(reflection, "mirror");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
        warning("Calibration: mirror has invalid rotation matrix (automatically normalized)"));
    EXPECT_NEAR(reflection.determinant(), 1.0, 1e-12);

    // A non-finite matrix cannot be mended and is kept as it is.
    Eigen::Matrix3d broken = Eigen::Matrix3d::Identity();
    broken(1, 2) = std::numeric_limits<double>::quiet_NaN();
    testing::internal::CaptureStderr();
    // A NaN entry gives the shorter warning and leaves every entry, the NaN included, as it was.
    odometry::validateRotation(broken, "broken");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), warning("Calibration: broken has invalid rotation matrix!"));
    EXPECT_TRUE(std::isnan(broken(1, 2)));
    EXPECT_EQ(broken(0, 0), 1.0);

    Eigen::Matrix4d transform = Eigen::Matrix4d::Identity();
    transform(3, 0) = std::numeric_limits<double>::infinity();
    testing::internal::CaptureStderr();
    // An infinite bottom-row entry fails the rigid-transform check with its own warning.
    odometry::validateRigidTransform(transform, "T");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), warning("Calibration: T is not valid rigid transformation!"));
}

}  // namespace
