// The names of pixel formats in recordings ("colorFormat" of frame lines) and
// their reading back.
#ifndef QUORVANE_RECORDER_COLOR_FORMAT_NAMES_HPP
#define QUORVANE_RECORDER_COLOR_FORMAT_NAMES_HPP

#include <string>

#include "quorvane/types.hpp"

namespace recorder {

// "none", "gray", "rgb", "rgba" (RGBA and RGBA_EXTERNAL_OES), "gray16",
// "encoded_h264". Throws "Quorvane error: BGR(A) color formats should not be
// used in JSONL" for BGR and BGRA, "Quorvane error: Unsupported recorder
// color format <code>" for any other code.
std::string colorFormatName(quorvane::ColorFormat colorFormat);

// The inverse for the names readers accept: "none", "gray", "rgb", "rgba"
// (read as RGB) and "gray16". Throws "Quorvane error: Unsupported recorder
// color format <name>" for any other name, "encoded_h264" included.
quorvane::ColorFormat parseColorFormat(std::string name);

// The format a frame line names: RGBA, BGR, BGRA and GRAY_GRAY are written
// as RGB (their videos hold three colour channels), so a frame line writes
// "rgba" only for RGBA_EXTERNAL_OES.
quorvane::ColorFormat frameLineColorFormat(quorvane::ColorFormat colorFormat);

}  // namespace recorder

#endif
