// Where a replay's configuration and calibration come from: the merge order
// of the recording's vio_config.yaml (or its parent's), the caller's YAML,
// JSON and key-value items, the forced values and liveReplay, and the
// lookup errors with their texts.
#include <gtest/gtest.h>

#include <string>

#include "common/error_text.hpp"
#include "front_door/builder_data.hpp"
#include "replay_driver/replay_configuration.hpp"
#include "replay_driver/replay_harness.hpp"

namespace {

// Members are initialised in declaration order, and each uses the ones above it (folder from root,
// builder from folder and vio, data from builder), so reordering them would read members not yet
// built.
struct Builders {
    test::Folder root;
    // Only a path: the folder exists once a test writes a file under it.
    std::string folder = root / "recording";
    quorvane::Vio::Builder vio = quorvane::Vio::builder();
    quorvane::Replay::Builder builder = quorvane::Replay::builder(folder, vio);
    // A reference into the replay builder's settings, which the tests pass straight to the
    // loaders; changes made later through vio or builder still show in it, as the tests below
    // expect.
    api::ReplayBuilderData& data = api::replayBuilderData(builder);
};

TEST(ReplayConfiguration, MergeOrderAndForcedValues) {
    Builders s;
    s.root.write("recording/vio_config.yaml", "skipUntilSeconds: 2.5\nvioThread: true\ninputRepeatCount: 3\n");
    s.vio.setConfigurationYAML("inputRepeatCount: 4\n");
    // The stop time has no rival in the file and comes through as runUntilSeconds.
    s.builder.setStartTime(1.0).setStopTime(9.0);
    const auto p = api::loadReplayParameters(s.data);
    const odometry::Parameters& q = p->parameters;
    EXPECT_EQ(q.odometry.skipUntilSeconds, 2.5);  // the file overrides setStartTime
    EXPECT_EQ(p->runUntilSeconds, 9.0);
    EXPECT_EQ(q.odometry.inputRepeatCount, 4);  // the caller's YAML after the file's
    // The file sets vioThread to true, but the replay forces it off, together with
    // dropOldestOutputs and slamThread.
    EXPECT_FALSE(q.odometry.vioThread);         // forced off
    EXPECT_FALSE(q.odometry.dropOldestOutputs);
    EXPECT_FALSE(q.slam.slamThread);
    const api::BuilderData& engine = api::engineBuilderData(s.data);
    // The engine gets the file text and the caller's text joined by a newline; the file already
    // ends in one, so a blank line sits between them.
    EXPECT_EQ(engine.configurationYaml,
        "skipUntilSeconds: 2.5\nvioThread: true\ninputRepeatCount: 3\n\ninputRepeatCount: 4\n");
    EXPECT_EQ(engine.presetParameters, p);
}

TEST(ReplayConfiguration, ParentFolderFileAndIgnoredFolderConfiguration) {
    Builders s;
    // The file sits in the recording's parent, and the recording folder holds only data.jsonl; the
    // parent's file still gives 5.
    s.root.write("vio_config.yaml", "inputRepeatCount: 5\n");
    s.root.write("recording/data.jsonl", "");
    EXPECT_EQ(api::loadReplayParameters(s.data)->parameters.odometry.inputRepeatCount, 5);

    Builders ignoring;
    ignoring.root.write("recording/vio_config.yaml", "inputRepeatCount: 5\n");
    ignoring.builder.setIgnoreFolderConfiguration(true);
    // With the folder's file ignored, the default of 1 remains.
    EXPECT_EQ(api::loadReplayParameters(ignoring.data)->parameters.odometry.inputRepeatCount, 1);
}

// The JSON and the key-value items come after the forced values; liveReplay
// switches three of them back on.
TEST(ReplayConfiguration, JsonItemsAndLiveReplay) {
    Builders json;
    // The JSON is applied after the forced values, so its vioThread, given as the string "true",
    // stays on.
    json.vio.setConfigurationJSON(R"({"vioThread": "true"})");
    EXPECT_TRUE(api::loadReplayParameters(json.data)->parameters.odometry.vioThread);

    Builders items;
    // Items use the -key=value form.
    items.data.arguments = {"replay", "-dropOldestOutputs=true"};  // item 0: the program
    EXPECT_TRUE(api::loadReplayParameters(items.data)->parameters.odometry.dropOldestOutputs);

    Builders live;
    // liveReplay switches vioThread, dropOldestOutputs and slamThread back on, while
    // pollVioOutputs, asked for here, ends off.
    live.vio.setConfigurationYAML("liveReplay: true\npollVioOutputs: true\n");
    const auto p = api::loadReplayParameters(live.data);
    EXPECT_TRUE(p->parameters.odometry.vioThread);
    EXPECT_TRUE(p->parameters.odometry.dropOldestOutputs);
    EXPECT_TRUE(p->parameters.slam.slamThread);
    EXPECT_FALSE(p->parameters.odometry.pollVioOutputs);
}

TEST(ReplayConfiguration, LookupErrors) {
    Builders custom;
    // An explicit parameters path that does not exist is an error that names the path.
    custom.data.parametersPath = custom.root / "missing.yaml";
    EXPECT_EQ(test::errorText([&] { api::loadReplayParameters(custom.data); }),
        "Quorvane error: Custom parameters not found at " + custom.root / "missing.yaml" + ".");

    Builders calibration;
    // Neither the caller nor the folder gives a calibration here.
    const auto p = api::loadReplayParameters(calibration.data);
    EXPECT_EQ(test::errorText([&] { api::replayCalibration(calibration.data, *p); }),
        "Quorvane error: No calibration found. Place `calibration.json` in the data folder.");
    // An empty file is reported the same way as no file.
    calibration.root.write("recording/calibration.json", "");
    EXPECT_EQ(test::errorText([&] { api::replayCalibration(calibration.data, *p); }),
        "Quorvane error: No calibration found. Place `calibration.json` in the data folder.");
    // A calibration that is not JSON, or holds a number JSON cannot: the
    // message names the file and the field.
    const std::string folderCalibration = calibration.root / "recording/calibration.json";
    // The text breaks off after 13 characters, so the parser meets the end of input at column 14,
    // while opening the first element of cameras.
    calibration.root.write("recording/calibration.json", "{\"cameras\": [");
    EXPECT_EQ(test::errorText([&] { api::replayCalibration(calibration.data, *p); }),
        "Quorvane error: " + folderCalibration +
            ": not valid JSON (in or after field `cameras[0]`): parse error at line 1, column 14: syntax error while "
            "parsing value - unexpected end of input; expected '[', '{', or a literal");
    // 1e400 lies above the largest double, near 1.8e308, so the number cannot be read although the
    // JSON is well formed.
    calibration.root.write("recording/calibration.json", R"({"cameras": [{"focalLengthX": 1e400}]})");
    EXPECT_EQ(test::errorText([&] { api::replayCalibration(calibration.data, *p); }),
        "Quorvane error: " + folderCalibration +
            ": field `cameras[0].focalLengthX`: number overflow parsing '1e400' (beyond the range of a double)");
    // The caller's calibration wins over the folder's.
    calibration.vio.setCalibrationJSON("{\"cameras\": []}");
    // The caller's text comes back as given, even though the folder file is still broken.
    EXPECT_EQ(api::replayCalibration(calibration.data, *p), "{\"cameras\": []}");

    // A calibration path in the parameters comes before even the caller's calibration: a missing
    // file there is an error.
    p->calibrationPath = calibration.root / "none.json";
    EXPECT_EQ(test::errorText([&] { api::replayCalibration(calibration.data, *p); }),
        "Quorvane error: Custom calibration not found at " + calibration.root / "none.json" + ".");

    // An empty folder is refused when the replay is built.
    EXPECT_EQ(test::errorText([] { quorvane::Replay::builder("", quorvane::Vio::builder()).build(); }),
        "Quorvane error: no dataFolder");
    // A missing folder or a file is said as such, not as a missing calibration.
    const std::string missing = calibration.root / "no-such-recording";
    EXPECT_EQ(test::errorText([&] { quorvane::Replay::builder(missing, quorvane::Vio::builder()).build(); }),
        "Quorvane error: no recording folder " + missing + ": it does not exist");
    const std::string file = calibration.root / "recording/calibration.json";
    EXPECT_EQ(test::errorText([&] { quorvane::Replay::builder(file, quorvane::Vio::builder()).build(); }),
        "Quorvane error: " + file + " is a file, not a recording folder (one holding data.jsonl and calibration.json)");
    // A default-constructed builder has no settings behind it, so even its first setter throws.
    EXPECT_EQ(test::errorText([] { quorvane::Replay::Builder().setFfmpeg(false); }),
        "Quorvane error: this Replay::Builder holds no settings (it was not made by quorvane::Replay::builder()): "
        "start from quorvane::Replay::builder(folder, quorvane::Vio::builder())");
    // Default-constructed data holds no engine builder record, so looking one up throws.
    api::ReplayBuilderData withoutEngineRecord;
    EXPECT_EQ(test::errorText([&] { api::engineBuilderData(withoutEngineRecord); }),
        "Quorvane error: the Vio::Builder given to the replay holds no settings (it was not made by "
        "quorvane::Vio::builder()): pass quorvane::Vio::builder()");
}

// Invalid filter options are refused when the replay is built, before
// anything is read.
TEST(ReplayConfiguration, InvalidFilterOptionsAreRefusedAtBuild) {
    test::Folder folder;
    // A calibration and a data file holding only the header line, so each error below comes from
    // the options alone.
    folder.write("calibration.json", test::smallCalibration());
    folder.write("data.jsonl", "{\"version\": \"1.0.0\"}\n");
    struct Case {
        const char* yaml;
        const char* error;
    };
    // frames,1 is two tokens where an odd count is needed; wheels is no sensor kind; shiftTime
    // needs two tokens; soon is passed to std::stod, whose own message comes through.
    for (const Case& c :
        {Case{"pauseData: frames,1\n",
             "Quorvane error: Failed parsing -pauseData type `frames,1`. Expected odd number of tokens."},
            Case{"pauseData: wheels,1,2\n", "Quorvane error: Failed to parse -pauseData sensor kind `wheels`."},
            Case{"shiftTime: gnss\n", "Quorvane error: Failed parsing -shiftTime type `gnss`. Expected two tokens."},
            Case{"shiftTime: gnss,soon\n", "invalid stod argument"}}) {
        SCOPED_TRACE(c.yaml);
        // The error comes out of fakeReplay itself, before any replay call is made.
        EXPECT_EQ(test::errorText([&] { test::fakeReplay(folder.path(), c.yaml); }), c.error);
    }
}

}  // namespace
