// The relocalisation moment of a run in a loaded map, found from the mapper
// outputs it received, and the replay's configuration values set on top of
// its JSON.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "evaluation/relocalization.hpp"
#include "evaluation/replay_run.hpp"

namespace {

// Frames every 0.05 s from t = 100 s, outputs from frame 2 on except frames
// 12 and 13.
evaluation::RunResult runWithOutputs(std::size_t frames) {
    evaluation::RunResult run;
    for (std::size_t k = 0; k < frames; ++k) {
        evaluation::FrameResult frame;
        frame.time = 100 + 0.05 * static_cast<double>(k);
        frame.hasOutput = k >= 2 && k != 12 && k != 13;
        run.frames.push_back(frame);
    }
    return run;
}

evaluation::MapperEvent event(std::size_t keyFrames, double time, int lastOutputFrame) {
    evaluation::MapperEvent e;
    e.keyFrames = keyFrames;
    e.earliestKeyFrameTime = time;
    e.lastOutputFrame = lastOutputFrame;
    return e;
}

TEST(Relocalization, TheFirstMapperOutputWithAKeyFrameAndTheFirstOutputAfterIt) {
    evaluation::RunResult run = runWithOutputs(40);
    EXPECT_FALSE(evaluation::findRelocalization(run).found) << "no mapper output";
    // Outputs of the loaded map alone (no key frame of this run) come first.
    run.mapperEvents = {event(0, 0, 5), event(0, 0, 8), event(1, 100.4, 11), event(2, 100.4, 20)};
    const evaluation::Relocalization r = evaluation::findRelocalization(run);
    ASSERT_TRUE(r.found);
    EXPECT_NEAR(r.keyFrameSeconds, 0.4, 1e-9);
    // Frames 12 and 13 have no output: the first after frame 11 is 14.
    EXPECT_EQ(r.firstOutputFrame, 14u);
    EXPECT_NEAR(r.firstOutputSeconds, 0.7, 1e-9);

    // Before any output: the first output of the run.
    run.mapperEvents = {event(1, 100.0, -1)};
    EXPECT_EQ(evaluation::findRelocalization(run).firstOutputFrame, 2u);
    // After the last output: the run never gave an output in the map's frame.
    run.mapperEvents = {event(1, 101.0, 39)};
    EXPECT_FALSE(evaluation::findRelocalization(run).found);
    EXPECT_FALSE(evaluation::findRelocalization(evaluation::RunResult()).found);
}

TEST(ReplayConfiguration, ValuesOnTopOfTheJsonAndAJsonThatIsNoObject) {
    evaluation::ReplayRunSettings settings;
    EXPECT_EQ(evaluation::replayConfiguration(settings), "");
    settings.configurationJson = R"({"pauseData": "freeze,8,9", "useSlam": "false"})";
    EXPECT_EQ(evaluation::replayConfiguration(settings), settings.configurationJson) << "nothing to set: unchanged";
    settings.configurationValues = {{"useSlam", "true"}, {"aftBackEndEnabled", "true"}};
    const nlohmann::json merged = nlohmann::json::parse(evaluation::replayConfiguration(settings));
    EXPECT_EQ(merged,
        nlohmann::json::parse(R"({"pauseData": "freeze,8,9", "useSlam": "true", "aftBackEndEnabled": "true"})"));
    settings.configurationJson.clear();
    EXPECT_EQ(nlohmann::json::parse(evaluation::replayConfiguration(settings)),
        nlohmann::json::parse(R"({"useSlam": "true", "aftBackEndEnabled": "true"})"));
    // Refused as the engine refuses them, a file's path given for the text too.
    const std::pair<const char*, const char*> refused[] = {
        {"[1, 2]", "Quorvane error: JSON parameters: the document is array, expected an object of keys to values"},
        {"{\"useSlam\": ", "Quorvane error: the JSON configuration is not valid JSON: "},
        {"true", "Quorvane error: JSON parameters: the document is boolean"},
        {"/home/me/replay.json",
            "Quorvane error: the JSON configuration is read from its text, and "
            "`/home/me/replay.json` looks like a file path: read the file and pass its contents"},
    };
    for (const auto& [text, start] : refused) {
        settings.configurationJson = text;
        try {
            evaluation::replayConfiguration(settings);
            ADD_FAILURE() << text << " was taken";
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()).rfind(start, 0), 0u) << e.what();
        }
    }
}

}  // namespace
