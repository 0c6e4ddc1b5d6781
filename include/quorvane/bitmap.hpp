// The image type of the exported interface.
#ifndef QUORVANE_BITMAP_HPP
#define QUORVANE_BITMAP_HPP

#include <cstdint>
#include <memory>

#include <opencv2/core/mat.hpp>

#include <quorvane/types.hpp>

namespace quorvane {

// A two-dimensional image in one of the formats of ColorFormat (every code but
// NONE, RGBA_EXTERNAL_OES and H264). Either owns its pixels or views memory
// that the caller owns. Used by one thread at a time.
//
// The colour format reported back follows from the element type and channel
// count alone: a bitmap created as BGR reports RGB and one created as BGRA
// reports RGBA.
class Bitmap {
public:
    virtual ~Bitmap();

    virtual int getWidth() const = 0;
    virtual int getHeight() const = 0;
    virtual ColorFormat getColorFormat() const = 0;
    // The first pixel. Throws "Quorvane error: x:205" on a bitmap without pixels.
    virtual const std::uint8_t* getData() const = 0;
    // The first pixel, writable. Throws "Quorvane error: x:210" without pixels.
    virtual std::uint8_t* getMutableData() = 0;

    // A bitmap with its own packed, uninitialised pixel buffer. Throws
    // "Quorvane error: unsupported colorFormat" for a format a bitmap cannot hold.
    static std::unique_ptr<Bitmap> create(int width, int height, ColorFormat format);

    // A bitmap sharing the pixels of `mat` (the header is copied, the pixels
    // are not). If `mat` owns its buffer, the bitmap keeps it alive.
    static std::unique_ptr<Bitmap> createReference(cv::Mat& mat);

    // A bitmap over caller memory: nothing is copied or freed, and the caller
    // keeps `data` alive while the bitmap is used. `stride` is the distance in
    // bytes between rows; 0 or less means packed rows.
    static std::unique_ptr<Bitmap> createReference(
        int width, int height, ColorFormat format, std::uint8_t* data, int stride);

    // A matrix header over the bitmap's pixels with its real row stride,
    // valid while the bitmap keeps them. With `convertToBgr`, an RGB or RGBA
    // bitmap is returned as a new, converted BGR or BGRA matrix instead.
    // Throws "Quorvane error: x:210" on a bitmap without pixels.
    cv::Mat asOpenCV(bool convertToBgr);
};

}  // namespace quorvane

#endif
