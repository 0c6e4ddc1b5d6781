// A full disk for a test: code run in a child process whose files may not
// grow past a limit, so that a write beyond it fails (EFBIG) as it would on
// a full disk.
#ifndef QUORVANE_TESTS_COMMON_FILE_SIZE_LIMIT_HPP
#define QUORVANE_TESTS_COMMON_FILE_SIZE_LIMIT_HPP

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <functional>

namespace test {

// What a write past the limit raises in the child: SIGXFSZ, which ends a
// process unless ignored, blocked or handled.
enum class FileSizeSignal {
    ignored,  // the child ignores it: every writer sees EFBIG
    kept,     // the default action stays: the code written must hold it off itself
};

// The exit status of `body` run in a child process with files limited to
// `limitBytes` (4 when the limit cannot be set, 5 when `body` throws, -1 when
// the child did not exit normally, as when SIGXFSZ ended it). Assertions in
// `body` do not reach the test: it reports through its status.
inline int withFileSizeLimit(
    rlim_t limitBytes, const std::function<int()>& body, FileSizeSignal fileSizeSignal = FileSizeSignal::ignored) {
    const pid_t pid = fork();
    if (pid == 0) {
        signal(SIGXFSZ, fileSizeSignal == FileSizeSignal::ignored ? SIG_IGN : SIG_DFL);
        const rlimit limit{limitBytes, limitBytes};
        int status = 4;
        if (setrlimit(RLIMIT_FSIZE, &limit) == 0) {
            try {
                status = body();
            } catch (...) {
                status = 5;
            }
        }
        _exit(status);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace test

#endif
