/*
 * Gives every recorder backend a set of multi-camera write helpers built on the one pure virtual
 * writeFrame: each helper maps its images to fixed stream indices with packed rows, and reports an
 * image it skips as true. build picks the backend once. The helpers keep no state of their own, so
 * what each write does is decided by the backend's per-stream state.
 */
#include "recorder/video_recorder.hpp"

#include "recorder/binary_recorder.hpp"
#include "recorder/ffmpeg_recorder.hpp"

namespace recorder {

using quorvane::ColorFormat;

std::unique_ptr<VideoRecorder> VideoRecorder::build(
    const std::string& folder, const VideoRecorderSettings& settings, bool raw, bool depthOnly) {
    // Raw output takes no encoder settings; only the ffmpeg backend receives them.
    if (raw) return buildBinaryRecorder(folder, depthOnly);
    return buildFfmpegRecorder(folder, settings, depthOnly);
}

VideoRecorder::~VideoRecorder() = default;

bool VideoRecorder::writeMonoFrame(
    int width, int height, const std::uint8_t* data, ColorFormat colorFormat, double fps) {
    return writeFrame(width, height, data, colorFormat, false, fps, 0, 0);
}

std::array<bool, 2> VideoRecorder::writeStereoFrames(
    int width, int height, const std::uint8_t* left, const std::uint8_t* right, ColorFormat colorFormat, double fps) {
    const bool leftRecorded = writeFrame(width, height, left, colorFormat, false, fps, 0, 0);
    // The right image is written even when the left was refused, so each stream keeps its own
    // outcome.
    const bool rightRecorded = writeFrame(width, height, right, colorFormat, false, fps, 1, 0);
    return {leftRecorded, rightRecorded};
}

std::array<bool, 3> VideoRecorder::writeStereoDepthFrames(int width, int height, int depthWidth, int depthHeight,
    const std::uint8_t* depth, ColorFormat depthFormat, const std::uint8_t* image, const std::uint8_t* secondImage,
    ColorFormat colorFormat, double fps) {
    // Flags start true so that a depth image not given, or colour output turned off with NONE,
    // reads as not attempted rather than refused.
    std::array<bool, 3> recorded = {true, true, true};
    if (depth != nullptr) recorded[0] = writeDepthFrame(depthWidth, depthHeight, depth, depthFormat, 0, fps);
    if (colorFormat != ColorFormat::NONE) {
        recorded[1] = writeFrame(width, height, image, colorFormat, false, fps, 1, 0);
        if (secondImage != nullptr) recorded[2] = writeFrame(width, height, secondImage, colorFormat, false, fps, 2, 0);
    }
    return recorded;
}

std::array<bool, 2> VideoRecorder::writeRgbdFrames(int width, int height, int depthWidth, int depthHeight,
    const std::uint8_t* color, const std::uint8_t* depth, ColorFormat colorFormat, ColorFormat depthFormat,
    double fps) {
    std::array<bool, 2> recorded = {true, true};
    if (color != nullptr && depth != nullptr) {
        // Depth is written before colour; if either pointer is null neither stream is touched and
        // both flags stay true.
        recorded[0] = writeDepthFrame(depthWidth, depthHeight, depth, depthFormat, 1, fps);
        recorded[1] = writeFrame(width, height, color, colorFormat, false, fps, 0, 0);
    }
    return recorded;
}

bool VideoRecorder::writeDepthFrame(
    int width, int height, const std::uint8_t* data, ColorFormat colorFormat, int streamIndex, double fps) {
    return writeFrame(width, height, data, colorFormat, true, fps, streamIndex, 0);
}

std::array<bool, 6> VideoRecorder::writeFrameSet6(int width, int height, int depthWidth, int depthHeight,
    const std::uint8_t* depthA, const std::uint8_t* depthB, ColorFormat depthFormat, const std::uint8_t* imageA1,
    const std::uint8_t* imageA2, const std::uint8_t* imageB1, const std::uint8_t* imageB2, ColorFormat colorFormat,
    double fps) {
    std::array<bool, 6> recorded = {true, true, true, true, true, true};
    const std::uint8_t* depths[2] = {depthA, depthB};
    const std::uint8_t* firstImages[2] = {imageA1, imageB1};
    const std::uint8_t* secondImages[2] = {imageA2, imageB2};
    for (int set = 0; set < 2; ++set) {
        // Set 0 uses streams 0, 1 and 2, and set 1 uses streams 3, 4 and 5: with set = 1, base is
        // 3, so depth B goes to stream 3, B1 to 4 and B2 to 5.
        const int base = 3 * set;
        if (depths[set] != nullptr) {
            recorded[base] = writeDepthFrame(depthWidth, depthHeight, depths[set], depthFormat, base, fps);
        }
        // A NONE colour format skips only this set's images; its depth was already written above.
        if (colorFormat == ColorFormat::NONE) continue;
        recorded[base + 1] = writeFrame(width, height, firstImages[set], colorFormat, false, fps, base + 1, 0);
        if (secondImages[set] != nullptr) {
            recorded[base + 2] = writeFrame(width, height, secondImages[set], colorFormat, false, fps, base + 2, 0);
        }
    }
    return recorded;
}

std::string buildVideoFileName(const std::string& prefix, int index, const std::string& extension) {
    std::string name = prefix;
    // Index 0 and any negative index add no number; index 2 gives data3.
    if (index > 0) name += std::to_string(index + 1);
    return name + "." + extension;
}

}  // namespace recorder
