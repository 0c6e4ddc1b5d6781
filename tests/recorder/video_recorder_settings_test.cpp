/*
 * Tests videoRecorderSettings, which turns odometry::Parameters into VideoRecorderSettings.
 * Default parameters must give the defaults of VideoRecorderSettings itself, including the codec
 * strings and the buffer options. The write buffer size must be computed without 32-bit overflow.
 * Out-of-range or malformed recording values must be refused up front with a message that names
 * the parameter, its value and the rule it breaks.
 */
#include "recorder/video_recorder_settings.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "common/error_text.hpp"
#include "parameters/parameters.hpp"

namespace {

using recorder::videoRecorderSettings;

TEST(VideoRecorderSettings, DefaultParametersGiveTheDefaultSettings) {
    const recorder::VideoRecorderSettings settings = videoRecorderSettings(odometry::Parameters());
    const recorder::VideoRecorderSettings defaults;
    EXPECT_EQ(settings.colorCodec, "libx264 -crf 15 -preset ultrafast");
    EXPECT_EQ(settings.depthCodec, "ffv1 -level 3 -context 0 -coder 1 -g 1 -slices 24 -slicecrc 1 -threads 2");
    EXPECT_EQ(settings.colorCodec, defaults.colorCodec);
    EXPECT_EQ(settings.depthCodec, defaults.depthCodec);
    EXPECT_EQ(settings.container, "mkv");
    EXPECT_EQ(settings.outputPixelFormat, "");
    EXPECT_EQ(settings.previewInterval, 0);
    EXPECT_EQ(settings.previewScale, 1.0);
    EXPECT_FALSE(settings.verbose);
    EXPECT_TRUE(settings.useWriteBuffer);
    // 20971520 is 20 * 1048576, a 20 MiB write buffer.
    EXPECT_EQ(settings.writeBufferBytes, 20971520);
    EXPECT_EQ(defaults.writeBufferBytes, 20971520);
    EXPECT_TRUE(settings.dropWhenBufferFull);
    EXPECT_EQ(settings.maxFillRatio, 0.8);
}

TEST(VideoRecorderSettings, WriteBufferSizeIsComputedIn64Bits) {
    odometry::Parameters parameters;
    // The largest case is 4095 * 1048576 = 4293918720, which is above the 2147483647 limit of a
    // 32-bit int. The product must therefore be formed in 64 bits. The loop leaves 4095 set, which
    // the line after the loop checks once more.
    for (int mib : {0, 1, 2048, 4095}) {
        parameters.odometry.recordingWriteBufferMiB = mib;
        EXPECT_EQ(videoRecorderSettings(parameters).writeBufferBytes, static_cast<std::int64_t>(mib) * 1048576) << mib;
    }
    EXPECT_EQ(videoRecorderSettings(parameters).writeBufferBytes, 4293918720);
}

TEST(VideoRecorderSettings, ValuesThatCouldOnlyFailLaterAreRefused) {
    struct Case {
        std::function<void(odometry::ParametersOdometry&)> set;
        const char* message;
    };
    // Each case starts from default parameters, changes one rule's fields, and expects the exact
    // message that test::errorText captures from the thrown error.
    const Case cases[] = {
        {[](auto& p) { p.recordingWriteBufferMiB = 4096; },
            "recordingWriteBufferMiB = 4096, must be between 0 and 4095"},
        {[](auto& p) { p.recordingWriteBufferMiB = -1; }, "recordingWriteBufferMiB = -1, must be between 0 and 4095"},
        {[](auto& p) { p.recordingMaxBufferFill = std::nan(""); }, "recordingMaxBufferFill = nan, must be a number"},
        {[](auto& p) { p.recordingPreviewInterval = 10; },
            "recordingPreviewInterval = 10, needs recordingUseWriteBuffer off (previews are written by ffmpeg beside "
            "the video file)"},
        {[](auto& p) {
             // The preview interval alone is refused while the write buffer is on. This case turns
             // the buffer off so that the scale check is the one reached.
             p.recordingPreviewInterval = 10;
             p.recordingUseWriteBuffer = false;
             p.recordingPreviewScale = 0;
         },
            "recordingPreviewScale = 0, must be finite and positive"},
        {[](auto& p) { p.recordingContainer = "../x"; },
            "recordingContainer = \"../x\", must be a file extension (letters, digits and '_')"},
        {[](auto& p) { p.recordingContainer = ""; },
            "recordingContainer = \"\", must be a file extension (letters, digits and '_')"},
        {[](auto& p) { p.recordingPixelFormat = "yuv420p -vf x"; },
            "recordingPixelFormat = \"yuv420p -vf x\", must be empty or a pixel-format name (lower-case letters, "
            "digits and '_')"},
    };
    for (const Case& c : cases) {
        odometry::Parameters parameters;
        c.set(parameters.odometry);
        EXPECT_EQ(test::errorText([&] { videoRecorderSettings(parameters); }), c.message);
    }
    // Upper-case letters, digits and '_' pass in the container name, and a lower-case format name
    // with digits passes as the pixel format. A preview interval passes once the write buffer is
    // off.
    odometry::Parameters accepted;
    accepted.odometry.recordingContainer = "AVI_2";
    accepted.odometry.recordingPixelFormat = "yuv444p10le";
    accepted.odometry.recordingPreviewInterval = 5;
    accepted.odometry.recordingUseWriteBuffer = false;
    EXPECT_EQ(videoRecorderSettings(accepted).container, "AVI_2");
}

}  // namespace
