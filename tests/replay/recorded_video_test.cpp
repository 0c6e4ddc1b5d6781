// Videos written by the engine's recorder, found and decoded through the
// recording reader and the video inputs: lossless streams (FFV1 grey and
// 16-bit depth, raw files) come back byte for byte, x264 within its PSNR.
#include <gtest/gtest.h>

#include <algorithm>

#include "parameters/command_line_parameters.hpp"
#include "recorder/recorder.hpp"
#include "replay/input_jsonl.hpp"
#include "replay/video_input.hpp"
#include "video_fixture.hpp"

namespace {

using quorvane::ColorFormat;

constexpr int kWidth = 160, kHeight = 120, kFrames = 20;

// Records frame sets of three cameras: a grey depth image (FFV1, "gray"), a
// 16-bit depth image (FFV1, "gray16le") and a grey camera image (x264).
void recordFrameSets(const std::string& folder, bool raw, const std::vector<cv::Mat>& grey,
    const std::vector<cv::Mat>& depth, const std::vector<cv::Mat>& camera) {
    // Raw recording writes raw image files instead of FFV1 and x264 streams; the raw test below
    // passes true and then expects data.bin.json in the folder.
    odometry::Parameters parameters;
    parameters.odometry.rawRecording = raw;
    parameters.odometry.recordingUseWriteBuffer = false;  // no frame is dropped
    auto recorder = recorder::Recorder::build(folder, parameters);
    for (int i = 0; i < kFrames; ++i) {
        std::vector<quorvane::InputFrame> frames(3);
        // Camera c takes the c-th image and format, so the order here must match the order the
        // replay checks: grey FFV1, 16-bit FFV1, then the x264 camera. The frames only point at
        // the caller's Mats, which must stay alive through recordFrameSet.
        const cv::Mat* images[3] = {&grey[i], &depth[i], &camera[i]};
        const ColorFormat formats[3] = {ColorFormat::GRAY, ColorFormat::GRAY16, ColorFormat::GRAY};
        for (int c = 0; c < 3; ++c) {
            frames[c].data = images[c]->data;
            frames[c].width = kWidth;
            frames[c].height = kHeight;
            frames[c].colorFormat = formats[c];
            // Only the first two cameras are marked as depth; the third is the plain camera image.
            frames[c].isDepth = c < 2;
            frames[c].depthScale = 1.0f;
        }
        quorvane::InputFrameSet set;
        set.frames = frames.data();
        set.frameCount = 3;
        // Frame i is stamped at i/30 seconds, so frame 3 gets 0.1 s.
        set.time = i / 30.0;
        recorder->recordFrameSet(set, 30);
    }
}

// Decoded bitmaps indexed first by camera, then by frame line. Each camera also gets the colour
// format its video input reports. frameLines counts only lines that carry frames.
struct Replayed {
    std::vector<std::vector<std::shared_ptr<util::Bitmap>>> frames;  // per camera
    std::vector<int> colorFormats;
    int frameLines = 0;
};

// Reads the folder as the replay does: data.jsonl for the frame lines, one
// video input per camera that has a video.
Replayed replay(const std::string& folder, bool readAhead) {
    CommandLineParameters parameters(0, nullptr, true);
    const auto input = odometry::InputJSONL::build(folder, parameters, false);
    Replayed out;
    std::vector<std::unique_ptr<odometry::VideoInput>> videos;
    for (int c = 0; c < input->videoCount(); ++c) {
        odometry::VideoInputConfig config;
        config.path = input->videoPath(c, config.imageFolder);
        config.readAhead = readAhead;
        videos.push_back(odometry::VideoInput::build(config));
        int format = 0;
        // format starts at 0 and is filled by the video input; the first test compares these
        // values with the formats that were recorded.
        videos.back()->colorFormat(format);
        out.colorFormats.push_back(format);
    }
    out.frames.resize(videos.size());
    odometry::InputSample sample;
    while (input->next(sample)) {
        // Sensor lines without frames are skipped, so each video is read exactly once per frame
        // line, at that line's frame number.
        if (!sample.frames) continue;
        ++out.frameLines;
        for (std::size_t c = 0; c < videos.size(); ++c) out.frames[c].push_back(videos[c]->read(sample.frameNumber));
    }
    // Frames 0 to 19 were recorded, so reading frame number kFrames must give an empty bitmap; any
    // extra frame in a stream fails here.
    for (auto& video : videos) EXPECT_TRUE(video->read(kFrames)->empty()) << "the videos end with the frame lines";
    return out;
}

// Gives cv::norm and cv::PSNR the bitmap's pixels as a cv::Mat.
const cv::Mat& pixels(const util::Bitmap& bitmap) { return bitmap.asMat(); }

TEST(RecordedVideo, LosslessStreamsByteForByteAndX264WithinItsPsnr) {
    QUORVANE_REQUIRE_FFMPEG();
    test::TempFolder folder;
    const auto grey = test::movingFrames(kWidth, kHeight, kFrames);
    const auto depth = test::movingFrames(kWidth, kHeight, kFrames, CV_16UC1);
    const auto camera = test::movingFrames(kWidth, kHeight, kFrames);
    recordFrameSets(folder.path(), false, grey, depth, camera);
    // The same recording is replayed twice, without and with read-ahead, and both reading paths
    // must give the same checks.
    for (bool readAhead : {false, true}) {
        const Replayed r = replay(folder.path(), readAhead);
        ASSERT_EQ(r.frameLines, kFrames);
        ASSERT_EQ(r.colorFormats,
            (std::vector<int>{int(ColorFormat::GRAY), int(ColorFormat::GRAY16), int(ColorFormat::GRAY)}));
        // Starts far above any real PSNR so the first frame sets the minimum.
        double lowest = 1e9;
        for (int i = 0; i < kFrames; ++i) {
            // An infinity norm of 0 means the largest absolute pixel difference is 0, so every
            // pixel matches exactly.
            EXPECT_EQ(cv::norm(pixels(*r.frames[0][i]), grey[i], cv::NORM_INF), 0) << "grey FFV1, frame " << i;
            EXPECT_EQ(cv::norm(pixels(*r.frames[1][i]), depth[i], cv::NORM_INF), 0) << "16-bit FFV1, frame " << i;
            // x264 is lossy, so its frames are only held to a PSNR above 40 dB instead of an exact
            // match.
            const double psnr = cv::PSNR(pixels(*r.frames[2][i]), camera[i]);
            EXPECT_GT(psnr, 40.0) << "x264, frame " << i;
            lowest = std::min(lowest, psnr);
        }
        // The lowest PSNR is kept as a test property, with separate keys so the two read modes do
        // not overwrite each other.
        RecordProperty(readAhead ? "lowest_x264_psnr_db_read_ahead" : "lowest_x264_psnr_db", std::to_string(lowest));
    }
    EXPECT_TRUE(test::noChildLeft());
}

TEST(RecordedVideo, RawStreamsByteForByte) {
    QUORVANE_REQUIRE_FFMPEG();
    test::TempFolder folder;
    const auto grey = test::movingFrames(kWidth, kHeight, kFrames);
    const auto depth = test::movingFrames(kWidth, kHeight, kFrames, CV_16UC1);
    // The grey images are recorded again as the camera stream; in raw mode that stream is also
    // exact, so all three cameras compare byte for byte.
    recordFrameSets(folder.path(), true, grey, depth, grey);
    ASSERT_TRUE(test::exists(folder / "data.bin.json"));
    // Only the read-ahead path is replayed here.
    const Replayed r = replay(folder.path(), true);
    ASSERT_EQ(r.frameLines, kFrames);
    for (int i = 0; i < kFrames; ++i) {
        EXPECT_EQ(cv::norm(pixels(*r.frames[0][i]), grey[i], cv::NORM_INF), 0) << i;
        EXPECT_EQ(cv::norm(pixels(*r.frames[1][i]), depth[i], cv::NORM_INF), 0) << i;
        EXPECT_EQ(cv::norm(pixels(*r.frames[2][i]), grey[i], cv::NORM_INF), 0) << i;
    }
}

}  // namespace
