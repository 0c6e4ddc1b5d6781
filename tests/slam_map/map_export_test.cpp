// Saving by file name (the format rules as a table), the CSV, PCD and PLY
// exports, the pose trail, and failed writes reported with the path.
#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/error_text.hpp"
#include "common/file_size_limit.hpp"
#include "common/temp_folder.hpp"
#include "slam/map/binary_map_file.hpp"
#include "slam/map/map_export.hpp"
#include "slam_map/map_fixtures.hpp"

namespace {

// Reads the whole file as raw bytes. A file that cannot be opened gives an empty string, because
// the stream fails and the iterators then yield nothing.
std::string readFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

// When there is no newline, find returns npos and substr keeps the whole text, so a one-line file
// is its own first line.
std::string firstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

// What a saved file is: "binary+clouds", "binary", or the text format with
// "dense" or "sparse" content.
std::string kindOf(const std::string& path) {
    const std::string text = readFile(path);
    // Only files that begin with this fixed four-byte prefix are parsed as binary maps. Every
    // other file is classed by its text header.
    if (text.rfind(std::string("\x06\0\0\0", 4), 0) == 0) {
        auto map = slam::Map::build();
        std::istringstream in(text);
        // The map is read back so that the check can see whether key frame 2 kept its point cloud,
        // which tells the full binary save apart from the cloudless one.
        EXPECT_TRUE(slam::readMapBinary(*map, in, false));
        return map->keyFrame(2, false).pointCloud ? "binary+clouds" : "binary";
    }
    // The file map's only cloud has colours, which sparse exports leave out.
    const bool colours =
        text.find("property uint8 red\n") != std::string::npos || text.find("FIELDS x y z rgb\n") != std::string::npos;
    // PLY and PCD headers differ between dense and sparse output only by the colour property that
    // was found above.
    if (text.rfind("ply\n", 0) == 0) return colours ? "ply dense" : "ply sparse";
    if (text.rfind("# .PCD", 0) == 0) return colours ? "pcd dense" : "pcd sparse";
    // CSV is told apart by its exact header line: three columns for sparse output, nine for dense.
    if (firstLine(text) == "x,y,z") return "csv sparse";
    if (firstLine(text) == "x,y,z,r,g,b,nx,ny,nz") return "csv dense";
    return "unknown";
}

// Only an exact final .csv, .ply or .pcd selects a text format. ".sparse" counts only right before
// that extension, so "x.sparse.a.ply" is dense. "._" writes a dense or sparse PCD plus a binary
// file without clouds.
TEST(SlamMapSave, FileNameChoosesTheFormat) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> files;  // file, kind
    };
    const Case cases[] = {
        {"map.bin", {{"map.bin", "binary+clouds"}}},
        {"map", {{"map", "binary+clouds"}}},
        {"map.csv.bak", {{"map.csv.bak", "binary+clouds"}}},
        {"map.pcd.pcd", {{"map.pcd.pcd", "binary+clouds"}}},
        {"map.sparse.json", {{"map.sparse.json", "binary+clouds"}}},
        {"map.plyy", {{"map.plyy", "binary+clouds"}}},
        {"map.csv", {{"map.csv", "csv dense"}}},
        {"map.ply", {{"map.ply", "ply dense"}}},
        {"map.pcd", {{"map.pcd", "pcd dense"}}},
        {"map.sparse.csv", {{"map.sparse.csv", "csv sparse"}}},
        {"map.sparse.ply", {{"map.sparse.ply", "ply sparse"}}},
        {"a.sparse.pcd", {{"a.sparse.pcd", "pcd sparse"}}},
        {"x.sparse.a.ply", {{"x.sparse.a.ply", "ply dense"}}},
        {"map._", {{"map.pcd", "pcd dense"}, {"map.bin", "binary"}}},
        {"map.sparse.x._", {{"map.sparse.x.pcd", "pcd sparse"}, {"map.sparse.x.bin", "binary"}}},
    };
    const auto map = maptest::fileMap();
    for (const Case& c : cases) {
        test::TempFolder dir;
        // Each case gets a fresh folder, so the listing below shows exactly what this one save
        // wrote.
        slam::saveMap(*map, dir / c.name);
        std::set<std::string> expectedNames, names;
        for (const auto& [file, kind] : c.files) {
            expectedNames.insert(file);
            EXPECT_EQ(kindOf(dir / file), kind) << c.name << " -> " << file;
        }
        // Comparing every name in the folder also checks that the save left no extra or temporary
        // files.
        for (const auto& entry : std::filesystem::directory_iterator(dir / "")) {
            names.insert(entry.path().filename().string());
        }
        EXPECT_EQ(names, expectedNames) << c.name;
    }
    // An empty path throws. Its full message text is compared as it stands.
    EXPECT_EQ(test::errorText([&] { slam::saveMap(*map, ""); }), "Quorvane error: x:2120");
}

TEST(SlamMapSave, WithoutCloudsTheMapPointsAreWritten) {
    auto map = maptest::fileMap();
    // Removing the file map's only cloud makes every writer fall back to the map points, which
    // here are two.
    map->keyFrame(2, false).pointCloud.reset();
    std::ostringstream ply;
    ASSERT_TRUE(slam::writeMapPly(*map, false, ply));
    EXPECT_EQ(ply.str(),
        "ply\nformat ascii 1.0\nelement vertex 2\nproperty float x\nproperty float y\nproperty float z\n"
        "end_header\n1 -0.5 4\n2 -1 5\n");
    std::ostringstream csv;
    ASSERT_TRUE(slam::writeMapCsv(*map, false, csv));
    EXPECT_EQ(csv.str(), "x,y,z\n1,-0.5,4\n2,-1,5\n");
    std::ostringstream pcd;
    ASSERT_TRUE(slam::writeMapPcd(*map, false, pcd));
    EXPECT_EQ(pcd.str(),
        "# .PCD v.7 - Point Cloud Data file format\nVERSION .7\nFIELDS x y z\nSIZE 4 4 4\nTYPE F F F\nCOUNT 1 1 1\n"
        "WIDTH 2\nHEIGHT 1\nVIEWPOINT 0 0 0 1 0 0 0\nPOINTS 2\nDATA ascii\n1 -0.5 4\n2 -1 5\n");
}

// Key frame 1 at (10, 0, 0) turned half a turn about z: a cloud of one
// point (1, 2, 3) with normal (1, 0, 0) and the given colour.
std::unique_ptr<slam::Map> onePointMap(const std::uint8_t* rgb) {
    auto map = slam::Map::build();
    slam::KeyFrame& k = map->createKeyFrame(1);
    // Eigen takes w first, so this is w = 0, z = 1: a half turn about z. The point (1, 2, 3) turns
    // to (-1, -2, 3) and moves to (9, -2, 3), and the normal (1, 0, 0) becomes (-1, 0, 0).
    k.mapPose = util::SE3(Eigen::Vector3d(10, 0, 0), Eigen::Quaterniond(0, 0, 0, 1));
    k.pointCloud = std::make_shared<util::PointCloud>();
    k.pointCloud->points = {Eigen::Vector3f(1, 2, 3)};
    k.pointCloud->normals = {Eigen::Vector3f(1, 0, 0)};
    if (rgb) k.pointCloud->colors.addRgb(rgb);
    return map;
}

TEST(SlamMapSave, DenseTextLines) {
    const std::uint8_t red[3] = {255, 0, 0};
    const auto map = onePointMap(red);
    std::ostringstream csv, ply, pcd;
    ASSERT_TRUE(slam::writeMapCsv(*map, false, csv));
    ASSERT_TRUE(slam::writeMapPly(*map, false, ply));
    ASSERT_TRUE(slam::writeMapPcd(*map, false, pcd));
    // CSV writes the world point, the colour bytes and the world normal, as traced at onePointMap.
    EXPECT_EQ(csv.str(), "x,y,z,r,g,b,nx,ny,nz\n9,-2,3,255,0,0,-1,0,0\n");
    EXPECT_NE(ply.str().find("end_header\n9.0000 -2.0000 3.0000 255 0 0 -1.0000 0.0000 0.0000 \n"), std::string::npos)
        << ply.str();
    // Pure red is the float whose bits are 255 << 16.
    const std::string text = pcd.str();
    // 11 is the length of "DATA ascii\n", so line starts at the first point's coordinates.
    const std::string line = text.substr(text.find("DATA ascii\n") + 11);
    ASSERT_EQ(line.substr(0, 22), "9.0000 -2.0000 3.0000 ");
    // The colour is read back as a float, and its bits are compared with the expected packed
    // integer.
    const float packed = std::strtof(line.c_str() + 22, nullptr);
    std::uint32_t bits;
    std::memcpy(&bits, &packed, 4);
    EXPECT_EQ(bits, 255u << 16);
    // Scientific notation with 18 significant digits.
    const std::string value = line.substr(22, line.size() - 23);
    const std::string mantissa = value.substr(0, value.find('e'));
    EXPECT_EQ(mantissa.size(), 19u) << value;
    EXPECT_EQ(mantissa[1], '.') << value;
    EXPECT_EQ(line.back(), '\n');
}

TEST(SlamMapSave, HugeCoordinatesAreWrittenInFull) {
    const auto map = onePointMap(nullptr);
    map->keyFrame(1, false).mapPose.translation.x() = 1e300;
    std::ostringstream ply;
    ASSERT_TRUE(slam::writeMapPly(*map, false, ply));
    const std::string text = ply.str();
    const std::string line = text.substr(text.find("end_header\n") + 11);
    // A fixed-point 1e300 has more than 300 digits. A shorter line would mean it was cut or
    // switched to scientific form.
    EXPECT_GT(line.size(), 300u);
    EXPECT_DOUBLE_EQ(std::strtod(line.c_str(), nullptr), 1e300);
    // There are no colour columns here, since onePointMap got no colour. The x value ends with
    // ".0000" and is followed directly by y, z and the normal.
    EXPECT_NE(line.find(".0000 -2.0000 3.0000 -1.0000 0.0000 0.0000 \n"), std::string::npos);
}

TEST(SlamMapSave, ColourColumnsWhenAnyCloudHasColoursButCsvFollowsTheFirst) {
    auto map = onePointMap(nullptr);
    slam::KeyFrame& second = map->createKeyFrame(2);
    second.pointCloud = std::make_shared<util::PointCloud>();
    second.pointCloud->points = {Eigen::Vector3f(0, 0, 1)};
    second.pointCloud->normals = {Eigen::Vector3f(0, 0, 1)};
    const std::uint8_t grey[3] = {9, 9, 9};
    second.pointCloud->colors.addRgb(grey);
    std::ostringstream csv, ply, pcd;
    ASSERT_TRUE(slam::writeMapCsv(*map, false, csv));
    ASSERT_TRUE(slam::writeMapPly(*map, false, ply));
    ASSERT_TRUE(slam::writeMapPcd(*map, false, pcd));
    // The first key frame's cloud has no colours, so CSV leaves out the colour columns. PLY and
    // PCD add them because the second cloud has colours.
    EXPECT_EQ(firstLine(csv.str()), "x,y,z,nx,ny,nz");
    EXPECT_NE(ply.str().find("property uint8 red\n"), std::string::npos);
    EXPECT_NE(pcd.str().find("FIELDS x y z rgb\n"), std::string::npos);
    // The colourless cloud's points are written black.
    EXPECT_NE(ply.str().find("9.0000 -2.0000 3.0000 0 0 0 -1.0000"), std::string::npos);
    EXPECT_NE(ply.str().find("0.0000 0.0000 1.0000 9 9 9 0.0000 0.0000 1.0000 \n"), std::string::npos);

    // A later cloud without normals under normal columns is an error.
    map->createKeyFrame(3).pointCloud = std::make_shared<util::PointCloud>();
    map->keyFrame(3, false).pointCloud->points = {Eigen::Vector3f(1, 1, 1)};
    std::ostringstream ignored;
    // Key frame 3's cloud has points but no normals, while the normal columns are still written
    // for the earlier clouds.
    EXPECT_THROW(slam::writeMapCsv(*map, false, ignored), std::out_of_range);
    EXPECT_THROW(slam::writeMapPly(*map, false, ignored), std::out_of_range);
}

std::vector<std::string> lines(const std::string& path) {
    std::vector<std::string> out;
    std::istringstream in(readFile(path));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// Key frame 1 has no loop-closure edges, so its line has no loopClosureIds or colour fields. Keys
// come out sorted by name.
TEST(SlamMapPoseTrail, IdentityTransformsGiveTheMapPoses) {
    auto map = slam::Map::build();
    slam::KeyFrame& k = map->createKeyFrame(1);
    k.time = 0.5;
    k.mapPose.translation = Eigen::Vector3d(1, 2, 3);
    slam::KeyFrame& l = map->createKeyFrame(2);
    l.time = 1.25;
    l.mapPose = util::SE3(Eigen::Vector3d(0, 0, 0.1), Eigen::Quaterniond(0, 1, 0, 0));
    const double weights[6] = {0, 1, 0.25, NAN, -3, 7};
    // The edge weights map to colours: 0, NaN and -3 give pure red, 1 and 7 give pure green, and
    // 0.25 gives a mixed colour.
    for (int i = 0; i < 6; ++i) map->addLoopClosureEdge(2, 10 + i).weight = weights[i];
    test::TempFolder dir;
    slam::writeMapPoseTrail(*map, Eigen::Matrix4d::Identity(), Eigen::Matrix4d::Identity(), dir / "trail.jsonl");
    const std::vector<std::string> trail = lines(dir / "trail.jsonl");
    // The trail has one JSON line per key frame.
    ASSERT_EQ(trail.size(), 2u);
    EXPECT_EQ(trail[0],
        R"({"id":1,"orientation":{"w":1.0,"x":0.0,"y":0.0,"z":0.0},"position":{"x":1.0,"y":2.0,"z":3.0},"time":0.5})");
    EXPECT_EQ(trail[1],
        R"({"id":2,"loopClosureIds":[10,11,12,13,14,15],"loopClosureLinkColors":["#ff0000","#00ff00","#bf3f00",)"
        R"("#ff0000","#ff0000","#00ff00"],"orientation":{"w":0.0,"x":1.0,"y":0.0,"z":0.0},)"
        R"("position":{"x":0.0,"y":0.0,"z":0.1},"time":1.25})");
}

bool deviceFullAvailable() { return std::filesystem::exists("/dev/full"); }

TEST(SlamMapSave, FailedWritesAreReportedWithThePathAndWhy) {
    const auto map = maptest::fileMap();
    test::TempFolder dir;
    const auto identity = Eigen::Matrix4d::Identity();
    // A missing folder is made, as the mesh writer makes its own.
    slam::saveMap(*map, dir / "new/folder/map.bin");
    EXPECT_EQ(kindOf(dir / "new/folder/map.bin"), "binary+clouds");
    slam::writeMapPoseTrail(*map, identity, identity, dir / "trail/poses.jsonl");
    EXPECT_EQ(lines(dir / "trail/poses.jsonl").size(), 3u);

    // A regular file named "blocker" makes creating any folder beneath it fail with "Not a
    // directory". This holds for the binary, text and trail writers alike.
    std::ofstream(dir / "blocker") << "x";
    const std::string blocked = dir / "blocker/map.bin";
    EXPECT_EQ(test::errorText([&] { slam::saveMap(*map, blocked); }),
        "Quorvane error: failed to open " + blocked + " for writing: creating its folder: Not a directory");
    const std::string blockedCsv = dir / "blocker/map.csv";
    EXPECT_EQ(test::errorText([&] { slam::saveMap(*map, blockedCsv); }),
        "Quorvane error: failed to open " + blockedCsv + " for writing: creating its folder: Not a directory");
    EXPECT_EQ(test::errorText([&] { slam::writeMapPoseTrail(*map, identity, identity, blocked); }),
        "Quorvane error: failed to open " + blocked + " for writing: creating its folder: Not a directory");
    // A directory with the target's name gets past folder creation and fails at opening instead,
    // with "Is a directory".
    std::filesystem::create_directories(dir / "isdir.bin");
    EXPECT_EQ(test::errorText([&] { slam::saveMap(*map, dir / "isdir.bin"); }),
        "Quorvane error: failed to open " + dir / "isdir.bin" + " for writing: opening: Is a directory");
    // Format code 3 is not a known text format. The call throws before any file is created.
    EXPECT_EQ(test::errorText([&] { slam::writeMapText(*map, dir / "map.txt", 3, false); }),
        "Quorvane error: Unkown text format!");
    EXPECT_FALSE(std::filesystem::exists(dir / "map.txt"));

    // Every text writer, the sparse CSV one included, reports a failed stream.
    for (const bool sparse : {false, true}) {
        std::ostringstream bad;
        // With badbit already set, every writer returns false instead of throwing, for both dense
        // and sparse output.
        bad.setstate(std::ios::badbit);
        EXPECT_FALSE(slam::writeMapCsv(*map, sparse, bad)) << sparse;
        EXPECT_FALSE(slam::writeMapPly(*map, sparse, bad)) << sparse;
        EXPECT_FALSE(slam::writeMapPcd(*map, sparse, bad)) << sparse;
    }
    // The remaining checks need a device whose every write fails with "No space left on device".
    if (!deviceFullAvailable()) GTEST_SKIP() << "no /dev/full";
    // A device is written in place, never replaced.
    EXPECT_EQ(test::errorText([&] { slam::saveMap(*map, "/dev/full"); }),
        "Quorvane error: failed to write map to /dev/full: writing: No space left on device");
    EXPECT_EQ(test::errorText([&] { slam::writeMapPoseTrail(*map, identity, identity, "/dev/full"); }),
        "Quorvane error: failed to write pose trail to /dev/full: writing: No space left on device");
    // The device is still not a regular file, so the failed save did not replace it with a newly
    // written file.
    EXPECT_FALSE(std::filesystem::is_regular_file("/dev/full"));
}

// The files in `folder`, by name.
std::set<std::string> filesIn(const std::string& folder) {
    std::set<std::string> names;
    // The names are file names only, so they can be compared with plain literals.
    for (const auto& entry : std::filesystem::directory_iterator(folder)) names.insert(entry.path().filename());
    return names;
}

// SIGXFSZ left to its default action, which ends the process, where
// another thread's mask or disposition could differ: the save must hold it
// off itself and leave the signal's mask, disposition and pending set as
// they were. 0 when it did; else which was not.
int signalStateKept() {
    // Each call only reads the current state: sigaction gets no new action and pthread_sigmask
    // gets no set. The codes 11 to 13 stay apart from the 0, 1 and -1 that the check reports.
    struct sigaction action {};
    sigset_t mask, pending;
    if (sigaction(SIGXFSZ, nullptr, &action) != 0 || action.sa_handler != SIG_DFL) return 11;
    // sigismember returns 1 for a member and -1 on error, so comparing with 0 also treats an error
    // as a changed state.
    if (pthread_sigmask(SIG_BLOCK, nullptr, &mask) != 0 || sigismember(&mask, SIGXFSZ) != 0) return 12;
    if (sigpending(&pending) != 0 || sigismember(&pending, SIGXFSZ) != 0) return 13;
    return 0;
}

// A disk that fills while a file is saved over an older one (a file-size
// limit, ulimit -f, whose signal keeps its default action): the save fails
// with the system's error, the older file stays whole and no partial file is
// left, for every kind of file saved.
TEST(SlamMapSave, AFullDiskLeavesTheFileThatWasThere) {
    const auto map = maptest::fileMap();
    const auto identity = Eigen::Matrix4d::Identity();
    // Three entries go through saveMap and are chosen by extension, and one goes through the
    // pose-trail writer, so each kind of file meets the limit.
    const struct {
        const char* name;
        std::function<void(const slam::Map&, const std::string&)> save;
    } writers[] = {
        {"map.bin", [](const slam::Map& m, const std::string& p) { slam::saveMap(m, p); }},
        {"map.ply", [](const slam::Map& m, const std::string& p) { slam::saveMap(m, p); }},
        {"map.csv", [](const slam::Map& m, const std::string& p) { slam::saveMap(m, p); }},
        {"trail.jsonl",
            [&](const slam::Map& m, const std::string& p) { slam::writeMapPoseTrail(m, identity, identity, p); }},
    };
    for (const auto& writer : writers) {
        SCOPED_TRACE(writer.name);
        test::TempFolder dir;
        const std::string path = dir / writer.name;
        // The small map is saved first, so there is an older file of known content for the failed
        // save to leave in place.
        writer.save(*map, path);
        const std::string before = readFile(path);
        ASSERT_GT(before.size(), 64u);
        // The new content is larger than the limit: its write fails midway.
        const auto larger = maptest::largeMap(200, 400);
        const std::string error = dir / "error.txt";
        // The limit is 16 bytes above the older file's size. The older content could be rewritten
        // under it, but the larger map's write fails partway.
        const int status = test::withFileSizeLimit(
            static_cast<rlim_t>(before.size()) + 16,
            [&] {
                try {
                    writer.save(*larger, path);
                } catch (const std::exception& e) {
                    // The exception text is written to a file because the callback returns only an
                    // int, and the check below reads the text back.
                    std::ofstream(error) << e.what();
                    // The signal state is checked right after the failure, while the limit is
                    // still in force.
                    return signalStateKept();
                }
                // Reaching here means the save succeeded despite the limit, which the check
                // reports as 1.
                return 1;
            },
            test::FileSizeSignal::kept);
        EXPECT_EQ(status, 0) << "1: the save did not fail; -1: SIGXFSZ ended it; 11 to 13: the signal's state changed";
        // The message must carry the system's "File too large" reason, not just a generic failure.
        EXPECT_NE(readFile(error).find("File too large"), std::string::npos) << readFile(error);
        // The older file must be byte-for-byte unchanged.
        EXPECT_EQ(readFile(path), before);
        // Only the older file and the error file may remain, so no partial file was left behind.
        EXPECT_EQ(filesIn(dir.path()), (std::set<std::string>{writer.name, "error.txt"}));
    }
}

}  // namespace
