// The main program (quorvane_run) started as a child process on the
// end-to-end sequence, for the tests that kill it or watch what it leaves.
#ifndef QUORVANE_TESTS_FAULT_INJECTION_MAIN_PROGRAM_HPP
#define QUORVANE_TESTS_FAULT_INJECTION_MAIN_PROGRAM_HPP

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

namespace test {

inline std::string mainProgramSequence() {
    const char* folder = std::getenv("QUORVANE_SEQUENCE_DIR");
    return folder && *folder ? folder : QUORVANE_DEFAULT_SEQUENCE_DIR;
}

// Starts the main program on the sequence with `args` after --sequence,
// its standard output and error to `log`; -1 when it cannot be started.
inline pid_t startMainProgram(const std::vector<std::string>& args, const std::string& log) {
    std::vector<std::string> all = {QUORVANE_MAIN_PROGRAM, "--sequence", mainProgramSequence()};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& arg : all) argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return spawned == 0 ? pid : -1;
}

// The program's exit status, -1 when a signal ended it (-2: no such child).
inline int exitStatusOf(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

inline int waitForMainProgram(pid_t pid) {
    int status = 0;
    return waitpid(pid, &status, 0) == pid ? exitStatusOf(status) : -2;
}

// True while the program runs; once it ended, false with its exit status.
inline bool mainProgramRunning(pid_t pid, int& exitStatus) {
    int status = 0;
    const pid_t ended = waitpid(pid, &status, WNOHANG);
    if (ended == 0) return true;
    exitStatus = ended == pid ? exitStatusOf(status) : -2;
    return false;
}

}  // namespace test

#endif
