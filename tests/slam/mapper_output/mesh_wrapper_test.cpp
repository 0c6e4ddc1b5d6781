// The public mesh over the engine's mesh record.
#include "slam/mapper_output/mesh_wrapper.hpp"

#include <gtest/gtest.h>

#include "common/golden_mesh.hpp"
#include "common/temp_folder.hpp"

namespace {

TEST(PublicMesh, SharesTheRecordsArrays) {
    // The golden mesh has 4 vertices, 2 normals and 3 faces, as the counts below check.
    const auto mesh = std::make_shared<reconstruction::Mesh>(test::goldenMesh(CV_8UC3));
    const slam::MeshWrapper wrapper(mesh);
    EXPECT_FALSE(wrapper.empty());
    EXPECT_TRUE(wrapper.hasNormals());
    EXPECT_EQ(wrapper.vertexCount(), 4u);
    EXPECT_EQ(wrapper.normalCount(), 2u);
    EXPECT_EQ(wrapper.faceCount(), 3u);
    // The wrapper hands out the record's own vertex storage, not a copy.
    EXPECT_EQ(wrapper.getPositionData(), mesh->vertices[0].data());
    // Index 3 * 3 + 2 is vertex 3's z, and index 4 of the normals is normal 1's y.
    EXPECT_EQ(wrapper.getPositionData()[3 * 3 + 2], 1.5f);
    EXPECT_EQ(wrapper.getNormalData()[4], 0.8f);
    EXPECT_EQ(wrapper.getFaceVertices()[2 * 3 + 1], 3u);
    EXPECT_EQ(wrapper.getFaceNormals()[1 * 3], 1u);

    // Face 2 stores normals (0,0,1), (0.6,0.8,0), (0,0,1); it reports its flat
    // normal three times.
    const auto face = wrapper.getFace(2);
    // The flat normal is the normalized cross product of the face's two edge vectors; entries 0-2
    // of getFace are positions and 3-5 are normals.
    const Eigen::Vector3f n = Eigen::Vector3f(-1.0f, 0.0f, 1.5f).cross(Eigen::Vector3f(-1.0f, 1.0f, 0.0f)).normalized();
    EXPECT_EQ(face[1].z, 1.5f);
    for (int k = 3; k < 6; ++k) {
        EXPECT_NEAR(face[k].x, n.x(), 1e-6f);
        EXPECT_NEAR(face[k].y, n.y(), 1e-6f);
        EXPECT_NEAR(face[k].z, n.z(), 1e-6f);
    }
    // With 3 faces, index 3 is past the end.
    EXPECT_THROW(wrapper.getFace(3), std::out_of_range);

    test::TempFolder folder;
    wrapper.writeObj(folder / "m.obj");
    // Writing the OBJ also writes a material file beside it.
    EXPECT_TRUE(test::exists(folder / "m.mtl"));
}

TEST(PublicMesh, WithoutNormalsOrVertices) {
    auto mesh = std::make_shared<reconstruction::Mesh>(test::goldenMesh(test::kUntextured));
    mesh->normals.clear();
    mesh->normalIndices.clear();
    const slam::MeshWrapper wrapper(mesh);
    EXPECT_FALSE(wrapper.hasNormals());
    EXPECT_EQ(wrapper.getNormalData(), nullptr);
    EXPECT_EQ(wrapper.getFaceNormals(), nullptr);
    // Without stored normals the face reports zero normals.
    for (int k = 3; k < 6; ++k) EXPECT_EQ(wrapper.getFace(0)[k].x, 0.0f);

    const slam::MeshWrapper empty(std::make_shared<reconstruction::Mesh>());
    EXPECT_TRUE(empty.empty());
    EXPECT_EQ(empty.getPositionData(), nullptr);
    EXPECT_EQ(empty.getFaceVertices(), nullptr);
    test::TempFolder folder;
    // An empty mesh writes nothing, not even the parent folder.
    empty.writeObj(folder / "none/m.obj");
    EXPECT_FALSE(test::exists(folder / "none"));
}

}  // namespace
