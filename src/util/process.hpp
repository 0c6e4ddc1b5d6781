// Running external programs. Programs start without a shell, from an argument
// vector (found on PATH unless the name holds a '/'), so no argument is ever
// interpreted: spaces, quotes and "$(...)" reach the program literally.
#ifndef QUORVANE_UTIL_PROCESS_HPP
#define QUORVANE_UTIL_PROCESS_HPP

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

}  // namespace util

#endif
