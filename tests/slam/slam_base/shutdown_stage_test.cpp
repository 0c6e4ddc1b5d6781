#include "slam/slam_base/shutdown_stage.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "slam/driver/mapper_callback_processor.hpp"

namespace {

// Every stage's failure stays inside: one warning line, and for a stage that
// writes a file asked for, the failure without its error prefix for the
// front door. An exception of another kind than std::exception is caught
// too (a destructor that let it through would end the process).
TEST(ShutdownStage, ReportsItsFailureAndLetsTheNextStageRun) {
    struct Case {
        const char* what;
        std::function<void()> stage;
        bool files;
        std::string warning;
        std::vector<std::string> failures;
    };
    const std::vector<Case> cases = {
        {"no failure", [] {}, true, "", {}},
        {"an engine error, files asked for", [] { throw std::runtime_error("Quorvane error: disk full"); }, true,
            "Quorvane WARN: SLAM shutdown: saving the map failed: Quorvane error: disk full\n",
            {"saving the map: disk full"}},
        {"another std::exception", [] { throw std::invalid_argument("bad path"); }, true,
            "Quorvane WARN: SLAM shutdown: saving the map failed: bad path\n", {"saving the map: bad path"}},
        {"no output processor", [] { throw std::runtime_error("Quorvane error: disk full"); }, false,
            "Quorvane WARN: SLAM shutdown: saving the map failed: Quorvane error: disk full\n", {}},
        {"not a std::exception", [] { throw 7; }, true, "Quorvane WARN: SLAM shutdown: saving the map failed\n", {}},
    };
    for (const Case& c : cases) {
        test::MapperCallbackProcessor files;
        bool nextRan = false;
        ::testing::internal::CaptureStderr();
        EXPECT_NO_THROW({
            slam::runShutdownStage("saving the map", c.stage, c.files ? &files : nullptr);
            nextRan = true;
        }) << c.what;
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.warning) << c.what;
        EXPECT_TRUE(nextRan) << c.what;
        EXPECT_EQ(files.takeOutputFailures(), c.failures) << c.what;
    }
}

// The final adjustments stop at the first pass that fails or throws, and
// the failure names the files asked for (empty paths skipped), which are
// written without them; with none asked for it is only warned about.
TEST(ShutdownStage, FinalAdjustmentsStopAtTheFirstFailureAndNameTheFilesWrittenWithoutThem) {
    struct Case {
        const char* what;
        int failingPass;  // -1: none
        bool throws;
        std::vector<std::string> files;
        int passesRun;
        std::vector<std::string> failures;
    };
    const std::string prefix = "the final adjustment: ";
    const std::vector<Case> cases = {
        {"every pass adjusts", -1, false, {"map.bin", "trail.jsonl"}, 3, {}},
        {"the second pass fails", 1, false, {"map.bin", "", "trail.jsonl"}, 2,
            {prefix + "the optimisation failed; written without it: map.bin, trail.jsonl"}},
        {"the first pass throws", 0, true, {"", "mesh.obj"}, 1, {prefix + "no memory; written without it: mesh.obj"}},
        {"no file asked for", 0, false, {"", ""}, 1, {}},
    };
    for (const Case& c : cases) {
        test::MapperCallbackProcessor files;
        int passesRun = 0;
        const auto pass = [&] {
            const bool fails = passesRun++ == c.failingPass;
            if (fails && c.throws) throw std::runtime_error("Quorvane error: no memory");
            return !fails;
        };
        ::testing::internal::CaptureStderr();
        EXPECT_NO_THROW(slam::runFinalAdjustments(3, pass, c.files, &files)) << c.what;
        const std::string warnings = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(passesRun, c.passesRun) << c.what;
        EXPECT_EQ(warnings.find("Quorvane WARN: SLAM shutdown: the final adjustment failed: Quorvane error: ") !=
                std::string::npos,
            c.failingPass >= 0)
            << c.what << warnings;
        EXPECT_EQ(files.takeOutputFailures(), c.failures) << c.what;
    }
}

}  // namespace
