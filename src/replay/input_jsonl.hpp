// The source of the replay's input chain: a recording folder's data.jsonl,
// read one line per sample (the line kinds are those of JsonlLineParser).
#ifndef QUORVANE_REPLAY_INPUT_JSONL_HPP
#define QUORVANE_REPLAY_INPUT_JSONL_HPP

#include <memory>
#include <string>

#include "parameters/command_line_parameters.hpp"
#include "replay/input_filter.hpp"

namespace odometry {

class InputJSONL : public InputI {
public:
    // Opens <folder>/data.jsonl and counts the cameras with a video or frame
    // folder. `parameters` is kept by reference and read while lines are
    // parsed; "globalPose" lines are read only with `recordingInit`. Throws
    // "Quorvane error: Could not open <path>." when data.jsonl does not open.
    static std::unique_ptr<InputJSONL> build(
        const std::string& folder, CommandLineParameters& parameters, bool recordingInit);

    // Lines longer than this are skipped with a warning.
    static constexpr std::size_t kMaxLineBytes = std::size_t{64} << 20;

    // next: false only at the end of the file; every line read gives true,
    // also a line that was skipped (the sample then comes back cleared).
    // rewind: reopens data.jsonl at its first line (when it does not open,
    // the next call of next returns false).
    //
    // scanFrameTimes reads data.jsonl afresh: frame lines are lines of at
    // least 6 characters containing "frames"; with n the frame-number and t
    // the time difference of the last and the second frame line (the first
    // may be late), frameRate = round(n / t). False without a third frame
    // line (with "No frame data found in data.jsonl." when there is none),
    // when the last one does not parse or n < 1 or t <= 0. Throws "`frames`
    // line does not contain field `number`." or "... field `time`." when the
    // second frame line lacks one.
};

}  // namespace odometry

#endif
