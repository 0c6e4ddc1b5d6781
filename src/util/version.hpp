#ifndef QUORVANE_UTIL_VERSION_HPP
#define QUORVANE_UTIL_VERSION_HPP

namespace api {

// The engine's version: what getSdkVersion() returns, what the map file and
// recordings carry in their headers.
inline constexpr const char* kSdkVersion = "1.53.1";

}  // namespace api

#endif
