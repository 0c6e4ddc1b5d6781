// The data.jsonl reader: which lines call which callback with what, and how
// malformed lines end the read.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "calibtool/readers/jsonl_reader.hpp"
#include "common/temp_folder.hpp"

namespace {

namespace calibration = quorvane::calibration;
using Reader = calibration::JsonlReader;

// Every callback call as one text line, for comparing whole reads.
struct ReaderLog {
    std::vector<std::string> calls;

    Reader reader() {
        Reader r;
        r.onGyroscope = [this](double t, double x, double y, double z) { add("gyro", {t, x, y, z}); };
        r.onAccelerometer = [this](double t, double x, double y, double z) { add("accel", {t, x, y, z}); };
        r.onFrames = [this](std::vector<Reader::FrameParameters> frames) {
            for (const auto& f : frames) {
                add("frame",
                    {f.time, f.focalLengthX, f.focalLengthY, f.principalPointX, f.principalPointY, double(f.number),
                        double(f.hasBitmap), double(f.cameraInd)});
            }
        };
        r.onPose = [this](Reader::Pose p) {
            add("pose",
                {p.time, p.orientation[0], p.orientation[1], p.orientation[2], p.orientation[3], p.position[0],
                    p.position[1], p.position[2]});
        };
        return r;
    }

    void add(const char* kind, const std::vector<double>& values) {
        std::string text = kind;
        for (double v : values) text += " " + nlohmann::json(v).dump();
        calls.push_back(text);
    }
};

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
    const std::string pose = R"("orientation":{"w":1,"x":0,"y":0,"z":0},"position":{"x":1,"y":2,"z":3})";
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
    for (const Case& c : cases) EXPECT_EQ(readLines(c.lines + "\n", c.poseName), c.calls) << c.name;
}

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
    EXPECT_TRUE(log.calls.empty());
}

// The message of what `read` throws for the file, and the calls made before.
std::pair<std::string, Calls> failure(const std::string& text) {
    test::TempFolder folder;
    ReaderLog log;
    testing::internal::CaptureStderr();
    std::string message = "(no exception)";
    try {
        log.reader().read(folder.write("data.jsonl", text), "");
    } catch (const nlohmann::json::parse_error& e) {
        message = std::string("parse_error ") + e.what();
    } catch (const nlohmann::json::out_of_range& e) {
        message = std::string("json_out_of_range ") + e.what();
    } catch (const nlohmann::json::type_error& e) {
        message = std::string("type_error ") + e.what();
    } catch (const std::out_of_range& e) {
        message = std::string("out_of_range ") + e.what();
    } catch (const std::exception& e) {
        message = std::string("other ") + e.what();
    }
    testing::internal::GetCapturedStderr();
    return {message, log.calls};
}

TEST(JsonlReader, MalformedLinesEndTheReadAfterTheCallsBeforeThem) {
    const std::string gyro = R"({"time":1,"sensor":{"type":"gyroscope","values":[1,2,3]}})"
                             "\n";
    struct Case {
        const char* name;
        std::string line;
        const char* kind;
    };
    const Case cases[] = {
        {"an empty line", "\n", "parse_error"},
        {"a truncated line (an interrupted recording)", R"({"time":2,"sen)", "parse_error"},
        {"time not a number", R"({"time":"2"})", "type_error"},
        {"time a boolean", R"({"time":true})", "type_error"},
        {"values too short", R"({"time":2,"sensor":{"type":"gyroscope","values":[1,2]}})", "json_out_of_range"},
        {"values missing", R"({"time":2,"sensor":{"type":"gyroscope"}})", "json_out_of_range"},
        {"values not an array", R"({"time":2,"sensor":{"type":"gyroscope","values":{"a":1,"b":2,"c":3}}})",
            "type_error"},
        {"a value not a number", R"({"time":2,"sensor":{"type":"accelerometer","values":[1,"2",3]}})", "type_error"},
        {"type not a string", R"({"time":2,"sensor":{"type":3,"values":[1,2,3]}})", "type_error"},
        {"camera index missing", R"({"time":2,"frames":[{"missingBitmap":false}]})", "json_out_of_range"},
        {"camera index a string", R"({"time":2,"frames":[{"cameraInd":"0"}]})", "type_error"},
        {"camera index out of int range", R"({"time":2,"frames":[{"cameraInd":1e30}]})", "type_error"},
        {"camera indices with a gap", R"({"time":2,"frames":[{"cameraInd":0},{"cameraInd":2}]})", "out_of_range"},
        {"camera indices not from 0", R"({"time":2,"frames":[{"cameraInd":1}]})", "out_of_range"},
        {"missingBitmap not a boolean", R"({"time":2,"frames":[{"cameraInd":0,"missingBitmap":1}]})", "type_error"},
        {"number a string", R"({"time":2,"number":"7","frames":[{"cameraInd":0}]})", "type_error"},
        {"pose component missing",
            R"({"time":2,"groundTruth":{"orientation":{"w":1,"x":0,"y":0},"position":{"x":0,"y":0,"z":0}}})",
            "json_out_of_range"},
    };
    for (const Case& c : cases) {
        const auto result = failure(gyro + c.line + "\n" + gyro);
        EXPECT_EQ(result.first.substr(0, result.first.find(' ')), c.kind) << c.name << ": " << result.first;
        EXPECT_EQ(result.second, Calls{"gyro 1.0 1.0 2.0 3.0"}) << c.name;
    }
    EXPECT_EQ(failure(R"({"time":2,"frames":[{"cameraInd":0},{"cameraInd":2}]})").first,
        "out_of_range invalid map<K, T> key");
}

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
        if (++calls == 2) throw std::logic_error("stop");
    };
    const std::string line = R"({"time":1,"sensor":{"type":"gyroscope","values":[1,2,3]}})"
                             "\n";
    EXPECT_THROW(reader.read(folder.write("data.jsonl", line + line + line), ""), std::logic_error);
    EXPECT_EQ(calls, 2);
}

}  // namespace
