#include "util/process.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/error_text.hpp"
#include "temp_dir.hpp"

namespace {

using test::errorText;

// Text a shell would act on; it must reach the program untouched.
const std::string kHostile = "a b 'c' \"d\" $(touch PWNED) `touch PWNED` ; touch PWNED | x > y & \\n *";

std::string writeScript(const test::TempDir& dir, const std::string& name, const std::string& body) {
    const std::string path = dir.write(name, "#!/bin/sh\n" + body + "\n");
    chmod(path.c_str(), 0755);
    return path;
}

// Runs `body` with the working directory set to `dir`.
template <typename F>
void inDirectory(const std::string& dir, F body) {
    char previous[4096];
    ASSERT_NE(getcwd(previous, sizeof(previous)), nullptr);
    ASSERT_EQ(chdir(dir.c_str()), 0);
    body();
    ASSERT_EQ(chdir(previous), 0);
}

TEST(Process, ArgumentsReachTheProgramLiterally) {
    test::TempDir dir;
    std::string output;
    inDirectory(dir.path(), [&] { output = util::runCommand({"printf", "%s", kHostile}); });
    EXPECT_EQ(output, kHostile);
    EXPECT_EQ(access((dir / "PWNED").c_str(), F_OK), -1);
}

TEST(Process, ProgramPathWithShellCharactersIsUsedAsIs) {
    test::TempDir dir;
    const std::string folder = "with space 'q' \"d\" $(touch PWNED)";
    ASSERT_EQ(mkdir((dir / folder).c_str(), 0755), 0);
    const std::string program =
        writeScript(dir, folder + "/print args", "for a in \"$@\"; do printf '%s\\n' \"$a\"; done");
    std::string output;
    inDirectory(dir.path(), [&] { output = util::runCommand({program, "x y", kHostile}); });
    EXPECT_EQ(output, "x y\n" + kHostile + "\n");
    EXPECT_EQ(access((dir / "PWNED").c_str(), F_OK), -1);
}

TEST(Process, ReturnsAllOutputWhateverTheExitStatus) {
    EXPECT_EQ(util::runCommand({"head", "-c", "100000", "/dev/zero"}), std::string(100000, '\0'));
    EXPECT_EQ(util::runCommand({"sh", "-c", "echo out; echo err >&2; exit 3"}), "out\n");
    EXPECT_EQ(util::runCommand({"true"}), "");
}

TEST(Process, ProgramsThatCannotStartAreErrors) {
    EXPECT_EQ(errorText([] { util::runCommand({"quorvane-no-such-program"}); }), "Quorvane error: popen() failed");
    EXPECT_EQ(errorText([] { util::runCommand({}); }), "Quorvane error: popen() failed");
}

TEST(Process, ProbesExecutablesSilentlyWithoutCreatingFiles) {
    test::TempDir dir;
    const std::string good =
        writeScript(dir, "good tool $(x)", "[ \"$1\" = -version ] && echo version 1 && echo note >&2");
    const std::string bad = writeScript(dir, "bad", "echo no; exit 1");
    bool available[4] = {true, true, true, true};
    available[0] = false;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    inDirectory(dir.path(), [&] {
        available[0] = util::isExecutableAvailable(good);
        available[1] = util::isExecutableAvailable(bad);
        available[2] = util::isExecutableAvailable("quorvane-no-such-program");
        available[3] = util::isExecutableAvailable("");
    });
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_TRUE(available[0]);
    EXPECT_FALSE(available[1]);
    EXPECT_FALSE(available[2]);
    EXPECT_FALSE(available[3]);
    EXPECT_EQ(access((dir / "NUL").c_str(), F_OK), -1);
}

}  // namespace
