// The sequence folder's text files as the reader takes them, and what it
// refuses.
#include <gtest/gtest.h>

#include <string>

#include "common/error_text.hpp"
#include "evaluation/sequence_input.hpp"

namespace {

// Six IMU samples and poses every 5 ms, two frame sets.
struct Texts {
    // Each line is a time, three gyroscope values and three accelerometer values, seven numbers in
    // all.
    std::string imu =
        "# t gx gy gz ax ay az\n"
        "0 0.01 0 0 0 0 9.8\n0.005 0.01 0 0 0 0 9.8\n0.01 0.01 0 0 0 0 9.8\n"
        "0.015 0.01 0 0 0 0 9.8\n0.02 0.01 0 0 0 0 9.8\n0.025 0.01 0 0 0 0 9.8\n";
    // The header puts qw first, and qw is 2 with a zero vector part, so the reader must normalise
    // it to the identity.
    std::string truth =
        "# t px py pz qw qx qy qz\n"
        "0 0 0 0 2 0 0 0\n0.005 0.001 0 0 2 0 0 0\n0.01 0.002 0 0 2 0 0 0\n"
        "0.015 0.003 0 0 2 0 0 0\n0.02 0.004 0 0 2 0 0 0\n0.025 0.005 0 0 2 0 0 0\n";
    // Frame 1 at 0.025 s matches the last ground-truth time, so it has a pose.
    std::string frames = "# index t\n0 0\n1 0.025\n";

    // Wraps the parse in test::errorText, whose result the refusal cases compare with their
    // expected messages.
    std::string parse() const {
        return test::errorText([this] { evaluation::parseSequenceTables(imu, truth, frames); });
    }
};

// Replaces only the first occurrence of `from`; every caller passes a `from` that the text
// contains.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
    return text.replace(text.find(from), from.size(), to);
}

TEST(SequenceTables, AGoodFolderIsReadWithNormalisedOrientations) {
    const Texts texts;
    const evaluation::SequenceTables tables = evaluation::parseSequenceTables(texts.imu, texts.truth, texts.frames);
    ASSERT_EQ(tables.imu.size(), 6u);
    EXPECT_EQ(tables.imu[2].t, 0.01);
    EXPECT_EQ(tables.imu[2].accelerometer.z(), 9.8);
    ASSERT_EQ(tables.frameTimes, (std::vector<double>{0, 0.025}));
    // Frame 1's pose is the truth line at 0.025 s, whose x is 0.005.
    EXPECT_EQ(tables.frameTruth[1].world_p_imu.x(), 0.005);
    // The stored (2, 0, 0, 0) comes back with w 1 after normalisation.
    EXPECT_DOUBLE_EQ(tables.truth[0].world_q_imu.w(), 1.0);
}

// ground_truth.txt in the TUM order (t x y z qx qy qz qw); a file that says
// in its first line that qw comes first is read in that order.
TEST(SequenceTables, GroundTruthInTheTumOrderAndTheOlderOrder) {
    Texts tum;
    // In TUM order qw comes last, so 0.6 is qz and 0.8 is qw.
    tum.truth =
        "# t x y z qx qy qz qw\n"
        "0 0 0 0 0 0 0.6 0.8\n0.005 0.001 0 0 0 0 0.6 0.8\n0.01 0.002 0 0 0 0 0.6 0.8\n"
        "0.015 0.003 0 0 0 0 0.6 0.8\n0.02 0.004 0 0 0 0 0.6 0.8\n0.025 0.005 0 0 0 0 0.6 0.8\n";
    Texts older;
    // The same rotation written qw first under the older header, giving (0.8, 0, 0, 0.6).
    older.truth = replaced(replaced(tum.truth, "# t x y z qx qy qz qw", "# t px py pz qw qx qy qz"),
        "0 0 0 0 0 0 0.6 0.8", "0 0 0 0 0.8 0 0 0.6");
    // The TUM text with and without its header line must read alike, so a file with no header is
    // taken in TUM order.
    for (std::string headerless : {tum.truth.substr(tum.truth.find('\n') + 1), tum.truth}) {
        Texts texts;
        texts.truth = headerless;
        const evaluation::SequenceTables tables = evaluation::parseSequenceTables(texts.imu, texts.truth, texts.frames);
        EXPECT_DOUBLE_EQ(tables.truth[0].world_q_imu.w(), 0.8);
        EXPECT_DOUBLE_EQ(tables.truth[0].world_q_imu.z(), 0.6);
        EXPECT_EQ(tables.frameTruth[1].world_p_imu.x(), 0.005);
    }
    const evaluation::SequenceTables tables = evaluation::parseSequenceTables(older.imu, older.truth, older.frames);
    EXPECT_DOUBLE_EQ(tables.truth[0].world_q_imu.w(), 0.8);
    EXPECT_DOUBLE_EQ(tables.truth[0].world_q_imu.z(), 0.6);
}

TEST(SequenceTables, WhatCannotBeUsedIsRefusedNamingFileAndLine) {
    struct Case {
        const char* name;
        void (*spoil)(Texts&);
        const char* error;
    };
    const Case cases[] = {
        {"no frame set", [](Texts& t) { t.frames = "# index t\n"; }, "Quorvane error: frames.txt: no frame set"},
        {"a repeated IMU time", [](Texts& t) { t.imu = replaced(t.imu, "0.01 0.01", "0.005 0.01"); },
            "Quorvane error: imu.txt:4: time 0.005 does not follow 0.005"},
        {"frame times going back", [](Texts& t) { t.frames = "0 0.025\n1 0\n"; },
            "Quorvane error: frames.txt:2: time 0 does not follow 0.025"},
        {"unsorted ground truth", [](Texts& t) { t.truth = replaced(t.truth, "0.015 0.003", "0.001 0.003"); },
            "Quorvane error: ground_truth.txt:5: time 0.001 does not follow 0.01"},
        {"a zero quaternion", [](Texts& t) { t.truth = replaced(t.truth, "0.004 0 0 2 0 0 0", "0.004 0 0 0 0 0 0"); },
            "Quorvane error: ground_truth.txt:6: zero quaternion"},
        {"NaN", [](Texts& t) { t.imu = replaced(t.imu, "0.02 0.01", "0.02 nan"); },
            "Quorvane error: imu.txt:6: expected 7 numbers"},
        {"beyond double", [](Texts& t) { t.imu = replaced(t.imu, "0.02 0.01", "0.02 1e999"); },
            "Quorvane error: imu.txt:6: expected 7 numbers"},
        {"a missing column",
            [](Texts& t) { t.truth = replaced(t.truth, "0.005 0.001 0 0 2 0 0 0", "0.005 0 0 2 0 0 0"); },
            "Quorvane error: ground_truth.txt:3: expected 8 numbers"},
        {"an index out of place", [](Texts& t) { t.frames = "0 0\n2 0.025\n"; },
            "Quorvane error: frames.txt:2: frame set index 2 where 1 was due"},
        {"a frame without a pose", [](Texts& t) { t.frames = "0 0\n1 0.0126\n"; },
            "Quorvane error: frames.txt:2: no ground-truth pose at frame time 0.012600"},
        {"one IMU sample", [](Texts& t) { t.imu = "0 0 0 0 0 0 9.8\n"; },
            "Quorvane error: imu.txt: fewer than two IMU samples"},
    };
    // Each case starts from fresh good texts, so every refusal comes from its own single change.
    for (const Case& c : cases) {
        Texts texts;
        c.spoil(texts);
        EXPECT_EQ(texts.parse(), c.error) << c.name;
    }
}

}  // namespace
