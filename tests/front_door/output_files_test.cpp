// The files the SLAM writes at shutdown (the map, the pose trail) through
// the engine's public road: written into a folder made for them, and a file
// that cannot be written raised by close() naming it and why, as a failed
// recording is raised, never passed over as a success.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "common/error_text.hpp"
#include "common/generated_sequence.hpp"
#include "common/photos.hpp"
#include "common/temp_folder.hpp"
#include "common/test_data.hpp"
#include "engine_fixture.hpp"
#include "evaluation/end_to_end_settings.hpp"
#include "evaluation/engine_run.hpp"
#include "slam/map/binary_map_file.hpp"
#include "slam/map/map.hpp"

namespace {

TEST(OutputFiles, ASaveThatFailsIsRaisedByCloseNamingTheFileAndWhy) {
    QUORVANE_REQUIRE_TEST_DATA(test::photosAvailable(), "OpenCV sample images");
    const test::GeneratedSequence sequence = test::generatedEndToEndSequence(3, 3);
    const auto& input = sequence.input;
    const std::string slam = evaluation::endToEndConfiguration() + "useSlam: true\nslamThread: false\n";
    test::TempFolder dir;
    const evaluation::RunResult saved = evaluation::runEngine(
        *input, {slam + "mapSavePath: " + dir / "maps/map.bin\nposeTrailPath: " + dir / "trails/poses.jsonl\n"});
    EXPECT_EQ(saved.outputFailure, "");
    auto map = slam::Map::build();
    EXPECT_NO_THROW(slam::loadMap(*map, dir / "maps/map.bin", false));
    EXPECT_GT(map->keyFrameCount(), 0u);
    EXPECT_FALSE(test::readFileBytes(dir / "trails/poses.jsonl").empty());

    if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    // Behind the filter and behind the window (its own SLAM).
    for (const char* backEnd : {"aftBackEndEnabled: false\n", "aftBackEndEnabled: true\n"}) {
        SCOPED_TRACE(backEnd);
        const evaluation::RunResult failed =
            evaluation::runEngine(*input, {slam + backEnd + "mapSavePath: /dev/full\nposeTrailPath: /dev/full\n"});
        EXPECT_EQ(failed.outputFailure,
            "Quorvane error: output file not written: saving the map: failed to write map to /dev/full: writing: No "
            "space left on device; writing the pose trail: failed to write pose trail to /dev/full: writing: No "
            "space left on device");
    }
}

TEST(OutputFiles, InputAfterCloseIsRefusedAndASecondCloseDoesNothing) {
    auto vio = quorvane::Vio::builder()
                   .setConfigurationYAML("vioThread: false")
                   .setCalibrationJSON(test::calibrationJson({test::pinholeCamera()}))
                   .build();
    vio->addGyro(0.0, {0, 0, 0});
    vio->close();
    EXPECT_NO_THROW(vio->close());
    EXPECT_EQ(test::errorText([&] {
        vio->addGyro(0.01, {0, 0, 0});
    }),
        "Quorvane error: input after close(): the engine is shut down");
    EXPECT_EQ(test::errorText([&] {
        vio->addAcc(0.01, {0, 0, 9.8});
    }),
        "Quorvane error: input after close(): the engine is shut down");
}

}  // namespace
