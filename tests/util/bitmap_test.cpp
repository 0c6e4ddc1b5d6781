/*
 * Tests the engine bitmap behind quorvane::Bitmap across every color format in a shared table. It
 * covers packed creation, caller-owned memory with padded rows, cloning, PNG output checked by
 * decoding it with OpenCV, and conversion to OpenCV matrices. Caller memory holds a position-based
 * byte pattern with 0xEE padding, and comparisons skip the padding, so a reader that ignores the
 * stride shows up as a mismatch. Further tests pin the exact error texts for unsupported formats
 * and data types, bounds handling in readUint16, references that keep a matrix buffer alive,
 * setReference, and a bitmap subclass defined outside the engine.
 */
#include "util/engine_bitmap.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "common/error_text.hpp"
#include "util/error.hpp"

namespace {

using quorvane::ColorFormat;
using DataType = util::Bitmap::DataType;
using test::errorText;

// The quorvane factories return the public base type; the downcast reaches util::Bitmap members
// such as getStride and asMat, and yields null for any other subclass.
std::unique_ptr<util::Bitmap> asUtil(std::unique_ptr<quorvane::Bitmap> bitmap) {
    return std::unique_ptr<util::Bitmap>(dynamic_cast<util::Bitmap*>(bitmap.release()));
}

// Row bytes of two matrices of equal size and element size, strides aside.
bool sameBytes(const cv::Mat& a, const cv::Mat& b) {
    // Only the first cols * elemSize bytes of each row are compared. So a 9-pixel RGB view with
    // stride 36 and a packed copy with step 27 still match.
    if (a.size() != b.size() || a.elemSize() != b.elemSize()) return false;
    const std::size_t rowBytes = a.cols * a.elemSize();
    for (int y = 0; y < a.rows; ++y)
        if (std::memcmp(a.ptr(y), b.ptr(y), rowBytes) != 0) return false;
    return true;
}

// Caller-owned pixels with padded rows: pattern bytes in the image, 0xEE in
// the padding, so any reader that ignores the stride sees the difference.
struct PaddedImage {
    int width, height;
    // rowBytes counts the image bytes per row, and stride adds the padding: 9 RGB pixels with 9
    // bytes of padding give 27 and 36.
    std::size_t rowBytes, stride;
    std::vector<std::uint8_t> memory;

    PaddedImage(int w, int h, std::size_t bytesPerPixel, std::size_t padding)
        : width(w),
          height(h),
          rowBytes(w * bytesPerPixel),
          stride(w * bytesPerPixel + padding),
          memory(stride * h, 0xEE) {
        // Each image byte is y * 31 + b * 7 + 1 truncated to eight bits, so row 1, byte 2 gives
        // 46; the padding bytes keep the 0xEE fill.
        for (int y = 0; y < h; ++y)
            for (std::size_t b = 0; b < rowBytes; ++b)
                memory[y * stride + b] = static_cast<std::uint8_t>(y * 31 + b * 7 + 1);
    }

    std::uint8_t* data() { return memory.data(); }
    // The image as an independent matrix with packed rows.
    cv::Mat packed(int type) const {
        cv::Mat mat(height, width, type);
        // Copies rowBytes from each padded row into the new matrix's row, dropping the padding.
        for (int y = 0; y < height; ++y) std::memcpy(mat.ptr(y), &memory[y * stride], rowBytes);
        return mat;
    }
};

// One table row: the format passed in, the channel count and data type expected from it, the
// format the bitmap reports back, and the matching OpenCV type.
struct FormatCase {
    const char* name;
    ColorFormat format;
    int channels;
    DataType dataType;
    ColorFormat reported;
    int cvType;
};

// BGR and BGRA report themselves as RGB and RGBA; every other format reports what it was created
// with.
const FormatCase kFormats[] = {
    {"GRAY", ColorFormat::GRAY, 1, DataType::UINT8, ColorFormat::GRAY, CV_8UC1},
    {"RGB", ColorFormat::RGB, 3, DataType::UINT8, ColorFormat::RGB, CV_8UC3},
    {"RGBA", ColorFormat::RGBA, 4, DataType::UINT8, ColorFormat::RGBA, CV_8UC4},
    {"BGR", ColorFormat::BGR, 3, DataType::UINT8, ColorFormat::RGB, CV_8UC3},
    {"BGRA", ColorFormat::BGRA, 4, DataType::UINT8, ColorFormat::RGBA, CV_8UC4},
    {"GRAY16", ColorFormat::GRAY16, 1, DataType::UINT16, ColorFormat::GRAY16, CV_16UC1},
    {"FLOAT32", ColorFormat::FLOAT32, 1, DataType::FLOAT32, ColorFormat::FLOAT32, CV_32FC1},
    {"GRAY_GRAY", ColorFormat::GRAY_GRAY, 2, DataType::UINT8, ColorFormat::GRAY_GRAY, CV_8UC2},
};

void PrintTo(const FormatCase& c, std::ostream* os) { *os << c.name; }

class BitmapFormat : public testing::TestWithParam<FormatCase> {
protected:
    // Bytes per pixel of the case's OpenCV type: 3 for CV_8UC3, 2 for CV_16UC1, 4 for CV_32FC1.
    static std::size_t pixelBytes() { return CV_ELEM_SIZE(GetParam().cvType); }
};

TEST_P(BitmapFormat, CreateGivesPackedBitmapOfTheFormat) {
    const FormatCase& c = GetParam();
    auto bitmap = asUtil(quorvane::Bitmap::create(37, 11, c.format));
    EXPECT_EQ(bitmap->getWidth(), 37);
    EXPECT_EQ(bitmap->getHeight(), 11);
    EXPECT_EQ(bitmap->getColorFormat(), c.reported);
    EXPECT_EQ(bitmap->getChannelCount(), c.channels);
    EXPECT_EQ(bitmap->getDataType(), c.dataType);
    EXPECT_EQ(bitmap->asMat().type(), c.cvType);
    // create yields packed rows, so the stride is width times pixel bytes, such as 37 * 3 = 111
    // for RGB.
    EXPECT_EQ(bitmap->getStride(), 37 * pixelBytes());
    EXPECT_EQ(bitmap->bytesPerChannel() * c.channels, pixelBytes());

    auto zeroed = util::Bitmap::createZeroed(37, 11, c.format);
    // reshape(1) turns channels into columns, so that countNonZero, which takes a single channel,
    // checks every channel value.
    const cv::Mat bytes = zeroed->asMat().reshape(1);
    EXPECT_EQ(cv::countNonZero(bytes != 0), 0);
    EXPECT_EQ(zeroed->asMat().type(), c.cvType);
}

TEST_P(BitmapFormat, CallerMemoryWithStrideReadsWithoutShearing) {
    const FormatCase& c = GetParam();
    // The padding is three pixels wide, plus one byte when a pixel is one byte: GRAY gets stride 9
    // + 4 = 13, and RGB gets 27 + 9 = 36.
    PaddedImage image(9, 5, pixelBytes(), 3 * pixelBytes() + (pixelBytes() == 1 ? 1 : 0));
    auto bitmap = asUtil(quorvane::Bitmap::createReference(
        image.width, image.height, c.format, image.data(), static_cast<int>(image.stride)));
    const cv::Mat expected = image.packed(c.cvType);

    EXPECT_EQ(bitmap->getStride(), image.stride);
    EXPECT_EQ(bitmap->getData(), image.data());
    // asOpenCV(false) wraps the caller memory without copying and keeps its stride.
    const cv::Mat view = bitmap->asOpenCV(false);
    EXPECT_EQ(view.data, image.data());
    EXPECT_EQ(view.type(), c.cvType);
    EXPECT_TRUE(sameBytes(view, expected));

    // clone copies into a fresh buffer with packed rows and the reported format.
    auto copy = bitmap->clone();
    EXPECT_NE(copy->getData(), image.data());
    EXPECT_EQ(copy->getStride(), image.rowBytes);
    EXPECT_EQ(copy->getColorFormat(), c.reported);
    EXPECT_TRUE(sameBytes(copy->asMat(), expected));
}

TEST_P(BitmapFormat, PngReadsBackWithOpenCvOrIsRefused) {
    const FormatCase& c = GetParam();
    PaddedImage image(13, 7, pixelBytes(), 5 * pixelBytes());
    auto bitmap = asUtil(quorvane::Bitmap::createReference(
        image.width, image.height, c.format, image.data(), static_cast<int>(image.stride)));
    const std::string path = testing::TempDir() + "bitmap_" + c.name + ".png";
    // Removing any old file first lets the refusal branch check that this run wrote nothing.
    std::remove(path.c_str());

    int conversion = -1;  // from what imread gives back to the bitmap's byte order
    int decodedType = CV_8UC1;
    // GRAY, RGB, RGBA and FLOAT32 must encode; every other reported format in the table, GRAY16
    // and GRAY_GRAY, must be refused.
    switch (c.reported) {
        case ColorFormat::GRAY: break;
        // imread returns color in BGR order, so the decoded image is swapped back before it is
        // compared with the bitmap's raw bytes. The BGR case thus shows that its bytes are written
        // as if they were RGB.
        case ColorFormat::RGB: conversion = cv::COLOR_BGR2RGB, decodedType = CV_8UC3; break;
        case ColorFormat::RGBA: conversion = cv::COLOR_BGRA2RGBA, decodedType = CV_8UC4; break;
        // Each float is stored as the four bytes of one RGBA pixel.
        case ColorFormat::FLOAT32: conversion = cv::COLOR_BGRA2RGBA, decodedType = CV_8UC4; break;
        default: {
            const std::string text = util::format(
                "Quorvane error: Unsupported color format in png encoding (%d)", static_cast<int>(c.reported));
            // savePng and encodePng fail with the same text, which carries the reported format's
            // number.
            EXPECT_EQ(errorText([&] { bitmap->savePng(path); }), text);
            std::vector<std::uint8_t> out{1, 2};
            EXPECT_EQ(errorText([&] { bitmap->encodePng(out); }), text);
            // access returns -1 when the path does not exist.
            EXPECT_EQ(access(path.c_str(), F_OK), -1) << "nothing is written when encoding fails";
            return;
        }
    }
    ASSERT_TRUE(bitmap->savePng(path));
    cv::Mat decoded = cv::imread(path, cv::IMREAD_UNCHANGED);
    ASSERT_EQ(decoded.type(), decodedType);
    if (conversion >= 0) cv::cvtColor(decoded, decoded, conversion);
    // The expected image wraps the caller memory, with its stride, in the decoded type; for
    // FLOAT32, 13 floats per row become 13 four-byte pixels.
    EXPECT_TRUE(sameBytes(decoded, cv::Mat(image.height, image.width, decodedType, image.data(), image.stride)));

    // encodePng replaces what `out` held with exactly the file's bytes.
    std::vector<std::uint8_t> encoded{9, 9, 9};
    ASSERT_TRUE(bitmap->encodePng(encoded));
    std::ifstream file(path, std::ios::binary);
    // The extra parentheses keep this from parsing as a function declaration.
    const std::vector<std::uint8_t> saved((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    EXPECT_EQ(encoded, saved);
}

// Each instance is named after its table row, such as
// AllFormats/BitmapFormat.PngReadsBackWithOpenCvOrIsRefused/RGB.
INSTANTIATE_TEST_SUITE_P(AllFormats, BitmapFormat, testing::ValuesIn(kFormats),
    [](const testing::TestParamInfo<FormatCase>& info) { return std::string(info.param.name); });

TEST(Bitmap, FormatsABitmapCannotHoldAreRefused) {
    // Each format, including a value outside the enum, is refused with the same text by all three
    // creation paths.
    for (ColorFormat format :
        {ColorFormat::NONE, ColorFormat::RGBA_EXTERNAL_OES, ColorFormat::H264, static_cast<ColorFormat>(99)}) {
        std::uint8_t pixel[4] = {};
        EXPECT_EQ(
            errorText([&] { quorvane::Bitmap::create(4, 4, format); }), "Quorvane error: unsupported colorFormat");
        EXPECT_EQ(errorText([&] { quorvane::Bitmap::createReference(1, 1, format, pixel, 0); }),
            "Quorvane error: unsupported colorFormat");
        EXPECT_EQ(
            errorText([&] { util::Bitmap::createZeroed(4, 4, format); }), "Quorvane error: unsupported colorFormat");
    }
}

TEST(Bitmap, ReportedFormatAndTypeFollowTheMatrix) {
    // The reported format follows the matrix. A three-channel float bitmap still reports FLOAT32,
    // while INT16, and UINT16 with three channels, have no color format and fail on
    // getColorFormat. They still report their data type and channel size.
    EXPECT_EQ(util::Bitmap::createWithType(4, 3, 3, DataType::FLOAT32)->getColorFormat(), ColorFormat::FLOAT32);
    auto signed16 = util::Bitmap::createZeroedWithType(4, 3, 1, DataType::INT16);
    EXPECT_EQ(signed16->getDataType(), DataType::INT16);
    EXPECT_EQ(signed16->bytesPerChannel(), 2u);
    EXPECT_EQ(errorText([&] { signed16->getColorFormat(); }), "Quorvane error: unsupported image type");
    EXPECT_EQ(errorText([] { util::Bitmap::createWithType(4, 3, 3, DataType::UINT16)->getColorFormat(); }),
        "Quorvane error: unsupported image type");

    // Each conversion helper rejects values it has no mapping for, with the exact texts below.
    EXPECT_EQ(errorText([] { util::toCvDepth(static_cast<DataType>(7)); }), "Quorvane error: Unsupported datatype");
    EXPECT_EQ(errorText([] { util::dataTypeSize(static_cast<DataType>(0)); }), "Quorvane error: Invalid data type");
    EXPECT_EQ(errorText([] { util::fromCvDepth(CV_64F); }), "Quorvane error: Unsupported datatype");
    EXPECT_EQ(
        errorText([] { util::Bitmap::createLike(cv::Mat(2, 2, CV_16FC1)); }), "Quorvane error: Unsupported datatype");
    // A reference to a CV_64F matrix is accepted at creation; the failure shows only when its data
    // type is asked for.
    cv::Mat doubles(2, 2, CV_64FC1);
    auto wrapped = asUtil(quorvane::Bitmap::createReference(doubles));
    EXPECT_EQ(errorText([&] { wrapped->getDataType(); }), "Quorvane error: Unsupported datatype");

    // createLike takes width from cols and height from rows, so a matrix with 5 rows and 4 columns
    // gives a bitmap 4 wide and 5 high.
    auto like = util::Bitmap::createLike(cv::Mat(5, 4, CV_16SC3, cv::Scalar::all(3)));
    EXPECT_EQ(like->getWidth(), 4);
    EXPECT_EQ(like->getHeight(), 5);
    EXPECT_EQ(like->getChannelCount(), 3);
    EXPECT_EQ(like->getDataType(), DataType::INT16);
}

TEST(Bitmap, StrideOfZeroOrLessMeansPackedRows) {
    std::vector<std::uint8_t> memory(1024 * 4);
    // A stride of zero or less falls back to width times pixel bytes, here 1000 for one-byte GRAY
    // pixels.
    for (int stride : {0, -5}) {
        auto packed = asUtil(quorvane::Bitmap::createReference(1000, 4, ColorFormat::GRAY, memory.data(), stride));
        EXPECT_EQ(packed->getStride(), 1000u);
    }
    auto padded = asUtil(quorvane::Bitmap::createReference(1000, 4, ColorFormat::GRAY, memory.data(), 1024));
    EXPECT_EQ(padded->getStride(), 1024u);
    // Row 3 starts 3 * 1024 = 3072 bytes from the base.
    EXPECT_EQ(padded->asMat().ptr(3), memory.data() + 3 * 1024);
}

TEST(Bitmap, ABitmapWithoutPixelsRefusesPixelAccess) {
    // An empty bitmap is made three ways: createEmpty, clear on a filled bitmap, and a reference
    // to null memory. All three must refuse pixel access with the exact texts below, where the
    // mutable accessor and a converting asOpenCV share one text.
    std::vector<std::unique_ptr<util::Bitmap>> bitmaps;
    bitmaps.push_back(util::Bitmap::createEmpty());
    bitmaps.push_back(util::Bitmap::createZeroed(3, 3, ColorFormat::RGB));
    bitmaps.back()->clear();
    bitmaps.push_back(asUtil(quorvane::Bitmap::createReference(3, 3, ColorFormat::GRAY, nullptr, 0)));
    for (auto& bitmap : bitmaps) {
        EXPECT_TRUE(bitmap->empty());
        EXPECT_EQ(errorText([&] { bitmap->getData(); }), "Quorvane error: x:205");
        EXPECT_EQ(errorText([&] { bitmap->getMutableData(); }), "Quorvane error: x:210");
        EXPECT_EQ(errorText([&] { bitmap->asOpenCV(true); }), "Quorvane error: x:210");
    }
}

TEST(Bitmap, ReadUint16HonoursStrideAndBounds) {
    // Rows are 16 bytes, i.e. 8 values of which 5 are pixels, and the padding holds 0xFFFF. A
    // reader assuming packed rows would return 65535 for (0, 1) instead of 1000.
    const int width = 5, height = 3, stride = 16;
    std::vector<std::uint16_t> memory(stride / 2 * height, 0xFFFF);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) memory[y * stride / 2 + x] = static_cast<std::uint16_t>(1000 * y + x);
    auto depth = asUtil(quorvane::Bitmap::createReference(
        width, height, ColorFormat::GRAY16, reinterpret_cast<std::uint8_t*>(memory.data()), stride));
    // Pixel (x, y) holds 1000 * y + x, so (4, 2) gives 2004.
    EXPECT_EQ(depth->readUint16(4, 2, 1), 2004.0f);
    EXPECT_EQ(depth->readUint16(0, 1, 0), 1000.0f);
    // With a third argument of 1, coordinates outside the image give 0; with 0 or 2, they throw.
    EXPECT_EQ(depth->readUint16(-1, 0, 1), 0.0f);
    EXPECT_EQ(depth->readUint16(width, 0, 1), 0.0f);
    EXPECT_EQ(errorText([&] { depth->readUint16(width, 0, 0); }), "Quorvane error: Out of bounds!");
    EXPECT_EQ(errorText([&] { depth->readUint16(0, height, 2); }), "Quorvane error: Out of bounds!");
    EXPECT_TRUE(depth->contains(width - 1, height - 1));
    EXPECT_FALSE(depth->contains(width, 0));
    EXPECT_FALSE(depth->contains(0, -1));
}

// readUint16 does not check the element type, but it must not read past the
// pixels of a row: on an 8-bit image the second half of a row is outside.
TEST(Bitmap, ReadUint16OnAnEightBitImageStaysInsideItsRows) {
    // Four one-byte pixels form the row; the last four bytes lie beyond it.
    std::vector<std::uint8_t> memory = {1, 2, 3, 4, 0xAA, 0xBB, 0xCC, 0xDD};
    auto gray = asUtil(quorvane::Bitmap::createReference(4, 1, ColorFormat::GRAY, memory.data(), 0));
    std::uint16_t firstTwo;
    // The first two bytes are read as one 16-bit value in native byte order.
    std::memcpy(&firstTwo, memory.data(), 2);
    EXPECT_EQ(gray->readUint16(0, 0, 1), static_cast<float>(firstTwo));
    // x = 2 would need bytes 4 and 5, past the 4-byte row, so it counts as out of bounds.
    EXPECT_EQ(gray->readUint16(2, 0, 1), 0.0f);
    EXPECT_EQ(gray->readUint16(3, 0, 1), 0.0f);
    EXPECT_EQ(errorText([&] { gray->readUint16(3, 0, 0); }), "Quorvane error: Out of bounds!");
}

TEST(Bitmap, AsOpenCvConvertsOnlyRgbOrdersIntoNewMatrices) {
    PaddedImage rgbPixels(6, 4, 3, 2);
    auto rgb =
        quorvane::Bitmap::createReference(6, 4, ColorFormat::RGB, rgbPixels.data(), static_cast<int>(rgbPixels.stride));
    // The caller memory is copied so the test can check afterwards that the conversion did not
    // write into it.
    const std::vector<std::uint8_t> before = rgbPixels.memory;
    // For RGB, asOpenCV(true) builds a new packed BGR matrix instead of viewing the caller memory.
    const cv::Mat bgr = rgb->asOpenCV(true);
    EXPECT_NE(bgr.data, rgbPixels.data());
    cv::Mat expected;
    cv::cvtColor(rgbPixels.packed(CV_8UC3), expected, cv::COLOR_RGB2BGR);
    EXPECT_TRUE(sameBytes(bgr, expected));
    EXPECT_EQ(rgbPixels.memory, before);

    PaddedImage rgbaPixels(6, 4, 4, 4);
    auto rgba = quorvane::Bitmap::createReference(
        6, 4, ColorFormat::RGBA, rgbaPixels.data(), static_cast<int>(rgbaPixels.stride));
    cv::cvtColor(rgbaPixels.packed(CV_8UC4), expected, cv::COLOR_RGBA2BGRA);
    EXPECT_TRUE(sameBytes(rgba->asOpenCV(true), expected));

    // Formats without an RGB order need no conversion, so the view shares the bitmap's pixels.
    auto gray = quorvane::Bitmap::create(6, 4, ColorFormat::GRAY);
    EXPECT_EQ(gray->asOpenCV(true).data, gray->getData());
    auto depth = quorvane::Bitmap::create(6, 4, ColorFormat::GRAY16);
    const cv::Mat depthView = depth->asOpenCV(true);
    EXPECT_EQ(depthView.type(), CV_16UC1);
    EXPECT_EQ(depthView.size(), cv::Size(6, 4));
    EXPECT_EQ(depthView.data, depth->getData());
}

TEST(Bitmap, MultiChannelFloatKeepsItsChannelsAndIsNoPng) {
    auto floats = util::Bitmap::createZeroedWithType(4, 3, 3, DataType::FLOAT32);
    // A three-channel float bitmap keeps its three channels in OpenCV, but PNG encoding refuses
    // it.
    EXPECT_EQ(floats->asOpenCV(false).type(), CV_32FC3);
    std::vector<std::uint8_t> out;
    EXPECT_EQ(
        errorText([&] { floats->encodePng(out); }), "Quorvane error: Unsupported color format in png encoding (8)");
}

TEST(Bitmap, ReferenceToMatrixSharesAndKeepsItsBuffer) {
    cv::Mat parent(6, 8, CV_8UC3, cv::Scalar(1, 2, 3));
    cv::Mat roi = parent(cv::Rect(2, 1, 4, 3));
    // The reference takes the ROI's data pointer and its parent's row step, 8 pixels * 3 bytes =
    // 24.
    auto bitmap = asUtil(quorvane::Bitmap::createReference(roi));
    EXPECT_EQ(bitmap->getData(), roi.data);
    EXPECT_EQ(bitmap->getStride(), parent.step[0]);
    // After both matrices drop their handles, the bitmap's own reference keeps the shared buffer
    // valid.
    parent.release();
    roi.release();
    const cv::Mat view = bitmap->asOpenCV(false);
    EXPECT_EQ(view.size(), cv::Size(4, 3));
    // Every pixel was set to (1, 2, 3), and the channels come back unswapped.
    EXPECT_EQ(view.at<cv::Vec3b>(2, 3), cv::Vec3b(1, 2, 3));
}

TEST(Bitmap, SetReferenceRepointsAndAFailedCallChangesNothing) {
    auto bitmap = util::Bitmap::createZeroed(2, 2, ColorFormat::GRAY);
    std::vector<std::uint8_t> memory(8 * 2, 7);
    // Repoints the bitmap at caller memory with stride 8, replacing its own pixels and size.
    bitmap->setReference(3, 2, 1, DataType::UINT8, memory.data(), 8);
    EXPECT_EQ(bitmap->getData(), memory.data());
    EXPECT_EQ(bitmap->getStride(), 8u);
    EXPECT_EQ(bitmap->getWidth(), 3);
    // Five channels and data type 9 are both refused, and the bitmap keeps its earlier reference
    // and size.
    EXPECT_EQ(errorText([&] { bitmap->setReference(3, 2, 5, DataType::UINT8, memory.data(), 0); }),
        "Quorvane error: unsupported image type");
    EXPECT_EQ(errorText([&] { bitmap->setReference(3, 2, 1, static_cast<DataType>(9), memory.data(), 0); }),
        "Quorvane error: Unsupported datatype");
    EXPECT_EQ(bitmap->getData(), memory.data());
    EXPECT_EQ(bitmap->getWidth(), 3);
    // Two one-byte channels report GRAY_GRAY, and stride 0 gives packed rows of 2 * 2 = 4 bytes.
    bitmap->setReference(2, 2, 2, DataType::UINT8, memory.data(), 0);
    EXPECT_EQ(bitmap->getColorFormat(), ColorFormat::GRAY_GRAY);
    EXPECT_EQ(bitmap->getStride(), 4u);
}

TEST(Bitmap, SavePngReportsFileFailureAsFalse) {
    auto bitmap = util::Bitmap::createZeroed(3, 3, ColorFormat::GRAY);
    // A missing folder makes savePng return false rather than throw.
    EXPECT_FALSE(bitmap->savePng(testing::TempDir() + "no/such/folder/x.png"));
}

}  // namespace

namespace {

// A bitmap implemented outside the engine: only its format and packed pixels
// are known to asOpenCV.
class UserBitmap : public quorvane::Bitmap {
public:
    // The pixels are packed rows, filled with i * 3 truncated to eight bits.
    UserBitmap(int width, int height, ColorFormat format, std::size_t pixelBytes)
        : width_(width), height_(height), format_(format), pixels_(width * height * pixelBytes) {
        for (std::size_t i = 0; i < pixels_.size(); ++i) pixels_[i] = static_cast<std::uint8_t>(i * 3);
    }
    int getWidth() const override { return width_; }
    int getHeight() const override { return height_; }
    ColorFormat getColorFormat() const override { return format_; }
    const std::uint8_t* getData() const override { return pixels_.data(); }
    std::uint8_t* getMutableData() override { return pixels_.data(); }

private:
    int width_, height_;
    ColorFormat format_;
    std::vector<std::uint8_t> pixels_;
};

TEST(Bitmap, AsOpenCvOfAUserBitmapAssumesPackedRows) {
    // For GRAY16, the view shares the pixels with a step of 5 * 2 = 10 bytes.
    UserBitmap depth(5, 3, ColorFormat::GRAY16, 2);
    const cv::Mat view = depth.asOpenCV(true);
    EXPECT_EQ(view.type(), CV_16UC1);
    EXPECT_EQ(view.data, depth.getData());
    EXPECT_EQ(view.step[0], 10u);

    UserBitmap rgb(5, 3, ColorFormat::RGB, 3);
    cv::Mat expected;
    // RGB is converted into a new BGR matrix, as for engine bitmaps.
    cv::cvtColor(cv::Mat(3, 5, CV_8UC3, rgb.getMutableData()), expected, cv::COLOR_RGB2BGR);
    EXPECT_TRUE(sameBytes(rgb.asOpenCV(true), expected));
}

}  // namespace
