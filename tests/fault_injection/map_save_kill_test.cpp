// The main program killed (SIGKILL) while it saves its map. A run with the
// SLAM on (--slam) saves its map at the end over an older, different map;
// each killed run is stopped a little after the first change in the map's
// folder (a new file, or the map file changed), at several delays. Whatever
// the moment, the map file afterwards is the older map or the new one,
// byte for byte, and loads.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/temp_folder.hpp"
#include "common/test_data.hpp"
#include "fault_injection/main_program.hpp"
#include "slam/map/binary_map_file.hpp"
#include "slam/map/map.hpp"
#include "slam/map/map_export.hpp"
#include "util/files.hpp"

namespace {

// What the folder holds: each entry's name, inode, size and change time.
std::string folderState(const std::string& folder) {
    std::string state;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        struct stat status {};
        const std::string path = entry.path().string();
        if (::lstat(path.c_str(), &status) != 0) continue;
        state += entry.path().filename().string() + ":" + std::to_string(status.st_ino) + ":" +
            std::to_string(status.st_size) + ":" + std::to_string(status.st_mtim.tv_sec) + "." +
            std::to_string(status.st_mtim.tv_nsec) + ";";
    }
    return state;
}

struct ProgramRun {
    int exitStatus = -1;  // -1 when killed
    bool sawChange = false;
};

// Runs the main program with the SLAM on, saving its map to `mapPath`
// (output and log in `folder`). With `killDelay` not negative, the program
// is killed that long after the map's folder first changes.
ProgramRun runProgram(const std::string& folder, const std::string& mapPath, double killDelay) {
    const pid_t pid = test::startMainProgram(
        {"--output", folder + "/run", "--no-record", "--slam", "--slowest", "0", "--config", "mapSavePath: " + mapPath},
        folder + "/program.log");
    ProgramRun run;
    if (pid < 0) {
        ADD_FAILURE() << "cannot start " << QUORVANE_MAIN_PROGRAM;
        return run;
    }
    const std::string mapFolder = util::stripTrailingSlash(mapPath.substr(0, mapPath.rfind('/')));
    if (killDelay >= 0) {
        const std::string before = folderState(mapFolder);
        while (test::mainProgramRunning(pid, run.exitStatus)) {
            if (folderState(mapFolder) != before) {
                run.sawChange = true;
                std::this_thread::sleep_for(std::chrono::duration<double>(killDelay));
                kill(pid, SIGKILL);
                run.exitStatus = test::waitForMainProgram(pid);
                return run;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
        return run;
    }
    run.exitStatus = test::waitForMainProgram(pid);
    return run;
}

TEST(MapSaveKilled, TheOldOrTheNewMapStaysWhole) {
    const std::string sequence = test::mainProgramSequence();
    QUORVANE_REQUIRE_TEST_DATA(util::fileExists(util::joinPath(sequence, "frames.txt")), "the end-to-end sequence");
    test::TempFolder dir;
    const std::string mapPath = dir / "maps/map.bin";

    // The new map: what a run that is not killed saves.
    const ProgramRun clean = runProgram(dir.path(), mapPath, -1);
    ASSERT_EQ(clean.exitStatus, 0) << test::readFileBytes(dir / "program.log");
    const std::string newMap = test::readFileBytes(mapPath);
    ASSERT_FALSE(newMap.empty());
    // The older map: another whole map, the new one without its newest five
    // key frames.
    auto older = slam::Map::build();
    slam::loadMap(*older, mapPath, false);
    const int keyFrames = static_cast<int>(older->keyFrameCount());
    ASSERT_GT(keyFrames, 6);
    for (int i = 0; i < 5; ++i) older->removeKeyFrame(older->keyFramesReversed().begin()->id, false);
    slam::saveMap(*older, dir / "older.bin");
    const std::string oldMap = test::readFileBytes(dir / "older.bin");
    ASSERT_NE(oldMap, newMap);

    int killedInTheSave = 0;
    for (const double delay : {0.0, 0.0002, 0.001, 0.003}) {
        SCOPED_TRACE("killed " + std::to_string(delay) + " s after the map's folder changed");
        std::filesystem::copy_file(dir / "older.bin", mapPath, std::filesystem::copy_options::overwrite_existing);
        const ProgramRun killed = runProgram(dir.path(), mapPath, delay);
        EXPECT_TRUE(killed.sawChange) << test::readFileBytes(dir / "program.log");
        killedInTheSave += killed.exitStatus < 0;
        const std::string after = test::readFileBytes(mapPath);
        std::printf("killed %.4f s after the change (%s): the %s map\n", delay,
            killed.exitStatus < 0 ? "during the run" : "after it ended",
            after == oldMap       ? "older"
                : after == newMap ? "new"
                                  : "BROKEN");
        EXPECT_TRUE(after == oldMap || after == newMap) << "a map of " << after.size() << " bytes, neither the older ("
                                                        << oldMap.size() << ") nor the new (" << newMap.size() << ")";
        auto loaded = slam::Map::build();
        EXPECT_NO_THROW(slam::loadMap(*loaded, mapPath, false));
        const int loadedKeyFrames = static_cast<int>(loaded->keyFrameCount());
        EXPECT_TRUE(loadedKeyFrames == keyFrames || loadedKeyFrames == keyFrames - 5) << loadedKeyFrames;
    }
    // The kills land while the program runs, not after it ended.
    EXPECT_GT(killedInTheSave, 0);
}

}  // namespace
