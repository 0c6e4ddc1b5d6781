// The recording-folder dataset: a recording written by the engine's recorder
// read back (frames byte for byte, IMU paired, times truncated), camera
// discovery, skipping of frames lines the engine does not ask for, and the
// load errors.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "calibration/calibtool/calibtool_fixture.hpp"
#include "calibtool/dataset/dataset_io_jsonl.hpp"

namespace {

namespace calibration = quorvane::calibration;
using Json = nlohmann::json;
using Times = std::vector<std::int64_t>;

// Only the folder is set, so every other load option keeps the default of LoadDatasetArgs; tests
// that need preloading, a pose name or a shift set those fields on the returned copy.
calibcore::LoadDatasetArgs folderArgs(const std::string& folder) {
    calibcore::LoadDatasetArgs args;
    args.dataset_path = folder;
    return args;
}

// The dataset image as its 8-bit grey values.
cv::Mat greyOf(const calibcore::DatasetImage& image) {
    // The dataset stores each 8-bit grey value in the high byte of a 16-bit sample, so 200 is read
    // as 51200. The low byte is checked to be zero, and the value is recovered with a shift right
    // by 8. m is indexed as (column, row), while cv::Mat::at takes (row, column).
    const auto& m = *image.image;
    cv::Mat grey(int(m.height()), int(m.width()), CV_8UC1);
    for (int y = 0; y < grey.rows; ++y) {
        for (int x = 0; x < grey.cols; ++x) {
            EXPECT_EQ(m(x, y) & 0xff, 0);
            grey.at<std::uint8_t>(y, x) = std::uint8_t(m(x, y) >> 8);
        }
    }
    return grey;
}

// Fails when the dataset gave no image at all. The infinity norm of the difference is zero only if
// every pixel matches exactly.
bool sameImage(const calibcore::DatasetImage& image, const cv::Mat& expected) {
    return image.image && cv::norm(greyOf(image), expected, cv::NORM_INF) == 0;
}

// The tool's error text of `f`, standard error swallowed.
template <typename F>
std::string toolError(F f) {
    // Standard error is captured for the whole call and read back after the catch, so the capture
    // always ends, even when f throws. Only runtime_error is caught; any other exception passes
    // through to the test.
    testing::internal::CaptureStderr();
    // Returned when f does not throw, so a test that expects an error message fails with readable
    // text instead of an empty string.
    std::string message = "(no exception)";
    try {
        f();
    } catch (const std::runtime_error& e) {
        message = e.what();
    }
    testing::internal::GetCapturedStderr();
    return message;
}

// Every frame in EngineRecording is 64 by 48 pixels, and each camera has 12 frame sets.
constexpr int kWidth = 64, kHeight = 48, kFrames = 12;

// The recording: two cameras at 10 Hz from 100 s (camera 1 has no image at
// frame 4), a gyroscope at 200 Hz and an accelerometer at 100 Hz, poses
// named "mocap" and "other", one "mocap" pose repeated.
struct EngineRecording {
    // Declared before frames and the time lists, so the folder exists before the constructor body
    // builds the recorder inside it.
    test::TempFolder folder;
    // The two seeds differ, so the two cameras' videos never hold the same images, and a camera
    // mix-up shows as a pixel mismatch.
    std::vector<std::vector<cv::Mat>> frames = {calibtool_test::greyFrames(kWidth, kHeight, kFrames, 1),
        calibtool_test::greyFrames(kWidth, kHeight, kFrames, 2)};
    std::vector<double> gyroTimes, accelTimes;

    // Not linear in time, so only the gyroscope's own samples can match these values exactly. The
    // dataset keeps gyroscope values as recorded.
    static Eigen::Vector3d gyroValue(double t) { return {std::sin(t), std::cos(3 * t), t}; }
    // Linear in t, so interpolating the accelerometer at a gyroscope time gives this exact value
    // up to rounding. The pairing check at the end of the first test relies on this.
    static Eigen::Vector3d accelValue(double t) { return {2 * t, -t, 9.81}; }

    // Trace for frame set i = 0 at 100 s: gyroscope samples at 100.000 to 100.095 s in 5 ms steps,
    // and accelerometer samples 1 ms after each odd step, at 100.006, 100.016 up to 100.096 s.
    // That gives 20 and 10 samples per frame set.
    EngineRecording() {
        auto recorder = calibtool_test::losslessRecorder(folder.path());
        for (int i = 0; i < kFrames; ++i) {
            const double t = 100.0 + 0.1 * i;
            // An empty cv::Mat reaches recordFrameSet as a null data pointer. This is how camera 1
            // loses its image in frame set 4 only.
            calibtool_test::RecordedFrameSet set{t, {frames[0][i], i == 4 ? cv::Mat() : frames[1][i]}};
            calibtool_test::recordFrameSet(*recorder, set);
            for (int k = 0; k < 20; ++k) {
                const double tg = t + 0.005 * k;
                recorder->recordGyro(tg, toVector(gyroValue(tg)));
                gyroTimes.push_back(tg);
                if (k % 2 == 1) {
                    const double ta = tg + 0.001;
                    recorder->recordAcc(ta, toVector(accelValue(ta)));
                    accelTimes.push_back(ta);
                }
            }
            // Poses are recorded at frame sets 0, 3, 6 and 9, giving four times per name: "mocap"
            // 10 ms after the frame and "other" 20 ms after it.
            if (i % 3 == 0) {
                recorder->recordPose("mocap", pose(t + 0.01, i));
                recorder->recordPose("other", pose(t + 0.02, i));
            }
            // Same time as frame set 6's "mocap" pose but position 99. The loader must keep the
            // first of the two and warn about the second.
            if (i == 6) recorder->recordPose("mocap", pose(t + 0.01, 99));  // a repeated time
        }
        // failure() is streamed only when the check fails, which shows the recorder's own reason.
        EXPECT_FALSE(recorder->failed()) << recorder->failure();
    }

    static quorvane::Vector3d toVector(const Eigen::Vector3d& v) { return {v.x(), v.y(), v.z()}; }
    // An unnormalised orientation (norm 2) and a position from `i`.
    static quorvane::Pose pose(double t, int i) {
        quorvane::Pose p;
        p.time = t;
        p.position = {double(i), 1, 2};
        p.orientation = {0, 0, 2 * std::sin(0.1 * i), 2 * std::cos(0.1 * i)};
        return p;
    }
};

TEST(JsonlDataset, ReadsARecordingOfTheEngineFrameForFrame) {
    QUORVANE_REQUIRE_FFMPEG();
    EngineRecording recording;
    // The lossless recorder writes one video per camera: data.mkv for camera 0 and data2.mkv for
    // camera 1.
    ASSERT_TRUE(test::exists(recording.folder / "data.mkv"));
    ASSERT_TRUE(test::exists(recording.folder / "data2.mkv"));
    // The same checks run twice: once with every frame decoded into memory at load, and once with
    // the videos decoded as images_at asks for them.
    for (bool preload : {false, true}) {
        SCOPED_TRACE(preload ? "preloaded" : "decoded on request");
        calibcore::LoadDatasetArgs args = folderArgs(recording.folder.path());
        args.preload_images = preload;
        // Only preloading prints; loading on request must stay silent on standard output.
        testing::internal::CaptureStdout();
        const auto dataset = calibration::load_jsonl(args);
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
            preload ? "Loading videos/images into RAM. This may take a while.\n" : "");
        EXPECT_EQ(dataset->camera_count(), 2u);
        EXPECT_TRUE(dataset->imu_capable());
        int width = 0, height = 0;
        dataset->image_size(width, height);
        EXPECT_EQ(width, kWidth);
        EXPECT_EQ(height, kHeight);
        // No base_calibration_path is given, so there is no base calibration.
        EXPECT_EQ(dataset->base_calibration(), nullptr);

        // Nanoseconds from the first frames line (the first line with a
        // time), truncated: 100.1 s - 100 s is 99999999 ns.
        const Times frameTimes = {0, 99999999, 200000000, 299999999, 400000000, 500000000, 599999999, 700000000,
            799999999, 900000000, 1000000000, 1099999999};
        EXPECT_EQ(dataset->image_timestamps(), frameTimes);
        EXPECT_EQ(dataset->camera_timestamps(0), frameTimes);
        Times withoutFrame4 = frameTimes;
        withoutFrame4.erase(withoutFrame4.begin() + 4);
        // Camera 1 had no image in frame set 4, so its list lacks 400000000 ns and has 11 entries.
        EXPECT_EQ(dataset->camera_timestamps(1), withoutFrame4);
        // Unlike the other time lists these are the absolute recorded times in nanoseconds, not
        // taken relative to the first frames line.
        EXPECT_EQ(dataset->recorded_timestamps(),
            (Times{100000000000, 100100000000, 100200000000, 100300000000, 100400000000, 100500000000, 100600000000,
                100700000000, 100800000000, 100900000000, 101000000000, 101100000000}));
        // Only indices 0 and 1 exist; asking for a third camera must throw rather than return an
        // empty list.
        EXPECT_THROW(dataset->camera_timestamps(2), std::out_of_range);

        // Times are requested in increasing order, so the on-request decoders only ever move
        // forward. sequence counts decoded frame sets from 0.
        for (int i = 0; i < kFrames; ++i) {
            const auto images = dataset->images_at(frameTimes[i]);
            ASSERT_EQ(images.size(), 2u) << i;
            EXPECT_EQ(images[0].sequence, i) << "decoding counter";
            EXPECT_EQ(images[0].reserved, 0);
            EXPECT_TRUE(sameImage(images[0], recording.frames[0][i])) << "camera 0, frame " << i;
            // A camera without an image in a frame set comes back as an all-zero image at full
            // size, not as a missing entry.
            const cv::Mat expected1 = i == 4 ? cv::Mat::zeros(kHeight, kWidth, CV_8UC1) : recording.frames[1][i];
            EXPECT_TRUE(sameImage(images[1], expected1)) << "camera 1, frame " << i;
        }
        // After the loop the decoders are past frame 3. Only the preloaded dataset can serve it
        // again.
        if (preload) {
            const auto again = dataset->images_at(frameTimes[3]);
            EXPECT_TRUE(sameImage(again[1], recording.frames[1][3])) << "served from the cache";
        } else {
            EXPECT_EQ(toolError([&] { dataset->images_at(frameTimes[3]); }),
                "Quorvane Unexpected timestamp after skipping frames.")
                << "the decoders cannot go back";
        }

        // Every gyroscope sample inside the accelerometer's span, with the
        // accelerometer interpolated (the values are linear in time).
        const auto& gyro = dataset->gyro_samples();
        // Trace: the first accelerometer sample is at 100.006 s, so the gyroscope samples at
        // 100.000 and 100.005 s fall outside its span. The last gyroscope sample, 101.195 s, lies
        // before the last accelerometer sample, 101.196 s. So 238 of the 240 samples pair.
        const auto& accel = dataset->accel_samples();
        std::vector<double> paired;
        for (double t : recording.gyroTimes) {
            if (t >= recording.accelTimes.front() && t <= recording.accelTimes.back()) paired.push_back(t);
        }
        ASSERT_EQ(gyro.size(), paired.size());
        ASSERT_EQ(accel.size(), paired.size());
        for (std::size_t k = 0; k < paired.size(); ++k) {
            // Times are relative to the 100 s origin and truncated. Each accelerometer sample
            // takes its gyroscope partner's time, because the accelerometer is resampled at
            // gyroscope times.
            EXPECT_EQ(gyro[k].time_ns, std::int64_t((paired[k] - 100.0) * 1e9)) << k;
            EXPECT_EQ(accel[k].time_ns, gyro[k].time_ns);
            // Exact equality holds for the gyroscope because its values are kept. The
            // accelerometer is interpolated, so it is compared with a 1e-9 tolerance.
            EXPECT_EQ(gyro[k].value, EngineRecording::gyroValue(paired[k])) << k;
            EXPECT_LT((accel[k].value - EngineRecording::accelValue(paired[k])).norm(), 1e-9) << k;
        }
    }
}

TEST(JsonlDataset, PosesByNameWithDuplicatesDroppedAndFramesShifted) {
    QUORVANE_REQUIRE_FFMPEG();
    EngineRecording recording;
    calibcore::LoadDatasetArgs args = folderArgs(recording.folder.path());
    // Only poses named "mocap" are kept. The 0.5 s shift applies to frame times alone, as checked
    // below.
    args.pose_name = "mocap";
    args.shift_frame_timestamps_seconds = 0.5;
    testing::internal::CaptureStderr();
    const auto dataset = calibration::load_jsonl(args);
    // The duplicate "mocap" pose at frame set 6 gives exactly one warning line.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Warning: duplicate timestamp in pose data\n");
    // 100.6 s + 0.01 s - 100 s is 609999999.99999 ns.
    EXPECT_EQ(dataset->ground_truth_timestamps(), (Times{10000000, 310000000, 609999999, 910000000}));
    ASSERT_EQ(dataset->ground_truth_poses().size(), 4u);
    // Position (6, 1, 2) shows the first pose at that time was kept and the repeat with position
    // 99 was dropped.
    const util::SE3& pose = dataset->ground_truth_poses()[2];  // frame 6, not the repeat
    EXPECT_EQ(pose.translation, Eigen::Vector3d(6, 1, 2));
    // The stored orientation had norm 2; the loader returns it normalised to 1.
    EXPECT_NEAR(pose.rotation.norm(), 1.0, 1e-15);
    EXPECT_NEAR(pose.rotation.w(), std::cos(0.6), 1e-15);
    EXPECT_NEAR(pose.rotation.z(), std::sin(0.6), 1e-15);

    // The shift moves frame times only.
    EXPECT_EQ(dataset->image_timestamps()[0], 500000000);
    // 0.0999999... s + 0.5 s gives 599999999.99... ns, truncated.
    EXPECT_EQ(dataset->image_timestamps()[1], 599999999);
    EXPECT_EQ(dataset->recorded_timestamps()[0], 100000000000);
    // The first paired gyroscope sample is gyroTimes[2], at 100.010 s, with no 0.5 s shift
    // applied.
    EXPECT_EQ(dataset->gyro_samples()[0].time_ns, std::int64_t((recording.gyroTimes[2] - 100.0) * 1e9));
    // images_at takes the shifted time: 599999999 is frame set 1.
    EXPECT_TRUE(sameImage(dataset->images_at(599999999)[0], recording.frames[0][1]));

    // With no pose name, poses of both names load: 4 "mocap" and 4 "other", with the repeat still
    // dropped. Standard error is captured only to hide the duplicate warning.
    args.pose_name.clear();
    testing::internal::CaptureStderr();
    EXPECT_EQ(calibration::load_jsonl(args)->ground_truth_timestamps().size(), 8u) << "both names";
    testing::internal::GetCapturedStderr();
}

// A folder of hand-written frames lines (also kept in `lines`) and lossless
// videos holding one frame per line in which the camera is present, each
// frame numbered by its line (line index + 1 in every pixel).
struct SkipFixture {
    // Each pixel of the frame for frames line i holds i + 1, so a decoded image shows which line's
    // video frame it is.
    test::TempFolder folder;
    std::vector<Json> lines;

    // (time, camera 1 present) per frames line; camera 0 is always present.
    explicit SkipFixture(const std::vector<std::pair<double, bool>>& frameLines) {
        // Camera 1's stream gets a frame only for lines where camera 1 is present. This mirrors a
        // recorder that writes no frame for a missing bitmap.
        std::vector<std::vector<cv::Mat>> streams(2);
        // The first line has no time, so it neither sets the time origin nor counts as a frames
        // line.
        std::string text = "{\"version\":\"test\"}\n";
        for (std::size_t i = 0; i < frameLines.size(); ++i) {
            const cv::Mat frame(8, 8, CV_8UC1, cv::Scalar(double(i + 1)));
            streams[0].push_back(frame);
            if (frameLines[i].second) streams[1].push_back(frame);
            // "number" carries the line's index. missingBitmap is written for camera 1 on every
            // line, true or false.
            const Json line = {{"time", frameLines[i].first}, {"number", i},
                {"frames", {{{"cameraInd", 0}}, {{"cameraInd", 1}, {"missingBitmap", !frameLines[i].second}}}}};
            text += line.dump() + "\n";
            lines.push_back(line);
        }
        folder.write("data.jsonl", text);
        // Each camera gets its own single-stream file: data.mkv for camera 0 and data2.mkv for
        // camera 1.
        calibtool_test::encodeGreyStreams({streams[0]}, folder / "data.mkv");
        calibtool_test::encodeGreyStreams({streams[1]}, folder / "data2.mkv");
    }

    // The line number (from 1) each camera's image shows, 0 for a blank one.
    static std::vector<int> lineOf(const std::vector<calibcore::DatasetImage>& images) {
        std::vector<int> out;
        for (const auto& image : images) out.push_back((*image.image)(3, 3) >> 8);
        return out;
    }
};

TEST(JsonlDataset, SkippedAndRepeatedFramesLinesKeepTheVideosAligned) {
    QUORVANE_REQUIRE_FFMPEG();
    // Line 3 repeats line 2's time with camera 1 present where line 2 had it
    // missing; line 5 goes back in time.
    SkipFixture fixture(
        {{1.0, true}, {1.1, true}, {1.2, false}, {1.2, true}, {1.3, true}, {1.25, true}, {1.4, true}, {1.5, true}});
    // Trace of image times: 1.0, 1.1, 1.2 and 1.3 are kept. The repeated 1.2 and the backward 1.25
    // add no new time. 1.4 and 1.5 follow, giving six times. Camera 1's list instead keeps all
    // seven lines where it has an image.
    const auto dataset = calibration::load_jsonl(folderArgs(fixture.folder.path()));
    EXPECT_EQ(dataset->image_timestamps(), (Times{0, 100000000, 199999999, 300000000, 399999999, 500000000}));
    EXPECT_EQ(
        dataset->camera_timestamps(1), (Times{0, 100000000, 199999999, 300000000, 250000000, 399999999, 500000000}))
        << "every line in which the camera has an image, in file order";
    EXPECT_EQ(SkipFixture::lineOf(dataset->images_at(0)), (std::vector<int>{1, 1}));
    // Frame 1.1 is skipped; at 1.2 camera 1 is blank (the first line of
    // that time), and the repeated line's frames are dropped when 1.3 is
    // read, one of each camera.
    EXPECT_EQ(SkipFixture::lineOf(dataset->images_at(199999999)), (std::vector<int>{3, 0}));
    EXPECT_EQ(SkipFixture::lineOf(dataset->images_at(300000000)), (std::vector<int>{5, 5}));
    EXPECT_EQ(SkipFixture::lineOf(dataset->images_at(500000000)), (std::vector<int>{8, 8}))
        << "the line back in time and 1.4 are skipped";
    // A second request for the same time would need the decoders to go back, and they cannot.
    EXPECT_EQ(toolError([&] { dataset->images_at(500000000); }), "Quorvane Unexpected timestamp after skipping frames.")
        << "past the last frames line no frame is known";

    // A fresh dataset's decoders are still at the start. 150000000 lies between two frames lines,
    // matches neither, and is rejected.
    const auto fresh = calibration::load_jsonl(folderArgs(fixture.folder.path()));
    EXPECT_EQ(toolError([&] { fresh->images_at(150000000); }), "Quorvane Unexpected timestamp after skipping frames.")
        << "no frames line has that time";
}

TEST(JsonlDataset, RepeatedImagesComeBackBlankPerCamera) {
    QUORVANE_REQUIRE_FFMPEG();
    test::TempFolder folder;
    const cv::Mat a(8, 8, CV_8UC1, cv::Scalar(10)), b(8, 8, CV_8UC1, cv::Scalar(20));
    // Frames a, a, b, a: only the second one repeats its predecessor. The fourth follows b, so it
    // is not a repeat.
    calibtool_test::encodeGreyStreams({{a, a, b, a}}, folder / "data.mkv");
    std::string text;
    for (int i = 0; i < 4; ++i) text += Json{{"time", i}, {"frames", {{{"cameraInd", 0}}}}}.dump() + "\n";
    folder.write("data.jsonl", text);
    calibcore::LoadDatasetArgs args = folderArgs(folder.path());
    // A threshold of 0 makes only an exact repeat of the same camera's previous frame count as a
    // duplicate. That frame then comes back blank.
    args.duplicate_frame_threshold = 0;
    const auto dataset = calibration::load_jsonl(args);
    std::vector<int> values;
    // Times here are 0, 1, 2 and 3 s from integer "time" fields, so the origin is 0 s and
    // images_at takes whole seconds in nanoseconds.
    for (std::int64_t t : dataset->image_timestamps()) values.push_back((*dataset->images_at(t)[0].image)(0, 0) >> 8);
    EXPECT_EQ(values, (std::vector<int>{10, 0, 20, 10}));
}

TEST(JsonlDataset, AVideoThatEndsEarlyGivesEmptyLists) {
    QUORVANE_REQUIRE_FFMPEG();
    test::TempFolder folder;
    // Two video frames against three frames lines: the third line at 2 s has no frame to decode.
    calibtool_test::encodeGreyStreams({calibtool_test::greyFrames(8, 8, 2)}, folder / "data.mkv");
    std::string text;
    for (int i = 0; i < 3; ++i) text += Json{{"time", i}, {"frames", {{{"cameraInd", 0}}}}}.dump() + "\n";
    folder.write("data.jsonl", text);
    calibcore::LoadDatasetArgs args = folderArgs(folder.path());
    args.preload_images = true;
    testing::internal::CaptureStdout();
    const auto dataset = calibration::load_jsonl(args);
    testing::internal::GetCapturedStdout();
    // The line at 1 s still has its frame, so it yields one image for the one camera.
    EXPECT_EQ(dataset->images_at(1000000000).size(), 1u);
    EXPECT_TRUE(dataset->images_at(2000000000).empty());
    // The second request at 2 s also returns an empty list, served from the preload.
    EXPECT_TRUE(dataset->images_at(2000000000).empty()) << "cached as empty";
}

// Discovery through a stand-in ffprobe (answering 640x400 unless its script
// says otherwise); the videos themselves are empty files.
struct DiscoveryFolder {
    // Declared before path, so the folder is created before the scripted PATH takes effect, and it
    // outlives that PATH's removal.
    test::TempFolder folder;
    calibtool_test::StandInPath path;

    // The video files are empty and only the ffprobe script answers for them. A default empty
    // data.jsonl lets loading get past discovery.
    explicit DiscoveryFolder(const std::vector<std::string>& files, const std::string& jsonl = "",
        const std::string& ffprobe = "echo 640x400")
        : path(calibtool_test::Programs{{"ffprobe", ffprobe}}) {
        for (const auto& name : files) folder.write(name, "");
        folder.write("data.jsonl", jsonl);
    }

    std::string load(calibcore::LoadDatasetArgs args = {}) const {
        // The caller may pass other options while leaving the path to the folder.
        if (args.dataset_path.empty()) args.dataset_path = folder.path();
        // Returns the load's error text, or "(no exception)" if loading works.
        return toolError([&] { calibration::load_jsonl(args); });
    }
};

TEST(JsonlDataset, CameraDiscovery) {
    {
        // Extensions may differ per camera: data.mp4 for camera 0 and data2.mkv for camera 1 still
        // make two cameras.
        DiscoveryFolder f({"data.mp4", "data2.mkv"});
        EXPECT_EQ(calibration::load_jsonl(folderArgs(f.folder.path()))->camera_count(), 2u);
    }
    {
        // The script answers 640x400 only for .ts. A width of 640 therefore shows which file was
        // chosen for camera 0.
        DiscoveryFolder f({"data.ts", "data.mp4"}, "", "case \"$*\" in *.ts) echo 640x400;; *) echo 320x200;; esac");
        int width = 0, height = 0;
        calibration::load_jsonl(folderArgs(f.folder.path()))->image_size(width, height);
        EXPECT_EQ(width, 640) << "data.ts is taken before data.mp4";
    }
    {
        DiscoveryFolder f({"data.avi", "data2.avi", "data3.avi", "data4.avi", "data5.avi", "data6.avi", "data7.avi",
            "data8.avi", "data9.avi"});
        // Files up to data8.avi become cameras; data9.avi is not looked for.
        EXPECT_EQ(calibration::load_jsonl(folderArgs(f.folder.path()))->camera_count(), 8u) << "no ninth camera";
    }
    // Without a camera 0 video, data2.mp4 is never reached.
    EXPECT_EQ(DiscoveryFolder({"data2.mp4"}).load(), "Quorvane Failed to find any input video data.")
        << "discovery stops at the first missing camera";
    EXPECT_EQ(
        DiscoveryFolder({"data.mkv", "data2.mkv"}, "", "case \"$*\" in *data2*) echo 1280x800;; *) echo 640x400;; esac")
            .load(),
        "Quorvane Multiple cameras with different resolutions are not supported. Found 640x400 and 1280x800");
    // Any answer from ffprobe that is not WIDTHxHEIGHT makes the load fail.
    EXPECT_EQ(
        DiscoveryFolder({"data.mkv"}, "", "echo N/A").load(), "Quorvane Failed to determine input video resolution.");
}

TEST(JsonlDataset, ImageFolderCamerasLoadButCannotBeRead) {
    DiscoveryFolder f({"data2.mkv"},
        R"({"time":1,"frames":[{"cameraInd":0},{"cameraInd":1}]})"
        "\n");
    // A folder named "video" in place of data.mkv is taken as camera 0, so discovery goes on to
    // data2.mkv. Images are only requested when read.
    ASSERT_EQ(mkdir((f.folder / "video").c_str(), 0755), 0);
    const auto dataset = calibration::load_jsonl(folderArgs(f.folder.path()));
    EXPECT_EQ(dataset->camera_count(), 2u);
    EXPECT_EQ(toolError([&] { dataset->images_at(0); }), "Quorvane Built without image inputs support.");
}

TEST(JsonlDataset, LoadErrors) {
    const std::string frames = R"({"time":1,"frames":[{"cameraInd":0}]})"
                               "\n";
    test::TempFolder empty;
    // A path that does not exist fails with the path itself in the message.
    EXPECT_EQ(toolError([&] { calibration::load_jsonl(folderArgs(empty / "none")); }),
        "Quorvane No dataset found in: " + (empty / "none"));
    {
        DiscoveryFolder f({"data.mkv"});
        // The video is found, but the load still fails without its data.jsonl.
        std::remove((f.folder / "data.jsonl").c_str());
        EXPECT_EQ(f.load(), "Quorvane data.jsonl file not found");
    }
    // A camera the frames lines have images of, without its video: a stereo
    // recording without data2.mkv is not a one-camera rig.
    EXPECT_EQ(DiscoveryFolder({"data.mkv"},
                  R"({"time":1,"frames":[{"cameraInd":0},{"cameraInd":1,"missingBitmap":true}]})"
                  "\n"
                  R"({"time":2,"frames":[{"cameraInd":0},{"cameraInd":1}]})"
                  "\n")
                  .load(),
        "Quorvane data.jsonl has images of cameraInd 1, but the recording has no video of that camera (data2.mkv, or "
        ".ts, .mov, .avi, .mp4): it is incomplete.");
}

// Lines the dataset cannot use are skipped and counted like the reader's
// own: too few cameras, a pose without orientation, a time the origin puts
// out of range (the origin stays that of the first line used).
TEST(JsonlDataset, LinesTheDatasetCannotUseAreSkipped) {
    DiscoveryFolder f({"data.mkv", "data2.mkv"},
        R"({"time":1,"frames":[{"cameraInd":0}]})"
        "\n"
        R"({"time":1,"groundTruth":{"orientation":{"w":0,"x":0,"y":0,"z":0},"position":{"x":0,"y":0,"z":0}}})"
        "\n"
        R"({"time":-9.1e9,"frames":[{"cameraInd":0},{"cameraInd":1}]})"
        "\n"
        R"({"time":9.1e9,"frames":[{"cameraInd":0},{"cameraInd":1}]})"
        "\n"
        R"({"time":2,"frames":[{"cameraInd":0},{"cameraInd":1}]})"
        "\n");
    testing::internal::CaptureStderr();
    const auto dataset = calibration::load_jsonl(folderArgs(f.folder.path()));
    const std::string path = f.folder / "data.jsonl";
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
        "Quorvane WARN: Skipped line 1 of " + path + ": the frames line lists 1 cameras, the recording has 2\n" +
            "Quorvane WARN: Skipped line 2 of " + path + ": the pose's orientation has zero length\n" +
            "Quorvane WARN: Skipped line 4 of " + path + ": time 1.82e+10 s is out of range\n" +
            "Quorvane WARN: Skipped 3 unreadable lines of " + path + ".\n");
    EXPECT_EQ(dataset->image_timestamps().size(), 2u);
    EXPECT_EQ(dataset->image_timestamps()[0], 0);
    // Recorded times stay absolute. -9.1e18 ns still fits a signed 64-bit integer.
    EXPECT_EQ(dataset->recorded_timestamps(), (Times{-9100000000000000000, 2000000000}));
    // The only pose line was skipped.
    EXPECT_TRUE(dataset->ground_truth_timestamps().empty());
}

// Frames lines lost in the file (a line cut or damaged, skipped): the
// recorder's line numbers tell the decoders how many frames to pass, so
// every later line still gets its own images. A lost line counts as one
// with an image of every camera, as in the engine's replay.
TEST(JsonlDataset, LostFramesLinesKeepTheVideosAligned) {
    QUORVANE_REQUIRE_FFMPEG();
    SkipFixture fixture({{1.0, true}, {1.1, true}, {1.2, true}, {1.3, true}, {1.4, true}, {1.5, true}, {1.6, true}});
    std::string text = "{\"version\":\"test\"}\n";
    for (std::size_t i = 0; i + 1 < fixture.lines.size(); ++i) {
        std::string line = fixture.lines[i].dump();
        if (i == 1) line = line.substr(0, 20);                                      // cut
        // Changing camera 1's index to 5 leaves a gap. The file line is 5, counting the version
        // line, and is reported as "cameraInd 1 is missing".
        if (i == 3) line.replace(line.find("cameraInd\":1"), 12, "cameraInd\":5");  // a gap in the indices
        if (i == 4) line = "garbage";
        text += line + "\n";
    }
    text += fixture.lines.back().dump().substr(0, 30);  // the cut last line of a stopped recorder
    fixture.folder.write("data.jsonl", text);
    testing::internal::CaptureStderr();
    const auto dataset = calibration::load_jsonl(folderArgs(fixture.folder.path()));
    const std::string warnings = testing::internal::GetCapturedStderr();
    // The four unreadable lines are the cut 1.1 line, the line with the index gap, the garbage
    // line and the cut 1.6 line.
    EXPECT_NE(
        warnings.find("Skipped 4 unreadable lines of " + (fixture.folder / "data.jsonl") + "."), std::string::npos)
        << warnings;
    EXPECT_NE(warnings.find("Skipped line 5 of " + (fixture.folder / "data.jsonl") + ": cameraInd 1 is missing"),
        std::string::npos)
        << warnings;
    EXPECT_EQ(dataset->image_timestamps(), (Times{0, 199999999, 500000000}));
    EXPECT_EQ(SkipFixture::lineOf(dataset->images_at(0)), (std::vector<int>{1, 1}));
    EXPECT_EQ(SkipFixture::lineOf(dataset->images_at(199999999)), (std::vector<int>{3, 3}));
    EXPECT_EQ(SkipFixture::lineOf(dataset->images_at(500000000)), (std::vector<int>{6, 6}));
}

TEST(JsonlDataset, BaseCalibration) {
    DiscoveryFolder f({"data.mkv"});
    calibcore::LoadDatasetArgs args = folderArgs(f.folder.path());
    args.base_calibration_path = f.folder / "calibration.json";
    // A base calibration path that does not exist is an error, not something ignored.
    EXPECT_EQ(f.load(args), "Quorvane Base calibration not found at: " + args.base_calibration_path);
    f.folder.write("calibration.json",
        R"({"cameras":[{"model":"pinhole","focalLengthX":400,"focalLengthY":400,)"
        R"("principalPointX":320,"principalPointY":200,"imuToCamera":)"
        R"([[1,0,0,0.1],[0,1,0,0],[0,0,1,0],[0,0,0,1]]}],"gyroscope":{"noiseStd":[1,2,3]}})");
    testing::internal::CaptureStdout();
    const auto dataset = calibration::load_jsonl(args);
    EXPECT_EQ(
        testing::internal::GetCapturedStdout(), "Loading base calibration from " + args.base_calibration_path + "\n");
    const calibcore::Calibration<double>* base = dataset->base_calibration();
    ASSERT_NE(base, nullptr);
    EXPECT_EQ(base->intrinsics.size(), 1u);
    // The file gives camera-to-IMU translation 0.1 in x with identity rotation; T_i_c holds its
    // inverse, -0.1.
    EXPECT_EQ(base->T_i_c.at(0).translation, Eigen::Vector3d(-0.1, 0, 0));
    EXPECT_EQ(base->gyro_noise_std, Eigen::Vector3d(1, 2, 3));
    // The record's defaults where the file says nothing.
    EXPECT_EQ(base->imu_update_rate, 200);
    EXPECT_EQ(base->accel_noise_std, Eigen::Vector3d::Constant(0.016));
    EXPECT_EQ(base->gyro_bias_std, Eigen::Vector3d::Constant(1e-4));
    EXPECT_EQ(base->accel_bias_std, Eigen::Vector3d::Constant(0.001));
    EXPECT_EQ(base->cam_time_offset_ns, 0);
    EXPECT_TRUE(base->accel_bias.values.isZero());
}

TEST(JsonlDataset, FrameTimesAreTruncatedAndTheOriginIsTheFirstTimeDelivered) {
    // A pose comes first and sets the origin; times may be negative.
    DiscoveryFolder f({"data.mkv"},
        R"({"time":-2.0,"groundTruth":{"orientation":{"w":1,"x":0,"y":0,"z":0},"position":{"x":0,"y":0,"z":0}}})"
        "\n"
        R"({"time":-1.9,"frames":[{"cameraInd":0}]})"
        "\n"
        R"({"time":-1.8,"frames":[{"cameraInd":0}]})"
        "\n"
        R"({"time":-1.5e-9,"frames":[{"cameraInd":0}]})"
        "\n");
    // The pose line at -2.0 s comes first and sets the origin, although it is not a frames line.
    const auto dataset = calibration::load_jsonl(folderArgs(f.folder.path()));
    // (-1.9 + 2) * 1e9 = 100000000.00000009, (-1.8 + 2) * 1e9 = 199999999.99999997,
    // (-1.5e-9 + 2) * 1e9 = 1999999998.5; -1.5e-9 s is -1.5 ns, truncated toward zero.
    EXPECT_EQ(dataset->image_timestamps(), (Times{100000000, 199999999, 1999999998}));
    // Recorded times are absolute. -1.5 ns is truncated toward zero to -1.
    EXPECT_EQ(dataset->recorded_timestamps(), (Times{-1900000000, -1800000000, -1}));
    // The pose sits at the origin itself.
    EXPECT_EQ(dataset->ground_truth_timestamps(), (Times{0}));
}

}  // namespace
