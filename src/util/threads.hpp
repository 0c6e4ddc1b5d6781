// Naming and pinning the calling thread.
#ifndef QUORVANE_UTIL_THREADS_HPP
#define QUORVANE_UTIL_THREADS_HPP

#include <string>

namespace util {

// Names the calling thread for diagnostic tools. Linux keeps 15 bytes: a
// longer name is cut there (never inside a UTF-8 character). Nothing in the
// engine reads the name back.
void setThreadName(std::string name);

// Pins the calling thread to the comma-separated processor indices in `cpus`.
// An empty text does nothing. A piece that is not a number throws
// std::invalid_argument, one out of int range std::out_of_range (the standard
// library's stoi texts); an index the machine does not have, or a set the
// system refuses, throws "Quorvane error: x:278".
void setCpuAffinity(const std::string& cpus);

// Throws what setCpuAffinity would throw for the text itself (a bad piece, an
// index the machine does not have) without pinning anything, so a list can be
// checked on the thread that configures a worker rather than on the worker.
void checkCpuAffinity(const std::string& cpus);

}  // namespace util

#endif
