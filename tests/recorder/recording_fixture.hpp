// Helpers of the recorder tests: temporary folders, reading videos back with
// ffprobe and ffmpeg, and a stand-in "ffmpeg" program put first on PATH for
// tests that need a child whose output is known byte for byte.
#ifndef QUORVANE_TESTS_RECORDER_RECORDING_FIXTURE_HPP
#define QUORVANE_TESTS_RECORDER_RECORDING_FIXTURE_HPP

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "common/test_data.hpp"
#include "util/process.hpp"

namespace test {

// A fresh folder under the test temp folder, removed with its content.
class TempFolder {
public:
    TempFolder() {
        std::string pattern = testing::TempDir() + "quorvane_recorder_XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TempFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

inline std::string readFileBytes(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream content;
    content << file.rdbuf();
    return content.str();
}

inline bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// True when this process has no child left, neither running nor a zombie.
inline bool noChildLeft() { return waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD; }

// Ends the test (skip, or failure under scripts/test) without ffmpeg and ffprobe.
#define QUORVANE_REQUIRE_FFMPEG() \
    QUORVANE_REQUIRE_TEST_DATA( \
        util::isExecutableAvailable("ffmpeg") && util::isExecutableAvailable("ffprobe"), "ffmpeg and ffprobe")

// What ffprobe reports of a video's first stream, frames counted by decoding:
// codec_name, pix_fmt, width, height and nb_read_frames.
inline std::map<std::string, std::string> probeVideo(const std::string& path) {
    const std::string text =
        util::runCommand({"ffprobe", "-v", "error", "-select_streams", "v:0", "-count_frames", "-show_entries",
            "stream=codec_name,pix_fmt,width,height,nb_read_frames", "-of", "default=noprint_wrappers=1", path});
    std::map<std::string, std::string> fields;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        const std::size_t equals = line.find('=');
        if (equals != std::string::npos) fields[line.substr(0, equals)] = line.substr(equals + 1);
    }
    return fields;
}

// Every frame of the video decoded by ffmpeg into packed pixels of `pixelFormat`.
inline std::string decodeVideo(const std::string& path, const std::string& pixelFormat) {
    return util::runCommand({"ffmpeg", "-v", "error", "-i", path, "-f", "rawvideo", "-pix_fmt", pixelFormat, "-"});
}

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
    const std::string& previous() const { return previous_; }

private:
    std::string previous_;
};

// Puts a folder holding an executable "ffmpeg" (a shell script with `body`)
// first on PATH for its lifetime. The script answers "-version" with exit
// status 0 and finds its own folder in $d.
class StandInFfmpeg {
public:
    explicit StandInFfmpeg(const std::string& body) : path_(folder_.path() + ":" + std::getenv("PATH")) {
        const std::string script = folder_ / "ffmpeg";
        std::ofstream(script) << "#!/bin/sh\n[ \"$1\" = -version ] && exit 0\nd=$(dirname \"$0\")\n" << body << "\n";
        chmod(script.c_str(), 0755);
    }
    StandInFfmpeg(const StandInFfmpeg&) = delete;
    StandInFfmpeg& operator=(const StandInFfmpeg&) = delete;

    std::string operator/(const std::string& name) const { return folder_ / name; }

private:
    TempFolder folder_;
    ScopedPath path_;
};

// A named pipe; reading it blocks until a writer has opened it.
inline std::string makeFifo(const std::string& path) {
    if (mkfifo(path.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
    return path;
}

// Opens the named pipe for reading (waiting for a writer) and reads it to its end.
inline std::string readFifo(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) return "";
    std::string content;
    char buffer[65536];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof(buffer))) > 0) content.append(buffer, static_cast<std::size_t>(n));
    close(fd);
    return content;
}

// Counts the occurrences of `piece` in `text`.
inline int countOf(const std::string& text, const std::string& piece) {
    int count = 0;
    for (std::size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + piece.size())) {
        ++count;
    }
    return count;
}

}  // namespace test

#endif
