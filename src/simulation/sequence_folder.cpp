/*
 * Guards a sequence folder against being written over when it does not belong to the writer. A
 * folder may be written when it is missing, empty, or has a settings.txt that starts with the
 * writer's mark. beginSequenceFolder checks this, creates the folder, marks it as in progress and
 * clears old image folders. After the sequence is written, finishSequenceFolder replaces the mark
 * with the final settings.
 */
#include "simulation/sequence_folder.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "util/error.hpp"
#include "util/files.hpp"

namespace simulation {
namespace {

constexpr const char* kWhereToWrite =
    "give a folder that is missing or empty, or one this program wrote (its settings.txt says so)";

std::string settingsPath(const std::string& folder) { return util::joinPath(folder, "settings.txt"); }

void writeSettings(const std::string& folder, const std::string& text) {
    const std::string path = settingsPath(folder);
    std::ofstream file(path);
    file << text;
    file.close();
    if (!file) util::throwError("cannot write %s", path.c_str());
}

// The image folders of a sequence: cam0, cam1, ... and depth.
bool isImageFolder(const std::filesystem::path& path) {
    const std::string name = path.filename().string();
    if (name == "depth") return true;
    // Accepts "cam" followed by one or more digits only. Example: "cam0" and "cam12" match; "cam",
    // "camera" and "cam1a" do not.
    return name.size() > 3 && name.rfind("cam", 0) == 0 && name.find_first_not_of("0123456789", 3) == std::string::npos;
}

// The images of an earlier sequence: those past this one's frames would be
// left beside it, its depth taken for this one's.
void removeImageFolders(const std::string& folder) {
    std::error_code error;
    std::vector<std::filesystem::path> folders;
    // Entries are collected first and removed afterwards, so removal does not disturb the
    // directory iteration. The error_code overloads report failures through throwError instead of
    // throwing filesystem_error.
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        if (entry.is_directory(error) && isImageFolder(entry.path())) folders.push_back(entry.path());
    }
    if (error) util::throwError("cannot list %s: %s", folder.c_str(), error.message().c_str());
    for (const std::filesystem::path& images : folders) {
        std::filesystem::remove_all(images, error);
        if (error) util::throwError("cannot remove %s: %s", images.c_str(), error.message().c_str());
    }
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
    // A missing folder counts as writable; beginSequenceFolder creates it.
    if (!std::filesystem::exists(folder, error)) return true;
    if (std::filesystem::is_directory(folder, error) && std::filesystem::is_empty(folder, error)) return true;
    // rfind at position 0 is a prefix test. Without a settings.txt the text is empty, so any
    // non-empty mark fails.
    return sequenceSettingsText(folder).rfind(mark, 0) == 0;
}

void beginSequenceFolder(const std::string& folder, const std::string& mark) {
    std::error_code error;
    if (std::filesystem::exists(folder, error) && !std::filesystem::is_directory(folder, error)) {
        throw std::runtime_error(
            util::withErrorPrefix(folder + " is a file, not a folder: " + std::string(kWhereToWrite)));
    }
    if (!writableSequenceFolder(folder, mark)) {
        throw std::runtime_error(util::withErrorPrefix(
            folder + " holds files this program did not write: it is not overwritten; " + kWhereToWrite));
    }
    if (!util::createDirectories(folder)) util::throwError("cannot create %s", folder.c_str());
    // The in-progress mark is written before the old images are removed, so an interrupted run
    // leaves a folder that is still marked as unfinished.
    writeSettings(folder, mark + " being written\n");
    removeImageFolders(folder);
}

void finishSequenceFolder(const std::string& folder, const std::string& settings) { writeSettings(folder, settings); }

}  // namespace simulation
