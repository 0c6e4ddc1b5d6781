/*
 * Tests each simple replay filter, and the repeat filter, by feeding a ScriptedSource through it
 * and draining the result. The helpers build gyroscope, accelerometer, two-camera frame and
 * trigger samples whose value equals their time, so any delivered sample shows which input it came
 * from. run wraps a source in one filter and drains it, and times lists what came out. Many
 * filters keep the number of samples and only empty some of them, which odometry::hasContent
 * reveals. The repeat tests also read the source's rewind count.
 */
#include "replay/simple_filters.hpp"

#include <gtest/gtest.h>

#include "common/error_text.hpp"
#include "replay/repeat_input_filter.hpp"
#include "replay_fixture.hpp"

namespace {

using odometry::InputFilter;
using odometry::InputSample;
using test::drain;
using test::ScriptedSource;

// The x component carries the time, so a shifted time can be compared with the unshifted data.
InputSample gyro(double t) {
    InputSample s;
    s.time = t;
    s.gyroscope = quorvane::Vector3d{t, 0, 0};
    return s;
}

// Built from gyro and then stripped of its gyroscope, so only the accelerometer is left.
InputSample acc(double t) {
    InputSample s = gyro(t);
    s.gyroscope.reset();
    s.accelerometer = quorvane::Vector3d{t, 0, 0};
    return s;
}

// Two frames, each at time t with one feature at (1, 2) for every id. The images map holds one
// null entry, so a filter that drops frames can be seen dropping images as well.
InputSample frame(double t, int number, std::vector<int> featureIds = {}) {
    InputSample s;
    s.time = t;
    s.frameNumber = number;
    s.frames = std::vector<InputSample::Frame>(2);
    for (InputSample::Frame& f : *s.frames) {
        f.time = t;
        for (int id : featureIds) f.features.push_back({id, {1, 2}});
    }
    s.images = std::map<int, std::shared_ptr<util::Bitmap>>{{0, nullptr}};
    return s;
}

InputSample trigger(double t, int tag) {
    InputSample s = gyro(t);
    s.triggerTag = tag;
    return s;
}

// build gets the shared source and returns the filter; drain stops at its default limit of 100000
// samples.
template <typename Build>
std::vector<InputSample> run(std::vector<InputSample> samples, Build build) {
    auto source = std::make_shared<ScriptedSource>(std::move(samples));
    const std::unique_ptr<InputFilter> filter = build(source);
    return drain(*filter);
}

std::vector<double> times(const std::vector<InputSample>& samples) {
    std::vector<double> out;
    for (const InputSample& s : samples) out.push_back(s.time);
    return out;
}

TEST(FilterRepeatInput, SecondPassContinuesAfterTheFirstWithFreshFeatureIds) {
    auto source = std::make_shared<ScriptedSource>(std::vector<InputSample>{
        gyro(0.0), frame(2.5, 0, {3, 40}), trigger(5.0, 9), frame(7.5, 1, {40, 41}), gyro(10.0)});
    const auto repeat = odometry::FilterRepeatInput::build(source, 2);
    const std::vector<InputSample> out = drain(*repeat);
    ASSERT_EQ(out.size(), 10u);
    EXPECT_EQ(source->rewinds, 1);
    EXPECT_DOUBLE_EQ(out[5].time, 10.0001);
    EXPECT_DOUBLE_EQ(out[9].time, 20.0001);
    EXPECT_DOUBLE_EQ(out[6].frames->at(1).time, 12.5001);
    for (const InputSample& s : out) EXPECT_EQ(s.triggerTag, -1);
    EXPECT_EQ(out[6].frames->at(0).features[0].id, 3 + 42);
    EXPECT_EQ(out[8].frames->at(1).features[1].id, 41 + 42);
    EXPECT_EQ(out[3].frames->at(0).features[1].id, 41) << "the first pass is unchanged";
    EXPECT_DOUBLE_EQ(out[3].time, 7.5);
}

TEST(FilterRepeatInput, LaterPassesStartRightAfterTheLatestTimeWhateverTheClockAndTheHeader) {
    // A recording on a device clock near 1000 s starts with its header line,
    // which reads back as an empty sample at time 0. Offsetting from that 0
    // would open a 1000 s gap; the time must run on by 0.1 ms.
    InputSample header;
    // The latest time of a pass is 1001.0 and not the last sample's 1000.9. The second offset is
    // therefore 1001.0001 - 1000 = 1.0001, and the third is 2.0002, which puts gyro(1000.0) at
    // 1002.0002.
    auto source = std::make_shared<ScriptedSource>(
        std::vector<InputSample>{header, gyro(1000.0), frame(1000.5, 0), gyro(1001.0), frame(1000.9, 1)});
    const auto repeat = odometry::FilterRepeatInput::build(source, 3);
    const std::vector<InputSample> out = drain(*repeat);
    ASSERT_EQ(out.size(), 15u);
    // The header's time of 0 is not shifted by the offset.
    EXPECT_EQ(out[5].time, 0.0) << "the header of the second pass stays empty";
    EXPECT_FALSE(odometry::hasContent(out[5]));
    EXPECT_DOUBLE_EQ(out[6].time, 1001.0001);
    EXPECT_DOUBLE_EQ(out[11].time, 1002.0002);
    // Every data sample of a pass comes after every one of the pass before.
    for (int pass = 1; pass < 3; ++pass) {
        for (int k = 1; k < 5; ++k) {
            for (int previous = 1; previous < 5; ++previous) {
                EXPECT_GT(out[5 * pass + k].time, out[5 * (pass - 1) + previous].time);
            }
        }
    }
}

// A thousand samples at two per pass take 500 passes and so 499 rewinds. Each pass shifts by
// 1.0001 (latest time 1 plus 0.0001), so the last sample sits at 1 + 499 * 1.0001.
TEST(FilterRepeatInput, CountZeroRepeatsWithoutEnd) {
    auto source = std::make_shared<ScriptedSource>(std::vector<InputSample>{gyro(0.0), gyro(1.0)});
    const auto repeat = odometry::FilterRepeatInput::build(source, 0);
    const std::vector<InputSample> out = drain(*repeat, 1000);
    EXPECT_EQ(out.size(), 1000u);
    EXPECT_EQ(source->rewinds, 499);
    EXPECT_NEAR(out.back().time, 1 + 499 * 1.0001, 1e-6);
}

// Frame numbers run 3, 4, 6, 6, and the gyroscope sample in between is not counted. The first
// number is warned about, the jump after 4 is reported as "5 -> 6", and the repeated 6 gets its
// own warning. All five samples still pass through.
TEST(FilterConsecutiveCheck, WarnsAboutTheFirstNumberGapsAndRepeats) {
    std::vector<InputSample> out;
    const std::string warnings = test::stderrOf([&] {
        out = run({frame(0, 3), gyro(0.1), frame(1, 4), frame(2, 6), frame(3, 6)},
            [](auto up) { return odometry::FilterConsecutiveCheck::build(up); });
    });
    EXPECT_EQ(out.size(), 5u);
    EXPECT_EQ(warnings,
        "Quorvane WARN: First frame number is 3.\n"
        "Quorvane WARN: Frame metadata indices are not consecutive: 5 -> 6\n"
        "Quorvane WARN: missing / duplicate / out-of-order frame 6\n");
}

// With factor 3, only frames numbered 0, 3 and 6 keep their frames and images. All 14 samples
// still arrive and every gyroscope sample is kept. A factor of 0 is refused when the filter is
// built.
TEST(FilterFrameSub, KeepsEveryNthFrameByNumberAndTheImu) {
    std::vector<InputSample> in;
    for (int i = 0; i < 7; ++i) {
        in.push_back(gyro(i));
        in.push_back(frame(i + 0.5, i));
    }
    const auto out = run(in, [](auto up) { return odometry::FilterFrameSub::build(up, 3); });
    ASSERT_EQ(out.size(), 14u);
    for (int i = 0; i < 7; ++i) {
        EXPECT_TRUE(out[2 * i].gyroscope);
        EXPECT_EQ(bool(out[2 * i + 1].frames), i % 3 == 0) << i;
        EXPECT_EQ(bool(out[2 * i + 1].images), i % 3 == 0) << i;
    }
    EXPECT_EQ(test::errorText([] { odometry::FilterFrameSub::build(nullptr, 0); }), "Quorvane error: x:1201");
}

// Each stream is counted on its own: with factor 2, the 1st, 3rd and 5th accelerometer and
// gyroscope samples keep their data. A factor of -1 is refused when the filter is built.
TEST(FilterImuSub, KeepsTheFirstAndEveryNthOfEachStream) {
    std::vector<InputSample> in;
    for (int i = 0; i < 6; ++i) {
        in.push_back(acc(i));
        in.push_back(gyro(i + 0.5));
    }
    const auto out = run(in, [](auto up) { return odometry::FilterImuSub::build(up, 2); });
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(bool(out[2 * i].accelerometer), i % 2 == 0);
        EXPECT_EQ(bool(out[2 * i + 1].gyroscope), i % 2 == 0);
    }
    EXPECT_EQ(test::errorText([] { odometry::FilterImuSub::build(nullptr, -1); }), "Quorvane error: x:1202");
}

TEST(FilterHeadingOffset, AddsTheOffsetToHeadingsOnly) {
    InputSample heading = gyro(1);
    heading.heading = 350.5f;
    const auto out = run({heading, gyro(2)}, [](auto up) { return odometry::FilterHeadingOffset::build(up, 10); });
    // 350.5 + 10 gives 360.5; the test expects the sum as it stands, with no wrapping.
    EXPECT_EQ(*out[0].heading, 350.5f + 10.0f);
    EXPECT_FALSE(out[1].heading);
}

TEST(FilterSkipUntil, EmptiesEverythingBeforeTheWindowMeasuredFromTheFirstFrame) {
    std::vector<InputSample> in = {gyro(99.0)};
    for (int i = 0; i <= 12; ++i) {
        in.push_back(frame(100.0 + 0.5 * i, i));
        in.push_back(gyro(100.25 + 0.5 * i));
    }
    // The first frame is at 100.0 and the window is 5 s, so every sample before 105.0 is emptied.
    // That includes the gyroscope sample at 99.0, which comes before any frame. The number of
    // samples is unchanged.
    const auto out = run(in, [](auto up) { return odometry::FilterSkipUntil::build(up, 5); });
    ASSERT_EQ(out.size(), in.size());
    for (std::size_t k = 0; k < out.size(); ++k) {
        EXPECT_EQ(odometry::hasContent(out[k]), in[k].time >= 105.0) << in[k].time;
    }
}

// A first frame at time 0 still opens the window: with 1 s, the frame at 0.5 is emptied and the
// one at 1.0 is kept.
TEST(FilterSkipUntil, AFirstFrameAtTimeZeroStartsTheWindow) {
    std::vector<InputSample> in;
    for (int i = 0; i <= 4; ++i) in.push_back(frame(0.5 * i, i));
    const auto out = run(in, [](auto up) { return odometry::FilterSkipUntil::build(up, 1); });
    EXPECT_FALSE(out[1].frames);
    EXPECT_TRUE(out[2].frames) << "1.0 s after the first frame at 0.0 s";
}

TEST(FilterRunUntil, TheFirstFrameAtTheLimitEndsTheStream) {
    std::vector<InputSample> in;
    for (int i = 0; i <= 12; ++i) {
        in.push_back(frame(100.0 + 0.5 * i, i));
        in.push_back(gyro(100.25 + 0.5 * i));
    }
    // The frame at 105.0 (i = 10) ends the stream without being delivered. That leaves the frame
    // and gyroscope pairs for i = 0 to 9, which is 20 samples ending with the gyroscope at 104.75.
    const auto out = run(in, [](auto up) { return odometry::FilterRunUntil::build(up, 5); });
    ASSERT_EQ(out.size(), 20u);
    EXPECT_EQ(out.back().time, 104.75);
}

TEST(FilterMaxFrames, ZeroLetsTheImuBeforeTheFirstFrameThrough) {
    // With a limit of 0, the gyroscope samples before the first frame pass and the stream ends at
    // that frame. With a limit of 2, it ends at the third frame.
    const auto none =
        run({gyro(0), gyro(1), frame(2, 0), gyro(3)}, [](auto up) { return odometry::FilterMaxFrames::build(up, 0); });
    EXPECT_EQ(times(none), (std::vector<double>{0, 1}));
    const auto two = run({frame(0, 0), gyro(1), frame(2, 1), gyro(3), frame(4, 2), gyro(5)},
        [](auto up) { return odometry::FilterMaxFrames::build(up, 2); });
    EXPECT_EQ(times(two), (std::vector<double>{0, 1, 2, 3}));
}

TEST(FilterRecordingInitTiming, HoldsBackThenPassesOnePoseAndStripsLaterOnes) {
    auto pose = [](double t) {
        InputSample s;
        s.time = t;
        s.recordedGlobalPose = InputSample::RecordedGlobalPose{};
        s.recordedGlobalPose->velocity = quorvane::Vector3d{1, 0, 0};
        s.recordedGlobalPose->orientation = quorvane::Quaternion{0, 0, 0, 1};
        return s;
    };
    // With 2 s and velocity off, the first five samples are emptied. The pose at 52.0 passes with
    // its orientation but without velocity. The pose at 53.0 loses its pose data but keeps its
    // time.
    const std::vector<InputSample> in = {
        gyro(49.0), pose(50.0), gyro(50.5), pose(51.0), frame(51.5, 0), pose(52.0), gyro(52.5), pose(53.0)};
    odometry::FilterRecordingInitTiming::Settings settings;
    settings.seconds = 2;
    settings.useVelocity = false;
    const auto out = run(in, [&](auto up) { return odometry::FilterRecordingInitTiming::build(up, settings); });
    ASSERT_EQ(out.size(), in.size());
    for (int k = 0; k < 5; ++k) EXPECT_FALSE(odometry::hasContent(out[k])) << k;
    ASSERT_TRUE(out[5].recordedGlobalPose);
    EXPECT_FALSE(out[5].recordedGlobalPose->velocity);
    EXPECT_TRUE(out[5].recordedGlobalPose->orientation);
    EXPECT_TRUE(out[6].gyroscope);
    EXPECT_FALSE(out[7].recordedGlobalPose);
    EXPECT_EQ(out[7].time, 53.0);
}

}  // namespace
