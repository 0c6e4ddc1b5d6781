/*
 * Tests the replay filters that pause, freeze, darken or time-shift sample kinds, plus the two
 * filters switched with toggle(). FilterPauseData reads colon-separated groups of a kind followed
 * by start/end pairs in seconds, counted from the first frames sample, with "end" leaving a period
 * open and "null" ending the text. FilterShiftTime reads kind,seconds groups. Samples go through
 * runFilter, or through test::drain over a ScriptedSource, and are compared index by index. A
 * paused kind has its field cleared while the sample itself stays in the stream; the exception
 * checked is an open-ended "all" pause, which ends the stream at its start.
 */
#include <gtest/gtest.h>

#include "filter_samples.hpp"
#include "replay/pause_data_filter.hpp"
#include "replay/shift_time_filter.hpp"
#include "replay/toggled_filters.hpp"

namespace {

using odometry::InputFilter;
using odometry::InputSample;
using test::accSample;
using test::failureOf;
using test::fixSample;
using test::framesSample;
using test::gyroSample;
using test::pixel;
using test::runFilter;

// A default tracker. Its brightness factor takes 200 to 10 in the occlusion test below.
odometry::ParametersTracker tracker() { return odometry::ParametersTracker{}; }

// Captures the text by value so the factory outlives the argument. It builds the pause filter over
// the upstream runFilter hands it.
auto pause(const std::string& text) {
    return [text](std::shared_ptr<InputFilter> up) {
        return odometry::FilterPauseData::build(std::move(up), text, odometry::ParametersTracker{});
    };
}

auto shift(const std::string& text) {
    return [text](std::shared_ptr<InputFilter> up) { return odometry::FilterShiftTime::build(std::move(up), text); };
}

// A recording from 100 s: a frames sample every 0.5 s (image values 10 * k),
// each followed 0.25 s later by a gyroscope and an accelerometer sample.
std::vector<InputSample> recording(int frames) {
    std::vector<InputSample> in;
    for (int k = 0; k < frames; ++k) {
        in.push_back(framesSample(100.0 + 0.5 * k, k, 10 * k));
        in.push_back(gyroSample(100.25 + 0.5 * k));
        in.push_back(accSample(100.25 + 0.5 * k));
    }
    return in;
}

// Wrong token counts and unknown kinds (matching is case-sensitive: "Frames") throw runtime_error,
// quoting the offending group. Numbers go through stod, so trailing text fails. Non-finite values
// are refused by name.
TEST(FilterOptionTexts, MalformedTextsAreRefusedAtConstruction) {
    const struct {
        const char* option;
        const char* text;
        const char* failure;
    } cases[] = {
        {"pauseData", "frames,1,2,3",
            "runtime_error: Quorvane error: Failed parsing -pauseData type `frames,1,2,3`. Expected odd number of "
            "tokens."},
        {"pauseData", "gnss,1,2:frames,1,",
            "runtime_error: Quorvane error: Failed parsing -pauseData type `frames,1,`. "
            "Expected odd number of tokens."},
        {"pauseData", "Frames,1,2", "runtime_error: Quorvane error: Failed to parse -pauseData sensor kind `Frames`."},
        {"pauseData", "frames,a,2", "invalid_argument: invalid stod argument"},
        {"pauseData", "frames,1,2s", "invalid_argument: invalid stod argument"},
        {"pauseData", "frames,,2", "invalid_argument: invalid stod argument"},
        {"pauseData", "frames,1e999,end", "out_of_range: stod argument out of range"},
        {"pauseData", "frames,nan,end", "invalid_argument: pauseData: `nan` is not a finite number"},
        {"shiftTime", "gnss",
            "runtime_error: Quorvane error: Failed parsing -shiftTime type `gnss`. Expected two "
            "tokens."},
        {"shiftTime", "null",
            "runtime_error: Quorvane error: Failed parsing -shiftTime type `null`. Expected two "
            "tokens."},
        {"shiftTime", "gnss,1,2",
            "runtime_error: Quorvane error: Failed parsing -shiftTime type `gnss,1,2`. Expected "
            "two tokens."},
        {"shiftTime", "foo,1", "runtime_error: Quorvane error: Failed to parse -shiftTime sensor kind `foo`."},
        {"shiftTime", "gnss,-0.5x", "invalid_argument: invalid stod argument"},
        {"shiftTime", "all,inf", "invalid_argument: shiftTime: `inf` is not a finite number"},
    };
    for (const auto& c : cases) {
        const std::string option = c.option;
        const std::string failure = failureOf([&] {
            if (option == "pauseData") {
                odometry::FilterPauseData::build(nullptr, c.text, tracker());
            } else {
                odometry::FilterShiftTime::build(nullptr, c.text);
            }
        });
        EXPECT_EQ(failure, c.failure) << option << " " << c.text;
    }
    // Texts that stop at "null", and every keyword.
    for (const char* text : {"null", "null:frames,1,2", "frames,1,2:null:gps,x",
             "all,1,2:imu,1,2:acc,1,2:"
             "accelerometer,1,2:gyro,1,2:gyroscope,1,2:barometer,1,2:mag,1,2:magnetometer,1,2:"
             "frames,1,2:gnss,1,2:gps,1,2:lidar,1,2:external,1,2:externalPose,1,2:jsonl,1,2:"
             "features,1,2:occlusion,1,2:velocity,1,2:speed,1,2:altitude,1,2:vps,1,2:freeze,1,2:"
             "heading,1,2:frames:frames,-1,-1"}) {
        // Everything after "null" goes unparsed, so "gps,x" passes. A lone "frames" (one token, an
        // odd count) and the −1,−1 pair are accepted.
        EXPECT_EQ(failureOf([&] { odometry::FilterPauseData::build(nullptr, text, tracker()); }), "<no error>") << text;
    }
    for (const char* text : {"null,x:foo",
             "all,1:imu,1:acc,1:accelerometer,1:gyro,1:gyroscope,1:barometer,1:"
             "mag,1:magnetometer,1:frames,1:gnss,1:gps,1:lidar,1:external,1:externalPose,1:"
             "features,1:velocity,1:speed,1:altitude,1:vps,1:heading,1"}) {
        // shiftTime also stops at "null", so ",x:foo" is never checked.
        EXPECT_EQ(failureOf([&] { odometry::FilterShiftTime::build(nullptr, text); }), "<no error>") << text;
    }
}

// Frames start at 100 s, so the pause starts at 110 s, which is frame 20 at index 60. The 60
// samples before it pass with content, the last being the 109.75 s accelerometer.
TEST(FilterPauseData, AnOpenEndedPauseOfEverythingEndsTheReplay) {
    const auto out = runFilter(recording(30), pause("all,10,end"));
    ASSERT_EQ(out.size(), 60u) << "the frames sample at 110.0 s ends the stream";
    EXPECT_EQ(out.back().time, 109.75);
    for (const InputSample& s : out) EXPECT_TRUE(odometry::hasContent(s));
}

// Every sample is still delivered, but the ones with relative time in [10, 20), start included and
// end excluded, come out empty.
TEST(FilterPauseData, APeriodOfEverythingEmptiesTheSamplesInIt) {
    const std::vector<InputSample> in = recording(50);
    const auto out = runFilter(in, pause("all,10,20"));
    ASSERT_EQ(out.size(), in.size());
    for (std::size_t k = 0; k < in.size(); ++k) {
        const double t = in[k].time - 100.0;
        EXPECT_EQ(odometry::hasContent(out[k]), t < 10 || t >= 20) << t;
    }
}

// The 99 s accelerometer sample precedes the first frame and counts as relative 0, so it falls in
// acc's [0, 1). "imu" pauses the gyroscope in [5, 6). The three fixes at relative 4 s fall in
// gnss's open period, which clears only type 0.
TEST(FilterPauseData, KindsArePausedSeparatelyAndFromTheFirstFrame) {
    std::vector<InputSample> in = {accSample(99.0)};  // before the first frame: relative time 0
    for (InputSample s : recording(24)) in.push_back(s);
    in.push_back(fixSample(104.0, 0));
    in.push_back(fixSample(104.0, 1));
    in.push_back(fixSample(104.0, 2));
    const auto out = runFilter(in, pause("imu,5,6:acc,0,1,5,10:gnss,2,end"));
    ASSERT_EQ(out.size(), in.size());
    EXPECT_FALSE(out[0].accelerometer);
    for (std::size_t k = 1; k < in.size(); ++k) {
        const double t = in[k].time - 100.0;
        if (in[k].gyroscope) {
            EXPECT_EQ(bool(out[k].gyroscope), !(t >= 5 && t < 6)) << t;
        }
        if (in[k].accelerometer) {
            EXPECT_EQ(bool(out[k].accelerometer), !(t < 1 || (t >= 5 && t < 10))) << t;
        }
        if (in[k].frames) {
            EXPECT_TRUE(out[k].frames && out[k].images) << t;
        }
    }
    const std::size_t n = in.size();
    EXPECT_FALSE(out[n - 3].globalPose) << "GNSS fix";
    EXPECT_TRUE(out[n - 2].globalPose) << "external-pose fix";
    EXPECT_TRUE(out[n - 1].globalPose) << "ground-truth fix";
}

// "gps,20,10" only warns, with times printed in %f form. "external" clears both the pose field,
// leaving the gyroscope beside it, and the type-1 fix's globalPose.
TEST(FilterPauseData, FramesAndExternalPosesAndPeriodsThatEndBeforeTheyStart) {
    std::vector<InputSample> in = recording(8);
    InputSample pose = gyroSample(101.0);
    pose.pose = InputSample::Pose{};
    in.push_back(pose);
    in.push_back(fixSample(101.0, 1));
    std::vector<InputSample> out;
    const std::string warnings =
        test::stderrOf([&] { out = runFilter(in, pause("frames,1,2:gps,20,10:external,0,end")); });
    EXPECT_EQ(warnings, "Quorvane WARN: -pauseData end time 10.000000 before start time 20.000000 for `gps`.\n");
    for (std::size_t k = 0; k < 24; ++k) {
        const double t = in[k].time - 100.0;
        if (in[k].frames) {
            EXPECT_EQ(bool(out[k].frames), !(t >= 1 && t < 2)) << t;
            EXPECT_EQ(bool(out[k].images), bool(out[k].frames)) << t;
        }
    }
    EXPECT_FALSE(out[24].pose);
    EXPECT_TRUE(out[24].gyroscope);
    EXPECT_FALSE(out[25].globalPose);
}

// Groups before "null" still apply; groups after it do not. Index 6 is the frame at relative 1 s,
// and the 103.5 s fix would otherwise fall in gps's [3, 4).
TEST(FilterPauseData, NullStopsTheText) {
    const std::vector<InputSample> in = recording(8);
    for (const char* text : {"null", "null:frames,1,2"}) {
        const auto out = runFilter(in, pause(text));
        for (const InputSample& s : out) EXPECT_TRUE(odometry::hasContent(s));
    }
    std::vector<InputSample> withFix = in;
    withFix.push_back(fixSample(103.5, 0));
    const auto out = runFilter(withFix, pause("frames,1,2:null:gps,3,4"));
    EXPECT_FALSE(out[6].frames) << "the frames pause holds";
    EXPECT_TRUE(out.back().globalPose) << "the GNSS pause after null does not";
}

// Each image is scaled in its own pixel type. 8-bit 200 becomes 10 and 1 rounds to 0, a missing
// image stays missing (pixel −1), and 16-bit 1000 becomes 50 while staying CV_16UC1. The input
// keeps 200, so the output is a new bitmap.
TEST(FilterPauseData, OcclusionMultipliesEveryImageByTheFactorInItsOwnType) {
    std::vector<InputSample> in = recording(4);
    in[0].images->at(0) = test::greyImage(200);
    in[3].images->at(1) = nullptr;  // a camera without an image
    cv::Mat depth(2, 3, CV_16UC1, cv::Scalar(1000));
    (*in[6].images)[2] = test::bitmapOfMat(depth);
    const auto out = runFilter(in, pause("occlusion,0,end"));
    EXPECT_EQ(pixel(out[0], 0), 10) << "200 * 0.05";
    EXPECT_EQ(pixel(in[0], 0), 200) << "a new bitmap: the source's (maybe shared) bitmap is not written";
    EXPECT_EQ(pixel(out[0], 1), 0) << "1 * 0.05 rounds to 0";
    EXPECT_EQ(pixel(out[3], 1), -1);
    EXPECT_EQ(out[6].images->at(2)->asMat().type(), CV_16UC1);
    EXPECT_EQ(out[6].images->at(2)->asMat().at<std::uint16_t>(1, 2), 50);

    // With the tracker's factor at 0.5 and the period starting at 0.5 s, frame 0 keeps 1 and frame
    // 1 (index 3) halves 10 to 5.
    odometry::ParametersTracker dim;
    dim.occlusionBrightnessFactor = 0.5f;
    std::vector<InputSample> two = recording(2);
    auto source = std::make_shared<test::ScriptedSource>(two);
    const auto filter = odometry::FilterPauseData::build(source, "occlusion,0.5,end", dim);
    const auto dimmed = test::drain(*filter);
    EXPECT_EQ(pixel(dimmed[0], 1), 1) << "before the period";
    EXPECT_EQ(pixel(dimmed[3], 0), 5) << "10 * 0.5";
}

// A period shows its first frame's images until it ends. In [2, 4) that is frame 4 (40, camera 1
// missing, so −1); in [6, 8) it is frame 12 (120, 121). Frame 3 lacks camera 1 in its own right.
TEST(FilterPauseData, FreezeShowsTheImageOfThePeriodsFirstFrameAndFreezesAnewLater) {
    std::vector<InputSample> in = recording(24);  // frames at relative 0, 0.5, ..., 11.5 s
    in[9].images->at(1) = nullptr;                // at 1.5 s camera 1 has no image
    in[12].images->at(1) = nullptr;               // the first frozen frame (2 s) lacks camera 1
    const auto out = runFilter(in, pause("freeze,2,4,6,8"));
    ASSERT_EQ(out.size(), in.size());
    // Step 3 visits only the frames samples.
    for (std::size_t k = 0; k < in.size(); k += 3) {
        const double t = in[k].time - 100.0;
        const int frame = static_cast<int>(k / 3);
        int expected0 = 10 * frame, expected1 = 10 * frame + 1;
        if (t >= 2 && t < 4) expected0 = 40, expected1 = -1;
        if (t >= 6 && t < 8) expected0 = 120, expected1 = 121;
        if (frame == 3) expected1 = -1;
        EXPECT_EQ(pixel(out[k], 0), expected0) << t;
        EXPECT_EQ(pixel(out[k], 1), expected1) << t;
    }
}

// If every frame got the same frozen bitmap, the in-place halving would compound: 100, then 50,
// then 25. Each frame showing 50 shows it receives an undarkened picture of frame 0.
TEST(FilterPauseData, AFrozenPictureSurvivesStagesThatEditImagesInPlace) {
    // A stage above the freeze darkens every image it gets: the frozen
    // picture must reach each frame undarkened.
    std::vector<InputSample> in;
    for (int k = 0; k < 6; ++k) in.push_back(framesSample(0.5 * k, k, 100 + k));
    auto source = std::make_shared<test::ScriptedSource>(in);
    const std::shared_ptr<InputFilter> freeze = odometry::FilterPauseData::build(source, "freeze,0,end", tracker());
    odometry::ParametersTracker half;
    half.occlusionBrightnessFactor = 0.5f;
    const auto occlusion = odometry::InputFilterSimulatedOcclusion::build(freeze, half);
    // The occlusion filter starts off; this toggle turns it on.
    occlusion->toggle();
    for (const InputSample& s : test::drain(*occlusion)) EXPECT_EQ(pixel(s, 0), 50) << s.time;
}

// gnss shifts only the type-0 fix. frames shifts the sample and each Frame's own time. With an
// "all" group every sample moves exactly 1 s, the later acc group changing nothing.
TEST(FilterShiftTime, ShiftsTheTimesOfTheChosenKinds) {
    std::vector<InputSample> in = {
        fixSample(10, 0), fixSample(10, 1), fixSample(10, 2), framesSample(10, 0, 0), gyroSample(10), accSample(10)};
    InputSample both = gyroSample(10);
    both.accelerometer = quorvane::Vector3d{};
    in.push_back(both);
    InputSample line;
    line.time = 10;
    line.jsonLine = std::string("{}");
    in.push_back(line);

    const auto gnss = runFilter(in, shift("gnss,-0.5"));
    EXPECT_EQ(gnss[0].time, 9.5);
    for (std::size_t k = 1; k < in.size(); ++k) EXPECT_EQ(gnss[k].time, 10) << k;

    const auto frames = runFilter(in, shift("frames,0.1"));
    EXPECT_DOUBLE_EQ(frames[3].time, 10.1);
    for (const InputSample::Frame& f : *frames[3].frames) EXPECT_DOUBLE_EQ(f.time, 10.1);
    EXPECT_EQ(frames[4].time, 10);

    const auto all = runFilter(in, shift("all,1:acc,2"));
    for (const InputSample& s : all) EXPECT_EQ(s.time, 11);
    for (const InputSample::Frame& f : *all[3].frames) EXPECT_EQ(f.time, 11);

    // The second acc group replaces the first (9). The accelerometer then moves 0.75 s (imu 0.25
    // plus acc 0.5) and a sample with both fields 1.0 s. external moves only the type-1 fix;
    // ground truth and the JSON line stay.
    const auto imu = runFilter(in, shift("acc,9:imu,0.25:acc,0.5:external,3"));
    EXPECT_EQ(imu[1].time, 13) << "external-pose fix";
    EXPECT_EQ(imu[2].time, 10) << "ground truth";
    EXPECT_EQ(imu[4].time, 10.25) << "gyroscope";
    EXPECT_EQ(imu[5].time, 10.75) << "accelerometer: the later acc group replaced 9";
    EXPECT_EQ(imu[6].time, 11.0) << "a sample with both";
    EXPECT_EQ(imu[7].time, 10) << "pass-through line";
}

// The filter starts off and toggle returns the new state. While on, pose and velocity are cleared
// along with the globalPose of types 0 and 1, while ground truth (type 2) keeps it. After toggling
// off, the rewound first sample comes through whole.
TEST(ToggledFilters, GnssPauseRemovesGlobalPositionInputsWhileOn) {
    std::vector<InputSample> in;
    for (int type = 0; type < 3; ++type) {
        InputSample s = fixSample(1, type);
        s.pose = InputSample::Pose{};
        s.velocity = InputSample::Velocity{};
        in.push_back(s);
    }
    auto source = std::make_shared<test::ScriptedSource>(in);
    const auto filter = odometry::InputFilterGnssPause::build(source);
    InputSample s;
    ASSERT_TRUE(filter->next(s));
    EXPECT_TRUE(s.globalPose && s.pose && s.velocity) << "off at first";
    EXPECT_TRUE(filter->toggle());
    for (int type = 1; type < 3; ++type) {
        ASSERT_TRUE(filter->next(s));
        EXPECT_FALSE(s.pose || s.velocity);
        EXPECT_EQ(bool(s.globalPose), type == 2) << type;
    }
    EXPECT_FALSE(filter->toggle());
    source->rewind();
    ASSERT_TRUE(filter->next(s));
    EXPECT_TRUE(s.globalPose && s.pose && s.velocity);
}

// While on, camera 1's 100 halves to 50 and the missing camera 0 stays −1. Before and after,
// values pass unchanged (99, then 100).
TEST(ToggledFilters, SimulatedOcclusionDarkensWhileOn) {
    odometry::ParametersTracker dim;
    dim.occlusionBrightnessFactor = 0.5f;
    std::vector<InputSample> in = {framesSample(0, 0, 99), framesSample(1, 1, 99), framesSample(2, 2, 99)};
    in[1].images->at(0) = nullptr;
    auto source = std::make_shared<test::ScriptedSource>(in);
    const auto filter = odometry::InputFilterSimulatedOcclusion::build(source, dim);
    InputSample s;
    ASSERT_TRUE(filter->next(s));
    EXPECT_EQ(pixel(s, 0), 99);
    EXPECT_TRUE(filter->toggle());
    ASSERT_TRUE(filter->next(s));
    EXPECT_EQ(pixel(s, 0), -1);
    EXPECT_EQ(pixel(s, 1), 50);
    EXPECT_FALSE(filter->toggle());
    ASSERT_TRUE(filter->next(s));
    EXPECT_EQ(pixel(s, 1), 100);
}

}  // namespace
