// A raw video's size description (data.bin.json): width, height, frame rate
// and pixel format. Its one documented refusal is a std::runtime_error
// "Quorvane error: ..." naming the file (text that is not JSON and numbers
// beyond double's range included); any other exception escaping the parser
// (the JSON library's own) is a finding, and so is a description it accepts
// with a size or rate beyond the replay's limits.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "fuzz_target.hpp"
#include "replay/ffmpeg_reader.hpp"
#include "replay/image_limits.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        const odometry::FFMpegReader::RawVideoDescription description =
            odometry::FFMpegReader::parseRawDescription(fuzz::text(data, size), "data.bin.json");
        const bool sized = description.width < 1 || description.height < 1 ||
            odometry::isDecodableImageSize(description.width, description.height);
        if (!sized || !(description.fps >= 0 && description.fps <= 1e6)) std::abort();
    } catch (const std::runtime_error& e) {
        if (std::strncmp(e.what(), "Quorvane error: ", 16) != 0) throw;
    }
    return 0;
}
