#include "simulation/sequence_folder.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include "util/error.hpp"
#include "util/files.hpp"

namespace simulation {
namespace {

std::string settingsPath(const std::string& folder) { return util::joinPath(folder, "settings.txt"); }

void writeSettings(const std::string& folder, const std::string& text) {
    const std::string path = settingsPath(folder);
    std::ofstream file(path);
    file << text;
    file.close();
    if (!file) util::throwError("cannot write %s", path.c_str());
}

}  // namespace

std::string sequenceSettingsText(const std::string& folder) {
    std::ifstream file(settingsPath(folder));
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

bool writableSequenceFolder(const std::string& folder, const std::string& mark) {
    std::error_code error;
    if (!std::filesystem::exists(folder, error)) return true;
    if (std::filesystem::is_directory(folder, error) && std::filesystem::is_empty(folder, error)) return true;
    return sequenceSettingsText(folder).rfind(mark, 0) == 0;
}

void beginSequenceFolder(const std::string& folder, const std::string& mark, bool depth) {
    if (!writableSequenceFolder(folder, mark)) {
        util::throwError("%s holds files this program did not write: it is not overwritten", folder.c_str());
    }
    if (!util::createDirectories(folder)) util::throwError("cannot create %s", folder.c_str());
    writeSettings(folder, mark + " being written\n");
    // Depth images of an earlier sequence would be read as this one's.
    if (!depth) {
        std::error_code error;
        std::filesystem::remove_all(util::joinPath(folder, "depth"), error);
        if (error) util::throwError("cannot remove %s/depth: %s", folder.c_str(), error.message().c_str());
    }
}

void finishSequenceFolder(const std::string& folder, const std::string& settings) { writeSettings(folder, settings); }

}  // namespace simulation
