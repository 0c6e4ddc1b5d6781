// Paths and files. Paths are plain strings with '/' as separator.
#ifndef QUORVANE_UTIL_FILES_HPP
#define QUORVANE_UTIL_FILES_HPP

#include <cstddef>
#include <string>

namespace util {

// Creates the directory and any missing parents (parents are found at the
// last '/', or '\' when there is no '/'). True when `path` is a directory
// afterwards, also when it existed already; false when something else is
// there or creation fails.
bool createDirectories(const std::string& path);

// True when `path` exists and is a directory.
bool isDirectory(const std::string& path);

// True when `path` is a regular file that can be opened for reading.
bool fileExists(const std::string& path);

// The whole content; empty when the file cannot be opened.
std::string readFile(const std::string& path);

// Writes `size` bytes to `path` (binary, truncating an existing file). False
// when the file cannot be opened or a write fails.
bool writeFile(const std::string& path, const void* data, std::size_t size);

// `directory` without one trailing '/', then "/", then `name`; an empty
// directory gives "/name". Nothing is checked on disk.
std::string joinPath(const std::string& directory, const std::string& name);

// The path without its last character when that is '/' (one only).
std::string stripTrailingSlash(const std::string& path);

// The text after the last '.', without the dot; empty without a '.'.
std::string splitExtension(const std::string& path);

// Whether a text given where a document's contents belong is more likely the
// path of the file that holds them: one line without braces, brackets or
// colons, and a '/' in it, or a name ending in an extension of letters
// ("vio_config.yaml"), or the name of a file that exists.
bool looksLikeFilePath(const std::string& text);

// `path` when that file exists; otherwise its file name in up to `levels`
// parent directories of its directory, nearest first. When the directory
// runs out of '/', the bare file name relative to the working directory is
// the last candidate. Empty when nothing is found.
std::string findFileInParentDirectories(const std::string& path, std::size_t levels);

}  // namespace util

#endif
