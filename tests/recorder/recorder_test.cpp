// The recorder object: folder and header, the writer thread (order, drain at
// destruction, failures that drop one line only, the queue bound that makes
// callers wait), the configuration copies, the CPU-usage ticks, and writes
// that fail (a folder that cannot be written, a full device, a file-size
// limit).
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/stat.h>

#include <functional>
#include <future>
#include <limits>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error_text.hpp"
#include "common/file_size_limit.hpp"
#include "common/time_limit.hpp"
#include "recorder/jsonl_fixture.hpp"
#include "recorder/line_queue.hpp"
#include "recorder/recording_file.hpp"

namespace {

using quorvane::ColorFormat;
using quorvane::Vector3d;

const char* const kHeader = R"({"sdkVersion":"1.53.1","version":"1.0.0"})";

std::string gyroLine(int i) {
    return R"({"sensor":{"type":"gyroscope","values":[)" + std::to_string(i) + R"(.0,0.0,0.0]},"time":0.0})";
}

int countOf(const std::string& text, const std::string& part) {
    int n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

TEST(RecorderTest, BuildCreatesTheFolderAndEachRecorderWritesAFreshHeader) {
    test::TempFolder root;
    const std::string folder = root / "a/b/recording";
    std::unique_ptr<recorder::Recorder> first = recorder::Recorder::build(folder, test::rawRecordingParameters());
    first->recordGyro(1.0, Vector3d{1.0, 2.0, 3.0});
    first.reset();
    EXPECT_EQ(test::readLines(folder + "/data.jsonl").size(), 2u);
    // A second recorder on the same folder replaces data.jsonl.
    recorder::Recorder::build(folder, test::rawRecordingParameters()).reset();
    EXPECT_EQ(test::readFileBytes(folder + "/data.jsonl"), std::string(kHeader) + "\n");
}

TEST(RecorderTest, AFolderThatCannotBeWrittenFailsTheBuild) {
    test::TempFolder folder;
    ASSERT_EQ(mkdir((folder / "data.jsonl").c_str(), 0700), 0);  // a folder where the file should go
    EXPECT_EQ(test::errorText([&] { recorder::Recorder::build(folder.path(), test::rawRecordingParameters()); }),
        "Quorvane error: Cannot record into " + folder.path() + ": " + folder.path() + "/data.jsonl: Is a directory");
    // Below a regular file no folder can be made.
    const std::string file = folder.write("plain", "x");
    EXPECT_EQ(test::errorText([&] { recorder::Recorder::build(file + "/rec", test::rawRecordingParameters()); }),
        "Quorvane error: Cannot record into " + file + "/rec: " + file + "/rec/data.jsonl: Not a directory");
}

TEST(RecordingFileTest, AFullDeviceFailsTheFirstWriteAndEveryLaterOne) {
    recorder::RecordingFile file("/dev/full");
    ASSERT_FALSE(file.failed()) << file.failure();
    EXPECT_FALSE(file.append("line\n", 5));
    EXPECT_EQ(file.failure(), "/dev/full: No space left on device");
    EXPECT_FALSE(file.append("x", 1));
    // Whole-file writes leave no partial file behind.
    test::TempFolder folder;
    EXPECT_EQ(recorder::writeWholeFile(folder / "copy.json", "{}\n"), "");
    EXPECT_EQ(test::readFileBytes(folder / "copy.json"), "{}\n");
    EXPECT_FALSE(test::exists(folder / "copy.json.partial"));
}

// Until a 256 KiB limit stops it: 200 Hz IMU lines and 20 Hz stereo frames
// of 64 x 48 grey pixels into raw streams. The recording stops at the first
// write that fails, says so, and what it wrote stays whole: data.jsonl of
// whole lines, both streams described and holding whole frames, at least
// one frame for every frame line.
TEST(RecorderTest, AFileSizeLimitStopsTheRecordingVisiblyAndLeavesItReadable) {
    constexpr int kWidth = 64, kHeight = 48;
    test::TempFolder folder;
    std::vector<std::uint8_t> image(kWidth * kHeight, 7);
    testing::internal::CaptureStderr();
    const int status = test::withFileSizeLimit(256 * 1024, [&] {
        auto recorder =
            std::make_unique<recorder::RecorderImpl>(folder.path(), test::rawRecordingParameters(), "data.jsonl");
        for (int i = 0; i < 4000 && !recorder->failed(); ++i) {
            const double t = i * 0.005;
            recorder->recordGyro(t, Vector3d{0.1, 0.2, 0.3});
            recorder->recordAcc(t, Vector3d{0.0, 0.0, 9.81});
            if (i % 10 == 0) {
                image[0] = static_cast<std::uint8_t>(i / 10);
                recorder->recordStereoFrame(
                    t, kWidth, kHeight, image.data(), image.data(), nullptr, nullptr, ColorFormat::GRAY, 20);
            }
            if (i % 100 == 0) recorder->waitForLines();
        }
        recorder->waitForLines();
        const bool reported = recorder->failed() && recorder->failure().find("File too large") != std::string::npos;
        recorder.reset();
        return reported ? 0 : 2;
    });
    const std::string errors = testing::internal::GetCapturedStderr();
    ASSERT_EQ(status, 0) << "the failure was not reported";
    EXPECT_EQ(countOf(errors, "Quorvane ERROR: Recording stopped: "), 1) << errors;

    const std::string lines = test::readFileBytes(folder / "data.jsonl");
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), '\n') << "ends with a whole line";
    int frameLines = 0;
    for (const std::string& line : test::readLines(folder / "data.jsonl")) {
        const nlohmann::json j = nlohmann::json::parse(line);  // whole lines only
        frameLines += j.contains("frames");
    }
    EXPECT_GT(frameLines, 0);
    for (const char* stream : {"data.bin", "data2.bin"}) {
        const nlohmann::json description =
            nlohmann::json::parse(test::readFileBytes(folder / (std::string(stream) + ".json")));
        EXPECT_EQ(description.at("width"), kWidth);
        EXPECT_EQ(description.at("height"), kHeight);
        const std::size_t bytes = test::readFileBytes(folder / stream).size();
        EXPECT_EQ(bytes % (kWidth * kHeight), 0u) << stream << " holds whole frames";
        EXPECT_GE(bytes / (kWidth * kHeight), static_cast<std::size_t>(frameLines)) << stream;
    }
}

// Writes that the line file does not see: a frame set's descriptor file, and
// the end of an ffmpeg video, which ffmpeg hands over (or, without the write
// buffer, writes itself) only once its input ends. Under a file-size limit
// each stops the recording with one "Recording stopped" line naming the
// file: the descriptor file by the time the writer is through, the video by
// close(), which the recorder's destructor runs too.
TEST(RecorderTest, AFileBesideTheLinesThatCannotBeWrittenStopsTheRecordingVisibly) {
    struct Case {
        const char* name;
        bool raw;
        bool writeBuffer;
        const char* file;  // what the failure names
        bool beforeClose;  // reported once the writer is through, before close()
    };
    const Case cases[] = {
        {"descriptor file", true, true, "freak1/00000000.bin", true},
        {"video end through the write buffer", false, true, "data.mkv", false},
        {"video end written by ffmpeg", false, false, "data.mkv", false},
    };
    // 100 descriptor records (7800 bytes), or one frame of noise that
    // encodes to tens of KiB; the lines stay far below the limit.
    constexpr rlim_t kLimit = 2048;
    constexpr int kWidth = 320, kHeight = 240;
    std::vector<std::uint8_t> noise(kWidth * kHeight);
    std::uint32_t state = 12345;
    for (std::uint8_t& pixel : noise) pixel = static_cast<std::uint8_t>((state = state * 1664525u + 1013904223u) >> 24);
    const std::vector<quorvane::FreakFeature> descriptors(100);
    const quorvane::FreakFeatureList list{descriptors.data(), descriptors.size()};
    for (const Case& c : cases) {
        test::TempFolder folder;
        odometry::Parameters parameters;
        parameters.odometry.rawRecording = c.raw;
        parameters.odometry.recordingUseWriteBuffer = c.writeBuffer;
        testing::internal::CaptureStderr();
        const int status = test::withFileSizeLimit(kLimit, [&] {
            auto recorder = std::make_unique<recorder::RecorderImpl>(folder.path(), parameters, "data.jsonl");
            quorvane::InputFrame frame;
            frame.data = noise.data();
            // Raw streams store the pixels as they come: a small image stays below the limit.
            frame.width = c.raw ? 8 : kWidth;
            frame.height = c.raw ? 8 : kHeight;
            frame.colorFormat = ColorFormat::GRAY;
            frame.depthScale = 1.0f;
            if (c.raw) {
                frame.extraData = &list;
                frame.extraDataType = 7;
            }
            quorvane::InputFrameSet set;
            set.frames = &frame;
            set.frameCount = 1;
            recorder->recordFrameSet(set, 30.0);
            recorder->waitForLines();
            if (recorder->failed() != c.beforeClose) return 2;
            recorder->close();
            if (!recorder->failed()) return 3;
            return recorder->failure().rfind(folder / c.file + ": ", 0) == 0 ? 0 : 4;
        });
        const std::string errors = testing::internal::GetCapturedStderr();
        EXPECT_EQ(status, 0) << c.name << ": 2 reported too early or too late, 3 not at all, 4 naming the wrong file\n"
                             << errors;
        EXPECT_EQ(countOf(errors, "Quorvane ERROR: Recording stopped: " + folder / c.file), 1) << c.name << errors;
    }
}

TEST(RecorderTest, RecordingParametersThatWouldFailLaterAreRefusedAtBuild) {
    test::TempFolder folder;
    odometry::Parameters parameters;
    parameters.odometry.recordingContainer = "mkv -y";
    EXPECT_THROW(recorder::Recorder::build(folder.path(), parameters), std::invalid_argument);
    EXPECT_THROW(recorder::Recorder::build("", test::rawRecordingParameters()), std::invalid_argument);
}

// A worker that runs nothing by itself: tasks run, in order, when a
// caller waits for one of them; destroyed, it drops the rest unrun, as a
// thread pool stopped before its worker got to them does.
class HeldWorker : public util::Processor {
public:
    util::Future enqueue(std::function<void()> task) override {
        tasks_->push_back(std::move(task));
        return util::Future(std::make_shared<RunOnWait>(tasks_, tasks_->size()));
    }

private:
    using Tasks = std::vector<std::function<void()>>;
    class RunOnWait : public util::Future::State {
    public:
        RunOnWait(std::shared_ptr<Tasks> tasks, std::size_t through) : tasks_(std::move(tasks)), through_(through) {}
        void wait() override {
            for (std::size_t k = 0; k < through_; ++k) {
                if ((*tasks_)[k]) std::exchange((*tasks_)[k], nullptr)();
            }
        }
        void get() override { wait(); }

    private:
        std::shared_ptr<Tasks> tasks_;
        std::size_t through_;
    };
    std::shared_ptr<Tasks> tasks_ = std::make_shared<Tasks>();
};

TEST(RecorderTest, DestructionWritesEveryQueuedLine) {
    constexpr int kLines = 20000;
    test::Recording recording;
    for (int i = 0; i < kLines; ++i) recording->recordGyro(0.0, Vector3d{double(i), 0.0, 0.0});
    const std::vector<std::string> lines = recording.finish();
    ASSERT_EQ(lines.size(), kLines + 1u);
    EXPECT_EQ(lines[0], kHeader);
    for (int i = 0; i < kLines; ++i) ASSERT_EQ(lines[i + 1], gyroLine(i));

    // The writer's queue emptied at destruction even when its worker has
    // not taken up a single task yet.
    std::vector<int> written;
    {
        recorder::LineQueue queue(recorder::LineQueue::kCapacity, std::make_unique<HeldWorker>());
        for (int i = 0; i < 5; ++i) queue.post([&written, i] { written.push_back(i); });
    }
    EXPECT_EQ(written, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(RecorderTest, LinesFromTwoThreadsAreWholeAndInEachThreadsOrder) {
    constexpr int kPerThread = 3000;
    test::Recording recording;
    auto feed = [&](int thread) {
        for (int i = 0; i < kPerThread; ++i) recording->recordJson(nlohmann::json{{"thread", thread}, {"i", i}});
    };
    std::thread a(feed, 0), b(feed, 1);
    a.join();
    b.join();
    const std::vector<std::string> lines = recording.finishBody();
    ASSERT_EQ(lines.size(), 2u * kPerThread);
    int next[2] = {0, 0};
    for (const std::string& line : lines) {
        const nlohmann::json j = nlohmann::json::parse(line);  // whole lines only
        const int thread = j.at("thread");
        ASSERT_EQ(j.at("i").get<int>(), next[thread]++);
    }
}

TEST(RecorderTest, FailuresOnTheWriterDropOneLineEachAndRecordingGoesOn) {
    test::Recording recording;
    quorvane::InputGlobalPose unknownKind;
    unknownKind.type = 7;
    testing::internal::CaptureStderr();
    recording->recordGyro(0.0, Vector3d{0.0, 0.0, 0.0});
    recording->recordGlobalPose(unknownKind);
    recording->recordGyro(0.0, Vector3d{1.0, 0.0, 0.0});
    recording->recordPose("bad \xff name", quorvane::Pose{});
    recording->recordJsonString("{\"a\":");
    recording->recordJson(nlohmann::json{{"text", "\xc3"}});
    // A float image has no name in recordings; with no depth image the
    // colour image is not written, so only the line fails.
    recording->recordRGBDFrame(
        1.0, 2, 2, 2, 2, nullptr, nullptr, ColorFormat::FLOAT32, ColorFormat::GRAY16, 1.0, 30.0, true);
    recording->recordGyro(0.0, Vector3d{2.0, 0.0, 0.0});
    const std::vector<std::string> lines = recording.finishBody();
    const std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_EQ(lines, (std::vector<std::string>{gyroLine(0), gyroLine(1), gyroLine(2)}));
    EXPECT_EQ(countOf(errors, "Quorvane ERROR: "), 5) << errors;
    EXPECT_EQ(countOf(errors, "\n"), 5) << errors;
    EXPECT_NE(
        errors.find("Quorvane ERROR: recording line dropped: Unknown pose type 7 in recording\n"), std::string::npos)
        << errors;
    EXPECT_NE(
        errors.find("Quorvane ERROR: recording line dropped: Unsupported recorder color format 8\n"), std::string::npos)
        << errors;
}

TEST(RecorderTest, ConfigurationCopiesAreCompleteWhenTheCallReturns) {
    test::Recording recording;
    recording->recordCalibration("{}");
    EXPECT_EQ(test::readFileBytes(recording.folder() / "calibration.json"), "{}\n");
    recording->recordCalibrationFile("{\"cameras\":[]}");
    EXPECT_EQ(test::readFileBytes(recording.folder() / "calibration.json"), "{\"cameras\":[]}\n");
    recording->recordConfiguration("{\"useSlam\":true}");
    EXPECT_EQ(test::readFileBytes(recording.folder() / "configuration.json"), "{\"useSlam\":true}\n");
    recording->recordVioConfig("useSlam: true");
    EXPECT_EQ(test::readFileBytes(recording.folder() / "vio_config.yaml"), "useSlam: true\n");
    // None of them goes into data.jsonl.
    EXPECT_TRUE(recording.finishBody().empty());
}

// Writes one line per tick into data.jsonl, on the writer thread.
class TickLines : public recorder::CpuRecorder {
public:
    void record(double t, std::ostream& output) override { output << "{\"cpuTick\":" << t << "}\n"; }
};

TEST(RecorderTest, CpuSamplesTickOnGyroscopeSamplesOncePerInterval) {
    odometry::Parameters parameters = test::rawRecordingParameters();
    parameters.odometry.cpuUsageIntervalSeconds = 1.0;
    test::Recording recording(parameters, std::make_unique<TickLines>());
    for (double t : {0.0, 0.5, 1.0, 1.01}) recording->recordGyro(t, Vector3d{0.0, 0.0, 0.0});
    const std::vector<std::string> lines = recording.finishBody();
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[1], "{\"cpuTick\":0}");
    EXPECT_EQ(lines[5], "{\"cpuTick\":1.01}");

    // The clock alone: an older sample never ticks, nor a NaN time.
    recorder::CpuSampleClock clock(1.0);
    std::vector<bool> ticks;
    for (double t : {5.0, 3.0, 5.9, std::numeric_limits<double>::quiet_NaN(), 6.5}) ticks.push_back(clock.tick(t));
    EXPECT_EQ(ticks, (std::vector<bool>{true, false, false, false, true}));
}

TEST(RecorderTest, WithoutAnIntervalNoCpuRecorderIsCalled) {
    test::Recording recording(test::rawRecordingParameters(), std::make_unique<TickLines>());
    for (double t : {0.0, 5.0}) recording->recordGyro(t, Vector3d{0.0, 0.0, 0.0});
    EXPECT_EQ(recording.finishBody().size(), 2u);
}

TEST(LineQueueTest, WriterThreadIsNamedAndAFullQueueMakesThePosterWaitLosingNothing) {
    std::promise<void> started, release;
    std::vector<int> ran;
    std::string threadName;
    testing::internal::CaptureStderr();
    {
        recorder::LineQueue queue(3);
        queue.post([&] {
            char name[16] = {0};
            pthread_getname_np(pthread_self(), name, sizeof(name));
            threadName = name;
            started.set_value();
            release.get_future().wait();
        });
        started.get_future().wait();
        for (int i = 0; i < 3; ++i) queue.post([&ran, i] { ran.push_back(i); });
        // The fourth waits for room: the writer is held up.
        std::thread poster([&] {
            for (int i = 3; i < 6; ++i) queue.post([&ran, i] { ran.push_back(i); });
        });
        while (queue.waits() == 0) std::this_thread::yield();
        release.set_value();
        poster.join();
    }
    const std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_EQ(threadName, "RecJSONL");
    EXPECT_EQ(ran, (std::vector<int>{0, 1, 2, 3, 4, 5}));
    EXPECT_EQ(countOf(errors, "Quorvane WARN: Recording writer is behind"), 1) << errors;
}

}  // namespace
