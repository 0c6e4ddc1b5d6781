// What the main program says of a SLAM run's map: the configuration decides
// whether there is a map and where its pose trail goes; the pose trail gives
// the key frames and loop-closure links, the final mapper output its own
// counts.
#include "evaluation/map_summary.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "common/error_text.hpp"
#include "common/temp_folder.hpp"

namespace {

// The plan is read from the YAML text alone; the second argument is the pose-trail path used only
// when the configuration names none.
TEST(MapSummary, PlanFollowsTheConfiguration) {
    EXPECT_FALSE(evaluation::planMapSummary("useSlam: false\n", "fallback.jsonl").slam);
    const evaluation::MapSummaryPlan added = evaluation::planMapSummary("useSlam: true\n", "out/trail.jsonl");
    EXPECT_TRUE(added.slam);
    EXPECT_TRUE(added.mapperOutputs);
    // Turning on aftBackEndEnabled clears mapperOutputs even though useSlam is true.
    EXPECT_FALSE(evaluation::planMapSummary("useSlam: true\naftBackEndEnabled: true\n", "x").mapperOutputs)
        << "the SLAM behind the sliding window gives none";
    EXPECT_EQ(added.poseTrailPath, "out/trail.jsonl");
    // With no poseTrailPath configured, the fallback path is taken and returned as a quoted YAML
    // line for the caller to append to the configuration.
    EXPECT_EQ(added.addedConfiguration, "poseTrailPath: \"out/trail.jsonl\"\n");
    // The added line takes effect.
    EXPECT_EQ(
        evaluation::planMapSummary("useSlam: true\n" + added.addedConfiguration, "x").poseTrailPath, "out/trail.jsonl");
    // A configured poseTrailPath wins over the fallback, so nothing needs adding.
    const evaluation::MapSummaryPlan own =
        evaluation::planMapSummary("useSlam: true\nposeTrailPath: mine.jsonl\n", "out/trail.jsonl");
    EXPECT_EQ(own.poseTrailPath, "mine.jsonl");
    EXPECT_TRUE(own.addedConfiguration.empty());
}

// The trail holds three records with an empty line between the second and third; keyFrames
// counting 3 shows the empty line is skipped.
TEST(MapSummary, PoseTrailKeyFramesAndLoopClosureLinks) {
    test::TempFolder folder;
    const std::string path = folder / "trail.jsonl";
    {
        std::ofstream out(path);
        // The first record has no loopClosureIds; the second links to 3 and 1; its colours do not
        // show up in the summary.
        out << R"({"id":3,"time":1.0,"position":{"x":0,"y":0,"z":0}})"
            << "\n"
            << R"({"id":7,"time":2.0,"loopClosureIds":[3,1],"loopClosureLinkColors":["#00ff00","#ff0000"]})"
            << "\n"
            << "\n"
            << R"({"id":9,"time":3.0,"loopClosureIds":[7]})"
            << "\n";
    }
    const evaluation::PoseTrailSummary trail = evaluation::readPoseTrailSummary(path);
    EXPECT_EQ(trail.keyFrames, 3u);
    // Each link pairs a record's id with one of its loopClosureIds, in file order, so 7 gives (7,
    // 3) then (7, 1).
    const std::vector<std::pair<std::int64_t, std::int64_t>> links = {{7, 3}, {7, 1}, {9, 7}};
    EXPECT_EQ(trail.loopClosureLinks, links);

    evaluation::RunResult run;
    // With only an event whose third field is false, the summary reports no final mapper output.
    run.mapperEvents.push_back({2, 50, false, 0.5, 10});
    evaluation::MapSummaryPlan plan;
    plan.slam = true;
    plan.poseTrailPath = path;
    EXPECT_EQ(evaluation::describeMap(trail, plan, run),
        "  SLAM map at shutdown (" + path +
            "): 3 key frames, 3 loop-closure links (key frame 7 to 3, 7 to 1, 9 to 7)\n"
            "  No final mapper output\n");
    // The event with true is the one reported: its first two numbers, 3 and 80, appear as key
    // frames and map points.
    run.mapperEvents.push_back({3, 80, true, 0.5, 20});
    evaluation::PoseTrailSummary none;
    // A count of 1 gives the singular "key frame", and an empty link list drops the parenthesised
    // list.
    none.keyFrames = 1;
    plan.poseTrailPath = "t";
    EXPECT_EQ(evaluation::describeMap(none, plan, run),
        "  SLAM map at shutdown (t): 1 key frame, 0 loop-closure links\n"
        "  Final mapper output: 3 key frames of this run, 80 map points (those their frames show)\n");
    // With mapperOutputs false, the mapper line explains why there are none, whatever events the
    // run holds.
    plan.mapperOutputs = false;
    EXPECT_EQ(evaluation::describeMap(none, plan, evaluation::RunResult()),
        "  SLAM map at shutdown (t): 1 key frame, 0 loop-closure links\n"
        "  No mapper outputs: the SLAM behind the sliding window gives none\n");

    {
        std::ofstream out(path);
        out << R"({"id":3})"
            << "\n"
            << "not json\n";
    }
    EXPECT_EQ(test::errorText([&] { evaluation::readPoseTrailSummary(path); }),
        "Quorvane error: " + path + ": line 2 is not a pose-trail record");
    // A file that cannot be opened gives a separate message naming the path.
    EXPECT_EQ(test::errorText([&] { evaluation::readPoseTrailSummary(folder / "missing.jsonl"); }),
        "Quorvane error: cannot read " + (folder / "missing.jsonl"));
}

}  // namespace
