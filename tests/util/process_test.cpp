/*
 * Checks the process helpers: runCommand, which returns a program's standard output;
 * isExecutableAvailable, which probes a program quietly; and ChildProcess, which starts a program
 * with piped, inherited or discarded input and output. Several tests run inside a temporary folder
 * made the working directory, so any file a shell would create there can be looked for afterwards.
 * The ChildProcess tests follow the order start, writeInput, closeInput, readOutput until it stops
 * returning bytes, then wait. Once children are destroyed they call test::noChildLeft.
 */
#include "util/process.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <thread>

#include "common/child_processes.hpp"
#include "common/error_text.hpp"
#include "common/temp_folder.hpp"

namespace {

using test::errorText;

// Text a shell would act on; it must reach the program untouched.
const std::string kHostile = "a b 'c' \"d\" $(touch PWNED) `touch PWNED` ; touch PWNED | x > y & \\n *";

// Writes an sh script under the folder and returns its path; a name with a slash lands in a
// subfolder that must already exist.
std::string writeScript(const test::TempFolder& dir, const std::string& name, const std::string& body) {
    const std::string path = dir.write(name, "#!/bin/sh\n" + body + "\n");
    // The exec bits are needed because the script is run by its path, not handed to sh.
    chmod(path.c_str(), 0755);
    return path;
}

// Runs `body` with the working directory set to `dir`.
template <typename F>
void inDirectory(const std::string& dir, F body) {
    // getcwd returns null if the path does not fit in 4096 bytes, and the assertion then stops
    // before the directory changes.
    char previous[4096];
    ASSERT_NE(getcwd(previous, sizeof(previous)), nullptr);
    ASSERT_EQ(chdir(dir.c_str()), 0);
    body();
    // Restores the saved directory so later tests see the same one; an assertion failing inside
    // body only leaves the lambda, so this line still runs.
    ASSERT_EQ(chdir(previous), 0);
}

TEST(Process, ArgumentsReachTheProgramLiterally) {
    test::TempFolder dir;
    std::string output;
    // With "%s", printf echoes its one argument byte for byte, so quoting, word splitting or
    // command substitution by a shell would change the output or create PWNED in the temporary
    // folder, which is the working directory here.
    inDirectory(dir.path(), [&] { output = util::runCommand({"printf", "%s", kHostile}); });
    EXPECT_EQ(output, kHostile);
    EXPECT_EQ(access((dir / "PWNED").c_str(), F_OK), -1);
}

TEST(Process, ProgramPathWithShellCharactersIsUsedAsIs) {
    test::TempFolder dir;
    // The folder name itself holds quotes, a space and $(...), so the program path must also reach
    // exec without a shell.
    const std::string folder = "with space 'q' \"d\" $(touch PWNED)";
    ASSERT_EQ(mkdir((dir / folder).c_str(), 0755), 0);
    // The script prints each argument on its own line, so "x y" coming back as one line shows the
    // arguments were not split on spaces.
    const std::string program =
        writeScript(dir, folder + "/print args", "for a in \"$@\"; do printf '%s\\n' \"$a\"; done");
    std::string output;
    inDirectory(dir.path(), [&] { output = util::runCommand({program, "x y", kHostile}); });
    EXPECT_EQ(output, "x y\n" + kHostile + "\n");
    EXPECT_EQ(access((dir / "PWNED").c_str(), F_OK), -1);
}

TEST(Process, ReturnsAllOutputWhateverTheExitStatus) {
    // 100000 NUL bytes must come back whole: the output is not cut at a NUL or at a buffer size.
    EXPECT_EQ(util::runCommand({"head", "-c", "100000", "/dev/zero"}), std::string(100000, '\0'));
    // Only standard output is returned; the stderr line and exit status 3 neither appear nor raise
    // an error.
    EXPECT_EQ(util::runCommand({"sh", "-c", "echo out; echo err >&2; exit 3"}), "out\n");
    EXPECT_EQ(util::runCommand({"true"}), "");
}

TEST(Process, ProgramsThatCannotStartAreErrors) {
    // errorText gives the message of what the call throws; a missing program and an empty argument
    // list report the same text.
    EXPECT_EQ(errorText([] { util::runCommand({"quorvane-no-such-program"}); }), "Quorvane error: popen() failed");
    EXPECT_EQ(errorText([] { util::runCommand({}); }), "Quorvane error: popen() failed");
}

TEST(Process, ProbesExecutablesSilentlyWithoutCreatingFiles) {
    test::TempFolder dir;
    // The script name holds $(x) and spaces, and the script succeeds only when its first argument
    // is -version, writing to both stdout and stderr, so the probe must pass that argument and
    // hide both streams.
    const std::string good =
        writeScript(dir, "good tool $(x)", "[ \"$1\" = -version ] && echo version 1 && echo note >&2");
    // Exits with status 1, so the probe must reject it even though it prints.
    const std::string bad = writeScript(dir, "bad", "echo no; exit 1");
    // Each slot starts at the opposite of the result expected below (slot 0 is set false next), so
    // a slot the lambda never assigned fails its check.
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
    // The probe's output sink must not turn up as a file called NUL in the working directory.
    EXPECT_EQ(access((dir / "NUL").c_str(), F_OK), -1);
}

using util::ChildProcess;

// Everything the child prints until the end of its output.
std::string readAll(ChildProcess& child) {
    std::string output;
    char buffer[65536];
    // Stops when readOutput returns zero or less; each positive return is the count of bytes
    // placed in buffer.
    long long n;
    while ((n = child.readOutput(buffer, sizeof(buffer))) > 0) output.append(buffer, static_cast<std::size_t>(n));
    return output;
}

// True when this process has no child left, neither running nor a zombie.

TEST(ChildProcess, PipesBytesThroughTheChildAndReportsItsExit) {
    // 3 << 20 is 3 MiB; mixing i * 7 with the 4 KiB block number i / 4096 makes a lost, repeated
    // or reordered block change the bytes.
    std::string input(3 << 20, '\0');
    for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<char>(i * 7 + i / 4096);
    auto child = ChildProcess::start({"cat"}, ChildProcess::Input::pipe, ChildProcess::Output::pipe);
    // More than a pipe holds: the writer needs the reader going at once.
    bool written = false;
    std::thread writer([&] {
        written = child->writeInput(input.data(), input.size());
        // Closing input gives cat end-of-file, so it exits and closes its output, which ends
        // readAll.
        child->closeInput();
    });
    const std::string output = readAll(*child);
    // Joined before written is checked, so the value set on the other thread is visible here.
    writer.join();
    EXPECT_TRUE(written);
    EXPECT_TRUE(output == input);
    const int status = child->wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // A second wait returns the same status as the first.
    EXPECT_EQ(child->wait(), status);
    // Once input is closed, writeInput returns false.
    EXPECT_FALSE(child->writeInput("x", 1));
    child.reset();
    EXPECT_TRUE(test::noChildLeft());
}

TEST(ChildProcess, WritingToAChildThatEndedFailsWithoutSigpipe) {
    // `true` never reads: a write larger than the pipe waits for its end, then
    // fails with EPIPE; the SIGPIPE must neither end this process nor stay
    // pending or blocked.
    auto child = ChildProcess::start({"true"}, ChildProcess::Input::pipe, ChildProcess::Output::discard);
    // 1 MiB, more than a default pipe holds, so the write cannot end inside the pipe buffer.
    const std::string frame(1 << 20, 'x');
    EXPECT_FALSE(child->writeInput(frame.data(), frame.size()));
    // A second write into the same broken pipe must fail just as quietly.
    EXPECT_FALSE(child->writeInput(frame.data(), frame.size()));
    sigset_t pending;
    sigset_t blocked;
    // With a null new set these calls only read the current pending and blocked sets.
    ASSERT_EQ(sigpending(&pending), 0);
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, nullptr, &blocked), 0);
    EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
    EXPECT_EQ(sigismember(&blocked, SIGPIPE), 0);
}

TEST(ChildProcess, DestructionReapsEveryChild) {
    {
        // Three children are destroyed at scope end: one that already ended, cat blocked on an
        // open input pipe, and yes writing into a pipe nobody reads.
        auto ended = ChildProcess::start({"true"}, ChildProcess::Input::inherit, ChildProcess::Output::discard);
        auto reading = ChildProcess::start({"cat"}, ChildProcess::Input::pipe, ChildProcess::Output::pipe);
        auto unread = ChildProcess::start({"yes"}, ChildProcess::Input::inherit, ChildProcess::Output::pipe);
    }
    EXPECT_TRUE(test::noChildLeft());
}

TEST(ChildProcess, ASiblingDoesNotHoldTheInputOpen) {
    // A second child started while the first runs must not inherit the
    // first's input pipe: closing it here has to end the first child's input.
    auto first = ChildProcess::start({"cat"}, ChildProcess::Input::pipe, ChildProcess::Output::pipe);
    // Started while first's pipes are open; a copy of first's input write end held here would keep
    // first's cat from seeing end-of-file, and readAll below would hang.
    auto second = ChildProcess::start({"cat"}, ChildProcess::Input::pipe, ChildProcess::Output::pipe);
    ASSERT_TRUE(first->writeInput("abc", 3));
    first->closeInput();
    EXPECT_EQ(readAll(*first), "abc");
    EXPECT_TRUE(WIFEXITED(first->wait()));
}

TEST(ChildProcess, OutputGoesWhereAsked) {
    const std::vector<std::string> program = {"sh", "-c", "echo out"};
    testing::internal::CaptureStdout();
    // With discard nothing reaches this process's stdout; with inherit the child shares it, so the
    // capture sees "out".
    ChildProcess::start(program, ChildProcess::Input::inherit, ChildProcess::Output::discard)->wait();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    testing::internal::CaptureStdout();
    ChildProcess::start(program, ChildProcess::Input::inherit, ChildProcess::Output::inherit)->wait();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "out\n");
}

TEST(ChildProcess, ALargerInputPipeTakesAWriteWithoutTheChildReading) {
    // The child first waits for the named pipe, so it reads nothing of its
    // input until the test has written 512 KiB, eight default pipes' worth.
    test::TempFolder dir;
    const std::string gate = dir / "gate";
    // Opening a FIFO blocks until the other end is opened too.
    ASSERT_EQ(mkfifo(gate.c_str(), 0600), 0);
    // sh's first cat reads the FIFO passed as $0 and blocks there, so nothing drains input until
    // the gate opens; the last argument asks for a 512 KiB input pipe.
    auto child = ChildProcess::start({"sh", "-c", "cat \"$0\" > /dev/null; cat > /dev/null", gate},
        ChildProcess::Input::pipe, ChildProcess::Output::discard, 512 << 10);
    const std::string data(512 << 10, 'x');
    // Must return true with the child not reading, so all 512 KiB fits into the enlarged pipe.
    EXPECT_TRUE(child->writeInput(data.data(), data.size()));
    // Opening for writing lets the child's first cat open the FIFO; closing at once gives it
    // end-of-file, so the script moves on to its input.
    const int fd = open(gate.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    close(fd);
    // End-of-file on input lets the second cat finish and the child exit.
    child->closeInput();
    EXPECT_TRUE(WIFEXITED(child->wait()));
}

TEST(ChildProcess, ProgramsThatCannotStartAreStartErrors) {
    for (const std::vector<std::string>& arguments :
        {std::vector<std::string>{"quorvane-no-such-program"}, std::vector<std::string>{}}) {
        try {
            ChildProcess::start(arguments, ChildProcess::Input::pipe, ChildProcess::Output::pipe);
            ADD_FAILURE() << "started";
        } catch (const ChildProcess::StartError& error) {
            // Both a missing program and an empty list fail at the spawn step.
            EXPECT_EQ(error.step(), ChildProcess::StartStep::spawn);
        }
    }
    // A failed start leaves no child behind.
    EXPECT_TRUE(test::noChildLeft());
}

}  // namespace
