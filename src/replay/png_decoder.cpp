#include "replay/png_decoder.hpp"

#include <png.h>

#include <cstring>
#include <string>

#include "replay/image_limits.hpp"

namespace odometry {
namespace {

// Memory source of libpng's reads.
struct Source {
    const std::vector<std::uint8_t>* bytes;
    std::size_t position;
};

void readBytes(png_structp png, png_bytep out, png_size_t length) {
    auto* source = static_cast<Source*>(png_get_io_ptr(png));
    if (length > source->bytes->size() - source->position) png_error(png, "unexpected end of file");
    std::memcpy(out, source->bytes->data() + source->position, length);
    source->position += length;
}

void storeError(png_structp png, png_const_charp message) {
    auto* error = static_cast<std::string*>(png_get_error_ptr(png));
    *error = message;
    png_longjmp(png, 1);
}

void ignoreWarning(png_structp, png_const_charp) {}

bool hostIsLittleEndian() {
    const std::uint16_t one = 1;
    std::uint8_t first;
    std::memcpy(&first, &one, 1);
    return first == 1;
}

void setTransforms(png_structp png, png_infop info, PngTarget target) {
    const int colorType = png_get_color_type(png, info);
    const int bitDepth = png_get_bit_depth(png, info);
    png_set_expand(png);  // palette to RGB, grey below 8 bits to 8, transparency to alpha
    if (target == PngTarget::rgba8) {
        png_set_strip_16(png);
        if (!(colorType & PNG_COLOR_MASK_COLOR)) png_set_gray_to_rgb(png);
        png_set_filler(png, 0xff, PNG_FILLER_AFTER);
        return;
    }
    if (bitDepth < 16) png_set_expand_16(png);
    if (colorType & (PNG_COLOR_MASK_COLOR | PNG_COLOR_MASK_PALETTE)) {
        png_set_rgb_to_gray_fixed(png, 1, -1, -1);
    }
    png_set_strip_alpha(png);
    if (hostIsLittleEndian()) png_set_swap(png);
}

// libpng's own defaults, set here so that they hold whatever the library
// was built with: the largest ancillary chunk it allocates and the
// ancillary chunks it keeps.
constexpr png_alloc_size_t kMaxChunkBytes = 8000000;
constexpr png_uint_32 kMaxKeptChunks = 1000;

// Ancillary chunks whose readers allocate the length the chunk declares.
// libpng (1.6.39) reports a length beyond the chunk limit only as a benign
// error and then reads the chunk anyway, so a 41-byte file declaring a
// 2 GiB sPLT chunk asks for 2 GiB at once. None of them changes the pixels
// (text, palettes suggested for display, calibration and placement notes,
// Exif), so they are skipped unread, whatever their length. The chunks that
// do (tRNS, gAMA, sRGB, iCCP, cHRM, sBIT) are read as before.
constexpr png_byte kSkippedChunks[] = "sPLT\0tEXt\0zTXt\0iTXt\0pCAL\0sCAL\0eXIf";
constexpr int kSkippedChunkCount = 7;

// The reason a header of this size is refused, or empty.
std::string sizeRefusal(const PngHeader& header, const PngHeader* requiredSize) {
    if (!isDecodableImageSize(header.width, header.height)) {
        return "image size " + std::to_string(header.width) + "x" + std::to_string(header.height) +
            " is beyond the replay's image limits";
    }
    if (requiredSize && (header.width != requiredSize->width || header.height != requiredSize->height)) {
        return "image size " + std::to_string(header.width) + "x" + std::to_string(header.height) +
            " differs from the first frame's " + std::to_string(requiredSize->width) + "x" +
            std::to_string(requiredSize->height);
    }
    return "";
}

// Decodes with libpng (the header only without a target). Objects changed
// after setjmp live in the caller's frame, which libpng's longjmp leaves
// intact.
bool run(const std::vector<std::uint8_t>& bytes, const PngTarget* target, std::vector<std::uint8_t>* pixels,
    std::vector<png_bytep>& rows, PngHeader& header, std::string& error, const PngHeader* requiredSize) {
    if (bytes.size() < 8 || png_sig_cmp(bytes.data(), 0, 8) != 0) {
        error = "not a PNG file";
        return false;
    }
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &error, storeError, ignoreWarning);
    if (png == nullptr) {
        error = "out of memory";
        return false;
    }
    png_infop info = png_create_info_struct(png);
    Source source{&bytes, 0};
    if (info == nullptr || setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, info != nullptr ? &info : nullptr, nullptr);
        if (error.empty()) error = "out of memory";
        return false;
    }
    png_set_user_limits(png, kMaxImageSide, kMaxImageSide);
    png_set_chunk_malloc_max(png, kMaxChunkBytes);
    png_set_chunk_cache_max(png, kMaxKeptChunks);
    png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, kSkippedChunks, kSkippedChunkCount);
    png_set_read_fn(png, &source, readBytes);
    png_read_info(png, info);
    header.width = static_cast<int>(png_get_image_width(png, info));
    header.height = static_cast<int>(png_get_image_height(png, info));
    header.bitDepth = png_get_bit_depth(png, info);
    error = sizeRefusal(header, requiredSize);
    if (!error.empty()) {
        png_destroy_read_struct(&png, &info, nullptr);
        return false;
    }
    if (target != nullptr) {
        setTransforms(png, info, *target);
        png_read_update_info(png, info);
        const std::size_t rowBytes = png_get_rowbytes(png, info);
        pixels->resize(rowBytes * static_cast<std::size_t>(header.height));
        rows.resize(static_cast<std::size_t>(header.height));
        for (std::size_t y = 0; y < rows.size(); ++y) rows[y] = pixels->data() + y * rowBytes;
        png_read_image(png, rows.data());
        png_read_end(png, nullptr);
    }
    png_destroy_read_struct(&png, &info, nullptr);
    return true;
}

}  // namespace

bool readPngHeader(const std::vector<std::uint8_t>& bytes, PngHeader& header, std::string& error) {
    std::vector<png_bytep> rows;
    return run(bytes, nullptr, nullptr, rows, header, error, nullptr);
}

bool decodePng(const std::vector<std::uint8_t>& bytes, PngTarget target, std::vector<std::uint8_t>& pixels,
    PngHeader& header, std::string& error, const PngHeader* requiredSize) {
    std::vector<png_bytep> rows;
    return run(bytes, &target, &pixels, rows, header, error, requiredSize);
}

}  // namespace odometry
