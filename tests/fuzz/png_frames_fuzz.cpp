// PNG frame files as a recording's frame folders hold them: the header read
// alone, then the file decoded to both targets, once free and once required
// to have the size of a 64 x 48 first frame. Refusals are a false return
// with a reason; a crash, a sanitizer report or an allocation beyond
// libFuzzer's memory limit (a header naming a huge size, a chunk declaring
// gigabytes) is a finding.
#include <vector>

#include "fuzz_target.hpp"
#include "replay/png_decoder.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::vector<std::uint8_t> bytes(data, data + size);
    odometry::PngHeader header;
    std::string error;
    odometry::readPngHeader(bytes, header, error);
    odometry::PngHeader firstFrame;
    firstFrame.width = 64;
    firstFrame.height = 48;
    std::vector<std::uint8_t> pixels;
    for (odometry::PngTarget target : {odometry::PngTarget::rgba8, odometry::PngTarget::gray16}) {
        odometry::decodePng(bytes, target, pixels, header, error);
        odometry::decodePng(bytes, target, pixels, header, error, &firstFrame);
    }
    return 0;
}
