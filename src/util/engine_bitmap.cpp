/*
 * Implements the engine bitmap on one cv::Mat and converts between the engine's element types,
 * OpenCV depths and public colour formats. The factories build a BitmapImpl whose matrix either
 * owns its pixels or, through referenceMat, views caller memory; every accessor reads the matrix's
 * own size, type and row step. PNG output goes through writePng, which drives libpng under setjmp
 * error handling and appends bytes to a vector through appendPngBytes; encodePng feeds it the
 * matrix rows, encodePngRows the caller's rows. asOpenCV exposes any public bitmap as a matrix,
 * converting RGB or RGBA to BGR order on request.
 */
#include "util/engine_bitmap.hpp"

#include <csetjmp>
#include <cstring>

#include <png.h>
#include <opencv2/imgproc.hpp>

#include "util/error.hpp"
#include "util/files.hpp"

using quorvane::ColorFormat;

namespace util {

int toCvDepth(Bitmap::DataType type) {
    switch (type) {
        case Bitmap::DataType::FLOAT32: return CV_32F;
        case Bitmap::DataType::UINT8: return CV_8U;
        case Bitmap::DataType::INT8: return CV_8S;
        case Bitmap::DataType::UINT16: return CV_16U;
        case Bitmap::DataType::INT16: return CV_16S;
        case Bitmap::DataType::INT32: return CV_32S;
    }
    // Reached only when the value matches no enumerator, such as an integer cast to DataType.
    throwError("Unsupported datatype");
}

std::size_t dataTypeSize(Bitmap::DataType type) {
    switch (type) {
        case Bitmap::DataType::UINT8:
        case Bitmap::DataType::INT8: return 1;
        case Bitmap::DataType::UINT16:
        case Bitmap::DataType::INT16: return 2;
        case Bitmap::DataType::FLOAT32:
        case Bitmap::DataType::INT32: return 4;
    }
    throwError("Invalid data type");
}

Bitmap::DataType fromCvDepth(int depth) {
    switch (depth) {
        case CV_32F: return Bitmap::DataType::FLOAT32;
        case CV_8U: return Bitmap::DataType::UINT8;
        case CV_8S: return Bitmap::DataType::INT8;
        case CV_16U: return Bitmap::DataType::UINT16;
        case CV_16S: return Bitmap::DataType::INT16;
        case CV_32S: return Bitmap::DataType::INT32;
        default: throwError("Unsupported datatype");
    }
}

// GRAY_GRAY is the only two-channel format. BGR and BGRA are accepted here, but getColorFormat
// never reports them: a 3- or 4-channel 8-bit matrix reads back as RGB or RGBA.
int colorFormatChannels(ColorFormat format) {
    switch (format) {
        case ColorFormat::GRAY:
        case ColorFormat::GRAY16:
        case ColorFormat::FLOAT32: return 1;
        case ColorFormat::GRAY_GRAY: return 2;
        case ColorFormat::RGB:
        case ColorFormat::BGR: return 3;
        case ColorFormat::RGBA:
        case ColorFormat::BGRA: return 4;
        default: throwError("unsupported colorFormat");
    }
}

Bitmap::DataType colorFormatDataType(ColorFormat format) {
    switch (format) {
        case ColorFormat::GRAY:
        case ColorFormat::GRAY_GRAY:
        case ColorFormat::RGB:
        case ColorFormat::BGR:
        case ColorFormat::RGBA:
        case ColorFormat::BGRA: return Bitmap::DataType::UINT8;
        case ColorFormat::GRAY16: return Bitmap::DataType::UINT16;
        case ColorFormat::FLOAT32: return Bitmap::DataType::FLOAT32;
        default: throwError("unsupported colorFormat");
    }
}

namespace {

constexpr int kMaxChannels = 4;

// The depth is resolved first, so an unknown DataType throws before the channel check. For
// example, 3 channels of UINT8 gives CV_8UC3.
int matType(int channels, Bitmap::DataType type) {
    const int depth = toCvDepth(type);
    if (channels < 1 || channels > kMaxChannels) throwError("unsupported image type");
    return CV_MAKETYPE(depth, channels);
}

int matType(ColorFormat format) { return matType(colorFormatChannels(format), colorFormatDataType(format)); }

// A header over caller memory; a stride of 0 or less means packed rows. Null
// memory gives a matrix without pixels rather than a header over nothing.
cv::Mat referenceMat(int width, int height, int type, void* data, int stride) {
    if (data == nullptr) return cv::Mat();
    // A positive stride becomes the matrix step, so a 100-pixel RGB row padded to 304 bytes keeps
    // its padding. Otherwise AUTO_STEP makes the step width × element size, 300 bytes here.
    const std::size_t step =
        stride > 0 ? static_cast<std::size_t>(stride) : static_cast<std::size_t>(cv::Mat::AUTO_STEP);
    return cv::Mat(height, width, type, data, step);
}

// libpng output sink appending to a byte vector.
void appendPngBytes(png_structp png, png_bytep bytes, png_size_t length) {
    // The io pointer is the vector that writePng registered. A failed insert becomes png_error,
    // which longjmps back to writePng's setjmp instead of letting a C++ exception unwind through
    // libpng's C frames.
    auto* out = static_cast<std::vector<std::uint8_t>*>(png_get_io_ptr(png));
    try {
        out->insert(out->end(), bytes, bytes + length);
    } catch (...) {
        png_error(png, "out of memory");
    }
}

// libpng takes a flush callback, but the output goes to memory, so there is nothing to flush.
void flushNothing(png_structp) {}

// Encodes rows given by row pointers; returns 0 on success. Only plain data
// lives in this frame because libpng reports errors by longjmp.
int writePng(std::vector<std::uint8_t>* out, int width, int height, int bitDepth, int colorType, png_bytepp rows) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (png == nullptr) return 1;
    png_infop info = png_create_info_struct(png);
    if (info == nullptr) {
        png_destroy_write_struct(&png, nullptr);
        return 1;
    }
    // Nonzero when libpng longjmps after an error in any call below, including png_set_IHDR's
    // checks and appendPngBytes. Any bytes already appended stay in out.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return 1;
    }
    png_set_write_fn(png, out, appendPngBytes, flushNothing);
    png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), bitDepth, colorType,
        PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    png_write_image(png, rows);
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return 0;
}

class BitmapImpl : public Bitmap {
public:
    BitmapImpl() = default;
    explicit BitmapImpl(cv::Mat mat) : mat_(std::move(mat)) {}

    int getWidth() const override { return mat_.cols; }
    int getHeight() const override { return mat_.rows; }

    // Derived from depth and channel count only. An 8-bit 3-channel matrix always reports RGB,
    // even when its pixels are in BGR order. CV_32F reports FLOAT32 for any channel count, and a
    // combination such as 3-channel 16-bit throws.
    ColorFormat getColorFormat() const override {
        const int channels = mat_.channels();
        switch (mat_.depth()) {
            case CV_8U:
                if (channels == 1) return ColorFormat::GRAY;
                if (channels == 2) return ColorFormat::GRAY_GRAY;
                if (channels == 3) return ColorFormat::RGB;
                if (channels == 4) return ColorFormat::RGBA;
                break;
            case CV_16U:
                if (channels == 1) return ColorFormat::GRAY16;
                break;
            case CV_32F: return ColorFormat::FLOAT32;
            default: break;
        }
        throwError("unsupported image type");
    }

    const std::uint8_t* getData() const override {
        // An empty matrix has no pixels to hand out, so this throws rather than returning a null
        // pointer.
        if (mat_.empty()) throwCheckFailure(205);
        return mat_.data;
    }

    std::uint8_t* getMutableData() override {
        if (mat_.empty()) throwCheckFailure(210);
        return mat_.data;
    }

    // Releases only this bitmap's reference: other matrices sharing the buffer keep it, and OpenCV
    // never frees caller memory behind a reference.
    void clear() override { mat_ = cv::Mat(); }
    bool empty() const override { return mat_.empty(); }
    // cv::Mat::clone copies into a continuous buffer, so a strided reference becomes packed and
    // owned.
    std::unique_ptr<Bitmap> clone() const override { return std::make_unique<BitmapImpl>(mat_.clone()); }
    int getChannelCount() const override { return mat_.channels(); }
    DataType getDataType() const override { return fromCvDepth(mat_.depth()); }
    cv::Mat& asMat() override { return mat_; }
    const cv::Mat& asMat() const override { return mat_; }

    bool contains(int x, int y) const override { return x >= 0 && x < mat_.cols && y >= 0 && y < mat_.rows; }

    float readUint16(int x, int y, int outside) const override {
        // The element type is not checked, but both bytes must lie in the
        // row: on a narrower element type the rest of the row is outside.
        const std::size_t rowBytes = static_cast<std::size_t>(mat_.cols) * mat_.elemSize();
        // Example: a one-channel 8-bit row of 5 pixels has 5 bytes, so x = 2 needs bytes 4 and 5
        // and is refused, although contains() accepts it. Any outside value other than 1 throws.
        if (!contains(x, y) || 2 * static_cast<std::size_t>(x) + 2 > rowBytes) {
            if (outside == 1) return 0.0f;
            throwError("Out of bounds!");
        }
        std::uint16_t value;
        // The row start comes from step[0], so padded and referenced rows are read correctly.
        // memcpy reads the two bytes in host order without requiring alignment.
        std::memcpy(&value, mat_.data + static_cast<std::size_t>(y) * mat_.step[0] + 2 * static_cast<std::size_t>(x),
            sizeof(value));
        return static_cast<float>(value);
    }

    void setReference(int width, int height, int channels, DataType type, void* data, int stride) override {
        // matType validates the channel count and type before mat_ is assigned, so a throw leaves
        // the bitmap unchanged.
        mat_ = referenceMat(width, height, matType(channels, type), data, stride);
    }

    bool encodePng(std::vector<std::uint8_t>& out) const override {
        out.clear();
        const int colorType = pngColorType();
        // One pointer per row, taken through ptr(y), so the row step is honoured. An empty bitmap
        // reports GRAY (8-bit, one channel) and reaches writePng with width 0, which libpng
        // rejects, so the result is false.
        std::vector<png_bytep> rows(static_cast<std::size_t>(mat_.rows));
        for (int y = 0; y < mat_.rows; ++y) rows[static_cast<std::size_t>(y)] = const_cast<png_bytep>(mat_.ptr(y));
        return writePng(&out, mat_.cols, mat_.rows, 8, colorType, rows.data()) == 0;
    }

    bool savePng(const std::string& path) const override {
        std::vector<std::uint8_t> bytes;
        return encodePng(bytes) && writeFile(path, bytes.data(), bytes.size());
    }

    std::size_t getStride() const override { return mat_.step[0]; }

private:
    // 8-bit PNG colour type of the bitmap. A one-channel float pixel is stored
    // as the four bytes of an RGBA pixel; a float bitmap with more channels has
    // no such layout and is refused like every other format.
    int pngColorType() const {
        const ColorFormat format = getColorFormat();
        switch (format) {
            case ColorFormat::GRAY: return PNG_COLOR_TYPE_GRAY;
            case ColorFormat::RGB: return PNG_COLOR_TYPE_RGB;
            case ColorFormat::RGBA: return PNG_COLOR_TYPE_RGBA;
            case ColorFormat::FLOAT32:
                if (mat_.channels() == 1) return PNG_COLOR_TYPE_RGBA;
                break;
            default: break;
        }
        throwError("Unsupported color format in png encoding (%d)", static_cast<int>(format));
    }

    cv::Mat mat_;
};

}  // namespace

bool encodePngRows(std::vector<std::uint8_t>& out, int width, int height, int channels, int bitDepth,
    const std::uint8_t* const* rows) {
    out.clear();
    int colorType = -1;
    switch (channels) {
        case 1: colorType = PNG_COLOR_TYPE_GRAY; break;
        case 2: colorType = PNG_COLOR_TYPE_GRAY_ALPHA; break;
        case 3: colorType = PNG_COLOR_TYPE_RGB; break;
        case 4: colorType = PNG_COLOR_TYPE_RGBA; break;
        default: return false;
    }
    // Checked after the channel switch, so out is already cleared whenever false is returned.
    if ((bitDepth != 8 && bitDepth != 16) || width < 1 || height < 1) return false;
    // png_write_image only reads the rows; the cast matches libpng's non-const row-pointer
    // parameter.
    return writePng(&out, width, height, bitDepth, colorType, const_cast<png_bytepp>(rows)) == 0;
}

std::size_t Bitmap::bytesPerChannel() const { return dataTypeSize(getDataType()); }

std::unique_ptr<Bitmap> Bitmap::createWithType(int width, int height, int channels, DataType type) {
    // The OpenCV constructor takes rows before columns and allocates an owned, continuous buffer
    // without initialising it.
    return std::make_unique<BitmapImpl>(cv::Mat(height, width, matType(channels, type)));
}

std::unique_ptr<Bitmap> Bitmap::createZeroedWithType(int width, int height, int channels, DataType type) {
    return std::make_unique<BitmapImpl>(cv::Mat(height, width, matType(channels, type), cv::Scalar::all(0)));
}

std::unique_ptr<Bitmap> Bitmap::createZeroed(int width, int height, ColorFormat format) {
    return std::make_unique<BitmapImpl>(cv::Mat(height, width, matType(format), cv::Scalar::all(0)));
}

std::unique_ptr<Bitmap> Bitmap::createEmpty() { return std::make_unique<BitmapImpl>(); }

std::unique_ptr<Bitmap> Bitmap::createLike(const cv::Mat& mat) {
    // Only shape and type are taken: fromCvDepth rejects 64-bit and 16-bit float depths, and
    // matType rejects more than four channels.
    return std::make_unique<BitmapImpl>(cv::Mat(mat.rows, mat.cols, matType(mat.channels(), fromCvDepth(mat.depth()))));
}

}  // namespace util

namespace quorvane {

Bitmap::~Bitmap() = default;

std::unique_ptr<Bitmap> Bitmap::create(int width, int height, ColorFormat format) {
    return std::make_unique<util::BitmapImpl>(cv::Mat(height, width, util::matType(format)));
}

std::unique_ptr<Bitmap> Bitmap::createReference(cv::Mat& mat) {
    // A 2-D matrix is shared, not copied. The bitmap uses the same buffer and reference count as
    // mat, and a view of caller memory stays a view.
    if (mat.dims > 2) util::throwError("unsupported image type");
    return std::make_unique<util::BitmapImpl>(mat);
}

std::unique_ptr<Bitmap> Bitmap::createReference(
    int width, int height, ColorFormat format, std::uint8_t* data, int stride) {
    return std::make_unique<util::BitmapImpl>(util::referenceMat(width, height, util::matType(format), data, stride));
}

// getMutableData runs before any view is built, so an empty bitmap throws first.
cv::Mat Bitmap::asOpenCV(bool convertToBgr) {
    const ColorFormat format = getColorFormat();
    std::uint8_t* data = getMutableData();
    cv::Mat view;
    if (auto* bitmap = dynamic_cast<util::Bitmap*>(this)) {
        // Shares the engine bitmap's buffer with its real type and row stride.
        view = bitmap->asMat();
    } else {
        // Another implementation only tells its format: assume packed rows.
        const int type = format == ColorFormat::FLOAT32 ? CV_32FC1
            : format == ColorFormat::GRAY16             ? CV_16UC1
                                                        : CV_8UC(util::colorFormatChannels(format));
        view = cv::Mat(getHeight(), getWidth(), type, data);
    }
    // Only RGB and RGBA are converted, into a new buffer. Every other format, and any call without
    // convertToBgr, returns a view that writes through to the bitmap's pixels.
    if (convertToBgr && format == ColorFormat::RGB) {
        cv::Mat bgr;
        cv::cvtColor(view, bgr, cv::COLOR_RGB2BGR);
        return bgr;
    }
    if (convertToBgr && format == ColorFormat::RGBA) {
        cv::Mat bgra;
        cv::cvtColor(view, bgra, cv::COLOR_RGBA2BGRA);
        return bgra;
    }
    return view;
}

}  // namespace quorvane
