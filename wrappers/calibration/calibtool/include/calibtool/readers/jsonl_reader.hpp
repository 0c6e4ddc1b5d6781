// The calibration tool's reader of a recording's data.jsonl: turns gyroscope
// and accelerometer lines, frames lines and ground-truth poses into calls of
// four callbacks, in file order, on the caller's thread. It keeps nothing but
// the file position and a count of the lines it skipped; other keys and
// kinds of lines are ignored.
//
// A line that cannot be used (not JSON, as the cut last line of a recorder
// that was stopped leaves it; a value of the wrong type or out of range;
// camera indices that are not 0 to n - 1) is skipped with the warning
// "Skipped line <n> of <path>: <reason>" (the first ten of them) and counted;
// the read goes on. Blank lines are ignored.
#ifndef QUORVANE_CALIBTOOL_READERS_JSONL_READER_HPP
#define QUORVANE_CALIBTOOL_READERS_JSONL_READER_HPP

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace quorvane {
namespace calibration {

class JsonlReader {
public:
    // Thrown for a line that cannot be used; a callback throws it to have
    // its line skipped and counted too (before it changed anything).
    class BadLine : public std::runtime_error {
    public:
        using std::runtime_error::runtime_error;
    };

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
    // throw BadLine (its line is skipped) or anything else (the read ends).
    std::function<void(double time, double x, double y, double z)> onGyroscope;
    std::function<void(double time, double x, double y, double z)> onAccelerometer;
    // Entry i has cameraInd i.
    std::function<void(std::vector<FrameParameters>)> onFrames;
    std::function<void(Pose)> onPose;

    // Reads the file at `path` line by line and returns the number of lines
    // skipped (after the warning "Skipped <k> unreadable lines of <path>."
    // when there were any). `poseName`, when not empty, keeps only "pose"
    // objects whose "name" equals it ("groundTruth" objects always pass).
    // Fails with the tool's error "data.jsonl file not found" when the file
    // cannot be opened. A line's "time" must lie within ±9.2e9 s (nanoseconds
    // in 64 bits). Exceptions of the callbacks other than BadLine end the
    // read.
    std::size_t read(const std::string& path, const std::string& poseName) const;

private:
    void readLine(const std::string& line, const std::string& poseName) const;
};

}  // namespace calibration
}  // namespace quorvane

#endif
