/*
 * Tests buildEncodedVideoWriter, which takes an already H.264-encoded stream in byte pieces of any
 * size. When ffmpeg is found, the writer gets a pipe and the bytes are copied into a transport
 * stream data{n}.ts. When it is not, the bytes are appended to a raw .h264 file. Any other colour
 * format raises an error.
 */
#include "recorder/encoded_video_writer.hpp"

#include <gtest/gtest.h>

#include "common/error_text.hpp"
#include "recording_fixture.hpp"

namespace {

using quorvane::ColorFormat;
using recorder::buildEncodedVideoWriter;
using recorder::VideoRecorderSettings;

// Ten frames of an H.264 elementary stream, as a camera that encodes would send.
std::string encodedStream() {
    // Encodes ten 64 x 48 frames of ffmpeg's test pattern with libx264 and returns the bare H.264
    // bytes from stdout; this needs an ffmpeg built with libx264.
    return util::runCommand({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc=size=64x48:rate=30", "-frames:v",
        "10", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-f", "h264", "-"});
}

// Cuts the stream into piece-sized chunks (the last may be shorter), so writes split the stream at
// places unrelated to frame boundaries; every write must succeed.
void writeInPieces(recorder::EncodedVideoWriter& writer, const std::string& stream, std::size_t piece) {
    for (std::size_t at = 0; at < stream.size(); at += piece) {
        const std::string part = stream.substr(at, piece);
        EXPECT_TRUE(writer.write(reinterpret_cast<const std::uint8_t*>(part.data()), part.size()));
    }
}

TEST(EncodedVideoWriter, CopiesTheStreamIntoATransportStream) {
    QUORVANE_REQUIRE_FFMPEG();
    test::TempFolder rec;
    const std::string stream = encodedStream();
    ASSERT_FALSE(stream.empty());
    {
        auto writer = buildEncodedVideoWriter(VideoRecorderSettings(), rec.path(), 1, ColorFormat::H264, 30.f, 64, 48);
        ASSERT_NE(writer->pipe, nullptr);
        // Camera 1 maps to data2.ts, just as stream index 1 maps to data2 elsewhere.
        EXPECT_EQ(writer->tsPath, rec / "data2.ts");
        writeInPieces(*writer, stream, 1000);
    }
    const auto probe = test::probeVideo(rec / "data2.ts");
    EXPECT_EQ(probe.at("codec_name"), "h264");
    EXPECT_EQ(probe.at("width"), "64");
    EXPECT_EQ(probe.at("height"), "48");
    // All ten encoded frames survive the copy.
    EXPECT_EQ(probe.at("nb_read_frames"), "10");
    // With ffmpeg present, no raw fallback file is made.
    EXPECT_FALSE(test::exists(rec / "data2.h264"));
    EXPECT_TRUE(test::noChildLeft());
}

TEST(EncodedVideoWriter, WithoutFfmpegTheStreamIsAppendedToARawFile) {
    test::TempFolder rec;
    test::TempFolder empty;
    // Points PATH at an empty folder, so ffmpeg cannot be found while this object lives.
    test::ScopedPath noFfmpeg(empty.path());
    std::ofstream(rec / "data.h264") << "earlier";
    for (int camera : {0, 1}) {
        auto writer =
            buildEncodedVideoWriter(VideoRecorderSettings(), rec.path(), camera, ColorFormat::H264, 30.f, 64, 48);
        EXPECT_EQ(writer->pipe, nullptr);
        writeInPieces(*writer, "abcdef", 4);
    }
    // The existing camera-0 file is appended to, not truncated.
    EXPECT_EQ(test::readFileBytes(rec / "data.h264"), "earlierabcdef");
    EXPECT_EQ(test::readFileBytes(rec / "data2.h264"), "abcdef");

    // A directory in place of data3.h264 makes the open fail. Build warns once, and each write
    // returns false with a second warning.
    std::filesystem::create_directory(rec / "data3.h264");
    testing::internal::CaptureStderr();
    auto writer = buildEncodedVideoWriter(VideoRecorderSettings(), rec.path(), 2, ColorFormat::H264, 30.f, 64, 48);
    const std::uint8_t byte = 1;
    EXPECT_FALSE(writer->write(&byte, 1));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
        "Quorvane WARN: Error opening file, cannot record video: " + rec / "data3.h264" +
            "\nQuorvane WARN: File is not open for writing: " + rec / "data3.h264" + "\n");
}

TEST(EncodedVideoWriter, OnlyH264IsPassedThrough) {
    test::TempFolder rec;
    EXPECT_EQ(test::errorText([&] {
        buildEncodedVideoWriter(VideoRecorderSettings(), rec.path(), 0, ColorFormat::GRAY, 30.f, 64, 48);
    }),
        "Quorvane error: Unsupported ColorFormat, cannot record video");
}

}  // namespace
