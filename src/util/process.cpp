/*
 * Starts child programs with posix_spawnp from an argument vector and connects their standard
 * input and output to close-on-exec pipes, /dev/null or this process's own streams. The parent's
 * pipe ends then go to a ChildProcessImpl. FileDescriptor, SpawnActions and SpawnAttributes close
 * or destroy what they own on every path out of start, including a thrown StartError.
 * ChildProcessImpl blocks SIGPIPE around writes, retries reads and writes cut short by EINTR, and
 * reaps the child once under a mutex, keeping its status. runCommand and isExecutableAvailable are
 * one-shot users of the same spawn path.
 */
#include "util/process.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <mutex>

#include "util/error.hpp"

// Passed to posix_spawnp so the child gets this process's environment.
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
    // Setting fd_ to -1 after closing keeps a second reset, or the destructor after a reset, from
    // closing the number again.
    void reset() {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }
    // Gives up ownership.
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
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

// Spawn attributes: the child starts with an empty signal mask and the
// default SIGPIPE action, whatever the spawning thread has set.
class SpawnAttributes {
public:
    SpawnAttributes() {
        ok_ = posix_spawnattr_init(&attributes_) == 0;
        if (!ok_) return;
        sigset_t none;
        sigset_t defaults;
        sigemptyset(&none);
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGPIPE);
        ok_ = posix_spawnattr_setsigmask(&attributes_, &none) == 0 &&
            posix_spawnattr_setsigdefault(&attributes_, &defaults) == 0 &&
            posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF) == 0;
    }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;
    ~SpawnAttributes() { posix_spawnattr_destroy(&attributes_); }
    bool ok() const { return ok_; }
    const posix_spawnattr_t* get() const { return &attributes_; }

private:
    posix_spawnattr_t attributes_;
    bool ok_;
};

// The pointers point into the strings of `arguments`, which must outlive the returned vector; exec
// needs the trailing null.
std::vector<char*> argvOf(const std::vector<std::string>& arguments) {
    std::vector<char*> argv;
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    return argv;
}

// Starts the program; returns its id, or -1 when it cannot be started.
pid_t spawn(const std::vector<std::string>& arguments, SpawnActions& actions) {
    // An empty argument vector comes back as -1, which start reports as StartStep::spawn.
    if (arguments.empty() || !actions.ok()) return -1;
    SpawnAttributes attributes;
    if (!attributes.ok()) return -1;
    std::vector<char*> argv = argvOf(arguments);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], actions.get(), attributes.get(), argv.data(), environ) != 0) return -1;
    return pid;
}

// Waits for the child; its wait status, or -1 when waiting fails.
int waitFor(pid_t pid) {
    int status = 0;
    // A signal interrupting waitpid only retries; any other error, such as a child already reaped,
    // gives -1.
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return status;
}

// Blocks SIGPIPE on the calling thread for its lifetime. A write into a pipe
// whose reader is gone then fails with EPIPE instead of ending the process;
// consume() takes the SIGPIPE that such a write left pending on this thread
// (unless one was pending before), so it is never delivered later.
class SigpipeSuppression {
public:
    SigpipeSuppression() {
        sigemptyset(&pipeSignal_);
        sigaddset(&pipeSignal_, SIGPIPE);
        sigset_t pending;
        sigemptyset(&pending);
        // If SIGPIPE was already pending, consume() leaves it alone, so that earlier signal is not
        // taken by this call.
        pendingBefore_ = sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
        pthread_sigmask(SIG_BLOCK, &pipeSignal_, &previous_);
    }
    SigpipeSuppression(const SigpipeSuppression&) = delete;
    SigpipeSuppression& operator=(const SigpipeSuppression&) = delete;
    ~SigpipeSuppression() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }

    void consume() {
        if (pendingBefore_) return;
        const timespec noWait{0, 0};
        // A zero timeout takes a pending SIGPIPE without waiting; with none pending, sigtimedwait
        // fails with EAGAIN and the loop ends.
        while (sigtimedwait(&pipeSignal_, nullptr, &noWait) < 0 && errno == EINTR) {
        }
    }

private:
    sigset_t pipeSignal_;
    sigset_t previous_;
    bool pendingBefore_ = false;
};

class ChildProcessImpl : public ChildProcess {
public:
    ChildProcessImpl(pid_t pid, int input, int output) : pid_(pid), input_(input), output_(output) {}

    // Closing both ends first lets a child blocked on reading see the end of its input and a child
    // writing output get EPIPE, so wait() does not block on a pipe nobody serves.
    ~ChildProcessImpl() override {
        closeInput();
        closeOutput();
        wait();
    }

    bool writeInput(const void* data, std::size_t bytes) override {
        if (input_.get() < 0) return false;
        // SIGPIPE stays blocked only on this thread and only until this call returns.
        SigpipeSuppression suppression;
        const char* next = static_cast<const char*>(data);
        while (bytes > 0) {
            const ssize_t n = ::write(input_.get(), next, bytes);
            if (n < 0) {
                if (errno == EINTR) continue;
                if (errno == EPIPE) suppression.consume();
                return false;
            }
            // A short write advances past the bytes taken, and the loop writes the rest.
            next += n;
            bytes -= static_cast<std::size_t>(n);
        }
        return true;
    }

    void closeInput() override { input_.reset(); }

    long long readOutput(void* buffer, std::size_t bytes) override {
        if (output_.get() < 0) return -1;
        while (true) {
            const ssize_t n = ::read(output_.get(), buffer, bytes);
            if (n >= 0) return static_cast<long long>(n);
            if (errno != EINTR) return -1;
        }
    }

    void closeOutput() override { output_.reset(); }

    int wait() override {
        // The lock makes concurrent wait() calls and the destructor call waitpid at most once;
        // pid_ = -1 makes later calls return the kept status_, which is -1 if waiting failed.
        std::lock_guard<std::mutex> lock(waitMutex_);
        if (pid_ > 0) {
            status_ = waitFor(pid_);
            pid_ = -1;
        }
        return status_;
    }

private:
    std::mutex waitMutex_;
    pid_t pid_;
    int status_ = -1;
    FileDescriptor input_;
    FileDescriptor output_;
};

}  // namespace

ChildProcess::~ChildProcess() = default;

std::unique_ptr<ChildProcess> ChildProcess::start(
    const std::vector<std::string>& arguments, Input input, Output output, std::size_t inputPipeBytes) {
    SpawnActions actions;
    int inputFds[2] = {-1, -1};
    int outputFds[2] = {-1, -1};
    // O_CLOEXEC keeps these ends out of any other spawned child; the dup2 file actions give this
    // child its own copies without the flag. Without a pipe the descriptors stay -1 and their
    // owners close nothing.
    if (input == Input::pipe && pipe2(inputFds, O_CLOEXEC) != 0) {
        throw StartError(StartStep::inputPipe, "cannot create the input pipe");
    }
    FileDescriptor childInput(inputFds[0]);
    if (input == Input::pipe && inputPipeBytes > 0) {
        // Best effort: the system may refuse (a limit per user), which only
        // keeps the default size.
        fcntl(inputFds[1], F_SETPIPE_SZ, static_cast<int>(std::min<std::size_t>(inputPipeBytes, 1 << 30)));
    }
    FileDescriptor parentInput(inputFds[1]);
    // Throwing here still closes the input pipe, through the FileDescriptor owners above.
    if (output == Output::pipe && pipe2(outputFds, O_CLOEXEC) != 0) {
        throw StartError(StartStep::outputPipe, "cannot create the output pipe");
    }
    FileDescriptor parentOutput(outputFds[0]);
    FileDescriptor childOutput(outputFds[1]);

    bool ready = actions.ok();
    if (ready && input == Input::pipe) {
        ready = posix_spawn_file_actions_adddup2(actions.get(), childInput.get(), STDIN_FILENO) == 0;
    }
    // Output::inherit adds no file action, so the child keeps this process's standard output.
    if (ready && output == Output::pipe) {
        ready = posix_spawn_file_actions_adddup2(actions.get(), childOutput.get(), STDOUT_FILENO) == 0;
    } else if (ready && output == Output::discard) {
        ready = posix_spawn_file_actions_addopen(actions.get(), STDOUT_FILENO, "/dev/null", O_WRONLY, 0) == 0;
    }
    const pid_t pid = ready ? spawn(arguments, actions) : -1;
    if (pid < 0) throw StartError(StartStep::spawn, "cannot start the program");

    // The child holds its own copies; without closing these here it would
    // never see the end of its input, nor a reader the end of its output.
    childInput.reset();
    childOutput.reset();
    // release() hands the parent ends, or -1 where no pipe was made, to the child object, which
    // closes them from then on.
    return std::make_unique<ChildProcessImpl>(pid, parentInput.release(), parentOutput.release());
}

std::string runCommand(const std::vector<std::string>& arguments) {
    std::unique_ptr<ChildProcess> child;
    try {
        child = ChildProcess::start(arguments, ChildProcess::Input::inherit, ChildProcess::Output::pipe);
    } catch (const ChildProcess::StartError&) {
        // Any StartError, for any step, turns into this single error.
        throwError("popen() failed");
    }
    std::string output;
    char buffer[4096];
    // Reads until the end of the output (0) or an error (-1); after an error the output read so
    // far is returned.
    while (true) {
        const long long n = child->readOutput(buffer, sizeof(buffer));
        if (n <= 0) break;
        output.append(buffer, static_cast<std::size_t>(n));
    }
    child->closeOutput();
    child->wait();
    return output;
}

bool isExecutableAvailable(const std::string& name) {
    try {
        if (name.empty()) return false;
        SpawnActions actions;
        if (!actions.ok()) return false;
        // The child's standard output goes to /dev/null, and the next action copies it onto
        // standard error; the open must come first, since dup2 copies the child's descriptor as
        // the open left it.
        if (posix_spawn_file_actions_addopen(actions.get(), STDOUT_FILENO, "/dev/null", O_WRONLY, 0) != 0) return false;
        if (posix_spawn_file_actions_adddup2(actions.get(), STDOUT_FILENO, STDERR_FILENO) != 0) return false;
        const pid_t pid = spawn({name, "-version"}, actions);
        if (pid < 0) return false;
        const int status = waitFor(pid);
        // Only a normal exit with status 0 counts; a child ended by a signal, or a failed wait,
        // gives false.
        return status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    } catch (...) {
        return false;
    }
}

}  // namespace util
