// The raw video recorder: each camera stream's pixels go unencoded into
// <folder>/data.bin, data2.bin, ... with a JSON side file each.
#ifndef QUORVANE_RECORDER_BINARY_RECORDER_HPP
#define QUORVANE_RECORDER_BINARY_RECORDER_HPP

#include <memory>
#include <string>

#include "recorder/video_recorder.hpp"

namespace recorder {

// Pixel formats: depth GRAY "gray" (1 byte), depth GRAY16 "gray16le" (2);
// colour GRAY "gray" (1), RGB "rgb24" (3), RGBA "rgba" (4; the replay also
// reads the "rgb32" of older recordings as RGBA). Any other is refused on the stream's first image
// with "Unsupported recorder depth format <code>" or "Unsupported recorder
// color format <code>". Padded rows are stored packed.
std::unique_ptr<VideoRecorder> buildBinaryRecorder(const std::string& folder, bool depthOnly);

}  // namespace recorder

#endif
