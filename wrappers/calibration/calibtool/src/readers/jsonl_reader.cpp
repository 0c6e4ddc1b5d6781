/*
 * Reads a JSON Lines recording and hands its sensor samples, camera frame groups and poses to the
 * reader's callbacks. read feeds each line to readLine and turns any JSON library exception or
 * BadLine thrown for that line into a skipped-line warning, so one bad line never ends the read;
 * it returns the number of lines skipped. readLine needs a numeric time, tries the line as a
 * sensor line first and otherwise as a frames line, then looks for poses. Callbacks fire as values
 * are read, so a line that fails late, such as a bad pose after a delivered sample, counts as
 * skipped after part of it was already delivered.
 */
#include "calibtool/readers/jsonl_reader.hpp"

#include <cmath>
#include <fstream>
#include <map>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "calibtool/readers/json_values.hpp"
#include "util/tool_error.hpp"

namespace quorvane {
namespace calibration {
namespace {

using Json = nlohmann::json;

// Skipped lines listed one by one; the rest are only counted.
constexpr std::size_t kListedBadLines = 10;
// Times in seconds whose nanoseconds fit in 64 bits.
constexpr double kLargestTime = 9.2e9;

// The JSON library's message without its "[json.exception...] " tag, and
// without "line 1, " (the parser sees one line at a time).
std::string jsonReason(const Json::exception& e) {
    std::string text = e.what();
    const std::size_t tag = text.find("] ");
    // For example, "[json.exception.type_error.302] type must be number, but is string" keeps only
    // "type must be number, but is string"; a message without the tag is left whole.
    if (text.rfind("[json.exception.", 0) == 0 && tag != std::string::npos) text.erase(0, tag + 2);
    const std::size_t line = text.find("line 1, ");
    if (line != std::string::npos) text.erase(line, 8);
    return text;
}

// An empty line also counts as blank, since it has no character outside the set.
bool isBlank(const std::string& line) { return line.find_first_not_of(" \t\r") == std::string::npos; }

// Whether the sensor line was one (gyroscope, accelerometer or another type).
bool readSensor(const JsonlReader& reader, const Json& line, double time) {
    // Returning false lets readLine try the line as a frames line.
    if (!line.contains("sensor") || !line["sensor"].contains("type")) return false;
    const Json& sensor = line["sensor"];
    const std::string type = sensor["type"].get<std::string>();
    const bool gyroscope = type == "gyroscope";
    // Other sensor types end here with true, so their lines are never read for frames and their
    // values are not checked.
    if (!gyroscope && type != "accelerometer") return true;
    const Json& values = sensor.at("values");
    if (!values.is_array()) throwJsonTypeError(values, "type must be array");
    // Fewer than three values throws out_of_range and the line is skipped; extra values are
    // ignored.
    const double x = jsonNumber(values.at(0)), y = jsonNumber(values.at(1)), z = jsonNumber(values.at(2));
    const auto& callback = gyroscope ? reader.onGyroscope : reader.onAccelerometer;
    // Without a callback the values are still checked, so a malformed sample still counts as a
    // skipped line.
    if (callback) callback(time, x, y, z);
    return true;
}

// The member `key` of `object` when present and not null.
bool optionalNumber(const Json& object, const char* key, double& out) {
    // A null member counts as absent and leaves out unchanged, so the frame keeps the value it
    // already had.
    if (!object.contains(key) || object[key].is_null()) return false;
    out = jsonNumber(object[key]);
    return true;
}

JsonlReader::FrameParameters frameEntry(const Json& entry, double time, std::int32_t number) {
    JsonlReader::FrameParameters frame;
    frame.time = time;
    frame.number = number;
    if (entry.contains("cameraParameters")) {
        const Json& p = entry["cameraParameters"];
        optionalNumber(p, "focalLengthX", frame.focalLengthX);
        optionalNumber(p, "focalLengthY", frame.focalLengthY);
        optionalNumber(p, "principalPointX", frame.principalPointX);
        optionalNumber(p, "principalPointY", frame.principalPointY);
        // A single focal length serves both axes when either is missing.
        if (!(frame.focalLengthX > 0 && frame.focalLengthY > 0) && p.contains("focalLength")) {
            frame.focalLengthX = frame.focalLengthY = jsonNumber(p["focalLength"]);
        }
    }
    // A missing cameraInd throws out_of_range, so the whole line is skipped.
    frame.cameraInd = jsonInteger(entry.at("cameraInd"));
    // missingBitmap must be a boolean; hasBitmap is its negation, and without the member it keeps
    // its default.
    if (entry.contains("missingBitmap")) frame.hasBitmap = !entry["missingBitmap"].get<bool>();
    return frame;
}

void readFrames(const JsonlReader& reader, const Json& line, double time) {
    std::int32_t number = -1;
    // The number is -1 when the line has no number or it is null.
    if (line.contains("number") && !line["number"].is_null()) number = jsonInteger(line["number"]);
    // By camera index; the first entry of an index wins.
    std::map<std::int32_t, JsonlReader::FrameParameters> byCamera;
    // Array elements, an object's values, or a single value.
    for (const Json& entry : line["frames"]) {
        JsonlReader::FrameParameters frame = frameEntry(entry, time, number);
        // emplace does not replace, so a later entry with the same cameraInd is dropped.
        byCamera.emplace(frame.cameraInd, frame);
    }
    if (byCamera.empty()) return;
    std::vector<JsonlReader::FrameParameters> frames;
    // The indices must be exactly 0 to n-1 for n distinct cameras. {0, 2} fails at i = 1 with
    // "cameraInd 1 is missing". {-1, 0} also fails at i = 1, but the message names the smallest
    // index: "cameraInd -1 is negative".
    for (std::int32_t i = 0; i < static_cast<std::int32_t>(byCamera.size()); ++i) {
        const auto found = byCamera.find(i);
        if (found == byCamera.end()) {
            const std::int32_t first = byCamera.begin()->first;
            throw JsonlReader::BadLine(first < 0 ? util::format("cameraInd %d is negative", first)
                                                 : util::format("cameraInd %d is missing", i));
        }
        frames.push_back(found->second);
    }
    // Frames reach the callback ordered by camera index; readLine calls this only when onFrames is
    // set.
    reader.onFrames(std::move(frames));
}

void readPoses(const JsonlReader& reader, const Json& line, double time, const std::string& poseName) {
    // groundTruth is read before pose, and one line can deliver both.
    for (const char* key : {"groundTruth", "pose"}) {
        if (!line.contains(key)) continue;
        const Json& pose = line[key];
        // The name filter applies only to "pose"; groundTruth is taken whatever its name.
        if (std::string(key) == "pose" && !poseName.empty()) {
            if (!pose.contains("name") || pose["name"] != Json(poseName)) continue;
        }
        // A pose that is not an object, or lacks position or orientation, is passed over without
        // an error, unlike a bad number inside it.
        if (!pose.is_object() || !pose.contains("position") || !pose.contains("orientation")) continue;
        const Json& q = pose["orientation"];
        const Json& p = pose["position"];
        JsonlReader::Pose out;
        out.time = time;
        // The quaternion is built in w, x, y, z order.
        out.orientation = {jsonNumber(q.at("w")), jsonNumber(q.at("x")), jsonNumber(q.at("y")), jsonNumber(q.at("z"))};
        out.position = {jsonNumber(p.at("x")), jsonNumber(p.at("y")), jsonNumber(p.at("z"))};
        reader.onPose(out);
    }
}

}  // namespace

std::size_t JsonlReader::read(const std::string& path, const std::string& poseName) const {
    std::ifstream file(path);
    // Any failure to open the file is reported as not found.
    if (!file) util::throwToolErrorMessage("data.jsonl file not found");
    std::string line;
    std::size_t number = 0, skipped = 0;
    while (std::getline(file, line)) {
        ++number;
        std::string reason;
        try {
            readLine(line, poseName);
        } catch (const Json::exception& e) {
            reason = jsonReason(e);
        } catch (const BadLine& e) {
            reason = e.what();
        }
        if (reason.empty()) continue;
        // Every bad line is counted, but only the first kListedBadLines get their own warning.
        if (++skipped <= kListedBadLines)
            util::warnf("Skipped line %zu of %s: %s", number, path.c_str(), reason.c_str());
    }
    if (skipped > 0) util::warnf("Skipped %zu unreadable lines of %s.", skipped, path.c_str());
    return skipped;
}

void JsonlReader::readLine(const std::string& text, const std::string& poseName) const {
    if (isBlank(text)) return;
    const Json line = Json::parse(text);
    // Lines that are not objects or have no time are ignored without counting as skipped.
    if (!line.is_object() || !line.contains("time")) return;
    const double time = jsonNumber(line["time"]);
    // A NaN time also fails this test; a time of 9.3e9 s, for example, throws BadLine.
    if (!(std::abs(time) < kLargestTime)) throw BadLine(util::format("time %g s is out of range", time));
    // Frames are read only from lines that are not sensor lines.
    if (!readSensor(*this, line, time) && line.contains("frames")) {
        // Without a frames callback the rest of the line is skipped.
        if (!onFrames) return;
        readFrames(*this, line, time);
    }
    // Poses are looked for on every timed line, sensor and frame lines included.
    if (onPose) readPoses(*this, line, time, poseName);
}

}  // namespace calibration
}  // namespace quorvane
