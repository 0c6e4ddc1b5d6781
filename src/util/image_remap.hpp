// Resampling of images through a pixel mapping that is evaluated once.
//
// build() asks the mapping function, for every target pixel, which source
// position it shows and stores the answer as a table entry: a source pixel
// and, in bilinear mode, four byte weights that add up to 255 (each the exact
// bilinear weight rounded to nearest). apply() then resamples any number of
// images of the source size by table look-up, rounding to the nearest value.
#ifndef QUORVANE_UTIL_IMAGE_REMAP_HPP
#define QUORVANE_UTIL_IMAGE_REMAP_HPP

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

namespace util {

class ImageRemap {
public:
    // Source position shown by a target pixel, in source pixels.
    struct Point {
        float x;
        float y;
    };
    // (target x, target y) -> source position.
    using Mapping = std::function<Point(int, int)>;
    // The same for a whole target row: (target y, xy) writes the source x and
    // y of target pixel (x, y) to xy[2 x] and xy[2 x + 1], for every target x.
    // Lets a caller compute a row in one pass.
    using RowMapping = std::function<void(int, float*)>;

    // Largest source or target side; the table stores coordinates in 16 bits
    // and reserves 65535 for "no source".
    static constexpr int kMaxSide = 65535;

    // Stores the sizes and the mode and fills the table; may be called again
    // to rebuild. With halfPixelCenters false, pixel (i, j) covers
    // [i, i + 1) x [j, j + 1) for nearest sampling, and its value sits at
    // (i, j) for bilinear sampling; true shifts both conventions by half a
    // pixel. Throws "Quorvane error: Source image is too large (WxH).
    // Maximum=65535" and then the same for the target.
    virtual void build(int sourceWidth, int sourceHeight, int targetWidth, int targetHeight, const Mapping& mapping,
        bool bilinear, bool halfPixelCenters) = 0;
    // build() with a row mapping, called once per target row in order.
    virtual void buildRows(int sourceWidth, int sourceHeight, int targetWidth, int targetHeight,
        const RowMapping& mapping, bool bilinear, bool halfPixelCenters) = 0;

    virtual ~ImageRemap();

    // Writes targetWidth x targetHeight pixels of `channels` x
    // `bytesPerChannel` bytes; every byte of a pixel is resampled as its own
    // 8-bit channel. Both buffers have packed rows. `outValid` (optional, one
    // byte per target pixel) receives 1 where the pixel has a source, else 0;
    // `inValid` (optional, one byte per source pixel, packed rows of the
    // source width) marks usable source pixels. A target pixel without a
    // usable source is 0. A bilinear value is sum(w * v) / 255 rounded to the
    // nearest integer, over the neighbours that have a weight and are usable;
    // masked neighbours are not compensated for.
    // Throws "Quorvane error: x:232" for bilinear mode with more than one byte
    // per channel and "Quorvane error: unsupported bytes per pixel" for pixels
    // of other than 1 to 4 bytes.
    virtual void apply(const std::uint8_t* source, int channels, int bytesPerChannel, std::uint8_t* target,
        std::uint8_t* outValid = nullptr, const std::uint8_t* inValid = nullptr) const;

    // The same with explicit row strides in bytes (0 = packed), for images
    // that live in padded memory. Throws "Quorvane error: Row stride N is
    // shorter than a row of M bytes" for a stride that does not hold a row.
    virtual void applyStrided(const std::uint8_t* source, std::size_t sourceStride, int channels, int bytesPerChannel,
        std::uint8_t* target, std::size_t targetStride, std::uint8_t* outValid = nullptr,
        const std::uint8_t* inValid = nullptr) const = 0;

    virtual int sourceWidth() const = 0;
    virtual int sourceHeight() const = 0;
    virtual int targetWidth() const = 0;
    virtual int targetHeight() const = 0;
    virtual bool isBilinear() const = 0;

    // A new remap on which build() has run.
    static std::unique_ptr<ImageRemap> create(int sourceWidth, int sourceHeight, int targetWidth, int targetHeight,
        const Mapping& mapping, bool bilinear, bool halfPixelCenters);
    // A new remap on which buildRows() has run.
    static std::unique_ptr<ImageRemap> createFromRows(int sourceWidth, int sourceHeight, int targetWidth,
        int targetHeight, const RowMapping& mapping, bool bilinear, bool halfPixelCenters);
};

}  // namespace util

#endif
