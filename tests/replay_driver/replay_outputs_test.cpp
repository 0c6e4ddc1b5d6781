// The replay's outputs: latency measurements matched by frame, trigger and
// gyroscope numbers, pooled image copies with their capacity, the frame
// list of outputs without a kept frame set, and the latency table filled
// through a replay.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/error_text.hpp"
#include "common/time_limit.hpp"
#include "replay_driver/latency_tracker.hpp"
#include "replay_driver/replay_harness.hpp"
#include "replay_driver/replay_outputs.hpp"

namespace {

double count(const util::TimingStats& table, const std::string& label) {
    const util::TimingStats::Snapshot s = table.snapshot();
    const auto found = s.totals.find(label);
    return found == s.totals.end() ? 0 : found->second.second;
}

TEST(LatencyTracker, MatchesOutputsByNumber) {
    api::LatencyTracker tracker(false);
    EXPECT_EQ(tracker.stampFrame(), 1);
    EXPECT_EQ(tracker.stampFrame(), 2);
    EXPECT_EQ(tracker.stampFrame(), 3);
    EXPECT_EQ(tracker.stampTrigger(), api::LatencyTracker::kFirstTrigger);
    tracker.stampGyroscope(0.5);
    tracker.stampGyroscope(0.6);

    tracker.reportOutput(2, 0);  // frame 1 is dropped, 2 measured
    EXPECT_EQ(count(*tracker.table(), "frame->output latency"), 1);
    tracker.reportOutput(1, 0);  // gone
    tracker.reportOutput(3, 0);
    EXPECT_EQ(count(*tracker.table(), "frame->output latency"), 2);
    tracker.reportOutput(api::LatencyTracker::kFirstTrigger, 0);
    EXPECT_EQ(count(*tracker.table(), "trigger->output latency"), 1);
    tracker.reportOutput(0, 0.55);  // no gyroscope sample of that time: 0.5 dropped
    tracker.reportOutput(-1, 0.6);
    EXPECT_EQ(count(*tracker.table(), "gyro->output latency"), 1);
    const util::TimingStats::Snapshot s = tracker.table()->snapshot();
    EXPECT_GE(s.totals.at("frame->output latency").first, 0.0);
}

TEST(ReplayOutputs, PooledCopiesUpToTheCapacity) {
    api::ReplayOutputs outputs(nullptr);
    const std::shared_ptr<util::Bitmap> source = util::Bitmap::createZeroed(8, 4, quorvane::ColorFormat::GRAY);
    source->asMat().at<std::uint8_t>(1, 2) = 77;
    std::vector<std::shared_ptr<util::Bitmap>> held;
    for (int i = 0; i < 100; ++i) held.push_back(outputs.copyBitmap(*source));
    EXPECT_EQ(held.back()->asMat().at<std::uint8_t>(1, 2), 77);
    EXPECT_NE(held.back().get(), source.get());
    EXPECT_EQ(test::errorText([&] { outputs.copyBitmap(*source); }),
        "Quorvane error: Allocator `Replay API copyBitmap()` reached max capacity: 100.");
    held.pop_back();
    EXPECT_NE(outputs.copyBitmap(*source), nullptr);
}

// Outputs of a frame without a kept frame set, and outputs without a frame
// number, get an empty frame list; the plain callback runs first.
TEST(ReplayOutputs, ExtendedOutputWithoutKeptFrameSets) {
    test::Folder folder;
    folder.write("calibration.json", test::smallCalibration());
    folder.write("data.jsonl",
        std::string(R"({"version": "1.0.0"})") + "\n" +
            R"({"time": 1, "number": 1, "frames": [{"cameraInd": 0, "colorFormat": "none", "width": 64, "height": 48}]})" +
            "\n" + R"({"time": 2, "trigger": {"tag": 9}})" + "\n");
    test::FakeReplay replay = test::fakeReplay(folder.path(), "timingStats: true\nframeLatency: true\n");
    std::vector<std::string> order;
    replay.replay->setOutputCallback(
        [&](std::shared_ptr<const quorvane::VioOutput> out) { order.push_back("plain " + std::to_string(out->tag)); });
    replay.replay->setExtendedOutputCallback([&](std::shared_ptr<const quorvane::VioOutput> out,
                                                 const std::vector<std::shared_ptr<const quorvane::Frame>>& frames) {
        order.push_back("extended " + std::to_string(out->tag) + " frames " + std::to_string(frames.size()));
    });
    {
        std::lock_guard<std::mutex> lock(replay.log->mutex);
        EXPECT_TRUE(static_cast<bool>(replay.log->frameSetCallback));
    }
    replay.replay->runReplay();
    EXPECT_EQ(order,
        (std::vector<std::string>{
            "plain 1", "extended 1 frames 0", "plain 1073741823", "extended 1073741823 frames 0"}));
}

}  // namespace
