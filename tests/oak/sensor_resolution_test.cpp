// Sensor resolution tables and the tracked and colour image sizes.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "common/error_text.hpp"
#include "sensor_resolution.hpp"

namespace {

using quorvane::daiPlugin::colorImageSize;
using quorvane::daiPlugin::ColorImageSize;
using quorvane::daiPlugin::colorSensorResolution;
using quorvane::daiPlugin::Configuration;
using quorvane::daiPlugin::ImageSize;
using quorvane::daiPlugin::monoSensorResolution;
using quorvane::daiPlugin::trackingImageSize;

// Returns the text test::errorText gives for the call's failure. Stderr is captured around the
// call and then thrown away, so the messages the refused call prints stay out of the test log.
std::string refusal(const std::function<void()>& call) {
    testing::internal::CaptureStderr();
    const std::string error = test::errorText(call);
    testing::internal::GetCapturedStderr();
    return error;
}

// Names match exactly, case included. The colour table has "4K" but refuses "4k", and the mono
// table refuses "400P". 720p is in the colour table (height 720) but the mono lookup refuses it.
TEST(SensorResolution, TablesByExactName) {
    EXPECT_STREQ(monoSensorResolution("800p").enumeration, "MonoCameraProperties.SensorResolution.THE_800_P");
    EXPECT_EQ(monoSensorResolution("1200p").size.width, 1920);
    EXPECT_STREQ(colorSensorResolution("4K").enumeration, "ColorCameraProperties.SensorResolution.THE_4_K");
    EXPECT_EQ(colorSensorResolution("720p").size.height, 720);
    EXPECT_EQ(
        refusal([] { monoSensorResolution("720p"); }), "Quorvane invalid or unsupported mono input resolution 720p");
    EXPECT_EQ(
        refusal([] { monoSensorResolution("400P"); }), "Quorvane invalid or unsupported mono input resolution 400P");
    EXPECT_EQ(
        refusal([] { colorSensorResolution("4k"); }), "Quorvane invalid or unsupported color input resolution 4k");
}

// A default Configuration is mono at 400p. Colour stereo with depth is cut to at most 1280×800:
// 1080p and 4K both give 1280×800, and 720p keeps its 720 rows. Colour without depth keeps the
// full 1920×1200 unless forceRectified is set. Encoded video keeps the cut even with
// forceUnrectified. Only unrectified input with the feature tracker off returns to the full size.
TEST(SensorResolution, TrackingImageSize) {
    struct SizeCase {
        const char* name;
        std::function<void(Configuration&)> change;
        int width, height;
    };
    const SizeCase cases[] = {
        {"mono 400p", [](Configuration&) {}, 640, 400},
        {"mono 1200p", [](Configuration& c) { c.inputResolution = "1200p"; }, 1920, 1200},
        {"colour stereo 1080p, cut to 800 rows",
            [](Configuration& c) {
                c.useColorStereoCameras = true;
                c.inputResolution = "1080p";
            },
            1280, 800},
        {"colour stereo 4K",
            [](Configuration& c) {
                c.useColorStereoCameras = true;
                c.inputResolution = "4K";
            },
            1280, 800},
        {"colour stereo 720p",
            [](Configuration& c) {
                c.useColorStereoCameras = true;
                c.inputResolution = "720p";
            },
            1280, 720},
        {"colour mono, neither rectified nor depth",
            [](Configuration& c) {
                c.useColorStereoCameras = true;
                c.useStereo = false;
                c.inputResolution = "1200p";
            },
            1920, 1200},
        {"colour mono rectified",
            [](Configuration& c) {
                c.useColorStereoCameras = true;
                c.useStereo = false;
                c.forceRectified = true;
                c.inputResolution = "1200p";
            },
            1280, 800},
        {"encoded stereo still counts as depth",
            [](Configuration& c) {
                c.useColorStereoCameras = true;
                c.useEncodedVideo = true;
                c.forceUnrectified = true;
                c.inputResolution = "1200p";
            },
            1280, 800},
        {"unrectified stereo without depth",
            [](Configuration& c) {
                c.useColorStereoCameras = true;
                c.forceUnrectified = true;
                c.useFeatureTracker = false;
                c.inputResolution = "1200p";
            },
            1920, 1200},
    };
    // Each case starts from a fresh default Configuration, so one case's changes never leak into
    // the next.
    for (const SizeCase& sizeCase : cases) {
        // Names the case in any failure message from the checks below.
        SCOPED_TRACE(sizeCase.name);
        Configuration configuration;
        sizeCase.change(configuration);
        const ImageSize size = trackingImageSize(configuration);
        EXPECT_EQ(size.width, sizeCase.width);
        EXPECT_EQ(size.height, sizeCase.height);
    }
}

// The preview follows the tracking height: 400 rows give 640×360, 800 give 1280×720 and 1200 give
// 1920×1200. The sensor mode stays the 1080p one in every case.
TEST(SensorResolution, ColorPreviewForTheTrackingHeight) {
    struct PreviewCase {
        int height, width, previewHeight;
    };
    for (const PreviewCase& c : {PreviewCase{400, 640, 360}, {800, 1280, 720}, {1200, 1920, 1200}}) {
        const ColorImageSize size = colorImageSize("1080p", c.height);
        EXPECT_EQ(size.preview.width, c.width);
        EXPECT_EQ(size.preview.height, c.previewHeight);
        EXPECT_STREQ(size.sensor.enumeration, "ColorCameraProperties.SensorResolution.THE_1080_P");
        EXPECT_EQ(size.sensor.size.height, 1080);
    }
    // A tracking height of 720 is refused. The call prints a warning and then an error to stderr,
    // captured here so that both lines are compared exactly.
    testing::internal::CaptureStderr();
    const std::string error = test::errorText([] { colorImageSize("1080p", 720); });
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
        "Quorvane WARN: unsuitable mono height 720\nQuorvane ERROR: cannot find suitable color resolution\n");
    // The thrown text drops the "ERROR:" prefix that the printed line carries.
    EXPECT_EQ(error, "Quorvane cannot find suitable color resolution");
}

}  // namespace
