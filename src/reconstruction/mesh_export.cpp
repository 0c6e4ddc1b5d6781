// Mesh::writeObj: the Wavefront OBJ file, and for a textured mesh its MTL
// material and PNG texture named after the OBJ's stem. A save over an
// earlier one changes the set as one: the material and texture go to names
// the OBJ in place does not use (STEM.mtl and STEM.png, else STEM.alt.mtl
// and STEM.alt.png, else STEM.alt2 and on), the OBJ naming them is renamed
// into place last, and the earlier set's material and texture are removed
// after it. A crash at any moment leaves the OBJ with the files it names,
// old or new. A name that something else holds (a file no OBJ of this save
// names, such as the set of another mesh saved as STEM.alt.obj or a user's
// STEM.png) is passed over and never written or removed. The file holds the
// vertices that faces use, numbered in index order: the reconstruction keeps
// every extracted vertex, and up to half of them belong to faces it leaves
// out. The material is opaque by its dissolve ("d 1"); "Tr" is read as
// transparency by some readers and as opacity by others.
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "reconstruction/mesh.hpp"
#include "reconstruction/texture_png.hpp"
#include "util/atomic_file.hpp"
#include "util/error.hpp"
#include "util/files.hpp"

namespace reconstruction {
namespace {

struct ExportPaths {
    std::string directory;  // up to and including the last '/'; empty without one
    std::string stem;       // the file name without its last extension
};

ExportPaths exportPaths(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    ExportPaths paths;
    paths.directory = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    paths.stem = name.substr(0, name.rfind('.'));
    return paths;
}

// The names a textured export's material and texture take: set 0 is STEM,
// set k > 0 STEM.alt (k = 1) or STEM.altK. Sets beyond the last are not
// tried: so many names taken by other files fail the save.
constexpr int kNoSet = -1;
constexpr int kSetCount = 16;

// A set's file name with the extension ("mtl" or "png"), no directory.
std::string setFile(const ExportPaths& paths, int set, const char* extension) {
    const std::string suffix = set == 0 ? "" : set == 1 ? ".alt" : ".alt" + std::to_string(set);
    return paths.stem + suffix + "." + extension;
}

// The set the OBJ at `path` names in its first line, or kNoSet (no file, an
// untextured mesh, an OBJ that names another material, or no regular file:
// a device is written in place and not read).
int setInPlace(const std::string& path, const ExportPaths& paths) {
    if (!util::fileExists(path)) return kNoSet;
    // The first line, as far as the longest name of a set could reach.
    std::ifstream file(path, std::ios::binary);
    std::string start(setFile(paths, kSetCount - 1, "mtl").size() + 8, '\0');
    file.read(start.data(), static_cast<std::streamsize>(start.size()));
    start.resize(static_cast<std::size_t>(file.gcount()));
    const std::size_t end = start.find('\n');
    if (end == std::string::npos || start.rfind("mtllib ", 0) != 0) return kNoSet;
    const std::string name = start.substr(7, end - 7);
    for (int set = 0; set < kSetCount; ++set) {
        if (name == setFile(paths, set, "mtl")) return set;
    }
    return kNoSet;
}

// Whether anything is at `path`: a file, a folder, a link (a dangling one
// too).
bool nameTaken(const std::string& path) {
    struct stat status;
    return lstat(path.c_str(), &status) == 0;
}

// The first set that is not the one in place and whose names are free (and
// not the OBJ's own); throws when every set is taken.
int freeSet(const std::string& path, const ExportPaths& paths, int inPlace) {
    for (int set = 0; set < kSetCount; ++set) {
        if (set == inPlace) continue;
        bool free = true;
        for (const char* extension : {"mtl", "png"}) {
            const std::string file = paths.directory + setFile(paths, set, extension);
            free = free && file != path && !nameTaken(file);
        }
        if (free) return set;
    }
    util::throwError("Could not write file: %s (the names of its material and texture, %s to %s, are taken)",
        path.c_str(), setFile(paths, 0, "mtl").c_str(), setFile(paths, kSetCount - 1, "mtl").c_str());
}

// Appends " %g" of each value with `digits` significant digits.
template <typename Vector>
void appendNumbers(std::string& text, const char* tag, const Vector& values, int digits) {
    text += tag;
    char buffer[40];
    for (int k = 0; k < values.size(); ++k) {
        std::snprintf(buffer, sizeof(buffer), " %.*g", digits, static_cast<double>(values[k]));
        text += buffer;
    }
    text += '\n';
}

// The 1-based number of each vertex a face uses, in index order; 0 for a
// vertex no face uses, which the file leaves out.
std::vector<std::uint32_t> vertexNumbers(const Mesh& mesh) {
    std::vector<std::uint32_t> numbers(mesh.vertices.size(), 0);
    for (const Mesh::IndexTriple& face : mesh.faces) {
        for (const std::uint32_t v : face) {
            if (v >= numbers.size()) throw std::out_of_range("mesh index out of range");
            numbers[v] = 1;
        }
    }
    std::uint32_t next = 0;
    for (std::uint32_t& number : numbers) number = number != 0 ? ++next : 0;
    return numbers;
}

void appendFace(std::string& text, const Mesh& mesh, const std::vector<std::uint32_t>& numbers, std::size_t i) {
    text += 'f';
    for (int k = 0; k < 3; ++k) {
        text += ' ';
        text += std::to_string(numbers[mesh.faces[i][k]]);
        if (!mesh.texCoordIndices.empty()) text += '/' + std::to_string(mesh.texCoordIndices[i][k] + 1ull);
        if (!mesh.normalIndices.empty()) {
            if (mesh.texCoordIndices.empty()) text += '/';
            text += '/' + std::to_string(mesh.normalIndices[i][k] + 1ull);
        }
    }
    text += '\n';
}

// The files of one export, each written beside its place first and all
// renamed into place together once every one is whole: a failed write or a
// crash leaves the old files (util::AtomicFile).
class ExportFiles {
public:
    // Opens a file of the export; `failure` is the error's text for it.
    util::AtomicFile& open(const std::string& path, const std::string& failure) {
        files_.push_back({std::make_unique<util::AtomicFile>(path), failure});
        if (!files_.back().file->ok()) fail(files_.back());
        return *files_.back().file;
    }

    // Puts every file into place, in the order they were opened, once all
    // are written out: a failed write renames none of them.
    void commit() {
        for (const Entry& entry : files_) {
            entry.file->stream().flush();
            if (!entry.file->ok()) fail(entry);
        }
        for (const Entry& entry : files_) {
            if (!entry.file->commit()) fail(entry);
        }
    }

private:
    struct Entry {
        std::unique_ptr<util::AtomicFile> file;
        std::string failure;
    };

    [[noreturn]] static void fail(const Entry& entry) {
        util::throwError("%s (%s)", entry.failure.c_str(), entry.file->failure().c_str());
    }

    std::vector<Entry> files_;
};

void writeText(util::AtomicFile& file, const std::string& text) { file.stream() << text; }

const char* const kMaterial =
    "newmtl texture 1\n"
    "Ka 1.000 1.000 1.000\n"
    "Kd 1.000000 1.000000 1.000000\n"
    "d 1.000000\n"
    "illum 1\n"
    "Ns 0.000000\n";

}  // namespace

void Mesh::writeObj(const std::string& path) const {
    const std::vector<std::uint32_t> numbers = vertexNumbers(*this);
    const ExportPaths paths = exportPaths(path);
    if (!paths.directory.empty() && !util::isDirectory(paths.directory) && !util::createDirectories(paths.directory)) {
        util::throwError("Could not create directory: %s", paths.directory.c_str());
    }
    // The texture first, then the material and the OBJ last, so that a
    // reader of the OBJ finds what it names.
    ExportFiles files;
    const bool textured = !texture.empty();
    const int earlierSet = setInPlace(path, paths);
    const int set = textured ? freeSet(path, paths, earlierSet) : kNoSet;
    std::string text;
    if (textured) {
        const std::string pngPath = paths.directory + setFile(paths, set, "png");
        std::vector<std::uint8_t> png;
        if (!encodeTexturePng(texture, png)) util::throwError("Failed to save image %s.", pngPath.c_str());
        files.open(pngPath, "Failed to save image " + pngPath)
            .stream()
            .write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
        const std::string mtlPath = paths.directory + setFile(paths, set, "mtl");
        util::AtomicFile& mtl = files.open(mtlPath, "Could not write file: " + mtlPath);
        text += "mtllib " + setFile(paths, set, "mtl") + "\n";
        writeText(mtl, kMaterial + ("map_Kd " + setFile(paths, set, "png") + "\n"));
    }
    util::AtomicFile& obj = files.open(path, "Could not write file: " + path);
    const int digits = textured ? 8 : 6;
    for (std::size_t i = 0; i < vertices.size(); ++i) {
        if (numbers[i] != 0) appendNumbers(text, "v", vertices[i], digits);
    }
    for (const auto& t : texCoords) appendNumbers(text, "vt", t, digits);
    for (const auto& n : normals) appendNumbers(text, "vn", n, digits);
    if (!textured) {
        for (std::size_t i = 0; i < faces.size(); ++i) appendFace(text, *this, numbers, i);
    } else {
        const auto isTextured = [this](std::size_t i) { return i < faceTextured.size() && faceTextured[i]; };
        for (std::size_t i = 0; i < faces.size(); ++i) {
            if (!isTextured(i)) appendFace(text, *this, numbers, i);
        }
        text += "usemtl texture 1\n";
        for (std::size_t i = 0; i < faces.size(); ++i) {
            if (isTextured(i)) appendFace(text, *this, numbers, i);
        }
    }
    writeText(obj, text);
    files.commit();
    // The earlier set, which no OBJ names any more (best effort: what stays
    // keeps its names from the saves after it).
    if (earlierSet != kNoSet && earlierSet != set) {
        for (const char* extension : {"mtl", "png"}) {
            std::remove((paths.directory + setFile(paths, earlierSet, extension)).c_str());
        }
    }
}

}  // namespace reconstruction
