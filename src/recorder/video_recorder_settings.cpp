/*
 * Turns the odometry parameters into the recorder's encoding settings, checking the values that
 * would otherwise only fail once frames arrive. The first bad value throws std::invalid_argument,
 * and no settings are returned.
 */
#include "recorder/video_recorder_settings.hpp"

#include <cmath>
#include <stdexcept>

#include "parameters/parameters.hpp"
#include "util/error.hpp"

namespace recorder {

namespace {

void refuse(const char* key, const std::string& value, const char* constraint) {
    // The message reads "key = value, constraint", e.g. "recordingWriteBufferMiB = 5000, must be
    // between 0 and 4095".
    throw std::invalid_argument(util::format("%s = %s, %s", key, value.c_str(), constraint));
}

bool isWord(const std::string& text, bool upperCase) {
    // Empty text is never a word, so an empty container is refused; an empty pixel format is let
    // through by its caller before this check.
    if (text.empty()) return false;
    for (char c : text) {
        const bool ok =
            (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || (upperCase && c >= 'A' && c <= 'Z');
        if (!ok) return false;
    }
    return true;
}

}  // namespace

VideoRecorderSettings videoRecorderSettings(const odometry::Parameters& parameters) {
    const odometry::ParametersOdometry& p = parameters.odometry;
    if (p.recordingWriteBufferMiB < 0 || p.recordingWriteBufferMiB > kMaxWriteBufferMiB) {
        refuse("recordingWriteBufferMiB", std::to_string(p.recordingWriteBufferMiB),
            util::format("must be between 0 and %d", kMaxWriteBufferMiB).c_str());
    }
    // Only NaN is refused here; finite and infinite values pass through to maxFillRatio.
    if (std::isnan(p.recordingMaxBufferFill)) refuse("recordingMaxBufferFill", "nan", "must be a number");
    if (p.recordingPreviewInterval > 0) {
        if (p.recordingUseWriteBuffer) {
            refuse("recordingPreviewInterval", std::to_string(p.recordingPreviewInterval),
                "needs recordingUseWriteBuffer off (previews are written by ffmpeg beside the video file)");
        }
        // Written as a negated conjunction so that NaN, which fails both tests, is refused as
        // well.
        if (!(std::isfinite(p.recordingPreviewScale) && p.recordingPreviewScale > 0)) {
            refuse("recordingPreviewScale", util::format("%g", p.recordingPreviewScale), "must be finite and positive");
        }
    }
    if (!isWord(p.recordingContainer, true)) {
        refuse("recordingContainer", "\"" + p.recordingContainer + "\"",
            "must be a file extension (letters, digits and '_')");
    }
    if (!p.recordingPixelFormat.empty() && !isWord(p.recordingPixelFormat, false)) {
        refuse("recordingPixelFormat", "\"" + p.recordingPixelFormat + "\"",
            "must be empty or a pixel-format name (lower-case letters, digits and '_')");
    }

    VideoRecorderSettings settings;
    settings.colorCodec = p.recordingColorCodec;
    settings.depthCodec = p.recordingDepthCodec;
    settings.container = p.recordingContainer;
    settings.outputPixelFormat = p.recordingPixelFormat;
    settings.previewInterval = p.recordingPreviewInterval;
    settings.previewScale = p.recordingPreviewScale;
    settings.verbose = p.recordingFfmpegVerbose;
    settings.useWriteBuffer = p.recordingUseWriteBuffer;
    // Widened to 64 bits before the shift because 4095 << 20 is 4293918720, beyond a 32-bit int;
    // 20 MiB gives 20971520 bytes.
    settings.writeBufferBytes = static_cast<std::int64_t>(p.recordingWriteBufferMiB) << 20;
    settings.dropWhenBufferFull = p.recordingDropWhenBufferFull;
    settings.maxFillRatio = p.recordingMaxBufferFill;
    return settings;
}

}  // namespace recorder
