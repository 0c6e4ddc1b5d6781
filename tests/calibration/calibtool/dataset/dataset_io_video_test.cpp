// The single-video dataset and the loader's choice between the two datasets.
#include <gtest/gtest.h>

#include "calibration/calibtool/calibtool_fixture.hpp"
#include "calibtool/dataset/dataset_io_video.hpp"
#include "calibtool/dataset/load_dataset.hpp"

namespace {

namespace calibration = quorvane::calibration;

// Runs loadVideo with standard output and error captured and thrown away. It returns the
// std::runtime_error message, or "(no exception)" when loadVideo returns normally. Any other
// exception type is not caught here.
std::string videoDatasetError(const calibcore::LoadDatasetArgs& args) {
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    std::string message = "(no exception)";
    try {
        calibration::loadVideo(args);
    } catch (const std::runtime_error& e) {
        message = e.what();
    }
    testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    return message;
}

// Every field keeps its default except dataset_path, so a test changes only what it sets
// afterwards.
calibcore::LoadDatasetArgs videoArgs(const std::string& path) {
    calibcore::LoadDatasetArgs args;
    args.dataset_path = path;
    return args;
}

// Frames of a 40 x 30 video are checked for exact equality after decoding. Each check runs twice,
// once streaming and once with preload_images. Only the preload run prints the RAM notice.
TEST(VideoDataset, FramesTenPerSecondByteForByte) {
    QUORVANE_REQUIRE_FFMPEG();
    test::TempFolder folder;
    const auto frames = calibtool_test::greyFrames(40, 30, 6, 4);
    calibtool_test::encodeGreyStreams({frames}, folder / "v.mkv");
    // The same checks must hold whether frames are decoded on demand or loaded into RAM at load
    // time.
    for (bool preload : {false, true}) {
        calibcore::LoadDatasetArgs args = videoArgs(folder / "v.mkv");
        args.preload_images = preload;
        testing::internal::CaptureStdout();
        const auto dataset = calibcore::loadDataset(args);
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
            preload ? "Loading videos/images into RAM. This may take a while.\n" : "");
        EXPECT_EQ(dataset->camera_count(), 1u);
        EXPECT_FALSE(dataset->imu_capable());
        // Timestamps are in nanoseconds, 100 000 000 apart for ten frames per second. Frame i is
        // at i * 0.1 s, so the six frames end at 0.5 s.
        const std::vector<std::int64_t> times = {0, 100000000, 200000000, 300000000, 400000000, 500000000};
        EXPECT_EQ(dataset->image_timestamps(), times);
        EXPECT_EQ(dataset->recorded_timestamps(), times);
        // The index is not checked against camera_count: index 5 on a one-camera video still
        // returns the full list.
        EXPECT_EQ(dataset->camera_timestamps(5), times) << "whatever the camera index";
        EXPECT_TRUE(dataset->accel_samples().empty());
        EXPECT_TRUE(dataset->gyro_samples().empty());
        EXPECT_TRUE(dataset->ground_truth_timestamps().empty());
        // A bare video has no IMU data and no base calibration, so the sample lists are empty and
        // the calibration pointer is null.
        EXPECT_EQ(dataset->base_calibration(), nullptr);
        int width = 0, height = 0;
        dataset->image_size(width, height);
        EXPECT_EQ(width, 40);
        EXPECT_EQ(height, 30);
        for (std::size_t i = 0; i < times.size(); ++i) {
            const auto images = dataset->images_at(times[i]);
            ASSERT_EQ(images.size(), 1u);
            // The video dataset gives its image a sequence of -1.
            EXPECT_EQ(images[0].sequence, -1);
            const auto& image = *images[0].image;
            cv::Mat grey(30, 40, CV_8UC1);
            for (int y = 0; y < 30; ++y) {
                // The image is indexed (x, y) while cv::Mat is indexed (row, column). Shifting
                // right by 8 undoes the 8-to-16-bit shift, for example 0x3200 becomes 50.
                for (int x = 0; x < 40; ++x) grey.at<std::uint8_t>(y, x) = std::uint8_t(image(x, y) >> 8);
            }
            // An infinity norm of 0 means no pixel differs, which is the "byte for byte" in the
            // test name.
            EXPECT_EQ(cv::norm(grey, frames[i], cv::NORM_INF), 0) << i;
        }
        if (!preload) {
            // Time 600 000 000 would be a seventh frame, past the six encoded. Streaming returns
            // no image there instead of throwing.
            EXPECT_TRUE(dataset->images_at(600000000).empty()) << "past the video's end";
        }
    }
}

TEST(VideoDataset, RepeatedFramesComeBackBlank) {
    QUORVANE_REQUIRE_FFMPEG();
    test::TempFolder folder;
    const cv::Mat a(8, 8, CV_8UC1, cv::Scalar(50)), b(8, 8, CV_8UC1, cv::Scalar(60));
    // The file is named .mp4 but written by the matroska muxer. The loader chooses by the
    // extension and leaves the format to the decoder.
    calibtool_test::encodeGreyStreams({{a, a, b}}, folder / "v.mp4", {"-f", "matroska"});
    calibcore::LoadDatasetArgs args = videoArgs(folder / "v.mp4");
    // A threshold of 0 makes only an exact repeat count as a duplicate.
    args.duplicate_frame_threshold = 0;
    const auto dataset = calibration::loadVideo(args);
    std::vector<int> values;
    // Each frame's top-left pixel is shifted back to 8 bits. The second frame repeats the first,
    // so it comes back all zero: 50, 0, 60.
    for (std::int64_t t : dataset->image_timestamps()) values.push_back((*dataset->images_at(t)[0].image)(0, 0) >> 8);
    EXPECT_EQ(values, (std::vector<int>{50, 0, 60}));
}

TEST(VideoDataset, ProbeFailuresAndAMissingDecoder) {
    {
        // The ffprobe on the path is a shell script printing N/A, so no WxH resolution can be
        // read.
        calibtool_test::StandInPath path(calibtool_test::Programs{{"ffprobe", "echo N/A"}});
        EXPECT_EQ(videoDatasetError(videoArgs("x.mp4")), "Quorvane Failed to determine input video resolution.");
    }
    {
        calibtool_test::StandInPath path(
            calibtool_test::Programs{{"ffprobe", "case \"$*\" in *nb_read_packets*) echo 0;; *) echo 64x48;; esac"}});
        EXPECT_EQ(videoDatasetError(videoArgs("x.mp4")), "Quorvane Failed to count frames in input video.");
    }
    calibtool_test::StandInPath path(
        calibtool_test::Programs{{"ffprobe", "case \"$*\" in *nb_read_packets*) echo 300;; *) echo 64x48;; esac"}});
    // Loading needs only ffprobe's answers, so x.mp4 never has to exist. 300 frames at 0.1 s put
    // the last one at 299 * 100 000 000 = 29 900 000 000 ns.
    const auto dataset = calibration::loadVideo(videoArgs("x.mp4"));
    ASSERT_EQ(dataset->image_timestamps().size(), 300u);
    EXPECT_EQ(dataset->image_timestamps().back(), 29900000000);
    // Decoding starts at the first images_at call. The path here holds no ffmpeg, so that call
    // throws.
    testing::internal::CaptureStderr();
    try {
        dataset->images_at(0);
        FAIL() << "ffmpeg is missing";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Quorvane `ffmpeg` must be installed.");
    }
    testing::internal::GetCapturedStderr();
}

// The loader picks by the exact, case-sensitive extension.
TEST(LoadDataset, VideoFilesGiveTheVideoDatasetEverythingElseTheRecordingFolder) {
    test::TempFolder folder;
    // ffprobe reports 3 frames of 64x48, so a video path loads without any real file behind it.
    calibtool_test::StandInPath path(
        calibtool_test::Programs{{"ffprobe", "case \"$*\" in *nb_read_packets*) echo 3;; *) echo 64x48;; esac"}});
    // a.mp4 is never written, yet it loads as a video: the extension alone decides. imu_capable is
    // false only for the video dataset.
    EXPECT_FALSE(calibcore::loadDataset(videoArgs(folder / "a.mp4"))->imu_capable()) << "the video dataset";
    folder.write("data.mkv", "");
    folder.write("data.jsonl", "");
    // A folder holding data.mkv and data.jsonl loads as a recording folder, which reports IMU
    // capability.
    EXPECT_TRUE(calibcore::loadDataset(videoArgs(folder.path()))->imu_capable()) << "a folder";
    testing::internal::CaptureStderr();
    try {
        // The upper-case extension is not recognised as video. The path goes to the folder loader,
        // which finds nothing there and throws.
        calibcore::loadDataset(videoArgs(folder / "a.MP4"));
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Quorvane No dataset found in: " + (folder / "a.MP4"))
            << "read as a recording folder";
    }
    testing::internal::GetCapturedStderr();
}

}  // namespace
