// The engine's image type: the public bitmap widened with element types,
// strides, bounds-checked reads and PNG encoding.
//
// A bitmap is one OpenCV matrix (rows = height, columns = width, 1 to 4
// channels). It owns a reference-counted buffer or views caller memory with an
// explicit row stride; every reader goes through that stride. Colour format,
// element type and stride are always derived from the matrix.
#ifndef QUORVANE_UTIL_ENGINE_BITMAP_HPP
#define QUORVANE_UTIL_ENGINE_BITMAP_HPP

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core/mat.hpp>

#include <quorvane/bitmap.hpp>

namespace util {

class Bitmap : public quorvane::Bitmap {
public:
    // Element type codes.
    enum class DataType : int {
        FLOAT32 = 1,
        UINT8 = 2,
        INT8 = 3,
        UINT16 = 4,
        INT16 = 5,
        INT32 = 6,
    };

    // Drops this bitmap's reference to its pixels; empty() is true afterwards.
    virtual void clear() = 0;
    virtual bool empty() const = 0;
    // Deep copy into a new, owned buffer with packed rows.
    virtual std::unique_ptr<Bitmap> clone() const = 0;
    virtual int getChannelCount() const = 0;
    // Throws "Quorvane error: Unsupported datatype" for 64-bit and 16-bit float.
    virtual DataType getDataType() const = 0;
    // The underlying matrix, for OpenCV operations on the pixels.
    virtual cv::Mat& asMat() = 0;
    virtual const cv::Mat& asMat() const = 0;
    virtual bool contains(int x, int y) const = 0;
    // The 16-bit unsigned element at (x, y) as float (the element type is not
    // checked; on an 8-bit image only the pairs within a row are read).
    // Outside the image: 0 when `outside` is 1, otherwise throws
    // "Quorvane error: Out of bounds!".
    virtual float readUint16(int x, int y, int outside) const = 0;
    // Re-points the bitmap at caller memory like createReference; `stride` of
    // 0 or less means packed rows. The previous pixels are released.
    virtual void setReference(int width, int height, int channels, DataType type, void* data, int stride) = 0;
    // Clears `out` and appends an 8-bit PNG of a GRAY, RGB, RGBA or
    // one-channel float bitmap (each float stored as the four bytes of an RGBA
    // pixel). Throws "Quorvane error: Unsupported color format in png encoding
    // (N)" for other formats; returns false when the encoder fails.
    virtual bool encodePng(std::vector<std::uint8_t>& out) const = 0;
    // Encodes and writes the PNG to `path`; false on any encoder or file
    // failure, and nothing is written when encoding fails.
    virtual bool savePng(const std::string& path) const = 0;
    // Bytes from one row to the next.
    virtual std::size_t getStride() const = 0;

    std::size_t bytesPerChannel() const;

    // New bitmaps; the pixels of createWithType and createLike are not
    // initialised, those of the createZeroed* factories are 0.
    static std::unique_ptr<Bitmap> createWithType(int width, int height, int channels, DataType type);
    static std::unique_ptr<Bitmap> createZeroedWithType(int width, int height, int channels, DataType type);
    static std::unique_ptr<Bitmap> createZeroed(int width, int height, quorvane::ColorFormat format);
    // No pixels: the factory of bitmap pools whose users size the bitmap later.
    static std::unique_ptr<Bitmap> createEmpty();
    // Same size, channel count and element type as `mat`; pixels not copied.
    static std::unique_ptr<Bitmap> createLike(const cv::Mat& mat);
};

// OpenCV depth of a DataType; "Quorvane error: Unsupported datatype" otherwise.
int toCvDepth(Bitmap::DataType type);
// Bytes per element; "Quorvane error: Invalid data type" for an unknown code.
std::size_t dataTypeSize(Bitmap::DataType type);
// DataType of an OpenCV depth; "Quorvane error: Unsupported datatype" otherwise.
Bitmap::DataType fromCvDepth(int depth);
// Channel count and element type of a colour format a bitmap can hold; both
// throw "Quorvane error: unsupported colorFormat" for any other code.
int colorFormatChannels(quorvane::ColorFormat format);
Bitmap::DataType colorFormatDataType(quorvane::ColorFormat format);

// Clears `out` and appends a PNG of width x height pixels from row pointers:
// `channels` 1 (grey), 2 (grey, alpha), 3 (RGB) or 4 (RGBA) samples of
// `bitDepth` 8 or 16 bits, 16-bit samples most significant byte first. False
// for any other layout, an empty image or an encoder failure.
bool encodePngRows(
    std::vector<std::uint8_t>& out, int width, int height, int channels, int bitDepth, const std::uint8_t* const* rows);

}  // namespace util

#endif
