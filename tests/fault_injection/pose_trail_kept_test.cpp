// What the main program leaves at its pose trail's path (a SLAM run writes
// its key frames' trail there at its end): a run killed on the way keeps the
// earlier run's trail as it was, and something that is no regular file at
// that path is refused before the run, not replaced.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <thread>

#include "common/temp_folder.hpp"
#include "common/test_data.hpp"
#include "fault_injection/main_program.hpp"
#include "util/files.hpp"

namespace {

TEST(PoseTrailKept, AKilledRunKeepsTheEarlierTrail) {
    QUORVANE_REQUIRE_TEST_DATA(
        util::fileExists(util::joinPath(test::mainProgramSequence(), "frames.txt")), "the end-to-end sequence");
    test::TempFolder dir;
    const std::string trail = dir / "run/pose_trail.jsonl";
    const std::string earlier = "{\"id\":7,\"time\":1.5,\"position\":[0,0,0]}\n";
    util::createDirectories(dir / "run");
    util::writeFile(trail, earlier.data(), earlier.size());
    // Frame 3's picture is written while the run goes on: the run has
    // started, and is killed there.
    const pid_t pid = test::startMainProgram(
        {"--output", dir / "run", "--no-record", "--slam", "--slowest", "0", "--picture", "3"}, dir / "program.log");
    ASSERT_GT(pid, 0);
    int exitStatus = -2;
    bool running = true;
    while ((running = test::mainProgramRunning(pid, exitStatus)) && !util::fileExists(dir / "run/frame_3.png")) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (running) {
        kill(pid, SIGKILL);
        exitStatus = test::waitForMainProgram(pid);
    }
    ASSERT_EQ(exitStatus, -1) << "not killed during the run: " << test::readFileBytes(dir / "program.log");
    EXPECT_EQ(test::readFileBytes(trail), earlier);
}

TEST(PoseTrailKept, APathThatIsNoRegularFileIsRefused) {
    QUORVANE_REQUIRE_TEST_DATA(
        util::fileExists(util::joinPath(test::mainProgramSequence(), "frames.txt")), "the end-to-end sequence");
    test::TempFolder dir;
    const std::string pipe = dir / "trail.pipe";
    ASSERT_EQ(mkfifo(pipe.c_str(), 0644), 0);
    const pid_t pid = test::startMainProgram(
        {"--output", dir / "run", "--no-record", "--slam", "--slowest", "0", "--config", "poseTrailPath: " + pipe},
        dir / "program.log");
    ASSERT_GT(pid, 0);
    EXPECT_NE(test::waitForMainProgram(pid), 0);
    const std::string log = test::readFileBytes(dir / "program.log");
    EXPECT_NE(log.find("`poseTrailPath: " + pipe + "` is not a regular file"), std::string::npos) << log;
    struct stat status {};
    ASSERT_EQ(lstat(pipe.c_str(), &status), 0);
    EXPECT_TRUE(S_ISFIFO(status.st_mode)) << "the pipe was replaced";
}

}  // namespace
