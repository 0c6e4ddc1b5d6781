// Scratch files of the tests: a fresh folder under the test temp folder that
// is removed with its content, and whole-file reads and writes.
#ifndef QUORVANE_TESTS_COMMON_TEMP_FOLDER_HPP
#define QUORVANE_TESTS_COMMON_TEMP_FOLDER_HPP

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>

namespace test {

// Writes `content` to `path` (replacing it), creating the folders on the way.
inline void writeFile(const std::string& path, const std::string& content) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// The bytes of the file at `path`; empty when it cannot be read.
inline std::string readFileBytes(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream content;
    content << file.rdbuf();
    return content.str();
}

inline bool exists(const std::string& path) {
    std::error_code ignored;
    return std::filesystem::exists(path, ignored);
}

// A fresh folder under the test temp folder, removed with its content.
class TempFolder {
public:
    TempFolder() {
        std::string pattern = testing::TempDir() + "quorvane_XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TempFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

    // Writes `content` to the file `name` (relative to the folder); its path.
    std::string write(const std::string& name, const std::string& content) const {
        const std::string file = *this / name;
        writeFile(file, content);
        return file;
    }

private:
    std::string path_;
};

}  // namespace test

#endif
