/*
 * Checks reconstruction::Mesh against fixed expectations: writeObj's OBJ, MTL and PNG output byte
 * for byte, the dropping of unused vertices, corner forms, stems and folders taken from the path,
 * and the errors and leftovers of failing saves. It also checks saveTexturePng's bit depths and
 * colour types, getFace's per-corner attributes and range checks, and how addVertex, addFace and
 * setTexture fill the mesh's parallel lists. Every test writes into its own TempFolder, and the
 * PNG checks read the header with pngLayout and the pixels back through OpenCV's imread, compared
 * with sameMat.
 */
#include "reconstruction/mesh.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <iterator>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "common/error_text.hpp"
#include "common/file_size_limit.hpp"
#include "common/golden_mesh.hpp"
#include "common/temp_folder.hpp"
#include "reconstruction/texture_png.hpp"

namespace {

using reconstruction::Mesh;

// The material expected beside a textured export; its map_Kd line names the PNG by the OBJ's own
// stem.
const char* const kGoldenMaterial =
    "newmtl texture 1\n"
    "Ka 1.000 1.000 1.000\n"
    "Kd 1.000000 1.000000 1.000000\n"
    "d 1.000000\n"
    "illum 1\n"
    "Ns 0.000000\n"
    "map_Kd mesh.png\n";

// Textured: 8 significant digits, the untextured face before "usemtl".
const char* const kGoldenTexturedObj =
    "mtllib mesh.mtl\n"
    "v 0.12345679 1 -2\n"
    "v 1 0 0\n"
    "v 0 1 0\n"
    "v 0 0 1.5\n"
    "vt 0 0\n"
    "vt 1 0\n"
    "vt 0.25 0.75\n"
    "vn 0 0 1\n"
    "vn 0.60000002 0.80000001 0\n"
    "f 1/3/2 3/2/2 4/1/2\n"
    "usemtl texture 1\n"
    "f 1/1/1 2/2/1 3/3/1\n"
    "f 2/1/1 4/1/2 3/1/1\n";

// The untextured export: six significant digits (0.123457), no mtllib, vt or usemtl lines, corners
// written as v//vn, and the faces in their stored order.
const char* const kGoldenPlainObj =
    "v 0.123457 1 -2\n"
    "v 1 0 0\n"
    "v 0 1 0\n"
    "v 0 0 1.5\n"
    "vn 0 0 1\n"
    "vn 0.6 0.8 0\n"
    "f 1//1 2//1 3//1\n"
    "f 1//2 3//2 4//2\n"
    "f 2//1 4//2 3//1\n";

// Bit depth and colour type from the PNG header.
std::pair<int, int> pngLayout(const std::string& path) {
    // In a PNG the 8-byte signature, the IHDR chunk's length and type, and its 4-byte width and
    // height come first, so the bit depth is byte 24 and the colour type byte 25; a file shorter
    // than 26 bytes gives (-1, -1).
    const std::string bytes = test::readFileBytes(path);
    if (bytes.size() < 26) return {-1, -1};
    return {static_cast<unsigned char>(bytes[24]), static_cast<unsigned char>(bytes[25])};
}

bool sameMat(const cv::Mat& a, const cv::Mat& b) {
    // Type and size are compared first because cv::norm needs matching matrices; a largest
    // absolute difference of zero then means every sample is equal.
    return a.type() == b.type() && a.size() == b.size() && cv::norm(a, b, cv::NORM_INF) == 0.0;
}

TEST(MeshExport, TexturedMeshWritesObjMtlAndPngExactly) {
    test::TempFolder folder;
    const Mesh mesh = test::goldenMesh(CV_8UC3);
    mesh.writeObj(folder / "out/deeper/mesh.obj");  // the folders do not exist yet
    EXPECT_EQ(test::readFileBytes(folder / "out/deeper/mesh.obj"), kGoldenTexturedObj);
    EXPECT_EQ(test::readFileBytes(folder / "out/deeper/mesh.mtl"), kGoldenMaterial);
    const cv::Mat png = cv::imread(folder / "out/deeper/mesh.png", cv::IMREAD_UNCHANGED);
    EXPECT_TRUE(sameMat(png, mesh.texture));  // imread returns BGR: the stored order
    // Colour type 2 is 8-bit RGB.
    EXPECT_EQ(pngLayout(folder / "out/deeper/mesh.png"), std::make_pair(8, 2));
}

TEST(MeshExport, UntexturedMeshWritesOneFileWithSixDigits) {
    test::TempFolder folder;
    test::goldenMesh(test::kUntextured).writeObj(folder / "plain.obj");
    EXPECT_EQ(test::readFileBytes(folder / "plain.obj"), kGoldenPlainObj);
    // Exactly one entry in the folder: an untextured save writes neither material nor texture.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.path()), {}), 1);
}

// Vertices no face uses are left out and the faces renumbered: every face
// read back has its corners' positions, and every written vertex is used.
TEST(MeshExport, OnlyVerticesThatFacesUse) {
    for (const int type : {test::kUntextured, CV_8UC3}) {
        test::TempFolder folder;
        // goldenMesh's four vertices end up at 1, 2, 4 and 5 after these inserts: 9s at index 0,
        // 8s at index 3 and 7s at the end.
        Mesh mesh = test::goldenMesh(type);
        // Unused vertices first, between and after the used ones.
        mesh.vertices.insert(mesh.vertices.begin(), {9.0f, 9.0f, 9.0f});
        mesh.vertices.insert(mesh.vertices.begin() + 3, {8.0f, 8.0f, 8.0f});
        mesh.vertices.push_back({7.0f, 7.0f, 7.0f});
        for (Mesh::IndexTriple& face : mesh.faces) {
            // Index v moves to v + 1, plus one more when v is 2 or 3, past the vertex inserted at
            // 3; for example 2 becomes 4 and 3 becomes 5.
            for (std::uint32_t& v : face) v = v + 1 + (v >= 2 ? 1 : 0);
        }
        mesh.writeObj(folder / "m.obj");
        std::istringstream lines(test::readFileBytes(folder / "m.obj"));
        std::vector<Eigen::Vector3f> written;
        std::vector<std::array<int, 3>> faces;
        std::string line;
        while (std::getline(lines, line)) {
            std::istringstream words(line);
            std::string kind;
            words >> kind;
            if (kind == "v") {
                Eigen::Vector3f p;
                words >> p.x() >> p.y() >> p.z();
                written.push_back(p);
            } else if (kind == "f") {
                std::array<int, 3> corners{};
                for (int& c : corners) {
                    std::string corner;
                    words >> corner;
                    // The vertex index is the text before the first '/', made zero-based; a corner
                    // with no '/' ("1") is taken whole, since find gives npos and substr then
                    // keeps everything.
                    c = std::stoi(corner.substr(0, corner.find('/'))) - 1;
                }
                faces.push_back(corners);
            }
        }
        // Four vertices written means the three unused ones were left out.
        ASSERT_EQ(written.size(), 4u) << type;
        ASSERT_EQ(faces.size(), mesh.faces.size());
        std::vector<bool> used(written.size(), false);
        // Faces come back grouped by material; compare as sets of corner triples.
        std::multiset<std::array<float, 9>> expected, got;
        for (std::size_t i = 0; i < faces.size(); ++i) {
            std::array<float, 9> e{}, g{};
            for (int k = 0; k < 3; ++k) {
                ASSERT_LT(static_cast<std::size_t>(faces[i][k]), written.size());
                used[static_cast<std::size_t>(faces[i][k])] = true;
                for (int a = 0; a < 3; ++a) {
                    e[3 * k + a] = mesh.vertices[mesh.faces[i][k]][a];
                    g[3 * k + a] = written[static_cast<std::size_t>(faces[i][k])][a];
                }
            }
            expected.insert(e);
            got.insert(g);
        }
        // A tolerance of 1e-5 is needed because the written coordinates are rounded to six or
        // eight digits; 0.12345679 and 0.123457 differ by about 2e-7.
        for (const auto& e : expected) {
            bool near = false;
            for (const auto& g : got) {
                float worst = 0;
                for (int j = 0; j < 9; ++j) worst = std::max(worst, std::abs(e[j] - g[j]));
                near = near || worst < 1e-5f;
            }
            EXPECT_TRUE(near) << type;
        }
        EXPECT_EQ(std::count(used.begin(), used.end(), true), 4) << type;
    }
    Mesh broken = test::goldenMesh(test::kUntextured);
    // Index 4 is past the golden mesh's four vertices, so the save must throw out_of_range before
    // any OBJ exists.
    broken.faces[1][2] = 4;
    test::TempFolder folder;
    EXPECT_THROW(broken.writeObj(folder / "broken.obj"), std::out_of_range);
    EXPECT_FALSE(test::exists(folder / "broken.obj"));
}

TEST(MeshExport, StemAndDirectoryOfThePath) {
    test::TempFolder folder;
    const Mesh mesh = test::goldenMesh(CV_8UC1);
    const auto previous = std::filesystem::current_path();
    // The relative paths below resolve against the temp folder; the earlier working directory is
    // restored afterwards.
    std::filesystem::current_path(folder.path());
    mesh.writeObj("a.b.obj");   // no directory part
    mesh.writeObj("sub/.obj");  // an empty stem
    std::filesystem::current_path(previous);
    // The stem is the name before ".obj": "a.b.obj" gives "a.b", so the material and texture are
    // a.b.mtl and a.b.png.
    EXPECT_EQ(test::readFileBytes(folder / "a.b.obj").rfind("mtllib a.b.mtl\n", 0), 0u);
    EXPECT_NE(test::readFileBytes(folder / "a.b.mtl").find("map_Kd a.b.png\n"), std::string::npos);
    EXPECT_TRUE(test::exists(folder / "a.b.png"));
    // "sub/.obj" has an empty stem, giving ".mtl" and ".png", and the missing sub folder is
    // created.
    EXPECT_EQ(test::readFileBytes(folder / "sub/.obj").rfind("mtllib .mtl\n", 0), 0u);
    EXPECT_TRUE(test::exists(folder / "sub/.png"));
}

TEST(MeshExport, CornerForms) {
    struct Case {
        bool normals, texCoords;
        const char* line;
    };
    // The four corner forms: v alone, v//vn with normals only, v/vt with texture coordinates only,
    // and v/vt/vn with both.
    for (const Case& c : {Case{false, false, "f 1 2 3\n"}, Case{true, false, "f 1//1 2//1 3//1\n"},
             Case{false, true, "f 1/1 2/2 3/3\n"}, Case{true, true, "f 1/1/1 2/2/1 3/3/1\n"}}) {
        test::TempFolder folder;
        Mesh mesh = test::goldenMesh(test::kUntextured);
        mesh.faces.resize(1);
        if (!c.normals) mesh.normalIndices.clear();
        if (c.texCoords) {
            mesh.texCoords = {{0.0f, 0.0f}, {1.0f, 0.0f}, {0.0f, 1.0f}};
            mesh.texCoordIndices = {{0, 1, 2}};
        }
        mesh.writeObj(folder / "m.obj");
        const std::string text = test::readFileBytes(folder / "m.obj");
        // With one face left, the last 'f' in the text starts its line, since vertex and normal
        // lines hold no such letter.
        EXPECT_EQ(text.substr(text.rfind('f')), c.line) << c.normals << c.texCoords;
    }
}

TEST(MeshExport, AllTexturedFacesFollowTheMaterialLine) {
    test::TempFolder folder;
    Mesh mesh = test::goldenMesh(CV_8UC4);
    mesh.faceTextured = {true, true, true};
    mesh.writeObj(folder / "m.obj");
    const std::string text = test::readFileBytes(folder / "m.obj");
    // "usemtl texture 1\n" is 17 characters, so the first face line must follow it directly: no
    // untextured face comes before it.
    EXPECT_EQ(text.find("f "), text.find("usemtl texture 1\n") + 17);
    // Colour type 6 is 8-bit RGBA, written from the four-channel texture.
    EXPECT_EQ(pngLayout(folder / "m.png"), std::make_pair(8, 6));
    EXPECT_TRUE(sameMat(cv::imread(folder / "m.png", cv::IMREAD_UNCHANGED), mesh.texture));
}

TEST(MeshExport, TexturePngTypes) {
    test::TempFolder folder;
    cv::Mat grey16(2, 3, CV_16UC1);
    for (int i = 0; i < 6; ++i)
        grey16.at<std::uint16_t>(i / 3, i % 3) = static_cast<std::uint16_t>(0x0102 + 0x1111 * i);
    reconstruction::saveTexturePng(grey16, folder / "g16.png");
    // Colour type 0 is greyscale, here with 16 bits per sample.
    EXPECT_EQ(pngLayout(folder / "g16.png"), std::make_pair(16, 0));
    EXPECT_TRUE(sameMat(cv::imread(folder / "g16.png", cv::IMREAD_UNCHANGED), grey16));
    cv::Mat g8(2, 3, CV_8UC1, cv::Scalar(7));
    reconstruction::saveTexturePng(g8, folder / "g8.png");
    EXPECT_EQ(pngLayout(folder / "g8.png"), std::make_pair(8, 0));
    EXPECT_TRUE(sameMat(cv::imread(folder / "g8.png", cv::IMREAD_UNCHANGED), g8));
    // A region of a larger matrix (rows not packed) is written as itself.
    cv::Mat big(6, 8, CV_8UC3);
    cv::randu(big, 0, 255);
    // The 5x3 region keeps the 8-column row stride of `big`, so its rows are not packed one after
    // another.
    const cv::Mat region = big(cv::Rect(1, 2, 5, 3));
    reconstruction::saveTexturePng(region, folder / "r.png");
    EXPECT_TRUE(sameMat(cv::imread(folder / "r.png", cv::IMREAD_UNCHANGED), region));
}

TEST(MeshExport, FailuresThrow) {
    test::TempFolder folder;
    const Mesh textured = test::goldenMesh(CV_8UC3);
    const Mesh plain = test::goldenMesh(test::kUntextured);
    // A plain file named "blocker" makes the creation of the folders below it fail.
    test::writeFile(folder / "blocker", "x");
    EXPECT_EQ(test::errorText([&] { plain.writeObj(folder / "blocker/sub/m.obj"); }),
        "Quorvane error: Could not create directory: " + folder / "blocker/sub/");
    // A directory in the OBJ's place makes opening it fail with "Is a directory".
    std::filesystem::create_directories(folder / "isdir.obj");
    EXPECT_EQ(test::errorText([&] { plain.writeObj(folder / "isdir.obj"); }),
        "Quorvane error: Could not write file: " + folder / "isdir.obj" + " (opening: Is a directory)");
    // A device is written in place; the write fails when the stream is flushed.
    EXPECT_EQ(test::errorText([&] { plain.writeObj("/dev/full"); }),
        "Quorvane error: Could not write file: /dev/full (writing: No space left on device)");

    // A file of the export that fails leaves none of the others behind.
    std::filesystem::create_directories(folder / "a/m.obj");
    EXPECT_EQ(test::errorText([&] { textured.writeObj(folder / "a/m.obj"); }),
        "Quorvane error: Could not write file: " + folder / "a/m.obj" + " (opening: Is a directory)");
    // The failed open of the OBJ leaves no material or texture in a/: the only entry is the
    // directory m.obj.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder / "a"), {}), 1) << "only the folder m.obj";
    // A texture name held by something else is passed over: the set takes
    // other names.
    std::filesystem::create_directories(folder / "b/m.png");
    // b/m.png is a directory, so the save moves to the m.alt names and leaves both the directory
    // and the m.mtl name unused.
    textured.writeObj(folder / "b/m.obj");
    EXPECT_EQ(test::readFileBytes(folder / "b/m.obj").rfind("mtllib m.alt.mtl\n", 0), 0u);
    EXPECT_TRUE(std::filesystem::is_directory(folder / "b/m.png"));
    EXPECT_FALSE(test::exists(folder / "b/m.mtl"));
    // Every name a set could take held by other files: the save fails and
    // writes nothing.
    for (const std::string suffix : {"", ".alt", ".alt2", ".alt3", ".alt4", ".alt5", ".alt6", ".alt7", ".alt8", ".alt9",
             ".alt10", ".alt11", ".alt12", ".alt13", ".alt14", ".alt15"}) {
        // The sixteen PNG names, from m.png to m.alt15.png, are each held by a file, so no name
        // set can be taken.
        test::writeFile(folder / ("d/m" + suffix + ".png"), "x");
    }
    EXPECT_EQ(test::errorText([&] { textured.writeObj(folder / "d/m.obj"); }),
        "Quorvane error: Could not write file: " + folder / "d/m.obj" +
            " (the names of its material and texture, m.mtl to m.alt15.mtl, are taken)");
    // Sixteen entries, all of them the blocking files: the failed save added nothing.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder / "d"), {}), 16);
    Mesh floating = test::goldenMesh(CV_8UC3);
    // A 32-bit float texture is rejected with "unsupported image type", and neither m.mtl nor
    // m.png stays in c/.
    floating.texture = cv::Mat(2, 2, CV_32FC1, cv::Scalar(0.5));
    EXPECT_EQ(
        test::errorText([&] { floating.writeObj(folder / "c/m.obj"); }), "Quorvane error: unsupported image type");
    EXPECT_FALSE(test::exists(folder / "c/m.mtl"));
    EXPECT_FALSE(test::exists(folder / "c/m.png"));
}

// A disk that fills while a textured mesh is written over an older export
// (a file-size limit whose signal keeps its default action): the older OBJ,
// MTL and PNG stay whole and no partial file is left.
TEST(MeshExport, AFullDiskLeavesTheFilesThatWereThere) {
    test::TempFolder folder;
    const Mesh older = test::goldenMesh(CV_8UC3);
    older.writeObj(folder / "m.obj");
    const std::string obj = test::readFileBytes(folder / "m.obj");
    const std::string mtl = test::readFileBytes(folder / "m.mtl");
    const std::string png = test::readFileBytes(folder / "m.png");
    Mesh larger = test::goldenMesh(CV_8UC3);
    // 64x64x3 random bytes (12288) barely compress, so the PNG cannot fit under the 4096-byte
    // limit and the write must fail.
    larger.texture = cv::Mat(64, 64, CV_8UC3);
    cv::randu(larger.texture, 0, 255);
    // The lambda returns 0 only when the export throws an error naming "File too large", 2 for any
    // other exception and 1 when nothing is thrown.
    const int status = test::withFileSizeLimit(
        4096,
        [&] {
            try {
                larger.writeObj(folder / "m.obj");
            } catch (const std::exception& e) {
                return std::string(e.what()).find("File too large") != std::string::npos ? 0 : 2;
            }
            return 1;
        },
        test::FileSizeSignal::kept);
    EXPECT_EQ(status, 0) << "the export did not fail for the full disk";
    EXPECT_EQ(test::readFileBytes(folder / "m.obj"), obj);
    EXPECT_EQ(test::readFileBytes(folder / "m.mtl"), mtl);
    EXPECT_EQ(test::readFileBytes(folder / "m.png"), png);
    // Exactly three entries: the older set, and no temporary or partial file.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.path()), {}), 3);
}

TEST(MeshFace, AttributesOfAFace) {
    Mesh mesh = test::goldenMesh(CV_8UC3);
    const Mesh::Face face = mesh.getFace(2, false);  // vertices 1, 3, 2
    EXPECT_EQ(face.positions[1], Eigen::Vector3f(0.0f, 0.0f, 1.5f));
    // Corner 1 of face 2 is vertex 3, whose normal is (0.6, 0.8, 0).
    EXPECT_EQ(face.normals[1], Eigen::Vector3f(0.6f, 0.8f, 0.0f));
    // The texture value 180 is scaled to [0, 1] and repeated in all three colour components.
    EXPECT_EQ(face.colors[1], Eigen::Vector3f::Constant(180.0f / 255.0f));  // grey repeated
    EXPECT_EQ(face.texCoords[2], Eigen::Vector2f(0.0f, 0.0f));
    EXPECT_EQ(face.weight, 0.25f);
    // textured is 1 for face 2 and 0 for face 1, following faceTextured.
    EXPECT_EQ(face.textured, 1);
    EXPECT_EQ(mesh.getFace(1, false).textured, 0);

    // Flat normals: the unit normal of (1,0,0), (0,0,1.5), (0,1,0).
    const Eigen::Vector3f expected = Eigen::Vector3f(-1.0f, 0.0f, 1.5f).cross(Eigen::Vector3f(-1.0f, 1.0f, 0.0f));
    for (const auto& n : mesh.getFace(2, true).normals) EXPECT_LT((n - expected.normalized()).norm(), 1e-6f);

    // With faceWeights and faceTextured emptied, getFace falls back to a weight of 1 and textured
    // = -1.
    mesh.faceWeights.clear();
    mesh.faceTextured.clear();
    // Putting vertex 3 onto vertex 1 gives face 2 zero area, and its flat normals then come out as
    // zero vectors.
    mesh.vertices[3] = mesh.vertices[1];  // face 2 loses its area
    const Mesh::Face flat = mesh.getFace(2, true);
    EXPECT_EQ(flat.weight, 1.0f);
    EXPECT_EQ(flat.textured, -1);
    for (const auto& n : flat.normals) EXPECT_EQ(n, Eigen::Vector3f::Zero());
    mesh.normalIndices.clear();  // no normals whatever flatNormals says
    for (const auto& n : mesh.getFace(0, true).normals) EXPECT_EQ(n, Eigen::Vector3f::Zero());
}

TEST(MeshFace, IndicesOutOfRangeThrow) {
    Mesh mesh = test::goldenMesh(CV_8UC3);
    // The golden mesh has three faces, so face index 3 is out of range.
    EXPECT_THROW(mesh.getFace(3, false), std::out_of_range);
    mesh.faces[1][2] = 4;
    EXPECT_THROW(mesh.getFace(1, false), std::out_of_range);
    mesh = test::goldenMesh(CV_8UC3);
    // Texture coordinate index 3 is past the three stored coordinates.
    mesh.texCoordIndices[0][0] = 3;
    EXPECT_THROW(mesh.getFace(0, false), std::out_of_range);
    mesh = test::goldenMesh(CV_8UC3);
    // With normalIndices one shorter than faces, face 2 has no normal triple and must throw.
    mesh.normalIndices.pop_back();
    EXPECT_THROW(mesh.getFace(2, false), std::out_of_range);
}

TEST(MeshFilling, FacesFromTheReconstructionKeepTheListsComplete) {
    Mesh mesh = test::goldenMesh(CV_8UC3);
    // clear() empties the texture and resets colors.channels to 0 along with the geometry.
    mesh.clear();
    EXPECT_TRUE(mesh.empty());
    EXPECT_TRUE(mesh.texture.empty());
    EXPECT_EQ(mesh.colors.channels, 0);
    // Vertex i is placed at (i, i, i) with colour (i, 2, 3).
    for (int i = 0; i < 4; ++i) mesh.addVertex(Eigen::Vector3f::Constant(float(i)), {std::uint8_t(i), 2, 3});
    reconstruction::MeshFace face;
    face.vertices = {0, 1, 2};
    face.normal = {0.0f, 0.0f, 1.0f};
    face.weight = 0.5f;
    // Adding the untextured face first checks that texCoordIndices still gets an entry for it,
    // kept parallel to faces.
    mesh.addFace(face);  // untextured, before any textured face
    face.vertices = {1, 2, 3};
    face.textured = true;
    face.texCoords = {{{0.1f, 0.2f}, {0.3f, 0.4f}, {0.5f, 0.6f}}};
    mesh.addFace(face);
    mesh.setTexture(cv::Mat(2, 2, CV_8UC3, cv::Scalar(1, 2, 3)));

    EXPECT_EQ(mesh.faces.size(), 2u);
    // Each addFace stores its face normal as a new normal, so face k's corners all index normal k.
    EXPECT_EQ(mesh.normalIndices, (std::vector<Mesh::IndexTriple>{{0, 0, 0}, {1, 1, 1}}));
    EXPECT_EQ(mesh.colorIndices, mesh.faces);
    EXPECT_EQ(mesh.faceWeights, (std::vector<float>{0.5f, 0.5f}));
    EXPECT_EQ(mesh.faceTextured, (std::vector<bool>{false, true}));
    EXPECT_EQ(mesh.texCoordIndices.size(), 2u);
    const Mesh::Face second = mesh.getFace(1, false);
    EXPECT_EQ(second.texCoords[2], Eigen::Vector2f(0.5f, 0.6f));
    // Corner 0 of the second face is vertex 1, so its colour is (1, 2, 3) / 255.
    EXPECT_EQ(second.colors[0], Eigen::Vector3f(1.0f, 2.0f, 3.0f) / 255.0f);
    // The untextured face's corners get zero texture coordinates.
    EXPECT_EQ(mesh.getFace(0, false).texCoords[0], Eigen::Vector2f::Zero());
}

}  // namespace
