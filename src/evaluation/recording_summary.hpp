// What a recording folder's data.jsonl holds, read without replaying it: for
// the main program to say how much of a recording it could replay.
#ifndef QUORVANE_EVALUATION_RECORDING_SUMMARY_HPP
#define QUORVANE_EVALUATION_RECORDING_SUMMARY_HPP

#include <string>

namespace evaluation {

struct RecordingSummary {
    int lines = 0;       // every line, the header and a cut-off last line included
    int frameLines = 0;  // lines with "frames" that parse
    int imuSamples = 0;  // gyroscope lines
    // The first and the last "time" of the lines that parse (s); both 0
    // without any.
    double firstTime = 0;
    double lastTime = 0;
    double lastFrameTime = 0;  // of the last frame line; 0 without any
    // The last line (empty ones aside) is not JSON: cut off, as when the
    // recording stopped mid-line or the file was copied in part.
    bool cutOff = false;

    // "412 lines: 80 frame sets and 330 IMU samples over 3.95 s".
    std::string describe() const;
};

// Reads FOLDER/data.jsonl. Throws std::runtime_error naming the file when it
// cannot be read.
RecordingSummary summarizeRecording(const std::string& folder);

}  // namespace evaluation

#endif
