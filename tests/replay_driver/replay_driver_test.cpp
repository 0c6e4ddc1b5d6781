// The replay driver over an engine that writes down its calls: dry runs,
// closing (mid-file, from another thread, twice, from an output callback),
// errors of sample tasks after startReplay, the toggled filters and the
// process-wide timing tables.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/error_text.hpp"
#include "common/time_limit.hpp"
#include "replay_driver/replay_harness.hpp"
#include "util/timing_stats.hpp"

namespace {

// `frames` feature-only frames 0.01 s apart, each after two IMU samples.
std::string featureRecording(int frames) {
    std::string out = R"({"version": "1.0.0"})"
                      "\n";
    for (int n = 0; n < frames; ++n) {
        const std::string t = std::to_string(0.01 * n);
        out += R"({"time": )" + t +
            R"(, "sensor": {"type": "gyroscope", "values": [0, 0, 0]}})"
            "\n";
        out += R"({"time": )" + t +
            R"(, "sensor": {"type": "accelerometer", "values": [0, 0, 9.8]}})"
            "\n";
        out += R"({"time": )" + t + R"(, "number": )" + std::to_string(n) +
            R"(, "frames": [{"cameraInd": 0, "colorFormat": "none", "width": 64, "height": 48,)"
            R"( "features": [{"id": 1, "point": [1, 2]}]}]})"
            "\n";
    }
    return out;
}

struct Recording {
    explicit Recording(int frames) {
        folder.write("calibration.json", test::smallCalibration());
        folder.write("data.jsonl", featureRecording(frames));
    }
    test::Folder folder;
};

TEST(ReplayDriver, DryRunFeedsNothingAndPacesAlike) {
    Recording recording(5);
    test::FakeReplay replay = test::fakeReplay(recording.folder.path());
    int raw = 0, timed = 0;
    replay.replay->setRawSampleCallback([&](const odometry::InputSample&) { ++raw; });
    replay.replay->setTimedSampleCallback([&](const odometry::InputSample& sample, double wait) {
        ++timed;
        EXPECT_GE(wait, 0.0);
        (void)sample;
    });
    replay.replay->setPlaybackSpeed(-1);
    replay.replay->setDryRun(true);
    replay.replay->runReplay();
    EXPECT_EQ(raw, 16);  // the header line is a sample too
    EXPECT_EQ(timed, 16);
    EXPECT_TRUE(replay.calls().empty());
    EXPECT_TRUE(replay.log->destroyed);
}

TEST(ReplayDriver, EveryLineReachesTheEngineInOrderAndOutputsComeBack) {
    Recording recording(20);
    test::FakeReplay replay = test::fakeReplay(recording.folder.path());
    std::vector<int> tags;
    replay.replay->setOutputCallback([&](std::shared_ptr<const quorvane::VioOutput> out) { tags.push_back(out->tag); });
    replay.replay->setPlaybackSpeed(0);
    while (replay.replay->replayOneLine()) {
    }
    EXPECT_FALSE(replay.replay->replayOneLine());
    EXPECT_EQ(replay.calls().size(), 60u);
    EXPECT_EQ(replay.calls("addStereoDepthFeatures").size(), 20u);
    ASSERT_EQ(tags.size(), 20u);
    for (int n = 0; n < 20; ++n) EXPECT_EQ(tags[static_cast<std::size_t>(n)], n);
    EXPECT_EQ(replay.replay->vioApi(), nullptr);
}

// Outputs the engine could not deliver are counted to the end of the
// replay, its shutdown included, and the replay says so when it ends.
TEST(ReplayDriver, DroppedOutputsAreCountedAndReported) {
    Recording recording(4);
    test::FakeReplay replay = test::fakeReplay(recording.folder.path());
    replay.replay->setPlaybackSpeed(0);
    replay.replay->setOutputCallback(
        [&](std::shared_ptr<const quorvane::VioOutput>) { ++*replay.log->droppedOutputs; });
    testing::internal::CaptureStderr();
    while (replay.replay->replayOneLine()) {
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
        "Quorvane WARN: 4 outputs dropped: the engine found every one of its pooled outputs held elsewhere (keep "
        "copies of what you need from an output, not the outputs).\n");
    EXPECT_EQ(replay.replay->droppedOutputs(), 4u);

    Recording clean(2);
    test::FakeReplay quiet = test::fakeReplay(clean.folder.path());
    quiet.replay->setPlaybackSpeed(0);
    testing::internal::CaptureStderr();
    quiet.replay->runReplay();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(quiet.replay->droppedOutputs(), 0u);
}

// Closing from another thread while startReplay's thread is paced through a
// long recording: the lines already read still reach the engine, the engine
// is shut down, the thread joined; closing again and reading again do
// nothing.
TEST(ReplayDriver, CloseMidFileFromAnotherThreadTwice) {
    Recording recording(3000);
    test::FakeReplay replay = test::fakeReplay(recording.folder.path());
    std::promise<void> tenthSample;
    std::atomic<int> samples{0};
    replay.replay->setRawSampleCallback([&](const odometry::InputSample&) {
        if (++samples == 10) tenthSample.set_value();
    });
    replay.replay->setPlaybackSpeed(1.0);  // 30 s of data
    replay.replay->startReplay();
    tenthSample.get_future().wait();
    std::thread closer([&] { replay.replay->close(); });
    closer.join();
    EXPECT_TRUE(replay.log->destroyed);
    const std::size_t fed = replay.calls().size();
    EXPECT_LT(fed, 9000u);
    EXPECT_EQ(fed + 1, static_cast<std::size_t>(samples.load()));  // all but the header line
    replay.replay->close();
    EXPECT_FALSE(replay.replay->replayOneLine());
    EXPECT_EQ(replay.calls().size(), fed);
}

// close() from the replay's own threads would wait for itself: refused.
TEST(ReplayDriver, CloseFromAnOutputCallbackIsRefused) {
    Recording recording(3);
    test::FakeReplay replay = test::fakeReplay(recording.folder.path());
    std::vector<std::string> errors;
    replay.replay->setOutputCallback([&](std::shared_ptr<const quorvane::VioOutput>) {
        errors.push_back(test::errorText([&] { replay.replay->close(); }));
    });
    replay.replay->runReplay();
    ASSERT_EQ(errors.size(), 3u);
    EXPECT_EQ(errors[0].rfind("Quorvane error: Replay::close() called from the replay's own thread", 0), 0u)
        << errors[0];
}

// An error in a sample task (here the user's output callback) on the
// replay's own thread ends the replay: the engine is shut down, close()
// returns at once and rethrows the error, once.
TEST(ReplayDriver, TaskErrorAfterStartReplayEndsTheReplayAndReachesClose) {
    Recording recording(50);
    test::FakeReplay replay = test::fakeReplay(recording.folder.path());
    std::promise<void> failing;
    replay.replay->setOutputCallback([&](std::shared_ptr<const quorvane::VioOutput> out) {
        if (out->tag != 3) return;
        failing.set_value();
        throw std::runtime_error("callback failed");
    });
    replay.replay->setPlaybackSpeed(-1);
    replay.replay->startReplay();
    failing.get_future().wait();
    EXPECT_EQ(test::errorText([&] { replay.replay->close(); }), "callback failed");
    EXPECT_TRUE(replay.log->destroyed);
    EXPECT_LT(replay.calls("addStereoDepthFeatures").size(), 50u);
    EXPECT_EQ(test::errorText([&] { replay.replay->close(); }), "<no error>");
}

// An output file the engine could not write at its shutdown ends the replay
// with its error, by runReplay, by replayOneLine and, after startReplay, by
// close; the engine is gone either way.
TEST(ReplayDriver, OutputFilesTheEngineCouldNotWriteEndTheReplayWithTheirError) {
    const std::string failure = "Quorvane error: output file not written: saving the map: no space";
    Recording recording(3);
    for (const char* road : {"runReplay", "replayOneLine", "startReplay"}) {
        SCOPED_TRACE(road);
        test::FakeReplay replay = test::fakeReplay(recording.folder.path());
        replay.log->closeFailure = failure;
        replay.replay->setPlaybackSpeed(0);
        std::string error;
        if (std::string(road) == "runReplay") {
            error = test::errorText([&] { replay.replay->runReplay(); });
        } else if (std::string(road) == "replayOneLine") {
            error = test::errorText([&] {
                while (replay.replay->replayOneLine()) {
                }
            });
            EXPECT_FALSE(replay.replay->replayOneLine()) << "once";
        } else {
            replay.replay->startReplay();
            const auto destroyed = [&] {
                std::lock_guard<std::mutex> lock(replay.log->mutex);
                return replay.log->destroyed;
            };
            while (!destroyed()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            error = test::errorText([&] { replay.replay->close(); });
        }
        EXPECT_EQ(error, failure);
        EXPECT_TRUE(replay.log->destroyed);
        EXPECT_EQ(replay.calls("addStereoDepthFeatures").size(), 3u);
    }
}

TEST(ReplayDriver, StartReplayTwiceWarnsAndRunsOnce) {
    Recording recording(5);
    test::FakeReplay replay = test::fakeReplay(recording.folder.path());
    std::promise<void> last;
    replay.replay->setOutputCallback([&](std::shared_ptr<const quorvane::VioOutput> out) {
        if (out->tag == 4) last.set_value();
    });
    replay.replay->setPlaybackSpeed(-1);
    testing::internal::CaptureStderr();
    replay.replay->startReplay();
    replay.replay->startReplay();
    last.get_future().wait();
    replay.replay->close();
    const std::string warnings = testing::internal::GetCapturedStderr();
    EXPECT_NE(warnings.find("Quorvane WARN: Replay thread already exists!"), std::string::npos) << warnings;
    EXPECT_EQ(replay.calls().size(), 15u);
}

// Kind 0 pauses GNSS, kind 1 occludes images; a second toggle switches the
// filter off again; other kinds do nothing.
TEST(ReplayDriver, ToggledFilters) {
    test::Folder folder;
    folder.write("calibration.json", test::smallCalibration());
    folder.write("data.jsonl",
        std::string(R"({"version": "1.0.0"})") + "\n" +
            R"({"time": 1, "gps": {"latitude": 60, "longitude": 24, "altitude": 1, "accuracy": 2}})" + "\n" +
            R"({"time": 2, "gps": {"latitude": 61, "longitude": 24, "altitude": 1, "accuracy": 2}})" + "\n" +
            R"({"time": 3, "gps": {"latitude": 62, "longitude": 24, "altitude": 1, "accuracy": 2}})" + "\n");
    test::FakeReplay replay = test::fakeReplay(folder.path());
    replay.replay->toggleInputFilter(7);
    ASSERT_TRUE(replay.replay->replayOneLine());  // the header
    ASSERT_TRUE(replay.replay->replayOneLine());
    replay.replay->toggleInputFilter(0);
    ASSERT_TRUE(replay.replay->replayOneLine());
    replay.replay->toggleInputFilter(0);
    while (replay.replay->replayOneLine()) {
    }
    EXPECT_EQ(replay.calls(), (std::vector<std::string>{"addGlobalPose t=1 x=0", "addGlobalPose t=3 x=0"}));
}

// A second replay with timing statistics keeps the process-wide tables that
// a running engine may be writing to.
TEST(ReplayDriver, TimingTablesAreSharedNotReplaced) {
    Recording recording(2);
    util::disableGlobalTimingStats();
    test::FakeReplay first = test::fakeReplay(recording.folder.path(), "timingStats: true\n");
    const auto table = util::globalTimingStats(util::GlobalTiming::VIO_TOTAL);
    ASSERT_NE(table, nullptr);
    test::FakeReplay second = test::fakeReplay(recording.folder.path(), "timingStats: true\n");
    EXPECT_EQ(util::globalTimingStats(util::GlobalTiming::VIO_TOTAL), table);
    util::disableGlobalTimingStats();
}

}  // namespace
