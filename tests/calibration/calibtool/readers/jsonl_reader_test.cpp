// The data.jsonl reader: which lines call which callback with what, and how
// malformed lines are skipped and counted.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "calibtool/readers/jsonl_reader.hpp"
#include "common/temp_folder.hpp"

namespace {

namespace calibration = quorvane::calibration;
using Reader = calibration::JsonlReader;

// Every callback call as one text line, for comparing whole reads.
struct ReaderLog {
    // One entry per callback call: the kind followed by each argument as printed by
    // nlohmann::json's dump, so 2 prints as "2.0" and -1 as "-1.0"; comparing whole vectors checks
    // the order and the count of calls at once.
    std::vector<std::string> calls;

    // The lambdas capture `this`, so the log must outlive any read made through the returned
    // reader.
    Reader reader() {
        Reader r;
        r.onGyroscope = [this](double t, double x, double y, double z) { add("gyro", {t, x, y, z}); };
        r.onAccelerometer = [this](double t, double x, double y, double z) { add("accel", {t, x, y, z}); };
        // One call carries all frames of a line; the log turns it into one "frame" entry per
        // frame, in the order they arrive, with number, hasBitmap and cameraInd as doubles
        // (hasBitmap true prints as 1.0).
        r.onFrames = [this](std::vector<Reader::FrameParameters> frames) {
            for (const auto& f : frames) {
                add("frame",
                    {f.time, f.focalLengthX, f.focalLengthY, f.principalPointX, f.principalPointY, double(f.number),
                        double(f.hasBitmap), double(f.cameraInd)});
            }
        };
        // With orientation w 1 and x, y, z 0, the cases expect "1.0 0.0 0.0 0.0", so component 0
        // holds w.
        r.onPose = [this](Reader::Pose p) {
            add("pose",
                {p.time, p.orientation[0], p.orientation[1], p.orientation[2], p.orientation[3], p.position[0],
                    p.position[1], p.position[2]});
        };
        return r;
    }

    // dump() gives the shortest JSON text that reads back as the same double, which keeps the
    // expected strings exact.
    void add(const char* kind, const std::vector<double>& values) {
        std::string text = kind;
        for (double v : values) text += " " + nlohmann::json(v).dump();
        calls.push_back(text);
    }
};

// The file and its folder exist only for this call; an empty poseName lets every pose through in
// the cases below.
std::vector<std::string> readLines(const std::string& text, const std::string& poseName = "") {
    test::TempFolder folder;
    ReaderLog log;
    log.reader().read(folder.write("data.jsonl", text), poseName);
    return log.calls;
}

using Calls = std::vector<std::string>;

TEST(JsonlReader, LinesAndTheCallsTheyMake) {
    struct Case {
        const char* name;
        std::string lines;
        std::string poseName;
        Calls calls;
    };
    // The orientation and position fields shared by the pose cases; every case that logs it
    // expects "1.0 0.0 0.0 0.0 1.0 2.0 3.0".
    const std::string pose = R"("orientation":{"w":1,"x":0,"y":0,"z":0},"position":{"x":1,"y":2,"z":3})";
    // What the expectations show: a frame's missing parameters and a missing number come out as
    // -1; hasBitmap is 1 unless missingBitmap is true; frames are passed in cameraInd order;
    // focalLength fills both axes only when focalLengthX/Y are absent (400 wins over 500 in the
    // first frame case); cameraInd 0.9 counts as a second index 0 and is dropped; groundTruth is
    // reported before pose; a pose whose name differs from poseName is dropped, while the unnamed
    // groundTruth is still reported.
    const Case cases[] = {
        {"gyroscope, fourth value ignored", R"({"time":1.5,"sensor":{"type":"gyroscope","values":[0.1,0.2,0.3,9]}})",
            "", {"gyro 1.5 0.1 0.2 0.3"}},
        {"accelerometer", R"({"sensor":{"type":"accelerometer","values":[1,2,3]},"time":2})", "",
            {"accel 2.0 1.0 2.0 3.0"}},
        {"other sensor types", R"({"time":1.5,"sensor":{"type":"magnetometer","values":[0.1,0.2,0.3]}})", "", {}},
        {"no time: a header line", R"({"version":"1.2.3","sensor":{"type":"gyroscope","values":[1,2,3]}})", "", {}},
        {"a JSON array", R"([1,2,3])", "", {}},
        {"frames reordered by camera index",
            R"({"time":3,"number":7,"frames":[{"cameraInd":1,"missingBitmap":true},{"cameraInd":0,"cameraParameters":{"focalLengthX":400,"focalLengthY":410,"principalPointX":320,"principalPointY":null,"focalLength":500}}]})",
            "", {"frame 3.0 400.0 410.0 320.0 -1.0 7.0 1.0 0.0", "frame 3.0 -1.0 -1.0 -1.0 -1.0 7.0 0.0 1.0"}},
        {"a single focal length serves both axes",
            R"({"time":3,"frames":[{"cameraInd":0,"cameraParameters":{"focalLength":500}}]})", "",
            {"frame 3.0 500.0 500.0 -1.0 -1.0 -1.0 1.0 0.0"}},
        {"repeated camera index: the first wins",
            R"({"time":3,"frames":[{"cameraInd":0,"number":1},{"cameraInd":0.9,"missingBitmap":true}]})", "",
            {"frame 3.0 -1.0 -1.0 -1.0 -1.0 -1.0 1.0 0.0"}},
        {"frames as an object's values", R"({"time":3,"frames":{"b":{"cameraInd":1},"a":{"cameraInd":0}}})", "",
            {"frame 3.0 -1.0 -1.0 -1.0 -1.0 -1.0 1.0 0.0", "frame 3.0 -1.0 -1.0 -1.0 -1.0 -1.0 1.0 1.0"}},
        {"empty frames", R"({"time":3,"frames":[]})", "", {}},
        {"groundTruth before pose", R"({"time":4,"pose":{)" + pose + R"(},"groundTruth":{)" + pose + "}}", "",
            {"pose 4.0 1.0 0.0 0.0 0.0 1.0 2.0 3.0", "pose 4.0 1.0 0.0 0.0 0.0 1.0 2.0 3.0"}},
        {"pose name filter", R"({"time":4,"pose":{"name":"gps",)" + pose + R"(},"groundTruth":{)" + pose + "}}",
            "mocap", {"pose 4.0 1.0 0.0 0.0 0.0 1.0 2.0 3.0"}},
        {"pose name match", R"({"time":4,"pose":{"name":"mocap",)" + pose + "}}", "mocap",
            {"pose 4.0 1.0 0.0 0.0 0.0 1.0 2.0 3.0"}},
        {"a non-string name never matches", R"({"time":4,"pose":{"name":5,)" + pose + "}}", "5", {}},
        {"a pose without position", R"({"time":4,"pose":{"orientation":{"w":1,"x":0,"y":0,"z":0}}})", "", {}},
        {"a sensor line's pose is read too",
            R"({"time":5,"sensor":{"type":"gyroscope","values":[1,2,3]},"groundTruth":{)" + pose + "}}", "",
            {"gyro 5.0 1.0 2.0 3.0", "pose 5.0 1.0 0.0 0.0 0.0 1.0 2.0 3.0"}},
        {"a sensor without type is no sensor line",
            R"({"time":6,"sensor":{"values":[1,2,3]},"frames":[{"cameraInd":0}]})", "",
            {"frame 6.0 -1.0 -1.0 -1.0 -1.0 -1.0 1.0 0.0"}},
    };
    // Every case gets a trailing newline so its one line is complete; the case name labels any
    // failure.
    for (const Case& c : cases) EXPECT_EQ(readLines(c.lines + "\n", c.poseName), c.calls) << c.name;
}

// With onFrames cleared, a line holding frames gives no call at all: even its groundTruth, whose
// onPose is still set, is not reported.
TEST(JsonlReader, WithoutAFramesCallbackAFramesLinesPosesAreSkippedToo) {
    test::TempFolder folder;
    ReaderLog log;
    Reader reader = log.reader();
    reader.onFrames = nullptr;
    reader.read(
        folder.write("data.jsonl",
            R"({"time":1,"frames":[{"cameraInd":0}],"groundTruth":{"orientation":{"w":1,"x":0,"y":0,"z":0},"position":{"x":0,"y":0,"z":0}}})"
            "\n"),
        "");
    // No frame and no pose entry: the whole line yields nothing.
    EXPECT_TRUE(log.calls.empty());
}

// A valid gyroscope line, logged as "gyro 1.0 1.0 2.0 3.0"; placing it before and after a bad line
// shows that reading goes on past it.
const std::string gyro = R"({"time":1,"sensor":{"type":"gyroscope","values":[1,2,3]}})"
                         "\n";

// What reading `text` calls, prints and counts.
struct SkippingRead {
    Calls calls;
    // Everything the read printed to stderr.
    std::string warnings;
    // The read's return value, the count of skipped lines.
    std::size_t skipped = 0;
    // The written file's path, which the warnings quote.
    std::string path;
};

// Capture has to start before read and end after it so both the per-line warnings and the closing
// summary are caught.
SkippingRead readSkipping(const std::string& text) {
    test::TempFolder folder;
    ReaderLog log;
    SkippingRead read;
    read.path = folder.write("data.jsonl", text);
    testing::internal::CaptureStderr();
    read.skipped = log.reader().read(read.path, "");
    read.warnings = testing::internal::GetCapturedStderr();
    read.calls = log.calls;
    return read;
}

// A line that cannot be used is skipped with a warning naming the file, the
// line and the reason (the JSON library's text without its tag and "line 1"),
// and counted; the lines after it are read.
TEST(JsonlReader, MalformedLinesAreSkippedAndCounted) {
    struct Case {
        const char* name;
        std::string line;
        std::string reason;
    };
    // "time out of range" parses as a double, so the reader rejects 1e300 itself and prints it as
    // 1e+300; 4294967296 is 2^32, past int32; camera indices must run 0, 1, ... without gaps, so
    // [0, 2] misses 1 and [1] misses 0; "values too short" fails on index 2, the third value.
    const Case cases[] = {
        {"a truncated line (an interrupted recording)", R"({"time":2,"sen)",
            "parse error at column 15: syntax error while parsing object key - invalid string: missing closing quote; "
            "last read: '\"sen'; expected string literal"},
        {"not JSON", "garbage",
            "parse error at column 1: syntax error while parsing value - invalid literal; last read: 'g'"},
        {"a number beyond double", R"({"time":1e400})", "number overflow parsing '1e400'"},
        {"time not a number", R"({"time":"2"})", "type must be number, but is string"},
        {"time a boolean", R"({"time":true})", "type must be number, but is boolean"},
        {"time out of range", R"({"time":1e300,"frames":[{"cameraInd":0}]})", "time 1e+300 s is out of range"},
        {"values too short", R"({"time":2,"sensor":{"type":"gyroscope","values":[1,2]}})",
            "array index 2 is out of range"},
        {"values missing", R"({"time":2,"sensor":{"type":"gyroscope"}})", "key 'values' not found"},
        {"values not an array", R"({"time":2,"sensor":{"type":"gyroscope","values":{"a":1,"b":2,"c":3}}})",
            "type must be array, but is object"},
        {"a value not a number", R"({"time":2,"sensor":{"type":"accelerometer","values":[1,"2",3]}})",
            "type must be number, but is string"},
        {"type not a string", R"({"time":2,"sensor":{"type":3,"values":[1,2,3]}})",
            "type must be string, but is number"},
        {"camera index missing", R"({"time":2,"frames":[{"missingBitmap":false}]})", "key 'cameraInd' not found"},
        {"camera index a string", R"({"time":2,"frames":[{"cameraInd":"0"}]})", "type must be number, but is string"},
        {"camera index out of int range", R"({"time":2,"frames":[{"cameraInd":1e30}]})",
            "number out of the int32 range, but is number"},
        {"camera index a large integer", R"({"time":2,"frames":[{"cameraInd":4294967296}]})",
            "number out of the int32 range, but is number"},
        {"camera indices with a gap", R"({"time":2,"frames":[{"cameraInd":0},{"cameraInd":2}]})",
            "cameraInd 1 is missing"},
        {"camera indices not from 0", R"({"time":2,"frames":[{"cameraInd":1}]})", "cameraInd 0 is missing"},
        {"a negative camera index", R"({"time":2,"frames":[{"cameraInd":-1},{"cameraInd":0}]})",
            "cameraInd -1 is negative"},
        {"missingBitmap not a boolean", R"({"time":2,"frames":[{"cameraInd":0,"missingBitmap":1}]})",
            "type must be boolean, but is number"},
        {"number a string", R"({"time":2,"number":"7","frames":[{"cameraInd":0}]})",
            "type must be number, but is string"},
        {"pose component missing",
            R"({"time":2,"groundTruth":{"orientation":{"w":1,"x":0,"y":0},"position":{"x":0,"y":0,"z":0}}})",
            "key 'z' not found"},
    };
    for (const Case& c : cases) {
        const SkippingRead read = readSkipping(gyro + c.line + "\n" + gyro);
        EXPECT_EQ(read.calls, (Calls{"gyro 1.0 1.0 2.0 3.0", "gyro 1.0 1.0 2.0 3.0"})) << c.name;
        EXPECT_EQ(read.skipped, 1u) << c.name;
        // Two warnings per case: the line itself with its reason, then the summary count at the
        // end of the read.
        EXPECT_EQ(read.warnings,
            "Quorvane WARN: Skipped line 2 of " + read.path + ": " + c.reason +
                "\nQuorvane WARN: Skipped 1 unreadable "
                "lines of " +
                read.path + ".\n")
            << c.name;
    }
}

// Blank lines are no data: nothing printed or counted. Of many bad lines
// the first ten are listed, all are counted.
TEST(JsonlReader, BlankLinesAndManyBadLines) {
    // The text after the first line holds an empty line and a line of two spaces and a carriage
    // return; both count as blank, so no warning and no skip.
    const SkippingRead blank = readSkipping(gyro + "\n  \r\n" + gyro);
    EXPECT_EQ(blank.calls.size(), 2u);
    EXPECT_EQ(blank.skipped, 0u);
    EXPECT_EQ(blank.warnings, "");

    std::string text = gyro;
    for (int i = 0; i < 25; ++i) text += "{\n";
    const SkippingRead many = readSkipping(text + gyro + R"({"time":3,"sensor)");
    EXPECT_EQ(many.calls.size(), 2u);
    EXPECT_EQ(many.skipped, 26u);
    std::istringstream lines(many.warnings);
    std::vector<std::string> printed;
    for (std::string line; std::getline(lines, line);) printed.push_back(line);
    ASSERT_EQ(printed.size(), 11u) << many.warnings;
    // rfind(prefix, 0) == 0 tests that the line starts with prefix.
    EXPECT_EQ(printed[0].rfind("Quorvane WARN: Skipped line 2 of " + many.path + ": parse error", 0), 0u);
    EXPECT_EQ(printed[9].rfind("Quorvane WARN: Skipped line 11 of ", 0), 0u);
    EXPECT_EQ(printed[10], "Quorvane WARN: Skipped 26 unreadable lines of " + many.path + ".");
}

// A callback's BadLine skips its line; anything else ends the read.
TEST(JsonlReader, CallbacksMaySkipTheirLine) {
    test::TempFolder folder;
    int calls = 0;
    Reader reader;
    reader.onGyroscope = [&](double, double, double, double) {
        // BadLine thrown on the second call is handled like a malformed line: warned with its
        // message, counted, and the third line is still read.
        if (++calls == 2) throw Reader::BadLine("not wanted");
    };
    const std::string path = folder.write("data.jsonl", gyro + gyro + gyro);
    testing::internal::CaptureStderr();
    EXPECT_EQ(reader.read(path, ""), 1u);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
        "Quorvane WARN: Skipped line 2 of " + path + ": not wanted\nQuorvane WARN: Skipped 1 unreadable lines of " +
            path + ".\n");
    // All three lines reached the callback, the third after the skip.
    EXPECT_EQ(calls, 3);
}

// No file is written, so the path names a file that does not exist; the error is both thrown with
// the "Quorvane " prefix and printed as an ERROR line.
TEST(JsonlReader, AMissingFileIsTheToolsError) {
    test::TempFolder folder;
    testing::internal::CaptureStderr();
    try {
        Reader().read(folder / "data.jsonl", "");
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Quorvane data.jsonl file not found");
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Quorvane ERROR: data.jsonl file not found\n");
}

TEST(JsonlReader, ACallbackThatThrowsEndsTheRead) {
    test::TempFolder folder;
    int calls = 0;
    Reader reader;
    reader.onGyroscope = [&](double, double, double, double) {
        // Any exception other than BadLine leaves read, so the third line is never reached and
        // calls stays at 2.
        if (++calls == 2) throw std::logic_error("stop");
    };
    EXPECT_THROW(reader.read(folder.write("data.jsonl", gyro + gyro + gyro), ""), std::logic_error);
    EXPECT_EQ(calls, 2);
}

}  // namespace
