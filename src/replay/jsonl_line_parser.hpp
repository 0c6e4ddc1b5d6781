// One data.jsonl line into a replay sample: the line kinds of a recording
// folder, the keys each consumes, their defaults and what a bad line does.
//
// A line that is not JSON is skipped with the warnings "Failed to parse JSONL
// input: `LINE`" and "exception MESSAGE" (the message names the line
// number). A line that lacks a key its kind needs, or holds a value of the
// wrong type or a number that is not finite, is skipped with one warning
// naming the line number and the key. Either way the sample comes back
// cleared. Refused with an error (after a warning naming the line number):
// a frames line without "number", a camera index outside 0 to 4, an unknown
// "colorFormat" name and an unknown lidar model.
//
// Paths named by lines stay inside the recording folder: a lidar "dataFile"
// or a "descriptorPath" that leaves it is ignored with a warning.
#ifndef QUORVANE_REPLAY_JSONL_LINE_PARSER_HPP
#define QUORVANE_REPLAY_JSONL_LINE_PARSER_HPP

#include <cstddef>
#include <memory>
#include <string>

#include "parameters/command_line_parameters.hpp"
#include "replay/input_sample.hpp"

namespace odometry {

class JsonlLineParser {
public:
    // `folder` holds the lidar point files; `parameters` is kept by reference
    // and read while parsing (external-pose name, default VPS camera index,
    // the two VPS-pose flags, lidar time offset). "globalPose" lines are read
    // only with `recordingInit`. `source` names the file in warnings.
    static std::unique_ptr<JsonlLineParser> build(
        const std::string& folder, CommandLineParameters& parameters, bool recordingInit, const std::string& source);

    virtual ~JsonlLineParser() = default;

    // Clears `sample`, then fills it from `line` (without its line end).
    // `lineNumber` counts from 1 and only names the line in warnings.
    virtual void parse(const std::string& line, std::size_t lineNumber, InputSample& sample) = 0;
};

}  // namespace odometry

#endif
