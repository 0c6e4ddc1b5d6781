// The SLAM's file settings checked when the engine is built, through the
// public builder: every refusal names the key as a YAML configuration
// writes it and says what to change; a folder to save into is made.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/temp_folder.hpp"
#include "engine_fixture.hpp"
#include "slam/map/map.hpp"
#include "slam/map/map_export.hpp"

namespace {

// One pinhole camera, built once and shared by every build in this file, so a refusal comes from
// the SLAM file settings and not from the calibration.
const std::string kMapPathsCalibration = test::calibrationJson({test::pinholeCamera()});

// The refusal of an engine built with `yaml`; "(built)" when it builds.
std::string mapPathsRefusal(const std::string& yaml) {
    // The built engine is discarded at once, so only checks made inside `build()` can produce a
    // refusal; `vioThread: false` comes first in every configuration.
    try {
        quorvane::Vio::builder()
            .setConfigurationYAML("vioThread: false\n" + yaml)
            .setCalibrationJSON(kMapPathsCalibration)
            .build();
    } catch (const std::invalid_argument& e) {
        // The message of the refusal, which the tests compare including its leading error prefix.
        return e.what();
    } catch (const std::exception& e) {
        // Another exception type is marked with this prefix, so it can never match a row's
        // expected text and fails as the wrong type.
        return std::string("not std::invalid_argument: ") + e.what();
    }
    return "(built)";
}

// A map the engine reads: one key frame observing one map point.
void writeSmallMap(const std::string& path) {
    // A real binary map from `slam::saveMap`: the load that is accepted and the file that
    // `cut.bin` truncates both start from it.
    auto map = slam::Map::build();
    map->createMapPoint(1).position = Eigen::Vector3d(1, 2, 3);
    map->createKeyFrame(1).time = 0.5;
    slam::saveMap(*map, path);
}

TEST(MapPaths, RefusedAtBuildNamingTheKeyAndWhatToDo) {
    test::TempFolder dir;
    // `dir / name` gives a string, so the rows below concatenate paths straight into their YAML
    // and their expected texts.
    const std::string map = dir / "map.bin";
    writeSmallMap(map);
    const std::string loading = "useSlam: true\nfixedMap: true\nmapLoadPath: ";
    // An empty file and a plain-text file, which the reader must tell apart from a map and name as
    // "empty" and as "text".
    test::writeFile(dir / "empty.bin", "");
    test::writeFile(dir / "text.bin", "not a map\n");
    // `blocker` is a regular file, so creating a folder `blocker/...` fails with "Not a directory"
    // for the save paths below.
    test::writeFile(dir / "blocker", "x");
    // A folder named like a map file, so the load and save checks must report a folder rather than
    // try to open it.
    std::filesystem::create_directories(dir / "folder.bin");
    auto points = slam::Map::build();
    points->createMapPoint(1).position = Eigen::Vector3d(1, 2, 3);
    // The point clouds these extensions produce are then refused by name (PCD, PLY) or as text
    // (CSV), and each refusal points back to the binary map.
    for (const char* name : {"map.pcd", "map.ply", "map.csv"}) slam::saveMap(*points, dir / name);
    // A map file cut after its version.
    test::writeFile(dir / "cut.bin", test::readFileBytes(map).substr(0, 40));
    // The guidance added after every "is not a map file" refusal.
    const std::string give =
        " Give the binary map (map.bin) that `mapSavePath` wrote; the point clouds it writes beside it (.pcd, .ply, "
        ".csv) are for viewing and cannot be loaded.";
    struct Row {
        std::string yaml;
        std::string refusal;  // the whole text after "Quorvane error: "
    };
    // The settings `loading` + path, with the expected refusal "`mapLoadPath: <path>` is not a map
    // file: <what>." followed by `give`.
    const auto notAMap = [&](const char* name, const std::string& what) {
        return Row{loading + dir / name, "`mapLoadPath: " + dir / name + "` is not a map file: " + what + "." + give};
    };
    // The first three rows load the good map, so each of them is refused for its settings:
    // `useSlam` off, `fixedMap` missing, or the optimiser back end. The `cut.bin` row ends at ":
    // ", because the reader's own detail follows there.
    const Row rows[] = {
        {"mapLoadPath: " + map,
            "`mapLoadPath: " + map +
                "` is set while `useSlam` is false: nothing would load the map. Set `useSlam: true` (a mapper "
                "callback sets it too) or remove `mapLoadPath`."},
        {"useSlam: true\nmapLoadPath: " + map,
            "`mapLoadPath: " + map +
                "` needs `fixedMap: true`: a loaded map is held fixed while the run localises in it. Add "
                "`fixedMap: true`."},
        {loading + map + "\naftBackEndEnabled: true",
            "`mapLoadPath: " + map +
                "` cannot be used with the optimiser back end (`aftBackEndEnabled: true`), whose SLAM loads no "
                "map. Set `aftBackEndEnabled: false` or remove `mapLoadPath`."},
        {loading + dir / "missing.bin",
            "`mapLoadPath: " + dir / "missing.bin" +
                "` cannot be opened (No such file or directory): give the map file that `mapSavePath` wrote."},
        {loading + dir / "folder.bin",
            "`mapLoadPath: " + dir / "folder.bin" + "` names a folder: give the map file that `mapSavePath` wrote."},
        notAMap("empty.bin", "it is empty"),
        notAMap("text.bin", "it holds text (a point cloud as CSV, say)"),
        // The point clouds a map save writes beside the map.
        notAMap("map.pcd", "it is a point cloud (PCD)"),
        notAMap("map.ply", "it is a point cloud (PLY)"),
        notAMap("map.csv", "it holds text (a point cloud as CSV, say)"),
        {loading + dir / "cut.bin",
            "`mapLoadPath: " + dir / "cut.bin" + "` cannot be read as a map (failed to read map from " +
                dir / "cut.bin" + ": "},
        {"useSlam: true\nmapSavePath: " + dir / "folder.bin",
            "`mapSavePath: " + dir / "folder.bin" + "` names a folder: give the file to write, e.g. " +
                dir / "folder.bin/map.bin" + "."},
        {"useSlam: true\nmapSavePath: " + dir / "blocker/map.bin",
            "`mapSavePath: " + dir / "blocker/map.bin" + "` cannot be written: its folder " + dir / "blocker" +
                " cannot be created (Not a directory). Give a path in a folder that can be written into."},
        {"useSlam: true\nposeTrailPath: " + dir / "blocker/trail.jsonl",
            "`poseTrailPath: " + dir / "blocker/trail.jsonl" + "` cannot be written: its folder " + dir / "blocker" +
                " cannot be created (Not a directory). Give a path in a folder that can be written into."},
        {"useSlam: true\nreconstructionEnabled: true\nmeshOutputPath: " + dir / "folder.bin",
            "`meshOutputPath: " + dir / "folder.bin" + "` names a folder: give the file to write, e.g. " +
                dir / "folder.bin/map.bin" + "."},
    };
    for (const auto& row : rows) {
        // A failure inside the loop prints the YAML of the row it came from.
        SCOPED_TRACE(row.yaml);
        const std::string text = mapPathsRefusal(row.yaml);
        // rfind(prefix, 0) == 0 is a starts-with test, so a refusal only has to begin with the
        // expected text; this lets the `cut.bin` row leave out the reader's detail.
        EXPECT_EQ(text.rfind("Quorvane error: " + row.refusal, 0), 0u) << text;
    }
    // The same settings with the good map build, so each row above is refused for its own reason
    // and not for the settings it shares.
    EXPECT_EQ(mapPathsRefusal(loading + map), "(built)");
}

TEST(MapPaths, AMissingFolderToSaveIntoIsMadeAtBuild) {
    test::TempFolder dir;
    // Neither parent folder exists yet, and `maps/today` is two levels deep.
    const std::string yaml =
        "useSlam: true\nmapSavePath: " + dir / "maps/today/map.bin" + "\nposeTrailPath: " + dir / "trails/poses.jsonl";
    EXPECT_EQ(mapPathsRefusal(yaml), "(built)");
    // Building creates the whole missing folder chain for `mapSavePath` and for `poseTrailPath`.
    EXPECT_TRUE(std::filesystem::is_directory(dir / "maps/today"));
    EXPECT_TRUE(std::filesystem::is_directory(dir / "trails"));
    // Nothing reads a path with the SLAM off: built, the folder left alone.
    EXPECT_EQ(mapPathsRefusal("mapSavePath: " + dir / "unused/map.bin"), "(built)");
    // …and no folder is created for the unused path.
    EXPECT_FALSE(std::filesystem::exists(dir / "unused"));
}

}  // namespace
