// A recorder writing into a fresh folder, and data.jsonl read back line by
// line once the recorder is gone (its destruction writes every queued line).
#ifndef QUORVANE_TESTS_RECORDER_JSONL_FIXTURE_HPP
#define QUORVANE_TESTS_RECORDER_JSONL_FIXTURE_HPP

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "parameters/parameters.hpp"
#include "recorder/cpu_recorder.hpp"
#include "recorder/recorder.hpp"
#include "recorder/recorder_impl.hpp"
#include "recorder/recording_fixture.hpp"

namespace test {

// Raw image files instead of ffmpeg videos, so frame tests need no ffmpeg;
// the lines do not depend on the kind of video.
inline odometry::Parameters rawRecordingParameters() {
    odometry::Parameters parameters;
    parameters.odometry.rawRecording = true;
    return parameters;
}

inline std::vector<std::string> readLines(const std::string& path) {
    std::ifstream file(path);
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(file, line)) lines.push_back(line);
    return lines;
}

class Recording {
public:
    explicit Recording(const odometry::Parameters& parameters = rawRecordingParameters(),
        std::unique_ptr<recorder::CpuRecorder> cpuRecorder = nullptr)
        : recorder_(std::make_unique<recorder::RecorderImpl>(
              folder_.path(), parameters, "data.jsonl", std::move(cpuRecorder))) {}

    recorder::RecorderImpl& operator*() { return *recorder_; }
    recorder::RecorderImpl* operator->() { return recorder_.get(); }
    const TempFolder& folder() const { return folder_; }

    // Destroys the recorder and returns every line of data.jsonl.
    std::vector<std::string> finish() {
        recorder_.reset();
        return readLines(folder_ / "data.jsonl");
    }
    // The lines after the header.
    std::vector<std::string> finishBody() {
        std::vector<std::string> lines = finish();
        if (!lines.empty()) lines.erase(lines.begin());
        return lines;
    }

private:
    TempFolder folder_;
    std::unique_ptr<recorder::RecorderImpl> recorder_;
};

}  // namespace test

#endif
