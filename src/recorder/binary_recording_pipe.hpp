// One raw camera stream: the pixels of every frame appended to one file, no
// header or separator, and a JSON side file (the file's path plus ".json")
// describing them: {"fps":..,"height":..,"pixelFormat":..,"width":..}.
//
// The side file is written, whole or not at all, before the first frame, so
// that a recording cut short by a full disk still describes its frames; a
// frame is in the file whole or not at all.
#ifndef QUORVANE_RECORDER_BINARY_RECORDING_PIPE_HPP
#define QUORVANE_RECORDER_BINARY_RECORDING_PIPE_HPP

#include <cstdint>
#include <memory>
#include <string>

namespace recorder {

class BinaryRecordingPipe {
public:
    // Frames of width x height pixels of `bytesPerPixel` bytes; rows `stride`
    // bytes apart in the caller's images (0 or less: packed), always stored
    // packed. Nothing is opened before the first frame.
    static std::unique_ptr<BinaryRecordingPipe> build(const std::string& path, const std::string& pixelFormat,
        int width, int height, int bytesPerPixel, int fps, int stride);

    // Appends one frame; the first call writes the side file and creates (or
    // replaces) the file. False when the frame is not in the file: the
    // stream failed (failure() tells why) or its size is not positive.
    virtual bool write(const std::uint8_t* frame) = 0;
    // The first write failure ("<file>: <system error>"), empty while none;
    // from then on every frame is refused.
    virtual std::string failure() const = 0;
    // Closes the file; an error reported only now is a failure. Every later
    // frame is refused.
    virtual void close() = 0;
    // Closes the file.
    virtual ~BinaryRecordingPipe();
};

}  // namespace recorder

#endif
