// One raw camera stream: the pixels of every frame appended to one file, no
// header or separator, and at the end a JSON side file (the file's path plus
// ".json") describing them: {"fps":..,"height":..,"pixelFormat":..,"width":..}.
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

    // Appends one frame; the first call creates (or replaces) the file. A file
    // that cannot be opened swallows the frames without a message.
    virtual void write(const std::uint8_t* frame) = 0;
    // Closes the file and, when a frame came, writes the side file.
    virtual ~BinaryRecordingPipe();
};

}  // namespace recorder

#endif
