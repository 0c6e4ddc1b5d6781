// The colour camera's entry "auxiliary" of calibration.json: read into the
// camera and its transform, or refused naming the file and the field.
#include "replay_driver/auxiliary_camera.hpp"

#include <gtest/gtest.h>

#include <array>
#include <stdexcept>
#include <string>
#include <utility>

#include "common/error_text.hpp"

namespace {

// One "auxiliary" entry, with the value text of `key` replaced by `value`.
std::string auxiliary(const std::string& key = "", const std::string& value = "") {
    // Each pair is a field name and its value text; a null text leaves the field out unless it is
    // the one replaced, so the default entry has no distortionCoefficients and a test can add them
    // by naming that key.
    const std::pair<const char*, const char*> fields[] = {{"rgbToPrimary", "[[0,-1,0],[1,0,0],[0,0,1]]"},
        {"imageWidth", "640"}, {"imageHeight", "480"}, {"focalLengthX", "500"}, {"focalLengthY", "510"},
        {"principalPointX", "320"}, {"principalPointY", "240"}, {"distortionCoefficients", nullptr}};
    // Fields are joined in table order, with a comma before every field but the first, so a
    // replaced field keeps its place.
    std::string entry;
    for (const auto& [name, text] : fields) {
        // Compares the std::string key with the C string by content; the empty default key matches
        // no field, so nothing is replaced.
        const bool replaced = key == name;
        if (!replaced && text == nullptr) continue;
        entry += std::string(entry.empty() ? "" : ",") + "\"" + name + "\":" + (replaced ? value : text);
    }
    // Wraps the fields as the one object of the "auxiliary" list, e.g.
    // {"auxiliary":[{"rgbToPrimary":[[0,-1,0],[1,0,0],[0,0,1]],"imageWidth":640,...,"principalPointY":240}]}.
    return R"({"auxiliary":[{)" + entry + "}]}";
}

TEST(AuxiliaryCamera, ReadsTheFirstEntry) {
    const api::AuxiliaryCamera read = api::readCalibrationCameras(auxiliary());
    ASSERT_TRUE(read.camera);
    using Matrix3 = std::array<std::array<double, 3>, 3>;
    // fx, fy on the diagonal and cx, cy in the last column, with zero skew: 500, 510, 320, 240
    // from the default entry.
    EXPECT_EQ(read.camera->getIntrinsicMatrix(), (Matrix3{{{500, 0, 320}, {0, 510, 240}, {0, 0, 1}}}));
    // 2 fx / width of the OpenGL projection.
    EXPECT_DOUBLE_EQ(read.camera->getProjectionMatrixOpenGL(0.1, 10)[0][0], 2 * 500.0 / 640);
    using Matrix4 = std::array<std::array<double, 4>, 4>;
    // The 3 x 3 rgbToPrimary is taken as the rotation block of a 4 x 4 transform, with zero
    // translation and a last row of 0 0 0 1.
    EXPECT_EQ(read.rgbToPrimary, (Matrix4{{{0, -1, 0, 0}, {1, 0, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}}}));

    // A calibration without "auxiliary" is not an error: no camera, and an identity transform.
    const api::AuxiliaryCamera none = api::readCalibrationCameras(R"({"cameras":[]})");
    EXPECT_FALSE(none.camera);
    EXPECT_EQ(none.rgbToPrimary, (Matrix4{{{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}}}));
}

// Every refusal is the engine's error naming calibration.json and the
// field; values no frame could be used with are std::invalid_argument.
TEST(AuxiliaryCamera, RefusesNamingTheFileAndTheField) {
    const std::string prefix = "Quorvane error: calibration.json: ";
    const std::string list = prefix +
        "field `auxiliary` must be a list whose first element is an object, the calibration of the colour camera of "
        "rgb_video.mp4.";
    // One message for both wrong shapes, a 2 x 2 list and a 3 x 3 list holding a non-number.
    const std::string matrix = "must be a 3 x 3 or 4 x 4 matrix of numbers (a list of rows).";
    struct Case {
        std::string text;
        std::string error;
        // Picks the expected exception: true for values out of range, false for bad types, shapes
        // or a missing field.
        bool invalidArgument;
    };
    // For example, 1e300 is refused as not an integer, and 1e400 as overflowing a double. The
    // allowed principal point range depends on the image: for width 640 the message gives -640 to
    // 1280.
    const Case cases[] = {
        {R"({"auxiliary":[]})", list, false},
        {R"({"auxiliary":{"imageWidth":640}})", list, false},
        {R"({"auxiliary":[5]})", list, false},
        {auxiliary("imageWidth", "1e300"), prefix + "field `auxiliary[0].imageWidth` must be an integer.", false},
        {auxiliary("imageWidth", "640.5"), prefix + "field `auxiliary[0].imageWidth` must be an integer.", false},
        {auxiliary("focalLengthY", R"("510")"), prefix + "field `auxiliary[0].focalLengthY` must be a number.", false},
        {auxiliary("focalLengthX", "1e400"),
            prefix +
                "field `auxiliary[0].focalLengthX`: number overflow parsing '1e400' (beyond the range of a double)",
            false},
        {R"({"auxiliary":[{"rgbToPrimary":[[1,0,0],[0,1,0],[0,0,1]]}]})",
            prefix + "field `auxiliary[0].imageWidth` is missing (an integer).", false},
        {auxiliary("rgbToPrimary", R"([[1,0],[0,1]])"), prefix + "field `auxiliary[0].rgbToPrimary` " + matrix, false},
        {auxiliary("rgbToPrimary", R"([[1,0,0],[0,1,0],[0,0,true]])"),
            prefix + "field `auxiliary[0].rgbToPrimary` " + matrix, false},
        {auxiliary("distortionCoefficients", R"([0.1,"x"])"),
            prefix + "field `auxiliary[0].distortionCoefficients` must be a list of numbers.", false},
        {auxiliary("imageWidth", "-640"),
            prefix + "`auxiliary[0].imageWidth` = -640: must be between 1 and 65536 pixels", true},
        {auxiliary("imageHeight", "2000000000"),
            prefix + "`auxiliary[0].imageHeight` = 2000000000: must be between 1 and 65536 pixels", true},
        {auxiliary("focalLengthX", "0"),
            prefix + "`auxiliary[0].focalLengthX` = 0: must be a positive focal length in pixels, at most 4e+07", true},
        // -1 marks a value not given in the cameras' entries; here every value is.
        {auxiliary("focalLengthY", "-1"),
            prefix + "`auxiliary[0].focalLengthY` = -1: must be a positive focal length in pixels, at most 4e+07",
            true},
        {auxiliary("principalPointX", "5000"),
            prefix +
                "`auxiliary[0].principalPointX` = 5000: must be a pixel position near the image: between -640 "
                "and 1280",
            true},
    };
    // Each case is read twice, once for the message and once for the exception type.
    // std::invalid_argument derives from std::logic_error, not std::runtime_error, so the two
    // expectations cannot both pass for one case.
    for (const Case& c : cases) {
        // Failures carry the JSON text of the case.
        SCOPED_TRACE(c.text);
        EXPECT_EQ(test::errorText([&] { api::readCalibrationCameras(c.text); }), c.error);
        if (c.invalidArgument) {
            EXPECT_THROW(api::readCalibrationCameras(c.text), std::invalid_argument);
        } else {
            EXPECT_THROW(api::readCalibrationCameras(c.text), std::runtime_error);
        }
    }
}

}  // namespace
