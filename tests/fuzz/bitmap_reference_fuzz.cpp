// A bitmap over caller memory with outside sizes, format and stride, then
// read through every accessor. The first 9 bytes give width and height (16
// bits each, signed), the format code and the stride (32 bits, signed); the
// rest are pixels, in a buffer that holds exactly the rows the stride and
// size describe. Refusals are standard exceptions (the engine's and OpenCV's).
#include <algorithm>
#include <cstring>
#include <exception>
#include <vector>

#include "fuzz_target.hpp"
#include "util/engine_bitmap.hpp"

namespace {

template <typename T>
T take(const std::uint8_t*& data, std::size_t& size) {
    T value{};
    const std::size_t n = std::min(size, sizeof(T));
    std::memcpy(&value, data, n);
    data += n;
    size -= n;
    return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const int width = take<std::int16_t>(data, size);
    const int height = take<std::int16_t>(data, size);
    const auto format = static_cast<quorvane::ColorFormat>(take<std::uint8_t>(data, size));
    const int stride = take<std::int32_t>(data, size);
    // Keep allocations small: the sizes matter, not the pixel count.
    if (width > 512 || height > 512 || stride > 1 << 16 || stride < -(1 << 16)) return 0;
    try {
        const int channels = util::colorFormatChannels(format);
        const std::size_t pixelBytes =
            static_cast<std::size_t>(channels) * util::dataTypeSize(util::colorFormatDataType(format));
        const std::size_t row = static_cast<std::size_t>(std::max(width, 0)) * pixelBytes;
        const std::size_t step = stride > 0 ? static_cast<std::size_t>(stride) : row;
        const std::size_t bytes = height > 0 ? step * static_cast<std::size_t>(height - 1) + row : 0;
        std::vector<std::uint8_t> pixels(std::max<std::size_t>(bytes, 1));
        std::memcpy(pixels.data(), data, std::min(size, pixels.size()));

        std::unique_ptr<quorvane::Bitmap> bitmap =
            quorvane::Bitmap::createReference(width, height, format, pixels.data(), stride);
        auto& engine = dynamic_cast<util::Bitmap&>(*bitmap);
        if (engine.empty()) return 0;
        bitmap->getColorFormat();
        const std::uint8_t* first = bitmap->getData();
        if (first != pixels.data()) __builtin_trap();
        std::unique_ptr<util::Bitmap> copy = engine.clone();
        if (copy->getWidth() != width || copy->getHeight() != height) __builtin_trap();
        for (const int x : {0, width / 2, width - 1, width}) {
            for (const int y : {0, height / 2, height - 1, height}) {
                engine.readUint16(x, y, 1);
                engine.contains(x, y);
            }
        }
        std::vector<std::uint8_t> png;
        if (static_cast<long>(width) * height <= 4096) engine.encodePng(png);
    } catch (const std::exception&) {
    }
    return 0;
}
