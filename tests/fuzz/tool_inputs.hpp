// What the calibration tool's harnesses share: a folder for the files its
// readers take by path, and the refusals the tool documents for its
// inputs. The tool's errors are std::runtime_error "Quorvane <message>"
// (util/tool_error.hpp); its JSON readers also let the JSON library's type
// errors and missing keys or elements through. The library's parse errors
// and its number overflow ("1e400") are findings: the tool reports those as
// its own errors naming the file and the field.
#ifndef QUORVANE_TESTS_FUZZ_TOOL_INPUTS_HPP
#define QUORVANE_TESTS_FUZZ_TOOL_INPUTS_HPP

#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

namespace fuzz {

// A temporary folder, removed at exit.
class ToolFolder {
public:
    ToolFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "quorvane_tool_fuzz_XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~ToolFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    ToolFolder(const ToolFolder&) = delete;
    ToolFolder& operator=(const ToolFolder&) = delete;

    const std::string& path() const { return path_; }

    // Writes the input to the file `name` in the folder; returns its path.
    std::string write(const std::string& name, const std::uint8_t* data, std::size_t size) const {
        const std::string file = path_ + "/" + name;
        std::ofstream(file, std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
        return file;
    }

private:
    std::string path_;
};

// Runs `read`, letting the tool's documented refusals end it quietly.
template <typename Read>
void readToolInput(const Read& read) {
    try {
        read();
    } catch (const nlohmann::json::type_error&) {
    } catch (const nlohmann::json::out_of_range& e) {
        if (e.id == 406) throw;  // number overflow
    } catch (const std::runtime_error& e) {
        if (std::strncmp(e.what(), "Quorvane ", 9) != 0) throw;
    }
}

}  // namespace fuzz

#endif
