// The front door's calibration object: frame map, rotation codes, expected
// widths, intrinsic validation and scaling, and the parameters it writes.
#include "api/calibration.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>

#include "common/error_text.hpp"
#include "parameters/parameters.hpp"

namespace {

// A valid camera whose x offset also sets the shutter roll time and direction, so either one tells
// the cameras apart: with 0.1 and -0.1, camera 0 rolls left to right and camera 1 does not.
api::CameraCalibration cameraCalibration(double offsetX, int width = 1280, int height = 720) {
    api::CameraCalibration c;
    c.imuToCamera = Eigen::Matrix4d::Identity();
    c.imuToCamera(0, 3) = offsetX;
    c.imuToCamera(1, 3) = 0.25;
    c.focalLengthX = 800;
    c.focalLengthY = 810;
    c.principalPointX = 640;
    c.principalPointY = 360;
    c.imageWidth = width;
    c.imageHeight = height;
    c.shutterRollTimeSeconds = offsetX;
    c.rollingShutterLeftToRight = offsetX > 0;
    return c;
}

class CalibrationTest : public ::testing::Test {
protected:
    // The parameters are passed in so the tests can read back what the build writes into them,
    // such as imuToOutput and imuToCameraShiftSeconds.
    std::unique_ptr<api::Calibration> build(const std::vector<double>& scales = {1, 1}) {
        return api::buildCalibration(cameras, scales, parameters);
    }
    std::string buildError(const std::vector<double>& scales = {1, 1}) {
        return test::errorText([&] { build(scales); });
    }

    std::vector<api::CameraCalibration> cameras = {cameraCalibration(0.1), cameraCalibration(-0.1)};
    odometry::Parameters parameters;
};

TEST_F(CalibrationTest, DefaultFrameMapIsTheIdentity) {
    const auto calibration = build();
    EXPECT_EQ(calibration->frameToCameraInd(), (std::vector<std::size_t>{0, 1}));
    // Frame 1 maps to camera 1, whose offset is -0.1.
    EXPECT_EQ(calibration->extrinsics(1)(0, 3), -0.1);
    ASSERT_EQ(calibration->rollingShutters().size(), 2u);
    EXPECT_EQ(calibration->rollingShutters()[0].shutterRollTimeSeconds, 0.1);
    EXPECT_TRUE(calibration->rollingShutters()[0].rollingShutterLeftToRight);
    EXPECT_FALSE(calibration->rollingShutters()[1].rollingShutterLeftToRight);
}

TEST_F(CalibrationTest, ConfiguredFrameMaps) {
    parameters.odometry.frameToCameraInd = {1, 0};
    auto calibration = build();
    // With the map {1, 0}, frame 0 reads camera 1 (offset -0.1) and frame 1 reads camera 0.
    EXPECT_EQ(calibration->extrinsics(0)(0, 3), -0.1);
    EXPECT_EQ(calibration->camera(0).imuToCamera(0, 3), -0.1);
    EXPECT_EQ(calibration->extrinsics(1)(0, 3), 0.1);

    // [0, 0] is no default list: both frames take camera 0.
    parameters.odometry.frameToCameraInd = {0, 0};
    calibration = build();
    EXPECT_EQ(calibration->frameToCameraInd(), (std::vector<std::size_t>{0, 0}));
    // Frame 1 maps to camera 0, so it reports camera 0's offset of 0.1.
    EXPECT_EQ(calibration->camera(1).imuToCamera(0, 3), 0.1);

    parameters.odometry.frameToCameraInd = {};
    calibration = build();
    EXPECT_TRUE(calibration->frameToCameraInd().empty());
    // An empty map has no frames, so frame 0 is out of range; the error reads frame / map size,
    // here 0 / 0.
    EXPECT_EQ(test::errorText([&] { calibration->camera(0); }), "Quorvane error: Cannot get camera for frame 0 / 0.");

    // 2 equals the camera count and -1 is negative; the build refuses both and names the camera
    // count.
    for (int invalid : {2, -1}) {
        parameters.odometry.frameToCameraInd = {0, invalid};
        EXPECT_EQ(buildError(),
            "Quorvane error: Invalid index " + std::to_string(invalid) +
                " in `frameToCameraInd`. Calibration has 2 cameras.");
    }
}

TEST_F(CalibrationTest, LookupsOutsideTheFrameMap) {
    const auto calibration = build();
    EXPECT_EQ(test::errorText([&] { calibration->camera(5); }), "Quorvane error: Cannot get camera for frame 5 / 2.");
    EXPECT_EQ(
        test::errorText([&] { calibration->extrinsics(2); }), "Quorvane error: Cannot get extrinsics for frame 2 / 2.");
    // Frame 7 lies outside the two-frame map. The resolution check passes there, while camera and
    // extrinsics lookups throw.
    EXPECT_NO_THROW(calibration->checkResolution(7, 1, 1));  // outside the map: no check
}

TEST_F(CalibrationTest, InvalidIntrinsicsNameCameraKeyAndValue) {
    struct Case {
        double api::CameraCalibration::*field;
        double value;
        std::string message;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const Case cases[] = {
        {&api::CameraCalibration::focalLengthX, 0, "Camera 1 has invalid focalLengthX (0.000000)"},
        {&api::CameraCalibration::focalLengthY, -5, "Camera 1 has invalid focalLengthY (-5.000000)"},
        {&api::CameraCalibration::focalLengthY, nan, "Camera 1 has invalid focalLengthY (nan)"},
        {&api::CameraCalibration::focalLengthX, INFINITY, "Camera 1 has invalid focalLengthX (inf)"},
        {&api::CameraCalibration::principalPointX, -2, "Camera 1 has invalid principalPointX (-2.000000)"},
        {&api::CameraCalibration::principalPointY, nan, "Camera 1 has invalid principalPointY (nan)"},
    };
    for (const Case& c : cases) {
        // Camera 1 is reset before each case, so only the one field set is invalid. The message
        // names the camera index and the key, and prints the value with six decimals, or as nan or
        // inf.
        cameras[1] = cameraCalibration(-0.1);
        cameras[1].*c.field = c.value;
        EXPECT_EQ(buildError(), "Quorvane error: " + c.message);
    }
    // The first invalid camera and key, in validation order.
    cameras[0].focalLengthX = 0;
    cameras[0].principalPointX = -7;
    // Camera 0 has two invalid keys, but only focalLengthX is reported: validation stops at its
    // first failure, and camera 1 is never reached.
    EXPECT_EQ(buildError(), "Quorvane error: Camera 0 has invalid focalLengthX (0.000000)");
}

TEST_F(CalibrationTest, MissingPrincipalPointIsKeptForTheImageCentreFallback) {
    // -1 marks a missing principal point. It passes validation and is kept unscaled, while the
    // focal length still scales: 800 × 0.5 = 400.
    cameras[0].principalPointX = -1;
    cameras[0].principalPointY = 0;  // a pixel position, though an odd one
    const auto calibration = build({0.5, 1});
    const api::CameraCalibration camera = calibration->camera(0);
    EXPECT_EQ(camera.principalPointX, -1);
    EXPECT_EQ(camera.principalPointY, 0);
    EXPECT_EQ(camera.focalLengthX, 400);
}

TEST_F(CalibrationTest, ScaleSetsExpectedWidthAndIntrinsics) {
    const auto calibration = build({0.5, 1});
    const api::CameraCalibration camera = calibration->camera(0);
    // Scale 0.5 halves every intrinsic: 800→400, 810→405, 640→320, 360→180.
    EXPECT_EQ(camera.focalLengthX, 400);
    EXPECT_EQ(camera.focalLengthY, 405);
    EXPECT_EQ(camera.principalPointX, 320);
    EXPECT_EQ(camera.principalPointY, 180);
    EXPECT_EQ(camera.imageWidth, 1280);  // the calibrated size stays

    // The expected width is 1280 × 0.5 = 640. The unscaled 1280 is refused, and the message gives
    // the scaled size 640x360.
    EXPECT_NO_THROW(calibration->checkResolution(0, 640, 360));
    EXPECT_NO_THROW(calibration->checkResolution(0, 640, 999));  // only the width is compared
    EXPECT_EQ(test::errorText([&] { calibration->checkResolution(0, 1280, 720); }),
        "Quorvane error: Camera #0 frame resolution 1280x720 does not match scaled calibration.json inputWidth: 640 "
        "(calibration 640x360).");
    // Camera 1 has scale 1, so its expected width stays 1280.
    EXPECT_NO_THROW(calibration->checkResolution(1, 1280, 720));

    // A scale list shorter than the camera list throws std::out_of_range.
    EXPECT_THROW(build({1}), std::out_of_range);  // no scale for camera 1
}

TEST_F(CalibrationTest, WithoutImageWidthNoResolutionCheck) {
    for (double scale : {1.0, 0.25}) {  // a small scale must not round the unknown width to 0
        // An imageWidth of -1 means the width is unknown; any frame size, even 0x0, then passes at
        // both scales.
        cameras[0].imageWidth = -1;
        const auto calibration = build({scale, 1});
        EXPECT_NO_THROW(calibration->checkResolution(0, 17, 5)) << scale;
        EXPECT_NO_THROW(calibration->checkResolution(0, 0, 0)) << scale;
    }
}

TEST_F(CalibrationTest, RotationCodesTurnExtrinsicsAndSwapTheWidth) {
    const Eigen::Matrix4d original = cameras[1].imuToCamera;
    struct Case {
        int code;
        Eigen::Matrix2d block;
        int width;
    };
    // These blocks turn about z by 90°, 180° and 270° for codes 1, 2 and 3. The quarter turns make
    // the expected width the height, 720, while code 2 keeps 1280; codes 0 and -1 leave everything
    // as it is.
    Eigen::Matrix2d r1, r2, r3;
    r1 << 0, -1, 1, 0;
    r2 << -1, 0, 0, -1;
    r3 << 0, 1, -1, 0;
    const Case cases[] = {{1, r1, 720}, {2, r2, 1280}, {3, r3, 720}, {0, Eigen::Matrix2d::Identity(), 1280},
        {-1, Eigen::Matrix2d::Identity(), 1280}};
    for (const Case& c : cases) {
        parameters.tracker.imageRotation = {0, c.code};
        const auto calibration = build();
        Eigen::Matrix4d Rz = Eigen::Matrix4d::Identity();
        Rz.topLeftCorner<2, 2>() = c.block;
        // The turn is applied on the left of imuToCamera. Camera 0 has code 0 and stays untouched.
        EXPECT_EQ(calibration->extrinsics(1), Rz * original) << c.code;
        EXPECT_EQ(calibration->camera(1).imuToCamera, Rz * original) << c.code;
        EXPECT_EQ(calibration->allExtrinsics()[0], cameras[0].imuToCamera);
        EXPECT_NO_THROW(calibration->checkResolution(1, c.width, 1)) << c.code;
        // A width off by one must throw, so the width comparison is exact.
        EXPECT_ANY_THROW(calibration->checkResolution(1, c.width + 1, 1)) << c.code;
    }

    // A first entry of −1 switches every rotation off; a list without an entry
    // for a camera leaves it alone.
    parameters.tracker.imageRotation = {-1, 1};
    EXPECT_EQ(build()->extrinsics(1), original);
    parameters.tracker.imageRotation = {0};
    EXPECT_EQ(build()->extrinsics(1), original);

    // A code that is no rotation would expect every frame at the wrong width.
    for (int code : {4, 7, -2}) {
        parameters.tracker.imageRotation = {0, code};
        // A build that returns counts as a failure; the error must be std::invalid_argument and
        // list the allowed codes.
        try {
            build();
            ADD_FAILURE() << code;
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(
                std::string(e.what()), "imageRotation = " + std::to_string(code) + ", must be one of -1, 0, 1, 2, 3");
        }
    }
}

TEST_F(CalibrationTest, FirstCameraAsOutputTakesItsUnrotatedExtrinsics) {
    // imuToOutput stays the identity by default. With firstCameraAsOutput it becomes camera 0's
    // imuToCamera as given, not turned by the rotation code 1.
    parameters.tracker.imageRotation = {1, 1};
    build();
    EXPECT_EQ(parameters.imuToOutput, Eigen::Matrix4d::Identity());
    parameters.odometry.firstCameraAsOutput = true;
    build();
    EXPECT_EQ(parameters.imuToOutput, cameras[0].imuToCamera);
}

TEST_F(CalibrationTest, MeanCameraTimeShiftWhenNoneIsSet) {
    cameras[0].imuToCameraShiftSeconds = 0.01;
    cameras[1].imuToCameraShiftSeconds = 0.03;
    // While imuToCameraShiftSeconds is 0, the build sets it to the cameras' mean, (0.01 + 0.03) /
    // 2 = 0.02; a nonzero value is kept as it is.
    build();
    EXPECT_DOUBLE_EQ(parameters.odometry.imuToCameraShiftSeconds, 0.02);

    parameters.odometry.imuToCameraShiftSeconds = 0.005;
    build();
    EXPECT_EQ(parameters.odometry.imuToCameraShiftSeconds, 0.005);

    cameras.clear();  // no cameras: nothing to average
    parameters.odometry.imuToCameraShiftSeconds = 0;
    parameters.odometry.frameToCameraInd = {};
    // The frame map is emptied too, so no frame names a missing camera. With zero cameras the
    // shift stays 0 instead of being averaged over none.
    build({});
    EXPECT_EQ(parameters.odometry.imuToCameraShiftSeconds, 0);
}

}  // namespace
