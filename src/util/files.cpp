/*
 * Wraps POSIX and iostream calls for the engine's file handling: recursive directory creation over
 * mkdir, stat-based tests, whole-file reads and writes, and path helpers that only work on
 * strings. It also has a heuristic that tells a file path from inline document text, and an upward
 * search for a file through parent directories. Failures are reported as false or an empty string.
 */
#include "util/files.hpp"

#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <fstream>
#include <sstream>

namespace util {

namespace {

// mkdir, counting an existing directory as success.
bool makeDirectory(const std::string& path) {
    if (mkdir(path.c_str(), 0777) == 0) return true;
    return errno == EEXIST && isDirectory(path);
}

}  // namespace

bool createDirectories(const std::string& path) {
    if (mkdir(path.c_str(), 0777) == 0) return true;
    // errno is copied at once, because the stat inside isDirectory can overwrite it. EEXIST counts
    // as success only for a directory, and any error other than ENOENT (a missing parent) is
    // final.
    const int error = errno;
    if (error == EEXIST) return isDirectory(path);
    if (error != ENOENT) return false;

    // Example: for "out/a/b" with only "out" present, mkdir fails with ENOENT, the recursion
    // creates "out/a", and makeDirectory then makes "out/a/b".
    std::size_t separator = path.rfind('/');
    if (separator == std::string::npos) separator = path.rfind('\\');
    // A single name with no separator left has no parent to create, so the failure stands.
    if (separator == std::string::npos) return false;
    if (!createDirectories(path.substr(0, separator))) return false;
    // A path ending in a separator names the parent just created.
    return makeDirectory(path);
}

bool isDirectory(const std::string& path) {
    struct stat status;
    return stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

bool fileExists(const std::string& path) {
    struct stat status;
    // Opening the file after stat also refuses a regular file that cannot be read.
    if (stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return false;
    std::ifstream file(path, std::ios::binary);
    return file.is_open();
}

bool writeFile(const std::string& path, const void* data, std::size_t size) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    if (!file) return false;
    file.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
    file.close();
    // close flushes the buffered bytes, so a failed final write shows only in the fail state
    // tested after it.
    return !file.fail();
}

std::string readFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return "";
    std::ostringstream content;
    content << file.rdbuf();
    return content.str();
}

std::string joinPath(const std::string& directory, const std::string& name) {
    return stripTrailingSlash(directory) + "/" + name;
}

std::string stripTrailingSlash(const std::string& path) {
    if (!path.empty() && path.back() == '/') return path.substr(0, path.size() - 1);
    return path;
}

std::string splitExtension(const std::string& path) {
    const std::size_t dot = path.rfind('.');
    if (dot == std::string::npos) return "";
    return path.substr(dot + 1);
}

bool looksLikeFilePath(const std::string& given) {
    const std::size_t first = given.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return false;
    // Trims surrounding whitespace. find_last_not_of always finds a character here, because
    // `first` proved one exists.
    const std::string text = given.substr(first, given.find_last_not_of(" \t\r\n") + 1 - first);
    // Braces, brackets, colons or an inner newline mark the text as document content rather than a
    // path.
    if (text.empty() || text.size() >= 4096 || text.find_first_of("{}[]:\n") != std::string::npos) return false;
    // The stat and open in fileExists run only after the cheaper textual tests have passed.
    if (text.find('/') != std::string::npos || fileExists(text)) return true;
    const std::string extension = splitExtension(text);
    // Example: "config.yaml" passes with extension "yaml". ".yaml" is refused because its
    // extension is everything after the leading dot. "a.b2" fails the letter test below.
    if (extension.empty() || extension.size() > 8 || extension.size() + 1 == text.size()) return false;
    for (const char c : extension) {
        if (!std::isalpha(static_cast<unsigned char>(c))) return false;
    }
    return true;
}

std::string findFileInParentDirectories(const std::string& path, std::size_t levels) {
    if (fileExists(path)) return path;
    const std::size_t slash = path.rfind('/');
    // Without a '/' there is no directory to climb, and levels 0 allows no candidate beyond `path`
    // itself.
    if (slash == std::string::npos || levels == 0) return "";
    std::string directory = path.substr(0, slash);
    const std::string name = path.substr(slash + 1);
    // Example: "a/b/c/f.txt" with levels 3 tries "a/b/f.txt", then "a/f.txt". On the third step
    // "a" has no '/', so the bare "f.txt" is tried.
    for (std::size_t level = 0; level < levels; ++level) {
        const std::size_t up = directory.rfind('/');
        if (directory.empty() || up == std::string::npos) {
            // Out of parents: the bare name in the working directory ends the search.
            return fileExists(name) ? name : "";
        }
        directory = directory.substr(0, up);
        const std::string candidate = directory + "/" + name;
        if (fileExists(candidate)) return candidate;
    }
    return "";
}

}  // namespace util
