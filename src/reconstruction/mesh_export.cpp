// Mesh::writeObj: the Wavefront OBJ file, and for a textured mesh its MTL
// material and PNG texture named after the OBJ's stem. The file holds the
// vertices that faces use, numbered in index order: the reconstruction keeps
// every extracted vertex, and up to half of them belong to faces it leaves
// out. The material is opaque by its dissolve ("d 1"); "Tr" is read as
// transparency by some readers and as opacity by others.
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "reconstruction/mesh.hpp"
#include "reconstruction/texture_png.hpp"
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

void writeText(std::ofstream& file, const std::string& text, const std::string& path) {
    file << text;
    file.close();
    if (file.fail()) util::throwError("Could not write file: %s", path.c_str());
}

std::ofstream openForWriting(const std::string& path) {
    std::ofstream file(path, std::ios::out | std::ios::trunc);
    if (!file) util::throwError("Could not write file: %s", path.c_str());
    return file;
}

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
    std::ofstream obj = openForWriting(path);
    const bool textured = !texture.empty();
    std::string text;
    if (textured) {
        const std::string mtlPath = paths.directory + paths.stem + ".mtl";
        std::ofstream mtl = openForWriting(mtlPath);
        text += "mtllib " + paths.stem + ".mtl\n";
        writeText(mtl, kMaterial + ("map_Kd " + paths.stem + ".png\n"), mtlPath);
        saveTexturePng(texture, paths.directory + paths.stem + ".png");
    }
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
    writeText(obj, text, path);
}

}  // namespace reconstruction
