/*
 * Maps pixel formats to the names written in recordings and back. The mapping is not a round trip.
 * "rgba" parses as RGB, "encoded_h264" is written but never parsed, and frameLineColorFormat folds
 * four formats into RGB before naming.
 */
#include "recorder/color_format_names.hpp"

#include "util/error.hpp"

namespace recorder {

using quorvane::ColorFormat;

std::string colorFormatName(ColorFormat colorFormat) {
    switch (colorFormat) {
        case ColorFormat::NONE: return "none";
        case ColorFormat::GRAY: return "gray";
        case ColorFormat::RGB: return "rgb";
        case ColorFormat::RGBA:
        case ColorFormat::RGBA_EXTERNAL_OES: return "rgba";
        case ColorFormat::GRAY16: return "gray16";
        case ColorFormat::H264: return "encoded_h264";
        case ColorFormat::BGR:
        // BGR and BGRA throw here, so they never reach the generic message below.
        case ColorFormat::BGRA: util::throwError("BGR(A) color formats should not be used in JSONL");
        default: break;
    }
    util::throwError("Unsupported recorder color format %d", static_cast<int>(colorFormat));
}

ColorFormat parseColorFormat(std::string name) {
    if (name == "none") return ColorFormat::NONE;
    if (name == "gray") return ColorFormat::GRAY;
    // Both names give RGB, so a recording's "rgba" comes back as RGB, not RGBA.
    if (name == "rgb" || name == "rgba") return ColorFormat::RGB;
    if (name == "gray16") return ColorFormat::GRAY16;
    util::throwError("Unsupported recorder color format %s", name.c_str());
}

ColorFormat frameLineColorFormat(ColorFormat colorFormat) {
    switch (colorFormat) {
        case ColorFormat::RGBA:
        case ColorFormat::BGR:
        case ColorFormat::BGRA:
        // GRAY_GRAY is named as RGB, like the other formats whose videos hold three colour
        // channels.
        case ColorFormat::GRAY_GRAY: return ColorFormat::RGB;
        default: return colorFormat;
    }
}

}  // namespace recorder
