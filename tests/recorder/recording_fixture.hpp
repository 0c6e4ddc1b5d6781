// Helpers of the recorder tests: temporary folders, reading videos back with
// ffprobe and ffmpeg, and a stand-in "ffmpeg" program put first on PATH for
// tests that need a child whose output is known byte for byte.
#ifndef QUORVANE_TESTS_RECORDER_RECORDING_FIXTURE_HPP
#define QUORVANE_TESTS_RECORDER_RECORDING_FIXTURE_HPP

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "common/child_processes.hpp"
#include "common/stand_in_program.hpp"
#include "common/temp_folder.hpp"
#include "util/process.hpp"

namespace test {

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

// A stand-in "ffmpeg" first on PATH for its lifetime.
class StandInFfmpeg : public StandInProgram {
public:
    explicit StandInFfmpeg(const std::string& body) : StandInProgram("ffmpeg", body) {}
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
