// PNG frame folders against OpenCV's own PNG codec: 8-bit images served as
// grey (colour converted as cv::cvtColor does), 16-bit as GRAY16 in host
// byte order, bad files reported and ended.
#include "replay/image_reader.hpp"

#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "common/error_text.hpp"
#include "replay/png_decoder.hpp"
#include "replay/queued_video_input.hpp"
#include "video_fixture.hpp"

namespace {

using odometry::ImageReader;

// Frame files are named by an eight-digit zero-padded index, so index 4 gives
// <folder>/frames1/00000004.png; the reader starts at index 0 and stops at the first missing one.
std::string framePath(const test::TempFolder& folder, int index) {
    return folder.path() + "/frames1/" + cv::format("%08d.png", index);
}

// Frame i is written as file i, so frames[0] lands in 00000000.png, the file the reader opens
// first; the folder is made beforehand because cv::imwrite does not create directories.
void writeFrames(const test::TempFolder& folder, const std::vector<cv::Mat>& frames) {
    std::filesystem::create_directories(folder / "frames1");
    for (std::size_t i = 0; i < frames.size(); ++i) ASSERT_TRUE(cv::imwrite(framePath(folder, int(i)), frames[i]));
}

// Frames 0 to 3 come from OpenCV and frame 4 from the engine's own encoder with frame 3's pixels,
// so both encoders' grey PNGs must decode to the same bytes.
TEST(ImageReader, GreyFramesComeBackByteForByte) {
    test::TempFolder folder;
    const auto frames = test::movingFrames(33, 17, 4);
    writeFrames(folder, frames);
    // The bitmap encoder of the engine writes grey PNGs too.
    const auto bitmap = util::Bitmap::createZeroed(33, 17, quorvane::ColorFormat::GRAY);
    frames[3].copyTo(bitmap->asMat());
    ASSERT_TRUE(bitmap->savePng(framePath(folder, 4)));
    const auto reader = ImageReader::build(folder / "frames1");
    ASSERT_TRUE(reader->isOpen());
    int width = 0, height = 0, format = 0;
    double fps = 0;
    reader->resolution(width, height);
    EXPECT_EQ(width, 33);
    EXPECT_EQ(height, 17);
    EXPECT_TRUE(reader->colorFormat(format));
    EXPECT_EQ(format, int(quorvane::ColorFormat::GRAY));
    EXPECT_FALSE(reader->fps(fps)) << "frame folders have no frame rate";
    cv::Mat image;
    // Five reads: for i = 4, std::min picks frames[3], since file 4 holds frame 3's pixels.
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(reader->readFrame(image)) << i;
        ASSERT_EQ(image.type(), CV_8UC1);
        // A NORM_INF of 0 means no pixel differs by even one level.
        EXPECT_EQ(cv::norm(image, frames[std::min(i, 3)], cv::NORM_INF), 0) << i;
    }
    EXPECT_FALSE(reader->readFrame(image)) << "the first missing file ends the frames";
}

// The expected grey comes from cv::cvtColor on the same four- and three-channel sources, and
// NORM_INF 0 demands that the reader round exactly as OpenCV does.
TEST(ImageReader, ColourFramesAreServedAsGreyAsOpenCvConvertsThem) {
    test::TempFolder folder;
    const cv::Mat bgra = test::smoothImage(40, 30, 4, 3);
    const cv::Mat bgr = test::smoothImage(40, 30, 3, 5);
    writeFrames(folder, {bgra, bgr});
    const auto reader = ImageReader::build(folder / "frames1");
    cv::Mat image, want;
    ASSERT_TRUE(reader->readFrame(image));
    cv::cvtColor(bgra, want, cv::COLOR_BGRA2GRAY);
    EXPECT_EQ(cv::norm(image, want, cv::NORM_INF), 0);
    ASSERT_TRUE(reader->readFrame(image));
    cv::cvtColor(bgr, want, cv::COLOR_BGR2GRAY);
    EXPECT_EQ(cv::norm(image, want, cv::NORM_INF), 0);
}

// PNG stores 16-bit samples big-endian; matching both the source Mat and
// cv::imread(IMREAD_UNCHANGED) shows the reader returns values in host order, not raw file bytes.
TEST(ImageReader, SixteenBitFramesInHostByteOrder) {
    test::TempFolder folder;
    const auto frames = test::movingFrames(21, 13, 3, CV_16UC1);
    writeFrames(folder, frames);
    const auto reader = ImageReader::build(folder / "frames1");
    int format = 0;
    reader->colorFormat(format);
    EXPECT_EQ(format, int(quorvane::ColorFormat::GRAY16));
    cv::Mat image;
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(reader->readFrame(image));
        ASSERT_EQ(image.type(), CV_16UC1);
        EXPECT_EQ(cv::norm(image, frames[i], cv::NORM_INF), 0);
        EXPECT_EQ(cv::norm(image, cv::imread(framePath(folder, i), cv::IMREAD_UNCHANGED), cv::NORM_INF), 0);
    }
}

// Three failures in one folder: no frame 0 at all, a frame 0 that is not a PNG, and a valid frame
// 0 followed by a truncated frame 1.
TEST(ImageReader, MissingCorruptAndTruncatedFiles) {
    test::TempFolder folder;
    EXPECT_EQ(test::errorText([&] { ImageReader::build(folder / "frames1"); }),
        "Quorvane error: No such file " + folder / "frames1/00000000.png");

    test::writeFile(framePath(folder, 0), "not a png at all");
    // The decoder reports on standard output, so it is captured to check its message.
    testing::internal::CaptureStdout();
    EXPECT_EQ(test::errorText([&] {
        // Through the generic Reader with imageFolder set, the undecodable first frame becomes the
        // 'Could not open video' error.
        odometry::Reader::build([&] {
            odometry::VideoInputConfig config;
            config.path = folder / "frames1";
            config.imageFolder = true;
            return config;
        }());
    }),
        "Quorvane error: Could not open video: " + folder / "frames1");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "decode() error 1: not a PNG file\n");

    const auto frames = test::movingFrames(30, 20, 3);
    // Rewriting the frames replaces the garbage frame 0; frame 1 is then cut to half its bytes, so
    // a 600-byte file would keep 300.
    writeFrames(folder, frames);
    const std::string whole = test::readFileBytes(framePath(folder, 1));
    test::writeFile(framePath(folder, 1), whole.substr(0, whole.size() / 2));
    const auto reader = ImageReader::build(folder / "frames1");
    cv::Mat image;
    ASSERT_TRUE(reader->readFrame(image));
    testing::internal::CaptureStdout();
    EXPECT_FALSE(reader->readFrame(image)) << "a truncated file ends the frames";
    // rfind(prefix, 0) == 0 only checks that the output starts with the prefix.
    EXPECT_EQ(testing::internal::GetCapturedStdout().rfind("decode() error 1: ", 0), 0u);
}

// The CRC-32 of PNG chunks (type and data).
std::uint32_t chunkCrc(const std::string& typeAndData) {
    // Bit-by-bit, least-significant-bit-first CRC-32 as PNG uses it: start from all ones, fold in
    // each byte, invert at the end.
    std::uint32_t crc = 0xffffffffu;
    for (unsigned char byte : typeAndData) {
        crc ^= byte;
        // 0u - (crc & 1u) is all ones when the bit shifted out is 1 and zero otherwise, so the
        // polynomial is XORed in only then, without a branch.
        for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// Most significant byte first, as PNG stores integers: 13 gives 00 00 00 0D, each char keeping the
// low eight bits of its shift.
std::string bigEndian(std::uint32_t value) {
    return {char(value >> 24), char(value >> 16), char(value >> 8), char(value)};
}

// The length counts the data only; the CRC covers type and data but not the length.
std::string chunk(const std::string& type, const std::string& data) {
    return bigEndian(static_cast<std::uint32_t>(data.size())) + type + data + bigEndian(chunkCrc(type + data));
}

// A PNG signature and header of that size, bit depth 8 and colour type,
// followed by `rest`.
std::string pngStart(std::uint32_t width, std::uint32_t height, int colorType, const std::string& rest) {
    // Thirteen IHDR data bytes: width, height, bit depth 8, the colour type, then zero
    // compression, filter and interlace; with the signature that is 8 + 25 = 33 bytes before rest.
    const std::string header = bigEndian(width) + bigEndian(height) + std::string{8, char(colorType), 0, 0, 0};
    return "\x89PNG\r\n\x1a\n" + chunk("IHDR", header) + rest;
}

TEST(ImageReader, SizesWithinASideButHugeInAllAndChunksDeclaringGigabytesAreRefused) {
    // 32768 x 32768 RGBA: each side allowed, 4 GiB in all.
    const std::string huge = pngStart(32768, 32768, 6, chunk("IDAT", std::string("\x78\x9c\x03\x00", 4)));
    odometry::PngHeader header;
    std::string error;
    std::vector<std::uint8_t> pixels;
    // Both the header reader and the full decoder refuse on the size alone, and the decoder leaves
    // pixels empty.
    EXPECT_FALSE(odometry::readPngHeader({huge.begin(), huge.end()}, header, error));
    EXPECT_EQ(error, "image size 32768x32768 is beyond the replay's image limits");
    EXPECT_FALSE(odometry::decodePng({huge.begin(), huge.end()}, odometry::PngTarget::rgba8, pixels, header, error));
    EXPECT_TRUE(pixels.empty());
    // Ancillary chunks whose readers allocate what they declare, declaring
    // 2^31 - 2 bytes of which none follow: refused (the allocation they once
    // made, which no result shows, fails the png_frames fuzz harness's
    // replay under its 512 MiB limit).
    for (const char* type : {"sPLT", "tEXt", "zTXt", "iTXt", "pCAL", "sCAL", "eXIf"}) {
        // An 8 x 8 grey image, then a length of 2^31 - 2, within the format's own limit of 2^31 -
        // 1, followed only by the type, with no data and no CRC.
        const std::string declared = pngStart(8, 8, 0, bigEndian(0x7ffffffe) + type);
        EXPECT_FALSE(odometry::readPngHeader({declared.begin(), declared.end()}, header, error)) << type;
    }
}

// The ancillary chunks skipped unread change no pixel: a frame with text, a
// suggested palette and Exif decodes as without them, and its transparency
// (tRNS, still read) still reaches the alpha channel.
TEST(ImageReader, SkippedAncillaryChunksChangeNoPixel) {
    // A single-channel 8-bit image, which OpenCV writes as a grey PNG; two pixels are forced to 0
    // so that the tRNS entry has pixels to act on.
    std::vector<std::uint8_t> png;
    cv::Mat grey = test::smoothImage(8, 8, 1, 5);
    grey.at<std::uint8_t>(2, 3) = 0;
    grey.at<std::uint8_t>(7, 0) = 0;
    ASSERT_TRUE(cv::imencode(".png", grey, png));
    const std::string plain(png.begin(), png.end());
    // After the signature and IHDR (8 + 25 bytes): the chunks, then tRNS
    // naming grey level 0 transparent.
    std::string decorated = plain.substr(0, 33) + chunk("tEXt", std::string("Comment\0a frame", 15)) +
        chunk("sPLT", std::string("p\0\x08", 3) + std::string(6, '\x01')) + chunk("eXIf", "MM\0*") +
        chunk("tRNS", std::string("\0\0", 2)) + plain.substr(33);
    odometry::PngHeader header;
    std::string error;
    std::vector<std::uint8_t> expected, actual;
    // The undecorated file decoded to gray16 is the reference that the decorated one must match
    // value for value.
    ASSERT_TRUE(odometry::decodePng(png, odometry::PngTarget::gray16, expected, header, error)) << error;
    ASSERT_TRUE(
        odometry::decodePng({decorated.begin(), decorated.end()}, odometry::PngTarget::gray16, actual, header, error))
        << error;
    EXPECT_EQ(actual, expected);
    ASSERT_TRUE(
        odometry::decodePng({decorated.begin(), decorated.end()}, odometry::PngTarget::rgba8, actual, header, error))
        << error;
    // rgba8 has four bytes per pixel with alpha last; pixel (2, 3) is index 19 of the 8-wide
    // image, so its alpha is at byte 79 and must be 0.
    for (std::size_t i = 0; i < actual.size(); i += 4) {
        EXPECT_EQ(actual[i + 3], grey.data[i / 4] == 0 ? 0 : 255) << i / 4;
    }
}

// Frames 0 and 1 are 40 x 30 and frame 2 is 41 x 30; the reader serves two frames and keeps the
// first frame's resolution.
TEST(ImageReader, AFrameOfAnotherSizeThanTheFirstEndsTheFrames) {
    test::TempFolder folder;
    writeFrames(
        folder, {test::smoothImage(40, 30, 1, 1), test::smoothImage(40, 30, 1, 2), test::smoothImage(41, 30, 1, 3)});
    const auto reader = ImageReader::build(folder / "frames1");
    cv::Mat image;
    ASSERT_TRUE(reader->readFrame(image));
    ASSERT_TRUE(reader->readFrame(image));
    testing::internal::CaptureStdout();
    EXPECT_FALSE(reader->readFrame(image));
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
        "decode() error 1: image size 41x30 differs from the first frame's 40x30\n");
    int width = 0, height = 0;
    reader->resolution(width, height);
    EXPECT_EQ(width, 40);
}

TEST(ImageReader, AHugeSizeInTheHeaderIsRefusedNotAllocated) {
    test::TempFolder folder;
    std::vector<std::uint8_t> png;
    // Byte 16 follows the 8-byte signature and the IHDR length and type, so it is the top byte of
    // the width: 4 becomes 0x7f000004, over two billion.
    ASSERT_TRUE(util::Bitmap::createZeroed(4, 4, quorvane::ColorFormat::GRAY)->encodePng(png));
    // The IHDR width, big-endian at byte 16; the CRC no longer matches either.
    png[16] = 0x7f;
    test::writeFile(framePath(folder, 0), std::string(png.begin(), png.end()));
    testing::internal::CaptureStdout();
    // Here the builder does not throw; it returns a reader that reports not open.
    const auto reader = ImageReader::build(folder / "frames1");
    EXPECT_FALSE(reader->isOpen());
    EXPECT_EQ(testing::internal::GetCapturedStdout().rfind("decode() error 1: ", 0), 0u);
}

}  // namespace
