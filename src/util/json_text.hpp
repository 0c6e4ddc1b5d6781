// Outside JSON text (files a user or another program wrote) parsed so that
// every failure is the engine's own error naming the file and the field,
// never the JSON library's exception: "Quorvane error: data.bin.json: field
// `fps`: number 1e400 is out of range", or "Quorvane error: calibration.json:
// not valid JSON at line 3, column 7 (after field `cameras[0].model`): ...".
#ifndef QUORVANE_UTIL_JSON_TEXT_HPP
#define QUORVANE_UTIL_JSON_TEXT_HPP

#include <string>

#include <nlohmann/json_fwd.hpp>

namespace util {

// The one JSON value of `text`; `source` (a file name or a description such
// as "the JSON configuration") opens every error. Throws std::runtime_error
// "Quorvane error: SOURCE: ..." for text that is not JSON, a number out of
// double's range and an empty text.
nlohmann::json parseJsonText(const std::string& text, const std::string& source);

// The reason alone, without the prefix and the source, or empty when the
// text parses: for readers that put the reason into their own message.
std::string jsonTextError(const std::string& text, nlohmann::json& out);

}  // namespace util

#endif
