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

}  // namespace
