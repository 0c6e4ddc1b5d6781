/*
 * Counts what a recording's data.jsonl holds without replaying it. Each line is parsed as JSON on
 * its own. Lines that parse and carry a numeric "time" set the time span. Those with "frames", or
 * with a gyroscope "sensor", are counted. describe() puts the counts into one sentence.
 */
#include "evaluation/recording_summary.hpp"

#include <fstream>

#include <nlohmann/json.hpp>

#include "util/error.hpp"
#include "util/files.hpp"

namespace evaluation {

std::string RecordingSummary::describe() const {
    return util::format(
        "%d lines: %d frame sets and %d IMU samples over %.2f s", lines, frameLines, imuSamples, lastTime - firstTime);
}

RecordingSummary summarizeRecording(const std::string& folder) {
    const std::string path = util::joinPath(folder, "data.jsonl");
    std::ifstream file(path, std::ios::binary);
    if (!file) util::throwError("cannot read %s", path.c_str());
    RecordingSummary summary;
    bool anyTime = false;
    std::string line;
    while (std::getline(file, line)) {
        ++summary.lines;
        // Empty lines, and a lone carriage return left by CRLF endings, count as lines but leave
        // cutOff as it was, so a trailing newline cannot hide a cut.
        if (line.empty() || line == "\r") continue;
        const nlohmann::json entry = nlohmann::json::parse(line, nullptr, false);
        // Only the last line can tell a cut: one that does not parse.
        summary.cutOff = entry.is_discarded();
        if (!entry.is_object()) continue;
        const auto time = entry.find("time");
        // A line without a numeric "time", such as a header, adds to `lines` only; a frame or
        // gyroscope line must carry one to be counted.
        if (time == entry.end() || !time->is_number()) continue;
        if (!anyTime) summary.firstTime = time->get<double>();
        summary.lastTime = time->get<double>();
        anyTime = true;
        if (entry.contains("frames")) {
            ++summary.frameLines;
            summary.lastFrameTime = summary.lastTime;
        }
        const auto sensor = entry.find("sensor");
        if (sensor != entry.end() && sensor->is_object() && sensor->value("type", "") == "gyroscope") {
            ++summary.imuSamples;
        }
    }
    return summary;
}

}  // namespace evaluation
