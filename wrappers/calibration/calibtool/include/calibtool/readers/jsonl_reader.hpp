// The calibration tool's reader of a recording's data.jsonl: turns gyroscope
// and accelerometer lines, frames lines and ground-truth poses into calls of
// four callbacks, in file order, on the caller's thread. It keeps nothing but
// the file position; other keys and kinds of lines are ignored.
#ifndef QUORVANE_CALIBTOOL_READERS_JSONL_READER_HPP
#define QUORVANE_CALIBTOOL_READERS_JSONL_READER_HPP

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace quorvane {
namespace calibration {

class JsonlReader {
public:
    // One camera's entry of a frames line.
    struct FrameParameters {
        double time = 0;  // the line's "time", seconds
        // From the entry's "cameraParameters"; -1 when absent.
        double focalLengthX = -1, focalLengthY = -1, principalPointX = -1, principalPointY = -1;
        std::int32_t number = -1;  // the line's "number"
        bool hasBitmap = true;     // not "missingBitmap"
        std::int32_t cameraInd = 0;
    };

    struct Pose {
        double time = 0;
        std::array<double, 4> orientation{};  // w, x, y, z
        std::array<double, 3> position{};
    };

    // An empty callback disables the kind of line it serves. A callback may
    // throw, which ends the read.
    std::function<void(double time, double x, double y, double z)> onGyroscope;
    std::function<void(double time, double x, double y, double z)> onAccelerometer;
    // Entry i has cameraInd i.
    std::function<void(std::vector<FrameParameters>)> onFrames;
    std::function<void(Pose)> onPose;

    // Reads the file at `path` line by line. `poseName`, when not empty,
    // keeps only "pose" objects whose "name" equals it ("groundTruth"
    // objects always pass). Fails with the tool's error "data.jsonl file not
    // found" when the file cannot be opened; a line that is not JSON (an
    // empty one too) ends the read with the JSON library's parse error, a
    // value of the wrong type with its type error, camera indices that are
    // not 0 to n - 1 and a "values" array shorter than three with
    // std::out_of_range.
    void read(const std::string& path, const std::string& poseName) const;

private:
    void readLine(const std::string& line, const std::string& poseName) const;
};

}  // namespace calibration
}  // namespace quorvane

#endif
