/*
 * Tests the util file helpers against a temporary folder: directory creation and the type checks,
 * reading whole files, pure path text rules, and the search for a file in parent directories. One
 * test changes the process working directory and restores it before checking its results.
 */
#include "util/files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/temp_folder.hpp"

namespace {

TEST(Files, CreateDirectoriesMakesMissingParents) {
    test::TempFolder dir;
    EXPECT_TRUE(util::createDirectories(dir / "out/a/b"));
    EXPECT_TRUE(util::isDirectory(dir / "out"));
    EXPECT_TRUE(util::isDirectory(dir / "out/a/b"));
    // Creating a directory that already exists still reports success.
    EXPECT_TRUE(util::createDirectories(dir / "out/a/b"));
    // A trailing separator names the same directory: created and reported.
    EXPECT_TRUE(util::createDirectories(dir / "x/y/"));
    EXPECT_TRUE(util::isDirectory(dir / "x/y"));

    const std::string file = dir.write("file", "content");
    // Creation fails when the path is an existing file, lies below a file, or is empty.
    EXPECT_FALSE(util::createDirectories(file));
    EXPECT_FALSE(util::createDirectories(file + "/below"));
    EXPECT_FALSE(util::createDirectories(""));
}

TEST(Files, OnlyReadableRegularFilesExist) {
    test::TempFolder dir;
    // The embedded NUL byte checks that readFile returns all three bytes and does not stop at the
    // first zero.
    const std::string file = dir.write("data.bin", std::string("a\0b", 3));
    EXPECT_TRUE(util::fileExists(file));
    EXPECT_FALSE(util::fileExists(dir.path()));
    // /dev/null exists but is not a regular file, so fileExists rejects it.
    EXPECT_FALSE(util::fileExists("/dev/null"));
    EXPECT_FALSE(util::fileExists(dir / "missing"));
    EXPECT_FALSE(util::isDirectory(file));
    EXPECT_FALSE(util::isDirectory(dir / "missing"));

    EXPECT_EQ(util::readFile(file), std::string("a\0b", 3));
    // A missing file reads as an empty string, the same result an empty file would give.
    EXPECT_EQ(util::readFile(dir / "missing"), "");
}

TEST(Files, PathTextRules) {
    EXPECT_EQ(util::joinPath("data/", "x.png"), "data/x.png");
    EXPECT_EQ(util::joinPath("data", "x.png"), "data/x.png");
    // An empty base still adds the separator and yields an absolute-looking "/x.png".
    EXPECT_EQ(util::joinPath("", "x.png"), "/x.png");
    // Only one trailing slash is removed.
    EXPECT_EQ(util::stripTrailingSlash("a//"), "a/");
    EXPECT_EQ(util::stripTrailingSlash("a"), "a");
    EXPECT_EQ(util::stripTrailingSlash(""), "");
    EXPECT_EQ(util::splitExtension("rec/data.part.bin"), "bin");
    EXPECT_EQ(util::splitExtension("rec/data"), "");
    // The extension is the text after the last dot, and a trailing dot gives an empty one.
    EXPECT_EQ(util::splitExtension("name."), "");
}

// The second argument is how many parent levels to climb above the file's own directory: take1
// needs one level to reach rec, and deep needs two.
TEST(Files, FindsFilesInParentDirectories) {
    test::TempFolder dir;
    ASSERT_TRUE(util::createDirectories(dir / "rec/take1/deep"));
    const std::string calibration = dir.write("rec/calibration.json", "{}");
    EXPECT_EQ(util::findFileInParentDirectories(calibration, 0), calibration);
    EXPECT_EQ(util::findFileInParentDirectories(dir / "rec/take1/calibration.json", 1), calibration);
    EXPECT_EQ(util::findFileInParentDirectories(dir / "rec/take1/calibration.json", 0), "");
    EXPECT_EQ(util::findFileInParentDirectories(dir / "rec/take1/deep/calibration.json", 1), "");
    EXPECT_EQ(util::findFileInParentDirectories(dir / "rec/take1/deep/calibration.json", 2), calibration);
    EXPECT_EQ(util::findFileInParentDirectories("calibration.json", 3), "");
}

TEST(Files, ParentSearchEndsWithTheBareNameInTheWorkingDirectory) {
    test::TempFolder dir;
    ASSERT_TRUE(util::createDirectories(dir / "take1"));
    dir.write("vio_config.yaml", "a: 1");
    char previous[4096];
    ASSERT_NE(getcwd(previous, sizeof(previous)), nullptr);
    // The working directory is restored before any EXPECT runs, so later tests see the original
    // directory.
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    const std::string oneLevel = util::findFileInParentDirectories("take1/vio_config.yaml", 1);
    const std::string noLevel = util::findFileInParentDirectories("take1/vio_config.yaml", 0);
    ASSERT_EQ(chdir(previous), 0);
    // Climbing one level from take1 leaves the bare name, and that name is returned relative to
    // the working directory.
    EXPECT_EQ(oneLevel, "vio_config.yaml");
    EXPECT_EQ(noLevel, "");
}

}  // namespace
