#include "util/process.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "util/error.hpp"

extern char** environ;

namespace util {

namespace {

// Owns one file descriptor.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd = -1) : fd_(fd) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() { reset(); }
    int get() const { return fd_; }
    void reset() {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

// Owns a spawn file-action list.
class SpawnActions {
public:
    SpawnActions() { ok_ = posix_spawn_file_actions_init(&actions_) == 0; }
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;
    ~SpawnActions() {
        if (ok_) posix_spawn_file_actions_destroy(&actions_);
    }
    bool ok() const { return ok_; }
    posix_spawn_file_actions_t* get() { return &actions_; }

private:
    posix_spawn_file_actions_t actions_;
    bool ok_;
};

std::vector<char*> argvOf(const std::vector<std::string>& arguments) {
    std::vector<char*> argv;
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    return argv;
}

// Starts the program; returns its id, or -1 when it cannot be started.
pid_t spawn(const std::vector<std::string>& arguments, SpawnActions& actions) {
    std::vector<char*> argv = argvOf(arguments);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], actions.get(), nullptr, argv.data(), environ) != 0) return -1;
    return pid;
}

// Waits for the child; its wait status, or -1 when waiting fails.
int waitFor(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return status;
}

}  // namespace

std::string runCommand(const std::vector<std::string>& arguments) {
    if (arguments.empty()) throwError("popen() failed");
    int fds[2];
    // Close-on-exec keeps both ends out of this and any other child; the
    // copy onto the child's standard output is made without the flag.
    if (pipe2(fds, O_CLOEXEC) != 0) throwError("popen() failed");
    FileDescriptor readEnd(fds[0]);
    FileDescriptor writeEnd(fds[1]);

    SpawnActions actions;
    if (!actions.ok() || posix_spawn_file_actions_adddup2(actions.get(), writeEnd.get(), STDOUT_FILENO) != 0) {
        throwError("popen() failed");
    }
    const pid_t pid = spawn(arguments, actions);
    writeEnd.reset();
    if (pid < 0) throwError("popen() failed");

    std::string output;
    char buffer[128];
    while (true) {
        const ssize_t n = read(readEnd.get(), buffer, sizeof(buffer) - 1);
        if (n > 0) {
            output.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    readEnd.reset();
    waitFor(pid);
    return output;
}

bool isExecutableAvailable(const std::string& name) {
    try {
        if (name.empty()) return false;
        SpawnActions actions;
        if (!actions.ok()) return false;
        if (posix_spawn_file_actions_addopen(actions.get(), STDOUT_FILENO, "/dev/null", O_WRONLY, 0) != 0) return false;
        if (posix_spawn_file_actions_adddup2(actions.get(), STDOUT_FILENO, STDERR_FILENO) != 0) return false;
        const pid_t pid = spawn({name, "-version"}, actions);
        if (pid < 0) return false;
        const int status = waitFor(pid);
        return status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    } catch (...) {
        return false;
    }
}

}  // namespace util
