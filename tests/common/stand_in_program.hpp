// Tests of the external programs the engine starts (ffmpeg, ffprobe): their
// requirement, a PATH setting for a scope and stand-in programs put first on
// PATH where a test needs a child whose output is known byte for byte.
#ifndef QUORVANE_TESTS_COMMON_STAND_IN_PROGRAM_HPP
#define QUORVANE_TESTS_COMMON_STAND_IN_PROGRAM_HPP

#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "common/temp_folder.hpp"
#include "common/test_data.hpp"
#include "util/process.hpp"

namespace test {

// Ends the test (skip, or failure under scripts/test) without ffmpeg and ffprobe.
#define QUORVANE_REQUIRE_FFMPEG() \
    QUORVANE_REQUIRE_TEST_DATA( \
        util::isExecutableAvailable("ffmpeg") && util::isExecutableAvailable("ffprobe"), "ffmpeg and ffprobe")

// Sets PATH for its lifetime. Tests run one at a time per process, so
// changing PATH is safe here.
class ScopedPath {
public:
    explicit ScopedPath(const std::string& value) {
        const char* path = std::getenv("PATH");
        previous_ = path != nullptr ? path : "";
        setenv("PATH", value.c_str(), 1);
    }
    ~ScopedPath() { setenv("PATH", previous_.c_str(), 1); }
    ScopedPath(const ScopedPath&) = delete;
    ScopedPath& operator=(const ScopedPath&) = delete;

private:
    std::string previous_;
};

// Puts a folder holding an executable `name` (a shell script with `body`)
// first on PATH for its lifetime. The script answers "-version" with exit
// status 0 and finds its own folder in $d.
class StandInProgram {
public:
    StandInProgram(const std::string& name, const std::string& body)
        : path_(folder_.path() + ":" + std::getenv("PATH")) {
        const std::string script =
            folder_.write(name, "#!/bin/sh\n[ \"$1\" = -version ] && exit 0\nd=$(dirname \"$0\")\n" + body + "\n");
        chmod(script.c_str(), 0755);
    }
    StandInProgram(const StandInProgram&) = delete;
    StandInProgram& operator=(const StandInProgram&) = delete;

    // A file beside the program.
    std::string operator/(const std::string& name) const { return folder_ / name; }

private:
    TempFolder folder_;
    ScopedPath path_;
};

}  // namespace test

#endif
