// Checks on the child processes a test started.
#ifndef QUORVANE_TESTS_COMMON_CHILD_PROCESSES_HPP
#define QUORVANE_TESTS_COMMON_CHILD_PROCESSES_HPP

#include <sys/wait.h>

#include <cerrno>

namespace test {

// True when this process has no child left, neither running nor a zombie.
inline bool noChildLeft() { return waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD; }

}  // namespace test

#endif
