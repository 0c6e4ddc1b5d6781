/*
 * Reads a recording's data.jsonl one line per next call and hands each kept line to the line
 * parser, which fills the sample. The camera count is fixed at construction by probing camera
 * indices upward until one has no video or frame folder. scanFrameTimes opens its own stream, so
 * it leaves the position of next unchanged. rewind reopens the file and restarts the line
 * numbering used in warnings.
 */
#include "replay/input_jsonl.hpp"

#include <cmath>
#include <fstream>

#include "replay/find_recording_video.hpp"
#include "replay/json_fields.hpp"
#include "replay/jsonl_line_parser.hpp"
#include "util/error.hpp"
#include "util/files.hpp"

namespace odometry {
namespace {

using json_fields::Json;

// Reads up to the next line feed into `line`, dropping one carriage return
// before it; a line beyond `limit` bytes is read through but not kept
// (`tooLong`). False at the end of the stream when nothing was read.
bool readLine(std::istream& in, std::string& line, std::size_t limit, bool& tooLong) {
    line.clear();
    tooLong = false;
    // Bytes are read one at a time through the stream buffer, so an oversized line never takes
    // more memory than `limit`.
    std::streambuf* buffer = in.rdbuf();
    bool any = false;
    while (true) {
        const int c = buffer->sbumpc();
        if (c == std::char_traits<char>::eof()) {
            // Only a read that gets nothing marks the stream failed. A last line without a line
            // feed still returns true, and the call after it returns false.
            if (!any) in.setstate(std::ios::eofbit | std::ios::failbit);
            break;
        }
        any = true;
        if (c == '\n') break;
        // Bytes past `limit` are still consumed, so the next call starts at the following line.
        if (line.size() < limit) {
            line.push_back(static_cast<char>(c));
        } else {
            tooLong = true;
        }
    }
    // A CRLF line such as "{...}\r\n" comes back as "{...}".
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return any;
}

// "number" and "time" of a frame line; false when it is not JSON or holds
// them with the wrong type, or lacks one unless `required` (then it throws).
bool frameNumberAndTime(const std::string& line, bool required, int& number, double& time) {
    Json j;
    try {
        // Parse errors throw Json::exception, which is caught below and means the line is not read
        // as a frame line.
        j = Json::parse(line, nullptr, true, false);
        const bool hasNumber = json_fields::has(j, "number"), hasTime = json_fields::has(j, "time");
        // When not required, a line missing either field is simply not used. When required, a
        // missing field throws a recording error that is not one of the caught types and leaves
        // the function.
        if (!required && !(hasNumber && hasTime)) return false;
        if (!hasNumber) util::throwError("`frames` line does not contain field `number`.");
        if (!hasTime) util::throwError("`frames` line does not contain field `time`.");
        number = json_fields::integer(j["number"], "number");
        time = json_fields::number(j["time"], "time");
        return true;
    } catch (const Json::exception&) {
        return false;
    } catch (const json_fields::MalformedLine&) {
        return false;
    }
}

class InputJSONLImpl : public InputJSONL {
public:
    InputJSONLImpl(const std::string& folder, CommandLineParameters& parameters, bool recordingInit)
        : folder_(folder),
          jsonlPath_(util::joinPath(folder, "data.jsonl")),
          parser_(JsonlLineParser::build(folder, parameters, recordingInit, jsonlPath_)) {
        input_.open(jsonlPath_);
        if (!input_) util::throwError("Could not open %s.", jsonlPath_.c_str());
        bool isImageFolder = false;
        firstVideoPath_ = findRecordingVideo(folder_, 0, isImageFolder);
        // Without camera 0 no other camera is probed, so videoCount stays 0.
        if (firstVideoPath_.empty()) return;
        videoCount_ = 1;
        while (!findRecordingVideo(folder_, videoCount_, isImageFolder).empty()) ++videoCount_;
    }

    bool next(InputSample& sample) final {
        sample.clear();
        bool tooLong = false;
        if (!readLine(input_, line_, kMaxLineBytes, tooLong)) return false;
        ++lineNumber_;
        // A too-long line still counts toward the line number and returns true with a cleared
        // sample, so the stream goes on.
        if (tooLong) {
            util::warnf(
                "Skipped line %zu of %s: longer than %zu bytes", lineNumber_, jsonlPath_.c_str(), kMaxLineBytes);
            return true;
        }
        parser_->parse(line_, lineNumber_, sample);
        return true;
    }

    void rewind() final {
        // If the reopen fails, readLine finds no data on the next call and next returns false.
        input_.close();
        input_.clear();
        input_.open(jsonlPath_);
        lineNumber_ = 0;
    }

    std::string videoPath(int cameraIndex, bool& isImageFolder) final {
        return findRecordingVideo(folder_, cameraIndex, isImageFolder);
    }

    std::string path() final { return jsonlPath_; }

    int videoCount() final { return videoCount_; }

    bool scanFrameTimes(double& frameRate) final {
        frameRate = -1;
        std::ifstream file(jsonlPath_);
        std::string line, last;
        bool tooLong = false;
        int frameLines = 0;
        int secondNumber = 0;
        double secondTime = 0;
        while (readLine(file, line, kMaxLineBytes, tooLong)) {
            // A plain substring test picks out frame lines without parsing every line as JSON.
            if (tooLong || line.size() < 6 || line.find("frames") == std::string::npos) continue;
            // The second frame line counts only when it parses.
            if (frameLines == 1 && !frameNumberAndTime(line, true, secondNumber, secondTime)) continue;
            // The first frame line only adds to frameLines; its number and time are never read.
            ++frameLines;
            last = line;
        }
        if (frameLines == 0) util::warn("No frame data found in data.jsonl.");
        // Three frame lines are needed so that the second and the last are different lines.
        if (frameLines < 3) return false;
        int lastNumber = 0;
        double lastTime = 0;
        if (!frameNumberAndTime(last, false, lastNumber, lastTime)) return false;
        // Example: second line number 1 at 10.0 s, last line number 301 at 20.0 s give n = 300, t
        // = 10 and frameRate = 30. The difference is taken in long long so it cannot overflow int.
        const long long n = static_cast<long long>(lastNumber) - secondNumber;
        const double t = lastTime - secondTime;
        // Frame numbers that do not increase, or times that do not advance, give no rate.
        if (n < 1 || !(t > 0)) return false;
        frameRate = std::round(static_cast<double>(n) / t);
        return true;
    }

private:
    std::string folder_;
    std::string firstVideoPath_;
    std::string jsonlPath_;
    std::ifstream input_;
    std::string line_;
    std::size_t lineNumber_ = 0;
    std::unique_ptr<JsonlLineParser> parser_;
    int videoCount_ = 0;
};

}  // namespace

std::unique_ptr<InputJSONL> InputJSONL::build(
    const std::string& folder, CommandLineParameters& parameters, bool recordingInit) {
    return std::make_unique<InputJSONLImpl>(folder, parameters, recordingInit);
}

}  // namespace odometry
