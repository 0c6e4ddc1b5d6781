// Running external programs. Programs start without a shell, from an argument
// vector (found on PATH unless the name holds a '/'), so no argument is ever
// interpreted: spaces, quotes and "$(...)" reach the program literally.
#ifndef QUORVANE_UTIL_PROCESS_HPP
#define QUORVANE_UTIL_PROCESS_HPP

#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace util {

// Runs arguments[0] with the whole vector as its argv and returns everything
// it printed on standard output (standard error is inherited). Waits for the
// program to end; its exit status is ignored. Throws "Quorvane error: popen()
// failed" when the pipe cannot be made or the program cannot be started
// (including an empty vector).
std::string runCommand(const std::vector<std::string>& arguments);

// Runs `name -version` with its output sent to /dev/null; true when it exits
// with status 0. Never throws; a program that cannot be started gives false.
bool isExecutableAvailable(const std::string& name);

// A running child program with optional pipes to its standard input and from
// its standard output; its standard error is this process's. The pipe ends
// kept here are close-on-exec, so no other child inherits them (a child whose
// input is closed here sees its end at once). The child starts with an empty
// signal mask and the default SIGPIPE action.
//
// Threads: one thread may write the input while another reads the output;
// closing an end must not overlap a read or write on that same end.
class ChildProcess {
public:
    // Where the child's standard input comes from: this process's, or a pipe.
    enum class Input { inherit, pipe };
    // Where the child's standard output goes.
    enum class Output { inherit, pipe, discard };

    // The step that failed when a child could not be started.
    enum class StartStep { inputPipe, outputPipe, spawn };

    class StartError : public std::runtime_error {
    public:
        StartError(StartStep step, const std::string& what) : std::runtime_error(what), step_(step) {}
        StartStep step() const { return step_; }

    private:
        StartStep step_;
    };

    // Starts arguments[0] with the whole vector as its argv. A positive
    // `inputPipeBytes` asks for an input pipe holding at least that many
    // bytes (the system rounds up, and may refuse, keeping its default of
    // 64 KiB): writes of up to that size then return without waiting for the
    // child. Throws StartError when a pipe cannot be made or the program
    // cannot be started (also for an empty vector); nothing is left running
    // then.
    static std::unique_ptr<ChildProcess> start(
        const std::vector<std::string>& arguments, Input input, Output output, std::size_t inputPipeBytes = 0);

    // Closes both pipe ends and waits for the child to end (no time limit),
    // so no zombie is left behind.
    virtual ~ChildProcess();

    // Writes all `bytes` into the child's standard input, blocking while the
    // child does not read. False when that fails, e.g. the child has closed
    // its input or ended: the write then fails with EPIPE and the SIGPIPE it
    // raises is consumed on this thread, so the process goes on. False also
    // without an input pipe or after closeInput.
    virtual bool writeInput(const void* data, std::size_t bytes) = 0;
    // Closes the input pipe: the child reads the end of its input.
    virtual void closeInput() = 0;

    // Reads at most `bytes` of the child's standard output: the count read,
    // 0 at the end of its output, -1 on an error or without an output pipe.
    virtual long long readOutput(void* buffer, std::size_t bytes) = 0;
    // Closes this process's end of the output pipe.
    virtual void closeOutput() = 0;

    // Waits (no time limit) for the child to end and returns its wait status
    // (see waitpid); later calls return the same status.
    virtual int wait() = 0;
};

}  // namespace util

#endif
