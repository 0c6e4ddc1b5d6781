// Writes the golden mesh with each texture type, and untextured, under the
// folder given as the argument (<kind>/mesh.obj), with what it holds in
// inputs.json, for tests/python/test_mesh_exports.py.
#include <cstdio>
#include <fstream>
#include <string>

#include <opencv2/core.hpp>

#include "common/golden_mesh.hpp"

namespace {

// Prints each row's first `width` elements with "%.9g" (nine significant digits, enough to bring a
// float back exactly), rows joined by ", " in an outer list; for example the row (0.12345679, 1,
// -2) becomes "[0.12345679, 1, -2]", and an empty list gives "[]".
template <typename List>
std::string jsonRows(const List& rows, int width) {
    std::string text = "[";
    char number[32];
    for (std::size_t i = 0; i < rows.size(); ++i) {
        text += i ? ", [" : "[";
        for (int k = 0; k < width; ++k) {
            std::snprintf(number, sizeof(number), "%s%.9g", k ? ", " : "", static_cast<double>(rows[i][k]));
            text += number;
        }
        text += "]";
    }
    return text + "]";
}

// The texture's samples in PNG order (RGB or RGBA), one list per row.
std::string jsonTexture(const cv::Mat& texture) {
    // The texture is cloned so that the channel swap below reorders a copy, not the mesh's own
    // matrix; swapping samples 0 and 2 of each pixel turns OpenCV's BGR or BGRA into RGB or RGBA.
    cv::Mat samples = texture.clone();
    if (texture.channels() >= 3) {
        for (int y = 0; y < texture.rows; ++y) {
            auto* row = samples.ptr<std::uint8_t>(y);
            for (int x = 0; x < texture.cols; ++x)
                std::swap(row[x * texture.channels()], row[x * texture.channels() + 2]);
        }
    }
    // After conversion to doubles, the reshape makes a single-channel matrix with the texture's
    // row count, so each row lists its pixels' samples one after another; a 2x2 three-channel
    // texture gives two rows of six numbers.
    samples.convertTo(samples, CV_64F);
    samples = samples.reshape(1, texture.rows);
    std::string text = "[";
    for (int y = 0; y < samples.rows; ++y) {
        text += y ? ", [" : "[";
        for (int x = 0; x < samples.cols; ++x) {
            text += (x ? ", " : "") + std::to_string(static_cast<long>(samples.at<double>(y, x)));
        }
        text += "]";
    }
    return text + "]";
}

// "bitDepth" is 16 only for a CV_16U texture and 8 for any other, and "texture" is null when the
// mesh has none.
std::string jsonMesh(const reconstruction::Mesh& mesh) {
    std::string flags = "[";
    for (std::size_t i = 0; i < mesh.faceTextured.size(); ++i)
        flags += std::string(i ? ", " : "") + (mesh.faceTextured[i] ? "true" : "false");
    flags += "]";
    return "{\"vertices\": " + jsonRows(mesh.vertices, 3) + ", \"normals\": " + jsonRows(mesh.normals, 3) +
        ", \"texCoords\": " + jsonRows(mesh.texCoords, 2) + ", \"faces\": " + jsonRows(mesh.faces, 3) +
        ", \"normalIndices\": " + jsonRows(mesh.normalIndices, 3) +
        ", \"texCoordIndices\": " + jsonRows(mesh.texCoordIndices, 3) + ", \"faceTextured\": " + flags +
        ", \"channels\": " + std::to_string(mesh.texture.channels()) +
        ", \"bitDepth\": " + std::to_string(mesh.texture.depth() == CV_16U ? 16 : 8) +
        ", \"texture\": " + (mesh.texture.empty() ? std::string("null") : jsonTexture(mesh.texture)) + "}";
}

}  // namespace

// Exits with status 2 unless exactly one folder is given; otherwise each kind's mesh is written
// under its own subfolder and described in one inputs.json object.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: mesh_export_dump FOLDER\n");
        return 2;
    }
    const std::string folder = argv[1];
    const std::pair<const char*, int> kinds[] = {
        {"plain", test::kUntextured}, {"grey8", CV_8UC1}, {"grey16", CV_16UC1}, {"bgr", CV_8UC3}, {"bgra", CV_8UC4}};
    std::string inputs = "{";
    for (const auto& [name, type] : kinds) {
        const reconstruction::Mesh mesh = test::goldenMesh(type);
        mesh.writeObj(folder + "/" + name + "/mesh.obj");
        // Since `inputs` starts as "{", a size above one means an entry is already there and a
        // separating comma is needed.
        inputs += std::string(inputs.size() > 1 ? ", " : "") + "\"" + name + "\": " + jsonMesh(mesh);
    }
    std::ofstream(folder + "/inputs.json") << inputs << "}\n";
    return 0;
}
