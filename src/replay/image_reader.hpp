// Frames from a folder of numbered PNG files ("%08zu.png" from 0), as a
// recording's frame folders hold them.
#ifndef QUORVANE_REPLAY_IMAGE_READER_HPP
#define QUORVANE_REPLAY_IMAGE_READER_HPP

#include <memory>
#include <string>

#include "replay/reader.hpp"

namespace odometry {

class ImageReader : public Reader {
public:
    // Reads the header of 00000000.png (throws "No such file <path>" when it
    // is missing). Its bit depth decides the decoding of every file: 8 bits
    // are served as 8-bit grey (GRAY, colour converted), 16 bits as GRAY16 in
    // host byte order; other depths report GRAY16 and fail to decode (an
    // internal check error). A file that does not load or decode prints
    // "load_file() error " or "decode() error " with a code and the reason on
    // standard output: at construction the reader stays closed, while reading
    // it ends the frames, as a missing file does (silently). A file whose
    // size differs from the first file's is refused the same way (the replay
    // is set up for the first size), and sizes beyond the replay's image
    // limits (replay/image_limits.hpp) are never allocated. The frame rate
    // is unknown.
    static std::unique_ptr<ImageReader> build(const std::string& folder);
};

}  // namespace odometry

#endif
